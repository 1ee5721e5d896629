/*
 * Works out which skeleton and animation drive skinnable prims and keeps the results in tables
 * held by Cache. populate walks the imageable prims below a root, carries inherited binding
 * properties down in a SkinningKey and stores a SkinningQuery at the skinnable prims it reaches.
 * Building one pulls in the skeleton query, which in turn pulls in the skeleton definition and the
 * animation query. compute_skel_bindings walks again and groups the stored queries by skeleton, so
 * populate has to run first. Errors pass up through Result and are not stored, while an unusable
 * skeleton is stored as empty.
 */
#include "rovuvirod/usd_schemas/skel/cache.h"

#include <functional>
#include <limits>
#include <map>
#include <string_view>

#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd_schemas/geom/primvar.h"
#include "rovuvirod/usd_schemas/geom/read.h"
#include "skel/reads.h"

namespace rovuvirod::usd_schemas::skel {

namespace vt = usd::vt;
namespace gf = usd::gf;
using VT = vt::ValueType;
using usd::sdf::Path;
using usd::usd::PrimFlags;
using usd::usd::PrimFlagsPredicate;
using usd::usd::TraversalState;

namespace {

std::unexpected<SchemaError> fail(usd::usd::Error error) {
  return std::unexpected(SchemaError(std::move(error)));
}

// One empty list is shared, so queries without a joint or blend shape order still hold a non-null
// pointer. build_skinning_query relies on that when it dereferences the orders for its mappers.
const std::shared_ptr<const StringList>& empty_list() {
  static const std::shared_ptr<const StringList> kEmpty = std::make_shared<const StringList>();
  return kEmpty;
}

Attribute attribute_of(const Prim& prim, std::string_view name) {
  return Attribute{prim.stage, geom::property_path(prim.path, name)};
}

// The prim's counterpart inside its instancing prototype when it lies
// beneath an instance, else the prim itself.
Result<Prim> prototype_counterpart(const Prim& prim) {
  auto proto = usd::usd::composition::read_instance_prototype(prim);
  if (!proto) return fail(std::move(proto.error()));
  return *proto ? std::move(**proto) : prim;
}

Result<bool> is_active(const Prim& prim) {
  auto active = usd::usd::composition::read_is_active(prim);
  if (!active) return fail(std::move(active.error()));
  return *active;
}

Result<bool> authored_value(const Attribute& attribute) {
  if (attribute.path.is_empty()) return false;
  auto v = usd::usd::has_authored_value(attribute);
  if (!v) return fail(std::move(v.error()));
  return *v;
}

// The attribute's value at the default time with the definition's fallback.
Result<std::optional<vt::Value>> read_default(const Attribute& attribute,
                                              const usd::usd::ValueTypeFilter* filter) {
  if (attribute.path.is_empty()) return std::nullopt;
  usd::usd::Stage stage = attribute.stage;
  auto read = usd::usd::composition::read_attribute_value(stage, attribute.path, std::nullopt, filter);
  if (!read) return fail(std::move(read.error()));
  auto value = usd::usd::value_or_fallback(attribute, std::move(*read));
  if (!value) return fail(std::move(value.error()));
  return std::move(*value);
}

// Falls back to a fixed diagonal matrix when there is no inverse, so the inverse list keeps one
// entry per bind pose and stays aligned with the joint order.
gf::Matrix4d inverse_or_huge(const gf::Matrix4d& m) {
  if (auto inv = gf::inverse(m, 0.0)) return *inv;
  // A singular bind pose still needs a matrix: scale as far as a float goes.
  gf::Matrix4d huge;
  const double big = static_cast<double>(std::numeric_limits<float>::max());
  huge.at(0, 0) = big;
  huge.at(1, 1) = big;
  huge.at(2, 2) = big;
  huge.at(3, 3) = 1.0;
  return huge;
}

// A skeleton's definition; null when its joint order is not a hierarchy
// listed parents first.
Result<std::shared_ptr<const SkelDefinition>> build_definition(const Prim& prim) {
  auto joints = read_string_array(attribute_of(prim, "joints"));
  if (!joints) return std::unexpected(std::move(joints.error()));
  StringList order = *joints ? std::move(**joints) : StringList{};

  auto def = std::make_shared<SkelDefinition>();
  def->parent_indices = compute_parent_indices(order);
  // {"a/b", "a"} gives parents {1, -1}, and 1 is not below index 0, so the result is null. In a
  // list that passes, one forward loop over the joints meets parents before their children.
  for (size_t i = 0; i < def->parent_indices.size(); ++i)
    if (const int32_t p = def->parent_indices[i]; p >= 0 && static_cast<size_t>(p) >= i) return nullptr;

  auto bind = read_matrix4d_array(attribute_of(prim, "bindTransforms"));
  if (!bind) return std::unexpected(std::move(bind.error()));
  // A count that differs from the joint count leaves both bind fields unset instead of failing.
  // The rest transforms below follow the same rule on their own.
  if (*bind && (*bind)->size() == order.size()) {
    Matrices inverse;
    inverse.reserve(order.size());
    for (const gf::Matrix4d& m : **bind) inverse.push_back(inverse_or_huge(m));
    def->bind_transforms = std::move(**bind);
    def->inverse_bind_transforms = std::move(inverse);
  }
  auto rest = read_matrix4d_array(attribute_of(prim, "restTransforms"));
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (*rest && (*rest)->size() == order.size()) def->rest_transforms = std::move(**rest);

  def->joint_order = std::make_shared<const StringList>(std::move(order));
  return def;
}

// The animation named by "skel:animationSource" on the prim or its nearest
// ancestor that authors it (with the binding API applied).
Result<std::optional<Prim>> find_animation_source(const Prim& prim) {
  for (std::optional<Path> at = prim.path; at && !at->is_empty() && !at->is_absolute_root();
       at = at->parent()) {
    const Prim here{prim.stage, *at};
    auto binding = has_binding_api(here);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (!*binding) continue;
    const Relationship rel{prim.stage, geom::property_path(*at, "skel:animationSource")};
    auto authored = reads::has_authored_targets(rel);
    if (!authored) return fail(std::move(authored.error()));
    if (!*authored) continue;
    auto target = reads::first_target_prim(rel);
    if (!target) return fail(std::move(target.error()));
    // The nearest authored relationship settles the matter: if it leads to no prim, or to one that
    // is not a SkelAnimation, the answer is none and higher ancestors are not consulted. A prim
    // can thus block an animation set above it.
    if (!*target) return std::nullopt;
    return as_skel_animation(**target);
  }
  return std::nullopt;
}

// Whether the root passes the walk's predicate (turning instance proxies
// on for an instance root).
Result<bool> root_passes(const Prim& root, PrimFlagsPredicate& predicate) {
  auto instance = usd::usd::composition::compute_prim_flags(root, PrimFlags::INSTANCE);
  if (!instance) return fail(std::move(instance.error()));
  // This changes the caller's predicate, not a copy. populate and compute_skel_bindings therefore
  // call root_passes before they hand the same predicate to walk_imageable, which filters children
  // with the new setting.
  if ((*instance & PrimFlags::INSTANCE) != 0) predicate.instance_proxies = true;
  const uint32_t mask =
      predicate.must_set | predicate.must_clear | (predicate.instance_proxies ? 0 : PrimFlags::INSTANCE);
  auto flags = usd::usd::composition::compute_prim_flags(root, mask);
  if (!flags) return fail(std::move(flags.error()));
  return (*flags & predicate.must_clear) == 0 && (*flags & predicate.must_set) == predicate.must_set;
}

}  // namespace

// Mixes the address of the stage state with the path hash, so equal paths on different stages tend
// to land apart. It must draw on the same two parts as PrimKeyEq, or equal keys could hash
// differently and lookups would miss them.
size_t PrimKeyHash::operator()(const Prim& prim) const noexcept {
  const size_t stage = std::hash<const void*>{}(&prim.stage.state());
  return stage ^
         (std::hash<usd::sdf::Path>{}(prim.path) + 0x9e3779b97f4a7c15ULL + (stage << 6) + (stage >> 2));
}

bool PrimKeyEq::operator()(const Prim& a, const Prim& b) const noexcept {
  return &a.stage.state() == &b.stage.state() && a.path == b.path;
}

// Finds a joint's nearest listed ancestor by cutting its path at the last slash until a prefix is
// in the list. {"a", "a/b/c"} gives {-1, 0}: "a/b" is not listed, so "a" becomes the parent.
// Repeated names resolve to their last position. Order is not checked here; build_definition turns
// down lists with a parent at or after its child.
std::vector<int32_t> compute_parent_indices(std::span<const std::string> joints) {
  std::unordered_map<std::string_view, int32_t> where;
  where.reserve(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) where.insert_or_assign(joints[i], static_cast<int32_t>(i));
  std::vector<int32_t> parents;
  parents.reserve(joints.size());
  for (const std::string& joint : joints) {
    int32_t parent = -1;
    std::string_view prefix = joint;
    for (size_t cut = prefix.rfind('/'); cut != std::string_view::npos; cut = prefix.rfind('/')) {
      prefix = prefix.substr(0, cut);
      if (auto it = where.find(prefix); it != where.end()) {
        parent = it->second;
        break;
      }
    }
    parents.push_back(parent);
  }
  return parents;
}

// Accepts string, token and asset path arrays, turning the last two into text. No value gives
// nullopt, whereas an unsupported type is a cast error, unlike in read_matrix4d_array, which
// treats it as absent.
Result<std::optional<StringList>> read_string_array(const Attribute& attribute) {
  auto value = read_default(attribute, nullptr);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  vt::Value& v = **value;
  if (v.is<VT::StringVec>()) return std::move(v).take<VT::StringVec>();
  StringList out;
  if (const auto* tokens = v.get<VT::TokenVec>()) {
    out.reserve(tokens->size());
    for (const usd::tf::Token& t : *tokens) out.emplace_back(t.str());
    return out;
  }
  if (const auto* assets = v.get<VT::AssetPathVec>()) {
    out.reserve(assets->size());
    for (const vt::AssetPath& a : *assets) out.push_back(a.authored_path);
    return out;
  }
  return fail(usd::pcp::StageError(usd::pcp::StageError::Cast{
      usd::pcp::StageError::CastKind::NotCastable, "std::vector<std::string>", std::string(v.type_name())}));
}

Result<std::optional<Matrices>> read_matrix4d_array(const Attribute& attribute) {
  // The filter applies to the read alone. The type is checked again below because read_default
  // brings in the fallback after the filtered read.
  static const usd::usd::ValueTypeFilter kMatrices = [](VT t) { return t == VT::Matrix4dVec; };
  auto value = read_default(attribute, &kMatrices);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || !(*value)->is<VT::Matrix4dVec>()) return std::nullopt;
  return std::move(**value).take<VT::Matrix4dVec>();
}

Result<std::optional<Prim>> has_binding_api(const Prim& prim) {
  auto applied = reads::has_applied_schema(prim, "SkelBindingAPI");
  if (!applied) return fail(std::move(applied.error()));
  return *applied ? std::optional<Prim>(prim) : std::nullopt;
}

namespace {
Result<std::optional<Prim>> if_is_a(const Prim& prim, std::string_view schema) {
  if (!prim.is_valid()) return std::nullopt;
  auto is = geom::is_a(prim, schema);
  if (!is) return fail(std::move(is.error()));
  return *is ? std::optional<Prim>(prim) : std::nullopt;
}
}  // namespace

Result<std::optional<Prim>> as_skel_animation(const Prim& prim) {
  return if_is_a(prim, "SkelAnimation");
}

Result<std::optional<Prim>> as_skeleton(const Prim& prim) {
  return if_is_a(prim, "Skeleton");
}

ClassifyNames ClassifyNames::make() {
  return {usd::tf::Token::from_str("Imageable"), usd::tf::Token::from_str("Boundable"),
          usd::tf::Token::from_str("Skeleton"), usd::tf::Token::from_str("SkelRoot")};
}

// Sorts prims by schema type for walk_imageable and its visitors. A Mesh is imageable and
// boundable, hence skinnable; an Xform is imageable but not boundable, hence other. Skeleton and
// SkelRoot are boundable yet also count as other, so populate carries on beneath them.
Result<uint8_t> classify_prim(const Prim& prim, const ClassifyNames& names) {
  auto info = usd::usd::prim_type_info(prim);
  if (!info) return fail(std::move(info.error()));
  const usd::usd::SchemaRegistry& registry = *prim.stage.state().schema_registry;
  const std::string_view type = (*info)->type_name().str();
  if (!registry.derives_from(type, names.imageable.str())) return kClassNotImageable;
  if (registry.derives_from(type, names.boundable.str()) &&
      !registry.derives_from(type, names.skeleton.str()) &&
      !registry.derives_from(type, names.skel_root.str()))
    return kClassSkinnable;
  return kClassOther;
}

// Without the binding API or authored targets, the inherited skeleton passes through. A target
// that is a Skeleton replaces it. Authored targets that lead to no prim or to another type give
// nullopt, which unbinds the prim instead of falling back to the inherited skeleton.
Result<std::optional<Prim>> resolve_bound_skeleton(const std::optional<Prim>& binding,
                                                   std::optional<Prim> inherited) {
  if (!binding) return inherited;
  const Relationship rel{binding->stage, geom::property_path(binding->path, "skel:skeleton")};
  auto authored = reads::has_authored_targets(rel);
  if (!authored) return fail(std::move(authored.error()));
  if (!*authored) return inherited;
  auto target = reads::first_target_prim(rel);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return std::nullopt;
  return as_skeleton(**target);
}

// ---- the cache ------------------------------------------------------------------------------

Result<const SkeletonQuery*> Cache::find_or_create_skel_query(const Prim& prim) {
  if (auto it = skel_queries_.find(prim); it != skel_queries_.end())
    return it->second ? &*it->second : nullptr;

  auto active = is_active(prim);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) {
    skel_queries_.emplace(prim, std::nullopt);
    return nullptr;
  }

  // Activity and animation source are taken from the prim where it sits, while the definition is
  // read from the prototype counterpart. Instances can so share joints and bind poses yet play
  // different animations.
  auto def_prim = prototype_counterpart(prim);
  if (!def_prim) return std::unexpected(std::move(def_prim.error()));
  auto def_it = definitions_.find(*def_prim);
  if (def_it == definitions_.end()) {
    auto built = build_definition(*def_prim);
    if (!built) return std::unexpected(std::move(built.error()));
    // A null definition is stored as well, so another instance of the same prototype does not
    // rebuild a bad joint order.
    def_it = definitions_.emplace(*def_prim, std::move(*built)).first;
  }
  std::shared_ptr<const SkelDefinition> definition = def_it->second;
  if (!definition) {
    skel_queries_.emplace(prim, std::nullopt);
    return nullptr;
  }

  auto source = find_animation_source(prim);
  if (!source) return std::unexpected(std::move(source.error()));
  std::optional<SkeletonQuery::Animation> animation;
  if (*source) {
    auto anim_active = is_active(**source);
    if (!anim_active) return std::unexpected(std::move(anim_active.error()));
    if (*anim_active) {
      auto query = find_or_create_anim_query(**source);
      if (!query) return std::unexpected(std::move(query.error()));
      if (*query) {
        // Maps from animation joint order to skeleton joint order, and must be built before the
        // next line moves the query away. Animation joints {b, a} with skeleton joints {a, b, c}
        // give {1, 0, -1}.
        AnimMapper mapper((*query)->joint_order, *definition->joint_order);
        animation = SkeletonQuery::Animation{std::move(**query), std::move(mapper)};
      }
    }
  }

  auto [it, inserted] =
      skel_queries_.emplace(prim, SkeletonQuery{std::move(animation), prim, std::move(definition)});
  return &*it->second;
}

Result<std::optional<SkeletonQuery>> Cache::get_skel_query(const Prim& prim) {
  auto query = find_or_create_skel_query(prim);
  if (!query) return std::unexpected(std::move(query.error()));
  if (*query == nullptr) return std::nullopt;
  return **query;
}

Result<std::optional<AnimQuery>> Cache::find_or_create_anim_query(const Prim& prim) {
  // Activity is checked on the prim asked for, ahead of the lookup, since the table is keyed by
  // the prototype counterpart. An inactive prim gets no query even when another instance has
  // already stored one.
  auto active = is_active(prim);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::nullopt;
  auto key = prototype_counterpart(prim);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto it = anim_queries_.find(*key); it != anim_queries_.end()) return it->second;

  auto joints = read_string_array(attribute_of(*key, "joints"));
  if (!joints) return std::unexpected(std::move(joints.error()));
  auto shapes = read_string_array(attribute_of(*key, "blendShapes"));
  if (!shapes) return std::unexpected(std::move(shapes.error()));
  // The stored query names the counterpart as its prim, so instances share one entry. Without a
  // joints value the order is empty, and the skeleton's joints then map to -1.
  AnimQuery query{*joints ? std::move(**joints) : StringList{}, *key,
                  *shapes ? std::make_shared<const StringList>(std::move(**shapes)) : empty_list()};
  return anim_queries_.emplace(std::move(*key), std::move(query)).first->second;
}

const SkinningQuery* Cache::skinning_query(const Prim& prim) const {
  auto it = skinning_queries_.find(prim);
  return it == skinning_queries_.end() ? nullptr : &it->second;
}

// Takes its binding inputs from the key alone, since populate has already merged inherited and
// local properties into it. The orders start as the empty list and the influences as none; later
// steps overwrite them when their inputs hold up. Mismatched influence data drops the influences
// and lets the walk go on, while a read error stops it.
Result<SkinningQuery> Cache::build_skinning_query(const Prim& prim, const SkinningKey& key) {
  SkinningQuery q{std::nullopt,
                  std::nullopt,
                  SkinningQuery::kNoInfluences,
                  0,
                  prim,
                  empty_list(),
                  empty_list(),
                  key.joint_indices,
                  key.joint_weights,
                  key.skinning_method,
                  key.geom_bind_transform,
                  key.blend_shapes,
                  key.blend_shape_targets};
  if (key.skeleton) {
    auto skel = find_or_create_skel_query(*key.skeleton);
    if (!skel) return std::unexpected(std::move(skel.error()));
    // Has to come before the mappers below, which take these orders as their source. For an
    // unbound prim or an unusable skeleton they stay empty, and every locally listed name maps to
    // -1.
    if (*skel != nullptr) {
      q.skel_joint_order = (*skel)->definition->joint_order;
      if ((*skel)->animation) q.anim_blend_shape_order = (*skel)->animation->query.blend_shape_order;
    }
  }

  if (key.joint_indices && key.joint_weights) {
    const geom::Primvar indices(*key.joint_indices);
    const geom::Primvar weights(*key.joint_weights);
    auto size_i = indices.element_size_metadata();
    if (!size_i) return std::unexpected(std::move(size_i.error()));
    auto size_w = weights.element_size_metadata();
    if (!size_w) return std::unexpected(std::move(size_w.error()));
    auto interp_i = indices.interpolation_token();
    if (!interp_i) return std::unexpected(std::move(interp_i.error()));
    auto interp_w = weights.interpolation_token();
    if (!interp_w) return std::unexpected(std::move(interp_w.error()));
    // A missing element size counts as 1. Sizes of 4 and 4 with the same interpolation can give 4
    // influences per component; 4 against a missing size compares 4 with 1 and leaves none.
    // Requiring at least 1 also keeps the unsigned cast below in range.
    const int32_t n = size_i->value_or(1);
    if (n >= 1 && size_w->value_or(1) == n && interp_i->str() == interp_w->str()) {
      const uint8_t cls = geom::interpolation_token_class(*interp_i);
      if (cls != SkinningQuery::kNoInfluences) {
        q.influence_interpolation = cls;
        q.influences_per_component = static_cast<uint32_t>(n);
      }
    }
  }

  // Maps from the skeleton's joint order to the prim's own list: skeleton joints {a, b, c} with
  // local joints {c, a} give {2, 0}. The mapper reads the names, so it is built before the list is
  // moved. Without a value here no mapping is stored.
  if (key.joints) {
    auto joints = read_string_array(*key.joints);
    if (!joints) return std::unexpected(std::move(joints.error()));
    if (*joints) {
      AnimMapper mapper(*q.skel_joint_order, **joints);
      q.joint_mapping = SkinningQuery::Mapping{std::move(**joints), std::move(mapper)};
    }
  }
  if (key.blend_shapes) {
    auto shapes = read_string_array(*key.blend_shapes);
    if (!shapes) return std::unexpected(std::move(shapes.error()));
    if (*shapes) {
      AnimMapper mapper(*q.anim_blend_shape_order, **shapes);
      q.blend_shape_mapping = SkinningQuery::Mapping{std::move(**shapes), std::move(mapper)};
    }
  }

  return q;
}

namespace {

// Depth first below root in child order, passing over prims that are not
// imageable together with what lies beneath them. visit(prim, class,
// state) gives the state the prim's children start from, or none to leave
// them out.
template <class State, class Visit>
Result<void> walk_imageable(const Prim& root, PrimFlagsPredicate& predicate, State initial, Visit&& visit) {
  struct Frame {
    std::optional<TraversalState> context;
    Prim prim;
    State state;
  };
  const ClassifyNames names = ClassifyNames::make();
  std::vector<Frame> stack;
  stack.push_back({std::nullopt, root, std::move(initial)});
  while (!stack.empty()) {
    // The frame is moved into a local before the pop because prim refers into it until the end of
    // the loop, while the pushes below may reallocate the stack.
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const Prim& prim = frame.prim;
    auto cls = classify_prim(prim, names);
    if (!cls) return std::unexpected(std::move(cls.error()));
    if (*cls == kClassNotImageable) continue;
    Result<std::optional<State>> next = visit(prim, *cls, std::move(frame.state));
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) continue;
    usd::usd::Stage stage = prim.stage;
    auto children = usd::usd::composition::read_filtered_children(stage, prim.path, predicate, frame.context);
    if (!children) return fail(std::move(children.error()));
    // Pushed in reverse so the first child ends on top: children A, B go in as B, A and come out
    // as A, B. Each gets its own copy of the state, so changes made for one sibling do not reach
    // the next.
    for (auto it = children->rbegin(); it != children->rend(); ++it)
      stack.push_back({std::move(it->state), std::move(it->prim), **next});
  }
  return {};
}

}  // namespace

Result<void> Cache::populate(const Prim& root, PrimFlagsPredicate& predicate, const SkinningKey& initial) {
  auto passes = root_passes(root, predicate);
  if (!passes) return std::unexpected(std::move(passes.error()));
  if (!*passes) return {};

  return walk_imageable(
      root, predicate, initial,
      [&](const Prim& prim, uint8_t cls, SkinningKey key) -> Result<std::optional<SkinningKey>> {
        // An existing entry wins, even if a later call passes a different initial key. Returning
        // none also leaves out the prims beneath.
        if (cls == kClassSkinnable && skinning_queries_.contains(prim)) return std::nullopt;

        auto binding = has_binding_api(prim);
        if (!binding) return std::unexpected(std::move(binding.error()));
        if (*binding) {
          auto skeleton = resolve_bound_skeleton(*binding, std::move(key.skeleton));
          if (!skeleton) return std::unexpected(std::move(skeleton.error()));
          key.skeleton = std::move(*skeleton);

          // Inside an instance the properties are read from the prototype,
          // except the skinning method, which may differ per instance.
          auto props = prototype_counterpart(prim);
          if (!props) return std::unexpected(std::move(props.error()));
          // Replaces the slot just when the attribute is authored, so an unauthored one leaves the
          // ancestor's handle in place. With weights authored on a parent and indices on its
          // child, the child ends up with both.
          auto take = [&](std::optional<Attribute>& slot, const Prim& owner,
                          std::string_view name) -> Result<void> {
            Attribute handle = attribute_of(owner, name);
            auto authored = authored_value(handle);
            if (!authored) return std::unexpected(std::move(authored.error()));
            if (*authored) slot = std::move(handle);
            return {};
          };
          struct Slot {
            std::optional<Attribute>* slot;
            const Prim* owner;
            std::string_view name;
          };
          const Slot slots[] = {{&key.joint_indices, &*props, "primvars:skel:jointIndices"},
                                {&key.joint_weights, &*props, "primvars:skel:jointWeights"},
                                {&key.skinning_method, &prim, "primvars:skel:skinningMethod"},
                                {&key.geom_bind_transform, &*props, "primvars:skel:geomBindTransform"},
                                {&key.joints, &*props, "skel:joints"}};
          for (const Slot& s : slots)
            if (auto r = take(*s.slot, *s.owner, s.name); !r) return std::unexpected(std::move(r.error()));
          // Blend shapes are read at the skinnable prim, where the walk also ends, so unlike the
          // joint properties they are not picked up from ancestors along the way.
          if (cls == kClassSkinnable) {
            if (auto r = take(key.blend_shapes, *props, "skel:blendShapes"); !r)
              return std::unexpected(std::move(r.error()));
            Relationship targets{props->stage, geom::property_path(props->path, "skel:blendShapeTargets")};
            auto authored = reads::has_authored_targets(targets);
            if (!authored) return fail(std::move(authored.error()));
            if (*authored) key.blend_shape_targets = std::move(targets);
          }
        }

        // A query is stored even when no skeleton or influences were found, so an entry alone does
        // not mean the prim is bound. compute_skel_bindings does its own check for a skeleton.
        if (cls == kClassSkinnable) {
          auto query = build_skinning_query(prim, key);
          if (!query) return std::unexpected(std::move(query.error()));
          skinning_queries_.emplace(prim, std::move(*query));
          return std::nullopt;
        }
        return key;
      });
}

// Repeats the skeleton inheritance of populate without reading skinning properties; a prim
// contributes when skinning_queries_ holds an entry for it. The walk starts with no bound
// skeleton, so relationships above root have no effect.
Result<std::vector<SkelBinding>> Cache::compute_skel_bindings(const Prim& root,
                                                              PrimFlagsPredicate& predicate) {
  auto passes = root_passes(root, predicate);
  if (!passes) return std::unexpected(std::move(passes.error()));
  if (!*passes) return std::vector<SkelBinding>{};

  Table<bool> active_skeletons;
  std::map<std::string, SkelBinding, std::less<>> bindings;  // by skeleton path text, byte order
  using Bound = std::optional<Prim>;
  auto walked = walk_imageable(
      root, predicate, Bound(), [&](const Prim& prim, uint8_t, Bound bound) -> Result<std::optional<Bound>> {
        auto binding = has_binding_api(prim);
        if (!binding) return std::unexpected(std::move(binding.error()));
        auto skeleton = resolve_bound_skeleton(*binding, std::move(bound));
        if (!skeleton) return std::unexpected(std::move(skeleton.error()));

        if (*skeleton) {
          if (auto q = skinning_queries_.find(prim); q != skinning_queries_.end()) {
            auto known = active_skeletons.find(**skeleton);
            if (known == active_skeletons.end()) {
              auto active = is_active(**skeleton);
              if (!active) return std::unexpected(std::move(active.error()));
              known = active_skeletons.emplace(**skeleton, *active).first;
            }
            // An inactive skeleton adds no binding but stays bound for the children, where a
            // nearer relationship may still replace it.
            if (known->second) {
              auto b = bindings.find((*skeleton)->path.str());
              if (b == bindings.end())
                b = bindings.emplace(std::string((*skeleton)->path.str()), SkelBinding{**skeleton, {}}).first;
              b->second.queries.push_back(q->second);
              return std::nullopt;
            }
          }
        }
        // The outer optional tells the walk to go on, and the inner one may be empty for an
        // unbound prim. Returning a bare nullopt here would cut off the children instead, so the
        // explicit wrapping must stay.
        return std::optional<Bound>(std::move(*skeleton));
      });
  if (!walked) return std::unexpected(std::move(walked.error()));

  // The result follows the map's path order, not the order in which the walk meets the skeletons.
  // Within one binding, queries keep walk order.
  std::vector<SkelBinding> out;
  out.reserve(bindings.size());
  for (auto& [path, binding] : bindings) out.push_back(std::move(binding));
  return out;
}

}  // namespace rovuvirod::usd_schemas::skel

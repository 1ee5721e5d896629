// The prim hierarchy walk, the prim-type table and the drawable probe.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "rovuvirod/usd/gf/math.h"
#include "usd_in/driver.h"
#include "usd_in/instancer_stage.h"
#include "usd_in/reads.h"
#include "usd_in/shapes.h"
#include "usd_in/skel.h"
#include "usd_in/skel_reads.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace sdf = ::rovuvirod::usd::sdf;
using job::FeatureCategory;
using job::NoteCode;

constexpr std::string_view kDrawableTypes[] = {"Mesh",      "Cube",       "Cone",          "Plane",
                                               "Points",    "Sphere",     "Capsule",       "Cylinder",
                                               "Capsule_1", "Cylinder_1", "PointInstancer"};
constexpr std::string_view kImplicitShapes[] = {"Cube",    "Cone",      "Plane",    "Sphere",
                                                "Capsule", "Capsule_1", "Cylinder", "Cylinder_1"};

template <std::size_t N>
bool one_of(std::string_view t, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), t) != std::end(names);
}

// Purpose is uniform: its default value (or the schema's fallback) counts,
// never a time sample.
std::uint8_t purpose_of(ValueReads& values, const usdo::Prim& prim) {
  const LibraryResult value = values.value(prim, "purpose", ReadMode::default_value, 0, OpinionFilter::any);
  const auto token = token_of(value);
  if (!token) return 255;
  if (*token == "default") return kPurposeDefault;
  if (*token == "render") return kPurposeRender;
  if (*token == "proxy") return kPurposeProxy;
  if (*token == "guide") return kPurposeGuide;
  return 255;
}

bool is_invisible(ValueReads& values, const usdo::Prim& prim, double time) {
  const LibraryResult value = values.value(prim, "visibility", ReadMode::at_time, time, OpinionFilter::any);
  return token_of(value) == "invisible";
}

std::uint8_t effective_purpose(std::uint8_t inherited, ValueReads& values, const usdo::Prim& prim) {
  if (inherited != kPurposeDefault) return inherited;
  const std::uint8_t own = purpose_of(values, prim);
  return own == 255 ? kPurposeDefault : own;
}

// Whether the prim is invisible at the time and, when visible, its
// effective purpose, in one composed read; with `drawn`, the prim's
// transform in the same read when its purpose is one of them.
struct Visibility {
  bool invisible = false;
  std::uint8_t purpose = kPurposeDefault;
  std::optional<DecodeResult<XformInput>> xform{};
};
Visibility read_visibility(ValueReads& values, const usdo::Prim& prim, double time,
                           std::uint8_t inherited_purpose, bool read_visible,
                           const std::vector<std::uint8_t>* drawn) {
  Visibility out;
  out.invisible = read_visible && is_invisible(values, prim, time);
  out.purpose = out.invisible ? kPurposeDefault : effective_purpose(inherited_purpose, values, prim);
  if (drawn != nullptr && !out.invisible &&
      std::find(drawn->begin(), drawn->end(), out.purpose) != drawn->end())
    out.xform = read_xform_input(values, prim, time);
  return out;
}
Visibility read_visibility(const usdo::Prim& prim, double time, std::uint8_t inherited_purpose,
                           bool read_visible = true, const std::vector<std::uint8_t>* drawn = nullptr) {
  Visibility out;
  // Handed on by reference: a std::function would allocate a capture this large.
  const auto reads = [&](ValueReads& values) {
    out = read_visibility(values, prim, time, inherited_purpose, read_visible, drawn);
  };
  read_values_together(prim.stage, prim.path, std::ref(reads));
  return out;
}

bool is_invisible(const usdo::Prim& prim, double time) {
  bool invisible = false;
  const auto reads = [&](ValueReads& values) { invisible = is_invisible(values, prim, time); };
  read_values_together(prim.stage, prim.path, std::ref(reads));
  return invisible;
}

const usdo::PrimFlagsPredicate kAllChildren{0, 0, true};

void note(StageImport& import, FeatureCategory category, NoteCode code, std::string_view subject,
          std::optional<std::string> detail = std::nullopt) {
  import.state.context->add_note(category, code, subject, std::move(detail));
}

// The prototype walk's reads over the stage, at the import's time code.
class StagePrototypeSource final : public PrototypeSource {
 public:
  explicit StagePrototypeSource(StageImport& import) : import_(import) {}

  DecodeResult<PrototypePrim> prim(std::string_view path) override {
    const usdo::Prim prim = at(path);
    PrototypePrim out;
    out.path = std::string(path);
    out.type_name = usdo::type_name(prim);
    const auto active = usdo::composition::read_is_active(prim);
    out.active = active && *active;
    if (!out.active) return out;
    const double t = import_.time_code;
    out.invisible = is_invisible(prim, t);
    if (const auto authored = usdo::has_authored_value(attribute_handle(prim, "purpose"));
        authored && *authored)
      read_values_together(prim.stage, prim.path, [&](ValueReads& values) {
        if (const std::uint8_t purpose = purpose_of(values, prim); purpose != 255) out.purpose = purpose;
      });
    out.xform = ROVU_TRY(read_xform_input(prim, t));
    return out;
  }

  DecodeResult<std::vector<std::string>> children(std::string_view path) override {
    auto children = usdo::children(at(path), kAllChildren);
    if (!children) return std::unexpected(library_failure(children.error()));
    std::vector<std::string> out;
    out.reserve(children->size());
    for (const usdo::Prim& child : *children) out.emplace_back(child.path.str());
    return out;
  }

  DecodeResult<MeshInput> mesh(std::string_view path) override {
    return read_mesh_input(at(path), import_.time_code, import_.bindings);
  }

  DecodeResult<ShapeInput> shape(std::string_view path, std::string_view type_name) override {
    return read_shape_input(at(path), type_name, import_.time_code, import_.bindings);
  }

  DecodeResult<InstancerInput> instancer(std::string_view path) override {
    const usdo::Prim prim = at(path);
    const double t = import_.time_code;
    InstancerInput out;
    out.path = std::string(path);
    out.is_point_instancer = usdo::type_name(prim) == "PointInstancer";
    if (!out.is_point_instancer) return out;
    if (auto rel_path = prim.path.append_property("prototypes")) {
      auto targets = usdo::composition::read_relationship_targets(usdo::Relationship{prim.stage, *rel_path});
      if (!targets) return std::unexpected(library_failure(targets.error()));
      for (const sdf::Path& target : *targets) {
        const bool prim_path =
            target.is_absolute() && !target.is_absolute_root() && !target.has_property_part();
        out.prototypes.push_back(prim_path ? std::string(target.str()) : std::string());
      }
    }
    auto indices = read_int_array_at(attribute_handle(prim, "protoIndices"), t);
    if (!indices) return std::unexpected(library_failure(indices.error()));
    // Every copy gets its matrix before any is placed: copies past the cap
    // are refused before that work.
    const UsdImportState& state = import_.state;
    if (*indices &&
        (*indices)->size() > state.instance_cap - std::min(state.instance_cap, state.instance_total))
      return std::unexpected(instance_cap_failure(state));
    out.proto_indices = std::move(*indices);
    auto matrices = instancer_transforms_at(prim, t, t);
    if (matrices)
      out.instance_matrices = std::move(*matrices);
    else
      out.instance_matrices =
          common::fail(common::ErrorKind::corrupt, schema_error_to_string(matrices.error()));
    out.mask = instance_mask_at(prim, t);
    return out;
  }

 private:
  // The empty path for text that names no prim; its reads answer as the
  // library does for it.
  usdo::Prim at(std::string_view path) const {
    if (!path.empty())
      if (auto prim = usdo::prim_at_path(import_.stage, path)) return *prim;
    return usdo::Prim{import_.stage, sdf::Path::empty()};
  }

  StageImport& import_;
};

}  // namespace

bool is_not_scene_content(std::string_view t) {
  return t == "Shader" || t == "Material" || t == "NodeGraph" || t == "GeomSubset" || t == "BlendShape" ||
         t == "SkelAnimation" || (t.size() >= 6 && t.starts_with("Render"));
}

bool is_drawable_type(std::string_view t) {
  return one_of(t, kDrawableTypes);
}

bool is_light_type(std::string_view t) {
  return t.ends_with("Light") || t.ends_with("LightFilter") || t == "DomeLight_1";
}

// What a prim counts against the prim cap. Every query of an instance
// proxy maps it again through each instance above it, so reading one costs
// in proportion to its depth: a stage of nested instances would otherwise
// spend minutes below the cap.
std::uint64_t prim_weight(const usdo::Prim& prim, std::uint32_t depth) {
  const auto proxy = usdo::composition::read_is_instance_proxy(prim);
  return proxy && *proxy ? std::uint64_t{depth} + 1 : 1;
}

bool has_drawable_prim(std::uint64_t prim_cap, double time, const usdo::Prim& root,
                       std::span<const std::uint8_t> purposes, std::optional<ProbedChildren>* keep) {
  struct Entry {
    usdo::Prim prim;
    std::uint8_t purpose;
    std::uint32_t depth;
  };
  std::vector<Entry> stack{{root, kPurposeDefault, 0}};
  std::uint64_t taken = 0;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    taken += prim_weight(e.prim, e.depth);
    if (taken > prim_cap || e.depth > kMaxPrimDepth) return true;
    const auto active = usdo::composition::read_is_active(e.prim);
    if (!active || !*active) continue;
    const Visibility seen = read_visibility(e.prim, time, e.purpose);
    if (seen.invisible) continue;
    const std::uint8_t purpose = seen.purpose;
    if (is_drawable_type(usdo::type_name(e.prim)) &&
        std::find(purposes.begin(), purposes.end(), purpose) != purposes.end())
      return true;
    if (keep != nullptr && !*keep && e.depth == 0) {
      usdo::Stage stage = e.prim.stage;
      auto listed = usdo::composition::read_child_list(stage, e.prim.path, kAllChildren, std::nullopt);
      if (!listed) continue;
      for (const usdo::composition::ListedChild& child : listed->children)
        stack.push_back({usdo::Prim{stage, child.path}, purpose, 1});
      *keep = ProbedChildren{e.prim.path, std::move(*listed)};
      continue;
    }
    auto children = usdo::children(e.prim, kAllChildren);
    if (!children) continue;
    for (usdo::Prim& child : *children) stack.push_back({std::move(child), purpose, e.depth + 1});
  }
  return false;
}

DecodeResult<bool> child_is_walked(const usdo::Prim& prim) {
  auto flags = usdo::composition::compute_prim_flags(prim, usdo::PrimFlags::DEFINED);
  if (!flags) return std::unexpected(library_failure(flags.error()));
  return child_is_walked(prim.stage, prim.path, *flags);
}

DecodeResult<bool> child_is_walked(const usdo::Stage& stage, const sdf::Path& path, std::uint32_t flags) {
  if (!(flags & usdo::PrimFlags::DEFINED)) return false;
  // A class prim is abstract: without the flag there is no specifier to read.
  if (!(flags & usdo::PrimFlags::ABSTRACT)) return true;
  usdo::Stage reading = stage;
  auto specifier = usdo::composition::read_specifier(reading, path);
  if (!specifier) return std::unexpected(library_failure(specifier.error()));
  return !(*specifier && *specifier == usd::vt::Specifier::Class);
}

namespace {

using Selections = std::vector<std::pair<std::string, std::string>>;

// The variant selections a prim records: none for an instance, whose
// selections pick the prototype it shares, not content of its own (the
// prims inside it report theirs). `read`: the selections a composed read
// of the prim found, if it could.
Selections recorded_variant_choices(const usdo::Prim& prim, std::optional<Selections> read = std::nullopt) {
  auto selections =
      read ? common::Expected<Selections, usdo::Error>(std::move(*read)) : usdo::variant_selections(prim);
  if (!selections || selections->empty()) return {};
  if (const auto flags = usdo::composition::compute_prim_flags(prim, usdo::PrimFlags::INSTANCE);
      flags && (*flags & usdo::PrimFlags::INSTANCE))
    return {};
  return std::move(*selections);
}

void record_choices(StageImport& import, const std::vector<std::pair<std::string, std::string>>& choices) {
  for (const auto& [set, choice] : choices) {
    if (choice.empty() || import.variant_choices.size() >= kMaxVariantChoices) continue;
    import.variant_choices.emplace(job::cap_text(set), job::cap_text(choice));
  }
}

// What the walk reads of a prim before it makes the prim's node, read in
// one composed access; the reads stop where the walk stops, so none is
// made that the walk would not make.
struct PrimReads {
  std::uint64_t weight = 1;  // past the prim cap or too deep: nothing more read
  DecodeResult<bool> active = false;
  std::string type{};
  bool invisible = false;
  std::uint8_t purpose = kPurposeDefault;
  std::vector<std::pair<std::string, std::string>> variants{};
  std::optional<DecodeResult<XformInput>> xform{};
};

PrimReads read_prim(const StageImport& import, const usdo::Prim& prim, std::uint32_t depth,
                    std::uint8_t inherited_purpose, bool none_above) {
  const UsdImportState& state = import.state;
  PrimReads r;
  r.weight = none_above ? 1 : prim_weight(prim, depth);
  if (state.prim_count + r.weight > state.prim_cap || depth > kMaxPrimDepth) return r;
  auto active = usdo::composition::read_is_active(prim);
  if (!active) {
    r.active = std::unexpected(library_failure(active.error()));
    return r;
  }
  r.active = *active;
  if (!*active) return r;
  // Scene content reads its transform with its visibility (a skeleton's
  // whatever its purpose, on its own), and the type they depend on first,
  // in the same composed read.
  const auto& drawn = state.drawn_purposes;
  const auto visibility = [&](ValueReads& values) {
    const bool skeleton = r.type == "Skeleton";
    const bool content = !is_not_scene_content(r.type);
    return read_visibility(values, prim, import.time_code, inherited_purpose, !skeleton,
                           content && !skeleton ? &drawn : nullptr);
  };
  // The variants are recorded of a prim the walk enters: one visible
  // whose purpose is drawn, or a skeleton.
  const auto entered = [&](const Visibility& seen) {
    return !seen.invisible &&
           (r.type == "Skeleton" || std::find(drawn.begin(), drawn.end(), seen.purpose) != drawn.end());
  };
  std::optional<Visibility> typed;
  std::optional<Selections> variants;
  const auto reads = [&](ValueReads& values) {
    typed.reset();
    variants.reset();
    std::optional<std::string> type = values.type_name(prim);
    if (!type) return;
    r.type = std::move(*type);
    typed = visibility(values);
    if (entered(*typed)) variants = values.variant_selections(prim);
  };
  read_values_together(prim.stage, prim.path, std::ref(reads));
  // A type its own read must answer takes the visibility's read apart.
  if (!typed) {
    r.type = usdo::type_name(prim);
    read_values_together(prim.stage, prim.path, [&](ValueReads& values) { typed = visibility(values); });
  }
  Visibility seen = std::move(*typed);
  const bool skeleton = r.type == "Skeleton";
  const bool content = !is_not_scene_content(r.type);
  r.invisible = seen.invisible;
  if (r.invisible) return r;
  r.purpose = seen.purpose;
  if (!skeleton && std::find(drawn.begin(), drawn.end(), r.purpose) == drawn.end()) return r;
  r.variants = recorded_variant_choices(prim, std::move(variants));
  if (!content) return r;
  if (skeleton)
    r.xform = read_xform_input(prim, import.time_code);
  else
    r.xform = std::move(seen.xform);
  return r;
}

// Whether the prim is known to be no instance (a failed answer is no answer).
bool is_no_instance(const usdo::Prim& prim) {
  const auto flags = usdo::composition::compute_prim_flags(prim, usdo::PrimFlags::INSTANCE);
  return flags && !(*flags & usdo::PrimFlags::INSTANCE);
}

using ListedChild = usdo::composition::ListedChild;

// The children the walk enters, in composed order up to the first whose
// answer failed, and that failure: the walk enters the children before it
// first. They stay in the listing's own list.
struct Listing {
  std::vector<ListedChild> children{};
  std::uint64_t revision = 0;
  bool instance_known = false;
  std::optional<DecodeFailure> failed{};

  usdo::TraversalState state(const usdo::Stage& stage, const ListedChild& child) const {
    return {stage, child.path, revision, child.flags, instance_known};
  }
};
// `probed`: the listing of the prim's children the drawable probe or the
// mesh's read took, while the stage has not been invalidated since.
DecodeResult<Listing> listed_children(const usdo::Prim& prim,
                                      const std::optional<usdo::TraversalState>& listed,
                                      std::optional<usdo::composition::ChildList>& probed) {
  usdo::Stage stage = prim.stage;
  // The listing computes each child's flags: the filter takes them from it.
  common::Expected<usdo::composition::ChildList, usdo::Error> children = usdo::composition::ChildList{};
  if (probed && probed->revision == usdo::composition::invalidation_counter(stage))
    children = std::move(*probed);
  else
    children = usdo::composition::read_child_list(stage, prim.path, kAllChildren, listed);
  probed.reset();
  if (!children) return std::unexpected(library_failure(children.error()));
  Listing out;
  out.revision = children->revision;
  out.instance_known = children->instance_known;
  // The children passed over leave the listing's list in place.
  std::vector<ListedChild>& list = children->children;
  auto kept = list.begin();
  for (ListedChild& child : list) {
    DecodeResult<bool> walked = child_is_walked(stage, child.path, child.flags);
    if (!walked) {
      out.failed = std::move(walked.error());
      break;
    }
    if (!*walked) continue;
    if (&*kept != &child) *kept = ListedChild{std::move(child.path), child.flags};
    ++kept;
  }
  list.erase(kept, list.end());
  out.children = std::move(list);
  return out;
}

}  // namespace

void record_variant_choices(StageImport& import, const usdo::Prim& prim) {
  record_choices(import, recorded_variant_choices(prim));
}

DecodeResult<bool> dispatch_prim(StageImport& import, const usdo::Prim& prim, std::string_view t, Index node,
                                 const std::optional<usdo::TraversalState>& listed, bool none_above) {
  const std::string subject(prim.path.str());
  if (t == "Mesh") {
    // The mesh lists its children for its subsets: the walk takes that listing.
    std::optional<usdo::composition::ChildList> children;
    MeshInput mesh =
        ROVU_TRY(read_mesh_input(prim, import.time_code, import.bindings, listed, none_above, &children));
    if (children) import.probed_children = ProbedChildren{prim.path, std::move(*children)};
    mesh.skinning =
        ROVU_TRY(read_mesh_skinning(import.state, mesh.path, mesh.points ? mesh.points->size() : 0));
    ROVU_TRY(attach_mesh(import.state, mesh, node));
    return true;
  }
  if (one_of(t, kImplicitShapes)) {
    const ShapeInput shape = ROVU_TRY(read_shape_input(prim, t, import.time_code, import.bindings));
    if (const auto mesh = ROVU_TRY(convert_implicit_shape(import.state, shape, t)))
      import.state.scene.nodes[node].mesh = *mesh;
    return true;
  }
  if (t == "Points") {
    ROVU_TRY(convert_points(import.state,
                            ROVU_TRY(read_points_input(prim, import.time_code, import.bindings)), node));
    return true;
  }
  if (t == "Camera") {
    ROVU_TRY(convert_camera(import.state, ROVU_TRY(read_camera_input(prim, import.time_code)), node));
    return true;
  }
  // A skel root registers its skeletons and skinned prims before the walk
  // reaches them below it; a registered skeleton grows its joint nodes.
  if (t == "SkelRoot") {
    ROVU_TRY(register_skel_root(
        import.state, read_skel_root_input(import.skel_cache, prim, import.time_code, import.state.skel)));
    return true;
  }
  if (t == "Skeleton") {
    ROVU_TRY(convert_skeleton_joints(import.state, subject, node));
    return true;
  }
  // An instancer's prototypes are reached through its own relationship
  // only; its children are not walked as scene content.
  if (t == "PointInstancer") {
    StagePrototypeSource source(import);
    ROVU_TRY(convert_point_instancer(import.state, source, subject, node));
    return false;
  }
  if (t == "Volume" || t == "OpenVDBAsset" || t == "Field3DAsset") {
    note(import, FeatureCategory::unsupported, NoteCode::usd_volume, subject);
  } else if (t == "TetMesh") {
    note(import, FeatureCategory::unsupported, NoteCode::tet_mesh, subject);
  } else if (t == "NurbsPatch") {
    note(import, FeatureCategory::unsupported, NoteCode::nurbs_surface, subject);
  } else if (t == "BasisCurves" || t == "NurbsCurves" || t == "HermiteCurves") {
    note(import, FeatureCategory::unsupported, NoteCode::curves, subject, "curves are not drawn");
  } else if (is_light_type(t)) {
    note(import, FeatureCategory::unsupported, NoteCode::light, subject,
         "lights are not carried; the presentation lights the scene");
  }
  return true;
}

DecodeStatus walk_prim(StageImport& import, const usdo::Prim& prim, Index parent, const Mat4d& parent_world,
                       std::uint32_t depth, std::uint8_t inherited_purpose,
                       const std::optional<usdo::TraversalState>& listed, bool none_above) {
  UsdImportState& state = import.state;
  usdo::Stage stage = prim.stage;
  PrimReads reads;
  // The batches' bodies go by reference: a std::function would allocate captures this large.
  const auto read_own = [&] { reads = read_prim(import, prim, depth, inherited_purpose, none_above); };
  usdo::composition::read_batch(stage, std::ref(read_own));
  state.prim_count += reads.weight;
  if (state.prim_count > state.prim_cap)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized, fmt::format("stage composes more than {} prims", state.prim_cap)));
  if (depth > kMaxPrimDepth)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized, fmt::format("prim hierarchy deeper than {}", kMaxPrimDepth)));
  const std::string subject(prim.path.str());

  if (!reads.active) return std::unexpected(std::move(reads.active.error()));
  if (!*reads.active) {
    note(import, FeatureCategory::excluded, NoteCode::inactive_prim, subject);
    return {};
  }
  const std::string& type = reads.type;
  const bool skeleton = type == "Skeleton";
  if (reads.invisible) {
    note(import, FeatureCategory::excluded, NoteCode::invisible_prim, subject);
    return {};
  }
  const std::uint8_t purpose = reads.purpose;
  const auto& drawn = state.drawn_purposes;
  if (!skeleton && std::find(drawn.begin(), drawn.end(), purpose) == drawn.end()) {
    note(import, FeatureCategory::excluded,
         purpose == kPurposeProxy ? NoteCode::usd_purpose_proxy : NoteCode::usd_purpose_guide, subject);
    return {};
  }
  record_choices(import, reads.variants);
  if (is_not_scene_content(type)) return {};

  const XformInput xform = ROVU_TRY(std::move(*reads.xform));
  const LocalTransform local = ROVU_TRY(local_transform(xform));
  Mat4d node_matrix = local.matrix;
  std::optional<Mat4d> reset;
  if (local.resets_xform_stack) {
    const ResetTransform r = reset_transform_stack(local.matrix, parent_world);
    node_matrix = r.local;
    reset = r.parent_inverse;
  }
  const Mat4d world = multiply(node_matrix, parent_world);

  Node node;
  if (const auto name = prim.path.name()) node.name = job::cap_text(*name);
  node.set_transform(reduce_to_trs(node_matrix, *import.state.context, subject));
  const Index k = push_node(import.state, std::move(node));
  import.state.scene.nodes[parent].children.push_back(k);
  if (local.animated) push_animated_transform(import.state, AnimatedTransform{subject, k, reset});

  if (!ROVU_TRY(dispatch_prim(import, prim, type, k, listed, none_above))) return {};

  // No instance lies above the children while none lies above the prim and
  // it is none itself; that is asked in the listing's read, once it has a
  // child to walk.
  std::optional<usdo::composition::ChildList> probed;
  if (import.probed_children && import.probed_children->parent == prim.path) {
    probed = std::move(import.probed_children->list);
    import.probed_children.reset();
  }
  // A listing taken already of no children leaves nothing to read or walk.
  if (probed && probed->children.empty() && probed->revision == usdo::composition::invalidation_counter(stage))
    return {};
  DecodeResult<Listing> listing = Listing{};
  bool children_none_above = false;
  const auto read_listing = [&] {
    listing = listed_children(prim, listed, probed);
    children_none_above = none_above && listing && !listing->children.empty() && is_no_instance(prim);
  };
  usdo::composition::read_batch(stage, std::ref(read_listing));
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<ListedChild>& children = listing->children;
  // Each child walked makes a node at least, and siblings tend to make as
  // many nodes and meshes as those before them did: a long listing grows
  // those lists to that in one step rather than by doubling, never past
  // doubling them or one more per sibling left.
  const std::vector<Node>& nodes = state.scene.nodes;
  const std::vector<Mesh>& meshes = state.scene.meshes;
  const std::uint64_t walked = children.size();
  const std::uint64_t first_node = nodes.size(), first_mesh = meshes.size();
  reserve_nodes(state, walked);
  std::uint64_t entered = 0;
  const auto like_siblings = [&](const auto& list, std::uint64_t first, auto reserve) {
    const std::uint64_t each = (list.size() - first + entered - 1) / entered;
    if (entered == 1 || list.capacity() - list.size() < each)
      reserve(state, std::min((walked - entered) * each,
                              std::max(2 * list.capacity() - list.size(), walked - entered)));
  };
  for (ListedChild& child : children) {
    if (entered > 0) {
      like_siblings(nodes, first_node, reserve_nodes);
      like_siblings(meshes, first_mesh, reserve_meshes);
    }
    ++entered;
    ROVU_TRY(walk_prim(import, usdo::Prim{stage, child.path}, k, world, depth + 1, purpose,
                       listing->state(stage, child), children_none_above));
  }
  if (listing->failed) return std::unexpected(std::move(*listing->failed));
  return {};
}

}  // namespace rovuvirod::scene::usd_in

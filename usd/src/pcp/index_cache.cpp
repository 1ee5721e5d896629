/*
 * Computes prim indexes on demand and answers reads of fields, activity, instances and child names
 * from them. The reads go through ensure_prim_index, which works on ancestors first and files an
 * entry once no layer request logged during its call is unsatisfied; until then the log tells the
 * caller which layers to serve before asking again. FieldOpinions walks a filled index strongest
 * first, and the read and compose functions differ in how they fold what it yields. Tables,
 * request log and collected errors live in the shared state, and invalidate drops what an edit
 * made stale.
 */
#include "rovuvirod/usd/pcp/index_cache.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "pcp/prim_indexer.h"
#include "pcp/relocates.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/asset_values.h"
#include "rovuvirod/usd/pcp/clip.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::pcp {
namespace {

constexpr std::string_view kPrototypePrefix = "__Prototype_";

// One opinion of a field: the value the store lends in place (borrowed,
// valid until the next edit) or a copy of it, so that handing the opinion
// on moves no value.
struct FieldOpinion {
  // Either this is set or `owned` holds a value; value() and take() dereference `owned` without a
  // test when this is null.
  const vt::Value* borrowed = nullptr;
  std::optional<vt::Value> owned;  // when nothing is borrowed
  uint32_t node = 0;
  // The layer offset of the prim-stack entry the opinion came from. 0 and 1 leave times as they
  // are, which identity_offset tests before any mapping is done.
  double offset = 0;
  double scale = 1;
  uint32_t layer_id = 0;

  // Once take() has moved an owned value out, this must not be read again. The node, offset, scale
  // and layer id stay usable, and compose_field relies on that after to_stage.
  const vt::Value& value() const { return borrowed != nullptr ? *borrowed : *owned; }
  // The value to keep: a copy of a borrowed one, else the copy held.
  vt::Value take() { return borrowed != nullptr ? *borrowed : std::move(*owned); }
};

// The spec path of a property at a node's site: `known` when the site is
// its prim part, else the site with the suffix.
Path spec_path_at(const Path& site, std::string_view suffix, const Path* known, std::string_view known_prim) {
  // Site /a/b with suffix ".size" gives /a/b.size; without a suffix the site itself is the spec.
  // Reusing `known` saves building a path whose text the caller already has.
  if (suffix.empty()) return site;
  if (known != nullptr && site.str() == known_prim) return *known;
  return Path::from_texts_unchecked(site.str(), suffix);
}

// The prim part of `known` when it ends in the suffix; empty otherwise.
std::string_view known_prim_of(const Path* known, std::string_view suffix) {
  // For known /a/b.size and suffix ".size" this is "/a/b". The result is a view into the text of
  // `known` and lasts no longer than that path.
  if (known == nullptr || suffix.empty() || !known->str().ends_with(suffix)) return {};
  return known->str().substr(0, known->size() - suffix.size());
}

// Walks the prim stack strongest first and yields each opinion of a field,
// skipping inert and culled nodes.
class FieldOpinions {
 public:
  // The walk stores references, pointers and views, so the guard, the index, the field and suffix
  // texts, the caller's path and the specs must outlive it. Specs whose count differs from the
  // prim stack's are ignored, and the entries are then read through their layers.
  FieldOpinions(const CompositionReadGuard& read, const PrimIndex& index, std::string_view field,
                std::string_view suffix = {}, AnchoringMode mode = AnchoringMode::TopLevel,
                CompositionErrorSet* errors = nullptr, const Path* known = nullptr,
                std::span<const sdf::SpecLookup> specs = {})
      : read_(read),
        index_(index),
        field_(field),
        suffix_(suffix),
        mode_(mode),
        errors_(errors),
        known_(known),
        specs_(specs.size() == index.prim_stack.size() ? specs : std::span<const sdf::SpecLookup>()) {}

  // The opinion's value in stage form.
  vt::Value to_stage(FieldOpinion& o) {
    // At top level just a value that is itself an asset path or an array of them is converted; the
    // other modes also look inside nested values. Everything else leaves here without the cost of
    // finding its site.
    const bool convert = mode_ == AnchoringMode::TopLevel ? (o.value().is<vt::ValueType::AssetPath>() ||
                                                             o.value().is<vt::ValueType::AssetPathVec>())
                                                          : holds_asset_paths(o.value(), true);
    if (!convert) return o.take();
    const LayerGraph& graph = read_.graph();
    // The site is that of the layer holding the opinion, since a relative asset path has to be
    // read against the layer that authored it and not against the stage's root.
    LayerSite site = graph.layer_site(index_.graph.node(o.node).layer_stack, o.layer_id, spec_path(o.node));
    return layer_value_to_stage(graph, o.take(), site, mode_, errors_);
  }

  // What carries the opinion's path expressions into stage namespace; it
  // refers to the walk's spec path: use it before the next step.
  PathExpressionMapper mapper(const FieldOpinion& o) {
    return {&spec_path(o.node), &index_.graph.node(o.node).map_to_root};
  }

  // An opinion, the end (none), or the failure of a layer read.
  common::Expected<std::optional<FieldOpinion>, StageError> next() {
    // Resumable: at_ moves past an entry before the entry is tested, so the next call starts
    // behind it whatever the outcome. The matching spec slot is therefore at_ - 1.
    while (at_ < index_.prim_stack.size()) {
      const PrimStackEntry& e = index_.prim_stack[at_++];
      if (!index_.graph.sites[e.node].active()) continue;
      // Specs found before: no spec (or no layer) holds no field, and a
      // store's plain fields are read in place.
      if (!specs_.empty()) {
        const sdf::SpecLookup& found = specs_[at_ - 1];
        if (!found.exists) continue;
        // A store that does not expose its fields leaves this null although the spec exists; the
        // entry then falls through to get_field below.
        if (found.fields != nullptr) {
          const vt::Value* v = found.fields->find(field_);
          if (v == nullptr) continue;
          return FieldOpinion{v, std::nullopt, e.node, e.offset, e.scale, e.layer_id};
        }
      }
      auto layer = read_.held_layer(e.layer_id);
      // A layer that is not held is passed over as if it had no opinion; a failed field read
      // further down ends the walk with an error instead.
      if (!layer) continue;
      auto value = layer->data().get_field(spec_path(e.node), field_);
      if (!value) return std::unexpected(StageError(std::move(value.error())));
      if (!*value) continue;
      // Copied out, unlike the borrowed branch above, so the opinion does not depend on how long
      // the store's answer lives.
      return FieldOpinion{nullptr, (*value)->get(), e.node, e.offset, e.scale, e.layer_id};
    }
    return std::nullopt;
  }

 private:
  // The field's spec path at a node, kept for the node's run of entries.
  const Path& spec_path(uint32_t node) {
    // Entries of one node stand together in the prim stack, so the path is worked out once for a
    // run of them. The returned reference may point at built_path_, which the next node
    // overwrites.
    if (node != spec_node_) {
      spec_node_ = node;
      const Path& site = index_.graph.sites[node].path;
      // The caller's path serves where its prim part is the site: worked
      // out at the first node, as reads from found specs need no path.
      if (!known_checked_) {
        known_checked_ = true;
        known_prim_ = known_prim_of(known_, suffix_);
        if (known_prim_.empty()) known_ = nullptr;
      }
      if (suffix_.empty()) {
        spec_path_ = &site;
      } else if (known_ != nullptr && site.str() == known_prim_) {
        spec_path_ = known_;
      } else {
        built_path_ = Path::from_texts_unchecked(site.str(), suffix_);
        spec_path_ = &built_path_;
      }
    }
    return *spec_path_;
  }

  const CompositionReadGuard& read_;
  const PrimIndex& index_;
  std::string_view field_;
  std::string_view suffix_;
  AnchoringMode mode_;
  CompositionErrorSet* errors_;
  size_t at_ = 0;
  // Starts as no node, so the first call of spec_path computes the path.
  uint32_t spec_node_ = kNoNode;
  // The current node's spec: its site, the caller's path, or built_path_;
  // borrowed rather than copied.
  const Path* spec_path_ = nullptr;
  Path built_path_;
  const Path* known_ = nullptr;
  bool known_checked_ = false;  // known_prim_ worked out (known_ dropped when it does not serve)
  std::string_view known_prim_;
  std::span<const sdf::SpecLookup> specs_;  // one per prim-stack entry, or none
};

bool identity_offset(double offset, double scale) {
  return offset == 0 && scale == 1;
}

// The strongest specifier that is not Over decides, but a Class that arrived through an inherit
// gives way to a Def found on another arc. With Class from an Inherit node and a weaker Def from a
// Reference node, strongest_not_over is Class, strongest_not_over_direct is Def, and the answer is
// Def. Had the Class come from a Reference node, both would be Class.
ComposedField read_specifier(FieldOpinions& walk, const PrimIndex& index) {
  std::optional<vt::Specifier> strongest_not_over, strongest_not_over_direct;
  bool any = false;
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    // A block hides weaker opinions but not the stronger ones already gathered, so the answer is
    // still worked out from those.
    if (!*o || (*o)->value().is<vt::ValueType::ValueBlock>()) break;
    const vt::Specifier* s = (*o)->value().get<vt::ValueType::Specifier>();
    if (s == nullptr) continue;
    any = true;
    if (*s == vt::Specifier::Over) continue;
    if (!strongest_not_over) strongest_not_over = *s;
    if (!strongest_not_over_direct && index.graph.node((*o)->node).arc != ArcKind::Inherit)
      strongest_not_over_direct = *s;
  }
  // No specifier at all gives no value, while specifiers that are all Over give Over; the flag
  // keeps the two apart.
  if (!any) return std::nullopt;
  if (!strongest_not_over) return vt::Value::make<vt::ValueType::Specifier>(vt::Specifier::Over);
  const bool def =
      strongest_not_over == vt::Specifier::Def || strongest_not_over_direct == vt::Specifier::Def;
  return vt::Value::make<vt::ValueType::Specifier>(def ? vt::Specifier::Def : vt::Specifier::Class);
}

ComposedField read_variability(FieldOpinions& walk) {
  std::optional<vt::Value> result;
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    if (!*o || (*o)->value().is<vt::ValueType::ValueBlock>()) return result;
    // Overwritten by each further opinion, so the weakest one before a block wins: Uniform in a
    // strong layer and Varying in the weakest gives Varying.
    if ((*o)->value().is<vt::ValueType::Variability>()) result = (*o)->take();
  }
}

// The strongest time samples are the whole answer; samples of weaker layers are not merged in.
// Values of other types are passed over, and a block met first means there are none.
ComposedField read_time_samples(FieldOpinions& walk) {
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    if (!*o || (*o)->value().is<vt::ValueType::ValueBlock>()) return std::nullopt;
    if (!(*o)->value().is<vt::ValueType::TimeSamples>()) continue;
    if (identity_offset((*o)->offset, (*o)->scale)) return (*o)->take();
    // The sample times are in the layer's own time, so the entry's offset has to be applied before
    // they are handed on. When the mapping returns nothing, the value is given as authored.
    if (auto mapped = vt::apply_layer_offset((*o)->value(), sdf::LayerOffset{(*o)->offset, (*o)->scale}))
      return std::move(*mapped);
    return (*o)->take();
  }
}

// One true opinion anywhere before a block is enough, even under a stronger false. Opinions
// without a true among them give false, and no opinion gives no value.
ComposedField read_custom(FieldOpinions& walk) {
  bool seen = false;
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    if (!*o || (*o)->value().is<vt::ValueType::ValueBlock>()) break;
    seen = true;
    if (const bool* b = (*o)->value().get<vt::ValueType::Bool>(); b != nullptr && *b)
      return vt::Value::make<vt::ValueType::Bool>(true);
  }
  if (!seen) return std::nullopt;
  return vt::Value::make<vt::ValueType::Bool>(false);
}

ComposedField compose_field(FieldOpinions& walk) {
  std::optional<vt::Value> result;
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    if (!*o) break;
    // Each opinion is brought to stage form and has its offset applied before it is merged.
    // Afterwards the parts of the result no longer tell which layer they came from, and so neither
    // which anchor nor which offset is theirs.
    vt::Value value = walk.to_stage(**o);
    if (!identity_offset((*o)->offset, (*o)->scale))
      if (auto mapped = vt::apply_layer_offset(value, sdf::LayerOffset{(*o)->offset, (*o)->scale}))
        value = std::move(*mapped);
    // A first opinion that neither blocks, composes with weaker ones nor
    // holds paths to map is the answer as it stands.
    if (!result && !value.is<vt::ValueType::None>() && !value.is<vt::ValueType::ValueBlock>() &&
        stands_alone(value))
      return value;
    if (compose_value_over(result, std::move(value), walk.mapper(**o)) % 2 == 1) break;
  }
  // A "%_" that no weaker opinion filled means nothing; only path
  // expressions hold one, so other values are not copied again.
  if (result &&
      (result->is<vt::ValueType::PathExpression>() || result->is<vt::ValueType::PathExpressionVec>()))
    result = vt::resolve_weaker_references(*result);
  return result;
}

// The list ops of one type over the index, strongest first up to the
// first explicit one or a block (opinions of other types are passed over),
// applied weakest first onto an empty list: one explicit op of the result.
template <vt::ValueType K>
ComposedField fold_list_op_opinions(FieldOpinions& walk) {
  using Op = vt::PayloadOf<K>;
  std::vector<Op> stack;
  for (;;) {
    auto o = walk.next();
    if (!o) return std::unexpected(std::move(o.error()));
    if (!*o) break;
    const vt::Value& v = (*o)->value();
    if (v.is<vt::ValueType::ValueBlock>()) break;
    const Op* op = v.get<K>();
    if (op == nullptr) continue;
    stack.push_back(*op);
    // An explicit op replaces whatever is weaker, so reading further could not change the result.
    // With a strong op that prepends [a] over an explicit [b, c], the stack holds those two ops
    // and applies to [a, b, c].
    if (op->is_explicit) break;
  }
  Op out;
  out.is_explicit = true;
  out.explicit_items = sdf::apply_list_ops(stack);
  // Keeps the first of equal items, so [a, b, a] becomes [a, b].
  sdf::make_unique_items(out.explicit_items, sdf::UniqueMode::KeepFirst);
  return vt::Value::make<K>(std::move(out));
}

// The list-op type a field composes as when its strongest value has type
// `t`: that type when it is one of the ten, a token list op for applied
// schemas whatever they hold, else none.
std::optional<vt::ValueType> list_op_type(vt::ValueType t, std::string_view field) {
  using VT = vt::ValueType;
  switch (t) {
    case VT::TokenListOp:
    case VT::StringListOp:
    case VT::PathListOp:
    case VT::ReferenceListOp:
    case VT::IntListOp:
    case VT::Int64ListOp:
    case VT::UIntListOp:
    case VT::UInt64ListOp:
    case VT::PayloadListOp:
    case VT::UnregisteredValueListOp:
      return t;
    default:
      if (field == "apiSchemas") return VT::TokenListOp;
      return std::nullopt;
  }
}

// Fields whose strongest opinion is their answer, list op or not.
bool composed_as_strongest(std::string_view field) {
  static constexpr std::string_view kFields[] = {"default",      "payload",         "references",
                                                 "clipSets",     "specializes",     "targetPaths",
                                                 "inheritPaths", "variantSetNames", "connectionPaths"};
  return std::find(std::begin(kFields), std::end(kFields), field) != std::end(kFields);
}

}  // namespace

ComposedField compose_list_op_field(const CompositionReadGuard& read, const PrimIndex& index,
                                    std::string_view field, vt::Value strongest,
                                    std::string_view relative_suffix, const Path* known,
                                    std::span<const sdf::SpecLookup> specs) {
  using VT = vt::ValueType;
  const std::optional<VT> type = list_op_type(strongest.type(), field);
  // `strongest` supplies the type to compose as and is the answer when that type is no list op.
  // Otherwise the walk starts over from the top and reads the strongest op again, so its value is
  // not used twice.
  if (!type) return strongest;
  FieldOpinions walk(read, index, field, relative_suffix, AnchoringMode::TopLevel, nullptr, known, specs);
  switch (*type) {
    case VT::TokenListOp:
      return fold_list_op_opinions<VT::TokenListOp>(walk);
    case VT::StringListOp:
      return fold_list_op_opinions<VT::StringListOp>(walk);
    case VT::PathListOp:
      return fold_list_op_opinions<VT::PathListOp>(walk);
    case VT::ReferenceListOp:
      return fold_list_op_opinions<VT::ReferenceListOp>(walk);
    case VT::IntListOp:
      return fold_list_op_opinions<VT::IntListOp>(walk);
    case VT::Int64ListOp:
      return fold_list_op_opinions<VT::Int64ListOp>(walk);
    case VT::UIntListOp:
      return fold_list_op_opinions<VT::UIntListOp>(walk);
    case VT::UInt64ListOp:
      return fold_list_op_opinions<VT::UInt64ListOp>(walk);
    case VT::PayloadListOp:
      return fold_list_op_opinions<VT::PayloadListOp>(walk);
    // list_op_type returns one of ten types and nine have a case above, so UnregisteredValueListOp
    // is what arrives here.
    default:
      return fold_list_op_opinions<VT::UnregisteredValueListOp>(walk);
  }
}

vt::Value layer_value_to_stage(const LayerGraph& graph, vt::Value value, const std::optional<LayerSite>& site,
                               AnchoringMode mode, CompositionErrorSet* errors) {
  if (!site) return value_to_stage(graph, std::move(value), nullptr, mode, errors);
  // The anchor starts out empty and is filled in just for layers with a real identifier. An
  // "anon:" layer has no location a relative path could be read against, but its identifier still
  // goes along for error reports.
  AnchoringContext context{site->identifier, std::nullopt, site->layer_stack, site->path};
  if (!site->identifier.starts_with("anon:")) context.anchor = site->identifier;
  return value_to_stage(graph, std::move(value), &context, mode, errors);
}

vt::Value value_to_stage(const LayerGraph& graph, vt::Value value, const AnchoringContext* context,
                         AnchoringMode mode, CompositionErrorSet* errors) {
  // Without a resolver nothing can be mapped, and the value passes through as authored.
  if (!graph.state().resolver) return value;
  // A resolver that is already a handle is reused, so that it is not wrapped in a second one.
  auto handle = std::dynamic_pointer_cast<ar::ResolverHandle>(graph.state().resolver);
  if (!handle) handle = std::make_shared<ar::ResolverHandle>(graph.state().resolver);
  std::vector<sdf::ExpressionErrorRecord> records;
  std::optional<std::string> anchor;
  if (context && mode != AnchoringMode::NestedUnanchored) anchor = context->anchor;
  // Expression variables belong to a layer stack, so they come from the stack of the authoring
  // site; without a context there are none.
  const vt::Dictionary* variables =
      context ? &graph.state().stacks.at(context->layer_stack).expression_variables : nullptr;
  vt::AssetPathMapping mapping{handle, std::move(anchor), variables, records};
  if (mode == AnchoringMode::TopLevel) {
    value = vt::map_asset_paths(mapping, std::move(value));
  } else if (auto mapped = vt::map_nested_asset_paths(value, mapping)) {
    value = std::move(*mapped);
  }
  // Expression errors need a site to be attributed to, so without a context they are dropped even
  // when the caller passed a set.
  if (errors != nullptr && context)
    sdf::report_expression_errors(sdf::ExpressionErrorSite{context->identifier, context->path},
                                  std::move(records), *errors);
  return value;
}

std::vector<sdf::SpecLookup> find_stack_specs(const CompositionReadGuard& read, const PrimIndex& index,
                                              std::string_view relative_suffix, const Path* known) {
  std::vector<sdf::SpecLookup> specs(index.prim_stack.size());
  find_stack_specs_into(read, index, relative_suffix, known, specs);
  return specs;
}

// Fills one slot per prim-stack entry, in the same order. Slots of inactive nodes and of layers
// not held stay blank, which the walk reads as having no spec. The slots can carry pointers to
// fields inside the stores, so they are good until the next edit.
void find_stack_specs_into(const CompositionReadGuard& read, const PrimIndex& index,
                           std::string_view relative_suffix, const Path* known,
                           std::span<sdf::SpecLookup> specs) {
  ROVU_CHECK(specs.size() == index.prim_stack.size(), "one spec slot per prim-stack entry");
  std::fill(specs.begin(), specs.end(), sdf::SpecLookup{});
  const std::string_view known_prim = known_prim_of(known, relative_suffix);
  if (known_prim.empty()) known = nullptr;
  uint32_t node = kNoNode;
  Path built;
  const Path* spec = nullptr;  // `known` itself where it serves, else `built`
  for (size_t i = 0; i < index.prim_stack.size(); ++i) {
    const PrimStackEntry& e = index.prim_stack[i];
    const SiteEntry& site = index.graph.sites[e.node];
    if (!site.active()) continue;
    auto layer = read.held_layer(e.layer_id);
    if (!layer) continue;
    // The path is rebuilt just when the node changes. `spec` may point at `built`, so both are
    // replaced together; entries skipped above leave `node` alone, and the next usable entry still
    // gets its own path.
    if (e.node != node) {
      node = e.node;
      if (known != nullptr && site.path.str() == known_prim) {
        spec = known;
      } else {
        built = spec_path_at(site.path, relative_suffix, nullptr, {});
        spec = &built;
      }
    }
    specs[i] = layer->data().lookup_spec(*spec);
  }
}

ComposedField read_spec_field(const CompositionReadGuard& read, const PrimIndex& index,
                              std::string_view field, std::string_view relative_suffix, AnchoringMode mode,
                              CompositionErrorSet* errors, const Path* known,
                              std::span<const sdf::SpecLookup> specs) {
  FieldOpinions walk(read, index, field, relative_suffix, mode, errors, known, specs);
  // Four fields have rules of their own and return here; the walk can be consumed once, so they
  // must be told apart before anything is read from it.
  if (field == "specifier") return read_specifier(walk, index);
  if (field == "variability") return read_variability(walk);
  if (field == "timeSamples") return read_time_samples(walk);
  if (field == "custom") return read_custom(walk);
  ComposedField value = compose_field(walk);
  // compose_field has given the strongest or merged value. Just a list op outside the
  // strongest-wins fields needs the second walk; a failure and a missing value return here too.
  if (!value || !*value || !list_op_type((*value)->type(), field) || composed_as_strongest(field))
    return value;
  return compose_list_op_field(read, index, field, std::move(**value), relative_suffix, known, specs);
}

// Whether the prim itself, and not merely an ancestor, brings in arcs that contribute. Nodes
// marked by the depth table are left out; of the rest, one that is active and has specs is enough.
// This decides whether "instanceable" is read at all.
bool has_own_arcs(const PrimIndex& index, size_t prim_depth) {
  const PrimGraph& g = index.graph;
  // Root nodes are always selected: a graph of nothing else has no arcs.
  if (g.only_root_arcs()) return false;
  NodeMarks selected = g.node_depth_table(prim_depth, prim_depth);
  for (uint32_t n = 0; n < g.size(); ++n)
    if (!selected[n] && g.sites[n].active() && (g.sites[n].has_specs & 1) != 0) return true;
  return false;
}

// ---- prototypes -----------------------------------------------------------------------------

namespace {

// The first element of an absolute path when it names a prototype root.
// The prefix holds none of "/.{[", so the element starts with it exactly
// when the text after the leading '/' does: no scan for the element's end.
static_assert(kPrototypePrefix.find_first_of("/.{[") == std::string_view::npos);
// A test of the text alone: /__Prototype_3/a and /__Prototype_x both pass. Whether such a root is
// registered is for the table to say.
bool first_element_is_prototype(const Path& path) {
  std::string_view text = path.str();
  return text.size() > kPrototypePrefix.size() && text[0] == '/' &&
         text.substr(1).starts_with(kPrototypePrefix);
}

}  // namespace

std::optional<Path> IndexCache::prototype_root_of(const Path& path) const {
  // The text test comes first, so ordinary paths are turned away without building a root path or
  // searching the table.
  if (state_->prototype_roots.empty() || !first_element_is_prototype(path)) return std::nullopt;
  std::optional<Path> root = path.root_prim_path();
  if (!root) return std::nullopt;
  auto it = state_->prototype_roots.find(*root);
  // A key can be present with no record stored, so finding it is not enough.
  if (it == state_->prototype_roots.end() || !it->second) return std::nullopt;
  return root;
}

bool IndexCache::names_unregistered_prototype(const Path& path) const {
  return first_element_is_prototype(path) && !prototype_root_of(path);
}

// Says under which load rules and mask a path is judged, and by which path. For /__Prototype_3/a/b
// with that root registered, the record's own tables apply to the rerooted /a/b; other paths use
// the cache's tables and their own text. The returned pointers go into the shared state.
IndexCache::PrototypeScope IndexCache::prototype_scope_of(const Path& path) const {
  std::optional<Path> root = prototype_root_of(path);
  if (!root) return {state_->load_rules, false, path, &state_->population_mask};
  Path rerooted = path.replace_prefix(*root, Path::absolute_root()).value_or(Path::absolute_root());
  const auto& record = state_->prototype_roots.at(*root);
  ROVU_CHECK(record.has_value(), "a registered prototype root has stored tables");
  return {&record->load_rules, true, std::move(rerooted), &record->key.mask};
}

Path IndexCache::register_prototype(LoadRules rules) {
  ROVU_CHECK(state_->prototype_counter != std::numeric_limits<uint64_t>::max(),
             "prototype counter exhausted");
  // Raised before use and not lowered here, so a number is not handed out twice: with the counter
  // at 4 the new root is /__Prototype_5. The check above keeps it from wrapping round to numbers
  // already used.
  ++state_->prototype_counter;
  Path root = Path::from_text_unchecked("/" + std::string(kPrototypePrefix) +
                                        std::to_string(state_->prototype_counter));
  InstanceKey key;
  // A mask of the absolute root lets the whole prototype through, since its paths are tested in
  // rerooted form.
  key.mask = {Path::absolute_root()};
  state_->prototype_roots[root] =
      PrototypeRecord{std::move(rules), {}, state_->prototype_counter, std::move(key)};
  return root;
}

// ---- look-up and computation ----------------------------------------------------------------

const PrimIndex& IndexCache::entry(const Path& path) const {
  // A path without an entry yields the shared empty index, so readers find no opinions instead of
  // having to test for null. It does not tell a missing prim from one that still waits for layers.
  const IndexCacheEntry* e = state_->prim_table.find(path);
  return e != nullptr ? e->prim_index : state_->empty_index;
}

namespace {

// Errors that name the prim being composed take the prim's own path, so the
// same problem met from different prims is stored once.
CompositionError reattribute(CompositionError error, const Path& prim) {
  if (auto* e = std::get_if<CompositionError::ArcCycle>(&error.v)) e->chain.composing = prim;
  if (auto* e = std::get_if<CompositionError::OpinionAtRelocationSource>(&error.v)) e->composing = prim;
  if (auto* e = std::get_if<CompositionError::ProhibitedRelocationSource>(&error.v)) e->composing = prim;
  return error;
}

// A prim about to be indexed, as a prim that waits for layers is kept by.
struct WaitSite {
  // The references are to the caller's own variables, so a WaitSite may not outlive the call of
  // ensure_prim_index that made it.
  const Path& path;
  const std::optional<Path>& parent;
  const IndexCacheEntry* parent_entry;
  bool load_flag;
  bool in_step;  // within a step, with nothing logged for ancestors
  uint64_t step;

  // A sibling (or another root prim) of the prim kept, built on the same
  // entries and load rule, whose own specs read alike: its indexer would
  // take the same course and ask for the same layers.
  bool may_wait_alike() const {
    // A parent that should have an entry but has none rules the shortcut out, as do paths ending
    // in a variant selection.
    return in_step && (parent_entry != nullptr || !parent || parent->is_absolute_root()) &&
           !path.str().ends_with('}');
  }
  uint64_t parent_revision() const { return parent_entry != nullptr ? parent_entry->revision : 0; }
};

// Logs the requests of the prim kept as waiting when the site reads as it
// did; whether it did. Kept apart from the index's own course, which most
// prims take.
[[gnu::noinline]] bool waits_as_kept(IndexCacheState& state, const CompositionReadGuard& read,
                                     const WaitSite& site) {
  // The caller has already tested that a waiting prim is kept. The cheap comparisons of step,
  // revisions, load flag and parent come first, and the specs are compared last because that reads
  // layers.
  const IndexCacheState::WaitingPrim& w = *state.waiting_prim;
  if (w.step != site.step || !site.may_wait_alike() || w.revision != state.prim_revision ||
      w.parent_revision != site.parent_revision() || w.load_flag != site.load_flag ||
      w.parent != site.parent || !own_arc_specs_match(read, site.path, w.specs))
    return false;
  for (const LayerRequest& r : w.requests) {
    // Replayed requests count towards the pending total just as freshly made ones do, so the
    // shortcut leaves the same counters behind as the full course.
    if (r.satisfied == 0) ++state.pending_request_total;
    state.request_log.push_back(r);
  }
  return true;
}

[[gnu::noinline]] void keep_waiting(IndexCacheState& state, const CompositionReadGuard& read,
                                    const WaitSite& site, const std::vector<LayerRequest>& requests) {
  if (!site.may_wait_alike()) return;
  std::optional<OwnArcSpecs> specs = read_own_arc_specs(read, site.path);
  // Specs that could not be read offer nothing to compare a sibling with, so the prim is not kept.
  if (!specs) return;
  state.waiting_prim = IndexCacheState::WaitingPrim{.step = site.step,
                                                    .parent = site.parent,
                                                    .revision = state.prim_revision,
                                                    .parent_revision = site.parent_revision(),
                                                    .load_flag = site.load_flag,
                                                    .specs = std::move(*specs),
                                                    .requests = requests};
}

}  // namespace

// Success does not mean that an entry exists. An empty path, an unregistered prototype and a prim
// whose layers are still being waited for all return without an error, so callers must look the
// prim up afterwards or use entry(), which copes with its absence.
common::Expected<void, StageError> IndexCache::ensure_prim_index(const LayerGraph& graph, const Path& path) {
  if (path.is_empty()) return {};
  if (state_->prim_table.find(path) != nullptr) return {};
  if (names_unregistered_prototype(path)) return {};

  // Ancestors first, outermost first; their failures are dropped.
  const size_t log_start = state_->request_log.size();
  std::optional<Path> parent = parent_of(path);
  const IndexCacheEntry* parent_entry = parent ? state_->prim_table.find(*parent) : nullptr;
  // Only while no ancestor is built here is the path still known to have
  // no index.
  bool absent = true;
  if (parent && !parent->is_absolute_root() && parent_entry == nullptr) {
    absent = false;
    std::vector<Path> ancestors;
    for (std::optional<Path> p = parent;
         p && !p->is_absolute_root() && state_->prim_table.find(*p) == nullptr; p = p->parent())
      ancestors.push_back(*p);
    // For /a/b/c/d with nothing filed the list is /a/b/c, /a/b, /a and is run backwards, so each
    // recursive call finds the work on its own parent done. Flags such as in_instance are handed
    // down from parent to child, which is why the order matters.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) (void)ensure_prim_index(graph, *it);
    // Looked up again because the calls above may have filed it. It can still be null, when the
    // parent failed or waits for layers; the default flags are then used.
    parent_entry = state_->prim_table.find(*parent);
  }

  EntryFlags parent_flags;
  if (parent_entry != nullptr) parent_flags = parent_entry->flags();

  PrototypeScope scope = prototype_scope_of(path);
  // A path inside a prototype is judged by the prototype's load rules and its rerooted path, not
  // by the stage's.
  const bool load_flag = scope.load_rules->load_state(scope.path) != 2;
  ++state_->computed_count;

  CompositionReadGuard read(graph);
  const WaitSite site{
      path, parent, parent_entry, load_flag, in_step_ && log_start == state_->request_log.size(), steps_};
  if (state_->waiting_prim && waits_as_kept(*state_, read, site)) return {};
  auto computed =
      compute_and_finalize(path, read, parent_flags, state_->indexer_table, state_->prim_table, load_flag,
                           &state_->variant_fallbacks, parent ? &*parent : nullptr, absent);
  if (!computed) return std::unexpected(std::move(computed.error()));
  if (computed->copy_count != 0) ++state_->copied_index_count;
  state_->copied_node_total += computed->copy_count;
  for (const LayerRequest& r : computed->requests)
    if (r.satisfied == 0) ++state_->pending_request_total;
  if (computed->own_specs_only) keep_waiting(*state_, read, site, computed->requests);
  for (LayerRequest& r : computed->requests) state_->request_log.push_back(std::move(r));
  // Starts at the mark taken before the ancestors were worked on, so a request of theirs holds
  // this prim back too. Nothing is filed in that case, and a later call computes the index anew
  // with the layers at hand.
  for (size_t i = log_start; i < state_->request_log.size(); ++i)
    if (state_->request_log[i].satisfied == 0) return {};

  CompositionErrorSet errors;
  for (CompositionError& e : computed->errors.errors)
    push_unique_composition_error(errors, reattribute(std::move(e), path));

  PrimIndex& index = computed->index;
  // The depth counts the path's elements: only arcs and instances need it.
  const bool arcs = !index.graph.only_root_arcs();
  const size_t depth = arcs || parent_flags.in_instance == 1 ? path.prim_depth() : 0;
  if (parent_flags.in_instance == 1) {
    // Beneath an instance the marked nodes must not contribute. Setting them inert makes active()
    // false, which the opinion walks, property checks and child listing below all test.
    NodeMarks inside = index.graph.node_depth_table(depth, parent_flags.instance_depth);
    for (uint32_t n = 0; n < inside.size(); ++n)
      if (inside[n]) index.graph.sites[n].site_flags |= kSiteInert;
  }

  // Only a prim with arcs of its own can be an instance: no other reads
  // "instanceable".
  bool instance = false;
  if (arcs && has_own_arcs(index, depth)) {
    // Reads from the index just computed, which is not in the table yet. This must follow the
    // inert marking above, or opinions that no longer count could make the prim an instance.
    ComposedField instanceable = read_spec_field(read, index, "instanceable");
    if (!instanceable) return std::unexpected(std::move(instanceable.error()));
    if (*instanceable) {
      const bool* b = (*instanceable)->get<vt::ValueType::Bool>();
      instance = b != nullptr && *b;
    }
  }

  EntryFlags flags = parent_flags;
  if (instance) {
    flags.in_instance = 1;
    // The depth is stored in 16 bits and capped: 70000 becomes 65535 instead of wrapping to 4464.
    // An instance inside another replaces the inherited depth with its own, and that is what its
    // children receive.
    flags.instance_depth = static_cast<uint16_t>(std::min<size_t>(depth, 0xFFFF));
  }
  // Read before the index is moved into the table below; afterwards `index` must not be used.
  flags.clips_in_scope = parent_flags.clips_in_scope || index.has_clips != 0;

  const bool had_record = store_prim_index(graph, path, std::move(index), flags.pack(), std::move(errors),
                                           std::move(computed->variable_uses), parent ? &*parent : nullptr);
  // A prim that had a record before and has clip sets gets its identifiers queued again, now that
  // its index is a new one.
  if (had_record && state_->clips.prim_clip_sets.contains(path)) enqueue_path_identifiers(path);
  if (IndexCacheEntry* stored = state_->prim_table.find(path)) {
    // The instance state and the property errors belong to the stored entry, so they are filled in
    // after storing, through a fresh look-up.
    stored->instance_state = instance ? InstanceState::Instance : InstanceState::NotInstance;
    compose_property_index(graph, path, *stored);
  }
  return {};
}

// ---- composed metadata ----------------------------------------------------------------------

Path IndexCache::prim_part(std::string_view text) {
  // Reads of one prim's properties come in runs: the prim path met last
  // serves again without a new record.
  Path& last = state_->last_prim_part;
  // The text is taken unchecked, so it must be the prim part of a path that is already valid. The
  // result is a copy, and the caller's path survives when the next prim replaces the remembered
  // one.
  if (last.str() != text) last = Path::from_text_unchecked(text);
  return last;
}

namespace {

// The bytes of variant selections, targets and property parts: one table
// test per byte of a path.
constexpr std::array<bool, 256> kNotPlainByte = [] {
  std::array<bool, 256> table{};
  // The cast matters where char is signed: a UTF-8 byte above 0x7F would otherwise be a negative
  // index. plain_prim_text casts in the same way when it reads the table.
  for (const char c : std::string_view(".{}[]")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Without variant selections, targets or a property part, a path's parent
// is the text before its last '/'.
bool plain_prim_text(std::string_view t) {
  bool plain = t.size() > 1 && t[0] == '/';
  for (size_t i = 1; plain && i < t.size(); ++i) plain = !kNotPlainByte[static_cast<unsigned char>(t[i])];
  return plain;
}

}  // namespace

// For /a/b/c the text before the last slash, "/a/b", is the parent; for /a the slash is at 0 and
// the parent is the absolute root. Paths with selections, targets or a property part cannot be cut
// this way and go through Path::parent.
std::optional<Path> IndexCache::parent_of(const Path& path) {
  const std::string_view t = path.str();
  if (!plain_prim_text(t)) return path.parent();
  const size_t slash = t.rfind('/');
  if (slash == 0) return Path::absolute_root();
  const std::string_view head = t.substr(0, slash);
  Path& last = state_->last_parent;
  // Two remembered parents are tried before a new path is made: the last one built here and the
  // one set by remember_parent. Siblings asked for in a row thus share one.
  if (last.str() == head) return last;
  if (state_->listed_parent.str() == head) return state_->listed_parent;
  last = Path::from_text_unchecked(head);
  return last;
}

bool IndexCache::is_parent_of(const Path& parent, const Path& path) const {
  const std::string_view t = path.str();
  if (!plain_prim_text(t)) {
    std::optional<Path> own = path.parent();
    return own && *own == parent;
  }
  const size_t slash = t.rfind('/');
  // Compares text against text and so makes no path for the plain case. With the slash at 0 the
  // parent is "/", which cutting before the slash would turn into an empty text.
  return parent.str() == (slash == 0 ? std::string_view("/") : t.substr(0, slash));
}

void IndexCache::remember_parent(const Path& parent) {
  if (!state_->listed_parent.same_record(parent)) state_->listed_parent = parent;
}

ComposedField IndexCache::composed_field(const LayerGraph& graph, const Path& path, std::string_view field,
                                         AnchoringMode mode) {
  // Metadata of the absolute root comes from the root layer alone, with no composition over its
  // sublayers. "primChildren" is the exception and takes the ordinary course further down.
  if (path.is_absolute_root() && field != "primChildren") {
    std::optional<uint32_t> root = graph.root_layer();
    if (!root) return std::nullopt;
    CompositionReadGuard read(graph);
    auto layer = read.held_layer(*root);
    if (!layer) return std::nullopt;
    auto value = layer->data().get_field(path, field);
    if (!value) return std::unexpected(StageError(std::move(value.error())));
    if (!*value || (*value)->get().is<vt::ValueType::ValueBlock>()) return std::nullopt;
    vt::Value v = (*value)->get();
    const bool convert = mode == AnchoringMode::TopLevel
                             ? (v.is<vt::ValueType::AssetPath>() || v.is<vt::ValueType::AssetPathVec>())
                             : holds_asset_paths(v, true);
    if (!convert) return v;
    CompositionErrorSet errors;
    v = layer_value_to_stage(graph, std::move(v), graph.layer_site(0, *root, path), mode, &errors);
    // Expression errors met on the way join the pass errors, which hold each of them once however
    // often the field is read.
    insert_composition_errors(state_->pass_errors, std::move(errors));
    return v;
  }
  // Only the last '.' decides whether the path names a property.
  Path prim = path;
  std::string_view suffix;
  std::string_view text = path.str();
  // In /a/b.size the text after the last dot is an identifier, so the prim is /a/b and the suffix
  // ".size". In /a{v=x.y} it is "y}", which is none, so the path is taken as a prim.
  if (size_t dot = text.rfind('.');
      dot != std::string_view::npos && tf::is_identifier_chars(text.substr(dot + 1))) {
    const size_t len = path.prim_path_len();
    prim = len == 0 ? Path::empty() : (len == text.size() ? path : prim_part(text.substr(0, len)));
    suffix = text.substr(len);
  }
  // This may leave the prim without an entry while layers are awaited. entry() then supplies the
  // empty index and the read gives no value; the request log is what shows that the answer is
  // provisional.
  if (auto r = ensure_prim_index(graph, prim); !r) return std::unexpected(std::move(r.error()));
  CompositionReadGuard read(graph);
  CompositionErrorSet errors;
  ComposedField v = read_spec_field(read, entry(prim), field, suffix, mode, &errors, &path);
  if (v) insert_composition_errors(state_->pass_errors, std::move(errors));
  return v;
}

void IndexCache::composed_fields(const LayerGraph& graph, const Path& prim,
                                 std::span<const std::string_view> fields, AnchoringMode mode,
                                 std::span<ComposedField> out) {
  ROVU_CHECK(out.size() == fields.size(), "one answer per field");
  // Where composed_field would do more than read the filled index (the
  // pseudo-root, a property, an index to compute), it answers field by field.
  std::string_view text = prim.str();
  const size_t dot = text.rfind('.');
  const bool property = dot != std::string_view::npos && tf::is_identifier_chars(text.substr(dot + 1));
  const IndexCacheEntry* e =
      prim.is_absolute_root() || property || prim.is_empty() ? nullptr : state_->prim_table.find(prim);
  if (e == nullptr) {
    // The first failure stops the batch here and in the loop below: its slot holds the error and
    // later slots keep what the caller put there. Callers should read the slots in order and stop
    // at an error.
    for (size_t i = 0; i < fields.size(); ++i)
      if (!(out[i] = composed_field(graph, prim, fields[i], mode))) return;
    return;
  }
  const PrimIndex& index = e->prim_index;
  CompositionReadGuard read(graph);
  // Most prims have a spec or two: their look-ups need no allocation.
  const size_t n = index.prim_stack.size();
  std::array<sdf::SpecLookup, 8> inline_specs;
  std::vector<sdf::SpecLookup> more(n > inline_specs.size() ? n : 0);
  // With 3 entries the span covers the first 3 inline slots; with 9 the vector is used. The length
  // must equal the prim stack's, which find_stack_specs_into checks.
  const std::span<sdf::SpecLookup> specs =
      more.empty() ? std::span<sdf::SpecLookup>(inline_specs).first(n) : std::span<sdf::SpecLookup>(more);
  // The specs are found once and serve all the fields, instead of one search per field and entry.
  find_stack_specs_into(read, index, {}, nullptr, specs);
  for (size_t i = 0; i < fields.size(); ++i) {
    CompositionErrorSet errors;
    out[i] = read_spec_field(read, index, fields[i], {}, mode, &errors, &prim, specs);
    if (!out[i]) return;
    insert_composition_errors(state_->pass_errors, std::move(errors));
  }
}

// A shortcut for the two fields of a prim already indexed. An empty result means that it cannot
// answer, not that the prim has neither field: there is no entry, a store does not expose its
// fields, or the strongest "active" is not a Bool. The caller then has to take the general reads.
std::optional<IndexCache::ActiveAndSpecifier> IndexCache::plain_active_and_specifier(const LayerGraph& graph,
                                                                                     const Path& prim) const {
  std::string_view text = prim.str();
  const size_t dot = text.rfind('.');
  const bool property = dot != std::string_view::npos && tf::is_identifier_chars(text.substr(dot + 1));
  const IndexCacheEntry* e =
      prim.is_absolute_root() || property || prim.is_empty() ? nullptr : state_->prim_table.find(prim);
  if (e == nullptr) return std::nullopt;
  const PrimIndex& index = e->prim_index;
  CompositionReadGuard read(graph);
  // The rules of compose_field for "active" (its strongest opinion, which a
  // Bool is as it stands) and of read_specifier, over the same opinions.
  ActiveAndSpecifier out;
  bool active_read = false;
  bool specifier_blocked = false;
  bool any_specifier = false;
  std::optional<vt::Specifier> strongest_not_over, strongest_not_over_direct;
  for (const PrimStackEntry& s : index.prim_stack) {
    const SiteEntry& site = index.graph.sites[s.node];
    if (!site.active()) continue;
    const sdf::Layer* layer = read.held_layer(s.layer_id);
    if (layer == nullptr) continue;
    const sdf::SpecLookup found = layer->data().lookup_spec(site.path);
    if (!found.exists) continue;
    if (found.fields == nullptr) return std::nullopt;
    for (const sdf::Field& f : found.fields->fields) {
      // The flag makes the first opinion count, and as the stack runs strongest first, later ones
      // are ignored.
      if (f.number() == static_cast<uint16_t>(sdf::FieldKey::Active) && !active_read) {
        const bool* b = f.value().get<vt::ValueType::Bool>();
        if (b == nullptr) return std::nullopt;
        out.active = *b;
        active_read = true;
      } else if (f.number() == static_cast<uint16_t>(sdf::FieldKey::Specifier) && !specifier_blocked) {
        const vt::Value& v = f.value();
        if (v.is<vt::ValueType::ValueBlock>()) {
          // The loop cannot stop at a block as read_specifier does, because "active" may still be
          // found further down. The flag shuts out weaker specifiers instead.
          specifier_blocked = true;
          continue;
        }
        const vt::Specifier* sp = v.get<vt::ValueType::Specifier>();
        if (sp == nullptr) continue;
        any_specifier = true;
        if (*sp == vt::Specifier::Over) continue;
        if (!strongest_not_over) strongest_not_over = *sp;
        if (!strongest_not_over_direct && index.graph.node(s.node).arc != ArcKind::Inherit)
          strongest_not_over_direct = *sp;
      }
    }
  }
  if (any_specifier) {
    const bool def =
        strongest_not_over == vt::Specifier::Def || strongest_not_over_direct == vt::Specifier::Def;
    // Over is set just when specifiers were seen and all of them were Over. With none seen,
    // `specifier` keeps its initial state.
    out.specifier = !strongest_not_over ? vt::Specifier::Over
                    : def               ? vt::Specifier::Def
                                        : vt::Specifier::Class;
  }
  return out;
}

// ---- specs of properties ---------------------------------------------------------------------

common::Expected<bool, StageError> IndexCache::property_has_spec(const LayerGraph& graph, const Path& path) {
  std::string_view text = path.str();
  const size_t dot = text.find('.');
  const bool property =
      dot != std::string_view::npos && dot + 1 < text.size() && tf::is_identifier_chars(text.substr(dot + 1));
  if (!property) {
    // A filled index answers without a second look-up.
    const IndexCacheEntry* e = path.is_empty() ? nullptr : state_->prim_table.find(path);
    if (e == nullptr) {
      if (auto r = ensure_prim_index(graph, path); !r) return std::unexpected(std::move(r.error()));
      e = state_->prim_table.find(path);
    }
    if (e == nullptr) return false;
    const PrimGraph& g = e->prim_index.graph;
    // For a prim one active node with specs suffices; no layer has to be opened, since the index
    // has recorded it.
    for (uint32_t n = 0; n < g.size(); ++n)
      if (g.sites[n].active() && (g.sites[n].has_specs & 1) != 0) return true;
    return false;
  }
  const size_t prim_len = path.prim_path_len();
  if (prim_len == 0) return false;
  const Path prim = prim_part(text.substr(0, prim_len));
  if (auto r = ensure_prim_index(graph, prim); !r) return std::unexpected(std::move(r.error()));
  const IndexCacheEntry* e = state_->prim_table.find(prim);
  if (e == nullptr) return false;
  CompositionReadGuard read(graph);
  const PrimIndex& index = e->prim_index;
  uint32_t mapped_node = kNoNode;
  std::optional<Path> mapped;
  for (const PrimStackEntry& s : index.prim_stack) {
    const SiteEntry& site = index.graph.sites[s.node];
    if (!site.active()) continue;
    // Entries of one node share the mapped path, so it is recomputed when the node changes. A
    // property /a.size with a node sited at /b is looked up as /b.size; a path that cannot be
    // mapped makes the node's entries be skipped.
    if (s.node != mapped_node) {
      mapped_node = s.node;
      // A node sited at the prim itself reads the property's own path.
      mapped = site.path == prim ? std::optional<Path>(path) : path.replace_prefix(prim, site.path);
    }
    if (!mapped) continue;
    if (auto layer = read.held_layer(s.layer_id); layer && layer->data().has_spec(*mapped)) return true;
  }
  return false;
}

// ---- property types -------------------------------------------------------------------------

void IndexCache::compose_property_index(const LayerGraph& graph, const Path& prim) {
  if (IndexCacheEntry* entry = state_->prim_table.find(prim)) compose_property_index(graph, prim, *entry);
}

// Finds properties that are an attribute in one spec and a relationship in another, and files the
// errors on the entry. It works in two passes: the first collects names listed twice, the second
// compares the spec types of just those names.
void IndexCache::compose_property_index(const LayerGraph& graph, const Path& prim, IndexCacheEntry& entry) {
  CompositionErrorSet result;
  const PrimIndex& index = entry.prim_index;
  CompositionReadGuard read(graph);

  // Names listed by at least two contributing specs, in the order of their
  // second listing; only those can conflict.
  std::vector<std::string> candidates;
  size_t lists = 0;
  const auto contributes = [&](const PrimStackEntry& s) { return index.graph.sites[s.node].active(); };
  // A name can conflict only between two contributing specs.
  if (std::count_if(index.prim_stack.begin(), index.prim_stack.end(), contributes) >= 2) {
    // The lists as the stores hold them, borrowed for the read: no copies.
    // The first is held apart: most prims have one list, which cannot
    // conflict, and make no vector of them.
    std::optional<sdf::FieldValue> first;
    std::vector<sdf::FieldValue> values;
    for (const PrimStackEntry& s : index.prim_stack) {
      const SiteEntry& site = index.graph.sites[s.node];
      if (!site.active()) continue;
      auto layer = read.held_layer(s.layer_id);
      if (!layer) continue;
      auto v = layer->data().get_field(site.path, "propertyChildren");
      if (!v || !*v) continue;
      if (!first) {
        first = std::move(**v);
        continue;
      }
      // The first list is moved in when the second turns up, so `values` ends with either none or
      // at least two, in strength order. That is why `lists` is 0, not 1, for a single list.
      if (values.empty()) {
        values.reserve(index.prim_stack.size());
        values.push_back(std::move(*first));
      }
      values.push_back(std::move(**v));
    }
    lists = values.size();
    if (lists >= 2) {
      std::unordered_map<std::string, uint8_t> seen;
      for (const sdf::FieldValue& v : values) {
        const auto* names = v->get<vt::ValueType::TokenVec>();
        if (names == nullptr) continue;
        for (const tf::Token& name : *names) {
          uint8_t& count = seen[std::string(name.str())];
          // Fires at the second listing and the count then stays at 2, so a name in five lists
          // becomes a candidate once, and the 8-bit count cannot overflow.
          if (count == 1) candidates.emplace_back(name.str());
          if (count < 2) ++count;
        }
      }
    }
  }

  for (const std::string& name : candidates) {
    auto property = prim.append_property(name);
    if (!property) continue;
    CompositionErrorSet per_name;
    std::optional<std::pair<std::pair<std::string, Path>, sdf::SpecType>> defining;
    for (const PrimStackEntry& s : index.prim_stack) {
      const SiteEntry& site = index.graph.sites[s.node];
      if (!site.active()) continue;
      std::optional<Path> mapped = property->replace_prefix(prim, site.path);
      if (!mapped) continue;
      auto layer = read.held_layer(s.layer_id);
      if (!layer) continue;
      std::optional<sdf::SpecType> type = layer->data().spec_type(*mapped);
      if (!type) continue;
      // The strongest spec found sets the type the others are measured against. If it is an
      // attribute in one layer and a weaker layer has a relationship, the error names the first as
      // defining and the second as conflicting; two agreeing specs report nothing.
      if (!defining) {
        defining = {{graph.layer_identifier(s.layer_id), *mapped}, *type};
        continue;
      }
      if (*type == defining->second) continue;
      push_unique_composition_error(
          per_name, CompositionError::InconsistentPropertyType{
                        *property, defining->first.first, defining->first.second,
                        defining->second == sdf::SpecType::Attribute, graph.layer_identifier(s.layer_id),
                        *mapped, *type == sdf::SpecType::Attribute, prim});
    }
    insert_composition_errors(result, std::move(per_name));
  }

  // Nothing above files or drops an entry: `entry` is still the prim's.
  if (!result.empty()) state_->entry_errors_stored = true;
  // Set even when empty, so that errors of an earlier composition do not stay on the entry.
  entry.set_property_errors(std::move(result));
}

}  // namespace rovuvirod::usd::pcp

// ---- activity and instances -------------------------------------------------------------------

namespace rovuvirod::usd::pcp {

namespace {

// Whether every layer request logged since `start` was satisfied.
bool requests_satisfied(const std::vector<LayerRequest>& log, size_t start) {
  // An empty range counts as satisfied, so work that logged nothing may have its answer kept.
  for (size_t i = start; i < log.size(); ++i)
    if (log[i].satisfied == 0) return false;
  return true;
}

}  // namespace

bool IndexCache::is_registered_prototype_root(const Path& path) const {
  if (state_->prototype_roots.empty() || !first_element_is_prototype(path)) return false;
  auto it = state_->prototype_roots.find(path);
  return it != state_->prototype_roots.end() && it->second.has_value();
}

bool IndexCache::in_population_mask(const Path& path) const {
  // A mask that begins with the absolute root includes everything, and this returns before any
  // prototype look-up. For other masks a prototype path is tested against its own record's mask,
  // in rerooted form.
  if (!state_->population_mask.empty() && state_->population_mask.front().is_absolute_root()) return true;
  PrototypeScope scope = prototype_scope_of(path);
  return sdf::path_list_includes(*scope.population_mask, scope.path, false);
}

common::Expected<bool, StageError> IndexCache::composed_active(const LayerGraph& graph, const Path& path) {
  // A registered prototype root counts as active without any opinion being read.
  if (is_registered_prototype_root(path)) return true;
  ComposedField v = composed_field(graph, path, "active", AnchoringMode::TopLevel);
  if (!v) return std::unexpected(std::move(v.error()));
  // An unauthored "active" means active; a value of another type is an error rather than a guess.
  if (!*v) return true;
  if (const bool* b = (*v)->get<vt::ValueType::Bool>()) return *b;
  return std::unexpected(StageError(
      StageError::Cast{StageError::CastKind::NotCastable, "Bool", std::string((*v)->type_name())}));
}

// A prim is active when it is in the mask, its parent is active, it has a spec and its own
// "active" does not say false. The recursion runs up to the absolute root, and kept answers cut it
// short.
common::Expected<bool, StageError> IndexCache::is_active(const LayerGraph& graph, const Path& path) {
  if (path.is_absolute_root()) return true;
  if (!in_population_mask(path)) return false;
  if (const ActivityAnswer* kept = state_->activity_table.find(path); kept != nullptr && kept->active)
    return *kept->active;
  const size_t start = state_->request_log.size();
  bool answer = true;
  if (std::optional<Path> parent = path.parent()) {
    auto parent_active = is_active(graph, *parent);
    // A parent that is inactive settles the matter: the prim's own index is then not needed, and
    // no layer is requested for it.
    if (!parent_active) return std::unexpected(std::move(parent_active.error()));
    answer = *parent_active;
  }
  if (answer) {
    // Descendants of instances are read at their place in the prototype, so both the spec test and
    // "active" use the mapped path, while the answer is kept under the path asked for.
    auto mapped = instancing::map_to_prototype(*this, graph, path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    auto has_spec = property_has_spec(graph, *mapped);
    if (!has_spec) return std::unexpected(std::move(has_spec.error()));
    if (*has_spec) {
      auto active = composed_active(graph, *mapped);
      if (!active) return std::unexpected(std::move(active.error()));
      answer = *active;
    } else {
      answer = false;
    }
  }
  // An answer reached while a layer was still missing could change once it arrives, and a
  // prototype path could be registered later, so neither is kept. It is still returned to the
  // caller.
  if (requests_satisfied(state_->request_log, start) && !names_unregistered_prototype(path))
    state_->activity_table[path].active = answer;
  return answer;
}

common::Expected<bool, StageError> IndexCache::is_instance(const LayerGraph& graph, const Path& path) {
  if (path.is_absolute_root() || is_registered_prototype_root(path)) return false;
  // Both answers share one record and are filled separately, so a record made by is_active may
  // exist without this one.
  if (const ActivityAnswer* kept = state_->activity_table.find(path); kept != nullptr && kept->instance)
    return *kept->instance;
  const size_t start = state_->request_log.size();
  auto active = is_active(graph, path);
  if (!active) return std::unexpected(std::move(active.error()));
  bool answer = false;
  if (*active) {
    auto mapped = instancing::map_to_prototype(*this, graph, path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    if (auto r = ensure_prim_index(graph, *mapped); !r) return std::unexpected(std::move(r.error()));
    const IndexCacheEntry* e = state_->prim_table.find(*mapped);
    // No entry means not an instance for now; the satisfied test below keeps that from being
    // stored while layers are awaited.
    answer = e != nullptr && e->instance_state == InstanceState::Instance;
  }
  if (requests_satisfied(state_->request_log, start) && !names_unregistered_prototype(path))
    state_->activity_table[path].instance = answer;
  return answer;
}

namespace {

// The child names listed so far, by their place in the list: an
// open-addressed set of places (linear probing, at most half full), each
// cell keeping its name's hash, so that a long listing is screened without
// copying a name. A short listing, as most are, is scanned instead, with
// no set made.
class ChildNameSet {
 public:
  // The set points at the caller's vector and compares names through it, so the vector must
  // outlive the set and stay the same object; its contents may be replaced.
  explicit ChildNameSet(const std::vector<tf::Token>& names) : names_(&names) {}

  // Once the set is made, true when the name is new: the caller appends it
  // to the list at once.
  bool add(std::string_view name) {
    reserve(count_ + 1);
    // The hash is compared first, so texts are compared just for likely matches.
    const uint64_t h = std::hash<std::string_view>{}(name);
    size_t i = h & mask();
    for (; cells_[i].place != kFree; i = (i + 1) & mask())
      if (cells_[i].hash == h && (*names_)[cells_[i].place].str() == name) return false;
    // The place noted is the list's size before the caller appends. If the name were not appended
    // next, the cell would refer to a different name or past the end.
    cells_[i] = {h, static_cast<uint32_t>(names_->size())};
    ++count_;
    return true;
  }
  // Room for `count` names without growing; up to kScanned names the set
  // is not made.
  void reserve(size_t count) {
    // Sizes are doubled from 16 until they hold twice the count: 8 names make no set, 9 names need
    // 18 cells and get 32, 20 names get 64.
    if (count * 2 <= cells_.size()) return;
    if (cells_.empty() && count <= kScanned) return;
    size_t size = cells_.empty() ? 16 : cells_.size();
    while (count * 2 > size) size *= 2;
    refill(size);
  }
  // Whether the listing is scanned for a name rather than looked up in the set.
  bool scanning() const { return cells_.empty(); }
  bool listed(std::string_view name) const {
    for (const tf::Token& known : *names_)
      if (known.str() == name) return true;
    return false;
  }
  // After the list was changed other than by appending.
  void rebuild() { refill(cells_.size()); }

 private:
  // Marks an unused cell, so it cannot serve as a place; refill checks that the list is shorter
  // than this.
  static constexpr uint32_t kFree = 0xFFFFFFFF;
  static constexpr size_t kScanned = 8;
  struct Cell {
    uint64_t hash = 0;
    uint32_t place = kFree;
  };
  // Works as a remainder because the sizes are powers of two: with 32 cells the mask is 31. It is
  // meaningless for an empty table, where `add` is not to be reached without its reserve.
  size_t mask() const { return cells_.size() - 1; }
  void refill(size_t size) {
    ROVU_CHECK(names_->size() < kFree, "child listing too long");
    cells_.assign(size, Cell{});
    count_ = 0;
    if (size == 0) return;
    for (uint32_t place = 0; place < names_->size(); ++place) {
      const uint64_t h = std::hash<std::string_view>{}((*names_)[place].str());
      size_t i = h & mask();
      while (cells_[i].place != kFree) i = (i + 1) & mask();
      cells_[i] = {h, place};
      ++count_;
    }
  }

  const std::vector<tf::Token>* names_;
  std::vector<Cell> cells_;
  size_t count_ = 0;
};

// Where each node's layers lie in a prim stack grouped by node: the first
// group of the node, found by a scan while the stack is short, else
// through a table made once.
class LayerGroups {
 public:
  LayerGroups(const PrimStack& stack, size_t nodes) : stack_(stack) {
    // The product bounds the cost of scanning the stack once per node: 8 entries and 32 nodes make
    // 256 and are scanned, 33 nodes make 264 and get the table. An empty table thus means
    // scanning, which `of` relies on.
    if (stack.size() * nodes <= kScanned) return;
    for (size_t begin = 0; begin < stack.size();) {
      const size_t end = group_end(begin);
      // Keeps an existing entry, so a node that had a second group would still answer with its
      // first, just as the scan does.
      table_.try_emplace(stack[begin].node, begin, end);
      begin = end;
    }
  }
  // [begin, end) of the node's group; empty when it has none.
  std::pair<size_t, size_t> of(uint32_t node) const {
    if (!table_.empty()) {
      auto it = table_.find(node);
      return it == table_.end() ? std::pair<size_t, size_t>{0, 0} : it->second;
    }
    for (size_t begin = 0; begin < stack_.size(); ++begin)
      if (stack_[begin].node == node) return {begin, group_end(begin)};
    return {0, 0};
  }

 private:
  static constexpr size_t kScanned = 256;
  size_t group_end(size_t begin) const {
    size_t end = begin;
    while (end < stack_.size() && stack_[end].node == stack_[begin].node) ++end;
    return end;
  }
  const PrimStack& stack_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> table_;
};

}  // namespace

common::Expected<std::vector<tf::Token>, StageError> IndexCache::compose_child_names(const LayerGraph& graph,
                                                                                     const Path& path) {
  // An inactive prim lists no children. Otherwise the names come from the mapped prim's index,
  // gathered weakest to strongest, then have relocated names removed and the population mask
  // applied.
  auto active = is_active(graph, path);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::vector<tf::Token>{};
  auto mapped = instancing::map_to_prototype(*this, graph, path);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (auto r = ensure_prim_index(graph, *mapped); !r) return std::unexpected(std::move(r.error()));
  auto instance = is_instance(graph, *mapped);
  if (!instance) return std::unexpected(std::move(instance.error()));

  const PrimIndex& index = entry(*mapped);
  const PrimGraph& g = index.graph;
  NodeMarks ancestral;
  // An instance takes its children from its own arcs, so nodes marked as ancestral are kept aside
  // and skipped in the loop. The table stays empty for other prims, and the loop tests for that.
  if (*instance) {
    const size_t depth = mapped->prim_depth();
    ancestral = g.node_depth_table(depth, depth);
  }

  std::vector<tf::Token> names;
  ChildNameSet seen(names);
  std::unordered_set<std::string> relocated_away;
  CompositionReadGuard read(graph);

  // The layer table is grouped by node in strength order; every node is
  // visited weakest first, with its group of layers when it has one.
  const PrimStack& stack = index.prim_stack;
  LayerGroups layers_of(stack, g.size());
  const std::vector<uint32_t>& order = g.order();
  // Going from weak to strong keeps weaker names in front and appends what stronger layers add:
  // [a, b] below and [b, c] above list as [a, b, c]. A stronger ordering is applied later and so
  // has the last word.
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    const uint32_t node = *at;
    const SiteEntry& site = g.sites[node];
    if (!site.active() || (!ancestral.empty() && ancestral[node] != 0)) continue;
    if (graph.state().any_relocations) {
      std::unordered_set<std::string> listed;
      for (const tf::Token& name : names) listed.emplace(name.str());
      std::unordered_map<std::string, std::optional<std::string>> renames;
      std::vector<std::string> moved_in;
      for (const auto& [source, target] : relocates::closed_relocations(graph, g.node(node).layer_stack)) {
        const std::optional<Path> source_parent = source.parent();
        const std::optional<Path> target_parent = target.is_empty() ? std::nullopt : target.parent();
        // Relocations touch this listing when the source or the target is a child of the node's
        // site. At site /w, moving /w/a to /w/b renames a to b in place; moving /w/a to /x/a drops
        // it here, and at site /x the same pair adds a. An empty target merely removes the child.
        const bool from_here = source_parent && *source_parent == site.path;
        const bool to_here = target_parent && *target_parent == site.path;
        if (from_here) {
          const std::string source_name(source.name().value_or(""));
          relocated_away.insert(source_name);
          renames[source_name] =
              to_here ? std::optional<std::string>(std::string(target.name().value_or(""))) : std::nullopt;
        } else if (to_here) {
          moved_in.emplace_back(target.name().value_or(""));
        }
      }
      // Names moved in are added in name order, so the listing does not depend on the order in
      // which the relocations are stored.
      std::stable_sort(moved_in.begin(), moved_in.end());
      if (!renames.empty()) {
        std::vector<tf::Token> rebuilt;
        for (tf::Token& name : names) {
          auto it = renames.find(std::string(name.str()));
          if (it == renames.end()) {
            rebuilt.push_back(std::move(name));
            continue;
          }
          // The old name is freed first, so that another entry may take it; the new one is added
          // just if it is not listed yet, which keeps names unique.
          listed.erase(std::string(name.str()));
          if (it->second && listed.insert(*it->second).second)
            rebuilt.push_back(tf::Token::from_str(*it->second));
        }
        names = std::move(rebuilt);
      }
      for (const std::string& name : moved_in)
        if (listed.insert(name).second) names.push_back(tf::Token::from_str(name));
      seen.rebuild();
    }
    const auto [begin, end] = layers_of.of(node);
    // `end` is the weakest layer of the group. The index is unsigned, so the loop counts one above
    // the entry it reads and stops before going below `begin`.
    for (size_t i = end; i > begin; --i) {
      auto layer = read.held_layer(stack[i - 1].layer_id);
      if (!layer) continue;
      // One look-up of the spec serves both fields where the store keeps
      // its fields at hand; a layer without the spec lists nothing.
      const sdf::SpecLookup spec = layer->data().lookup_spec(site.path);
      if (!spec.exists) continue;
      // Hides whether the store exposes its fields or has to be asked. Missing fields, failed
      // reads and values that are no token vector leave the listing as it is.
      const auto with_list = [&](std::string_view name, const auto& use) {
        if (spec.fields != nullptr) {
          if (const vt::Value* v = spec.fields->find(name))
            if (const auto* list = v->get<vt::ValueType::TokenVec>()) use(*list);
          return;
        }
        auto value = layer->data().get_field(site.path, name);
        if (value && *value)
          if (const auto* list = (*value)->get().get<vt::ValueType::TokenVec>()) use(*list);
      };
      with_list("primChildren", [&](const std::vector<tf::Token>& list) {
        // Most prims list their children in one spec: its list sizes them.
        if (names.empty()) names.reserve(list.size());
        // Called before the scan test, because it decides by the combined length whether a set is
        // made; `scanning` then picks the matching way to screen names.
        seen.reserve(names.size() + list.size());
        if (seen.scanning()) {
          for (const tf::Token& name : list)
            if (!seen.listed(name.str())) names.push_back(name);
        } else {
          for (const tf::Token& name : list)
            if (seen.add(name.str())) names.push_back(name);
        }
      });
      with_list("primOrder", [&](const std::vector<tf::Token>& list) {
        // The set records places in the list, and reordering moves the names, so it has to be
        // rebuilt before the next look-up.
        sdf::reorder(names, list);
        seen.rebuild();
      });
    }
  }
  // Done after all nodes are merged, because a stronger node may list the old name again after the
  // relocation was applied.
  if (!relocated_away.empty())
    std::erase_if(names,
                  [&](const tf::Token& name) { return relocated_away.contains(std::string(name.str())); });

  // The mask is taken for the path asked for, not the mapped one, so an instance's children are
  // limited by the mask of its own place.
  PrototypeScope scope = prototype_scope_of(path);
  const std::vector<Path>& mask = *scope.population_mask;
  if (!sdf::path_list_includes(mask, scope.path, true))
    std::erase_if(names, [&](const tf::Token& name) {
      // A name that cannot form a child path is dropped along with those outside the mask.
      auto child = scope.path.append_path(name.str());
      return !child || !sdf::path_list_includes(mask, *child, false);
    });
  return names;
}

// ---- the cache and its owner ------------------------------------------------------------------

IndexCache::IndexCache(const LoadRules& load_rules, CompositionErrorSet layer_errors)
    : state_(std::make_unique<IndexCacheState>(load_rules)) {
  state_->layer_errors = std::move(layer_errors);
}

// Destroying the state through std::unique_ptr needs its complete type, which this source
// includes.
IndexCache::~IndexCache() = default;
// A cache that was moved from has no state left, so it may just be destroyed or assigned to; other
// methods dereference the null pointer.
IndexCache::IndexCache(IndexCache&&) noexcept = default;
IndexCache& IndexCache::operator=(IndexCache&&) noexcept = default;

const IndexCacheEntry* IndexCache::find_entry(const Path& path) const {
  return state_->prim_table.find(path);
}

bool IndexCache::holds_live_path(const Path& path) const {
  // A change record counts as live too, so a prim whose entry was dropped but which still has a
  // record keeps its clip data in referenced_layers.
  return state_->prim_table.find(path) != nullptr || state_->change_records.find(path) != nullptr;
}

bool IndexCache::reconcile_work_owed() const {
  return state_->change_records.valued_count() != 0 || !state_->request_queue.empty() ||
         !state_->clips.pending_prims.empty();
}

uint64_t IndexCache::reconcile_progress() const {
  return state_->reconcile_progress;
}

bool IndexCache::is_loaded_by_rules(const Path& path) const {
  PrototypeScope scope = prototype_scope_of(path);
  return scope.load_rules->load_state(scope.path) != LoadRules::kNone;
}

const IndexCache::ActivityAnswer* IndexCache::kept_answers(const Path& prim) const {
  return state_->activity_table.find(prim);
}

// Gives the record in which to keep answers, or null when a request logged since the mark is
// unsatisfied. The caller takes request_mark first, does its reads, then calls this; the record is
// created if there was none.
IndexCache::ActivityAnswer* IndexCache::answers_to_keep(const Path& prim, size_t mark) {
  if (requests_unserved_since(mark)) return nullptr;
  return &state_->activity_table[prim];
}

size_t IndexCache::request_mark() const {
  // The mark is a position in the log, so it means something just while the log is neither taken,
  // cleared nor replaced.
  return state_->request_log.size();
}

bool IndexCache::requests_unserved_since(size_t mark) const {
  return !requests_satisfied(state_->request_log, mark);
}

void IndexCache::set_population_mask(std::vector<Path> mask) {
  state_->population_mask = std::move(mask);
}

void IndexCache::add_variant_fallbacks(const std::map<std::string, std::vector<std::string>>& fallbacks) {
  // Map insertion does not overwrite, so a variant set that already has fallbacks keeps its
  // earlier list.
  state_->variant_fallbacks.insert(fallbacks.begin(), fallbacks.end());
}

void IndexCache::for_each_entry(const std::function<void(const Path&, const IndexCacheEntry&)>& visit) const {
  std::as_const(state_->prim_table).for_each(visit);
}

bool IndexCache::entries_may_hold_errors() const {
  return state_->entry_errors_stored;
}

size_t IndexCache::entry_count() const {
  return state_->prim_table.valued_count();
}

bool IndexCache::holds_subtree(const Path& path) const {
  // Broader than an entry below the path: a change record at the path itself is enough.
  return !std::as_const(state_->prim_table).collect_subtree(path).empty() || holds_live_path(path);
}

std::vector<Path> IndexCache::prims_naming_identifier(const std::string& identifier) const {
  auto it = state_->prims_by_identifier.find(identifier);
  if (it == state_->prims_by_identifier.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::pair<Path, std::string>> IndexCache::settlement_failures() const {
  std::vector<std::pair<Path, std::string>> out;
  for (const auto& [path, record] :
       std::as_const(state_->change_records).collect_subtree(Path::absolute_root()))
    if (record->message) out.emplace_back(path, *record->message);
  return out;
}

// Collects the layers this cache still depends on: those indexes were built from, and those named
// by clip sets. An identifier the graph has no layer for is skipped.
std::unordered_set<uint32_t> IndexCache::referenced_layers(const LayerGraph& graph) const {
  std::unordered_set<uint32_t> out;
  for (const auto& [id, prims] : state_->prims_by_layer) out.insert(id);
  auto add_identifier = [&](const std::string& text) {
    if (std::optional<uint32_t> id = graph.find_layer_id(text)) out.insert(*id);
  };
  auto add_set = [&](const ClipSet& set) {
    out.insert(set.source_layer);
    if (set.manifest_layer) out.insert(*set.manifest_layer);
    for (const std::string& text : ClipCache::identifiers_of(graph, set)) add_identifier(text);
  };
  for (const auto& [prim, sets] : state_->clips.prim_clip_sets)
    if (holds_live_path(prim))
      for (const auto& [name, stored] : sets) add_set(stored.set);
  // A cached manifest is keyed by its prim too, and is subject to the same test of a live path.
  for (const auto& [key, entry] : state_->clips.manifest_cache) {
    if (!holds_live_path(key.second)) continue;
    add_set(entry.set);
    add_identifier(entry.identifier);
  }
  return out;
}

std::vector<uint32_t> IndexCache::used_layer_stacks() const {
  std::vector<uint32_t> out;
  out.reserve(state_->layer_stack_uses.size());
  for (const auto& [id, uses] : state_->layer_stack_uses) out.push_back(id);
  return out;
}

// Drops the subtrees of the given paths, but clears the activity table, identifier queue and pass
// errors as a whole. The raised revision also stops waits_as_kept from matching a prim kept before
// the edit. An empty list changes nothing, not even the counters.
void IndexCache::invalidate(const std::vector<Path>& paths) {
  if (paths.empty()) return;
  (void)drop_prim_subtrees(paths);
  state_->identifier_queue.clear();
  ROVU_CHECK(state_->edit_epoch != std::numeric_limits<uint64_t>::max(), "edit epoch exhausted");
  ++state_->edit_epoch;
  state_->pass_errors.clear();
  ++state_->prim_revision;
  state_->activity_table.clear();
}

uint64_t IndexCache::prim_revision() const {
  return state_->prim_revision;
}

uint64_t IndexCache::edit_epoch() const {
  return state_->edit_epoch;
}

void IndexCache::advance_recheck_epoch() {
  ROVU_CHECK(state_->recheck_epoch != std::numeric_limits<uint64_t>::max(), "recheck epoch exhausted");
  ++state_->recheck_epoch;
}

bool IndexCache::identifiers_queued() const {
  return !state_->identifier_queue.empty() || !state_->clips.pending_loads.empty();
}

std::vector<LayerRequest> IndexCache::take_request_log() {
  // Most reads log nothing: an empty log is left as it is.
  if (state_->request_log.empty()) return {};
  return std::exchange(state_->request_log, {});
}

void IndexCache::restore_request_log(std::vector<LayerRequest> requests) {
  // Replaces the log, so requests logged since it was taken are lost unless the caller has merged
  // them in.
  state_->request_log = std::move(requests);
}

void IndexCache::clear_request_log() {
  state_->request_log.clear();
}

std::vector<std::string> IndexCache::take_pending_clip_loads() {
  // Hands the list over and leaves an empty one, so a load is passed on once.
  if (state_->clips.pending_loads.empty()) return {};
  return std::exchange(state_->clips.pending_loads, {});
}

ClipState& IndexCache::clip_state() {
  return state_->clips;
}

const CompositionErrorSet& IndexCache::pass_errors() const {
  return state_->pass_errors;
}

void IndexCache::add_pass_errors(CompositionErrorSet&& errors) {
  insert_composition_errors(state_->pass_errors, std::move(errors));
}

// Cuts the set back to its first `count` errors, which undoes what was added since the caller
// noted the size; a count at or above the size changes nothing.
void IndexCache::drop_pass_errors_from(size_t count) {
  CompositionErrorSet& set = state_->pass_errors;
  if (set.size() <= count) return;
  set.errors.erase(set.errors.begin() + static_cast<std::ptrdiff_t>(count), set.errors.end());
  // The lookup still holds the erased errors and would reject them as duplicates later. Without it
  // the set is scanned, and the next push builds a new one if the set is large enough.
  set.lookup.reset();
}

const CompositionErrorSet& IndexCache::layer_errors() const {
  return state_->layer_errors;
}

void IndexCache::drop_layer_errors_in(const CompositionErrorSet& reported) {
  // Matches by equality, not position, so the order of `reported` does not matter. The lookup goes
  // afterwards for the same reason as in drop_pass_errors_from.
  std::erase_if(state_->layer_errors.errors, [&](const CompositionError& e) {
    return std::find(reported.errors.begin(), reported.errors.end(), e) != reported.errors.end();
  });
  state_->layer_errors.lookup.reset();
}

bool IndexCache::compaction_due(uint64_t threshold) const {
  // The count is compared with "at least", so a threshold of 0 makes compaction due at once.
  return state_->force_compaction || state_->stale_stack_count >= threshold;
}

void IndexCache::clear_forced_compaction() {
  state_->force_compaction = false;
}

void IndexCache::reset_stale_stack_count() {
  state_->stale_stack_count = 0;
}

bool IndexCache::take_layer_stack_released() {
  // Reading clears the flag, so one release is reported to one caller; the next call gives false
  // until it is set again.
  return std::exchange(state_->layer_stack_released, false);
}

bool IndexCache::take_clip_registrations_changed() {
  return std::exchange(state_->clips.changed, false);
}

}  // namespace rovuvirod::usd::pcp

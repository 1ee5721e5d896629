/*
 * Builds layer stacks, the flat lists of layers with time offset and scale that composition reads,
 * and keeps them in a table keyed by id. Each sublayer tree is walked depth first with its
 * expression variables already settled, and the content is then minted or recomposed into the
 * table, which keeps its identity map, layer index and interned variable sets in step. Stack 0 is
 * the root stack and must come first, because every derived stack takes its variable overrides
 * from a source stack, or from stack 0 when it names none. Diagnostics gathered during a walk are
 * filed only after the table holds the new layers, since filing filters them by the stack's layer
 * set.
 */
#include "pcp/layer_stack.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/sdf/variable_expression.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::pcp {
namespace {

using VT = vt::ValueType;

// Walks the smaller set and probes the larger, so 2 changed layers against a stack of 500 cost at
// most 2 lookups. An empty set meets nothing.
bool meets(const std::unordered_set<uint32_t>& a, const std::unordered_set<uint32_t>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](uint32_t id) { return large.contains(id); });
}

// Repeats collapse here: a layer reached through two branches is listed twice in the stack but
// once in the set, so the two sizes may differ.
std::unordered_set<uint32_t> layer_set_of(const std::vector<StackLayer>& layers) {
  std::unordered_set<uint32_t> set;
  for (const StackLayer& l : layers) set.insert(l.layer_id);
  return set;
}

}  // namespace

// Order counts, because sublayer order decides the order of the flattened stack. Offsets and
// scales are compared exactly, without a tolerance, and a NaN would make an edge differ even from
// itself.
bool same_edges(const std::vector<SublayerEdge>& a, const std::vector<SublayerEdge>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].layer_id != b[i].layer_id || !(a[i].offset == b[i].offset) || !(a[i].scale == b[i].scale))
      return false;
  return true;
}

// Adding 1 to the source id keeps "no source" apart from "source 0": the first adds 0, the second
// adds 1. The root_stack flag is left out of the hash, which does no harm as root identities are
// never entered in the map.
size_t LayerStackIdentityHash::operator()(const LayerStackIdentity& i) const noexcept {
  uint64_t h = i.root_layer;
  h = h * 0x9E3779B97F4A7C15ULL + (i.source_stack ? uint64_t(*i.source_stack) + 1 : 0);
  return static_cast<size_t>(h ^ (h >> 29));
}

// ---- the table ---------------------------------------------------------------------------

uint32_t LayerStackTable::intern_variable_set(const vt::Dictionary& variables) {
  // Sorting by name gives equal dictionaries one form whatever order they iterate in, so the
  // element by element comparison below is enough. changed_variable_names relies on the same
  // order.
  VariableSet set(variables.begin(), variables.end());
  std::sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The search is linear over the stored sets, with the size test rejecting most mismatches
  // cheaply. Equal contents therefore share one index, and comparing two indices is the same as
  // comparing two sets.
  for (size_t i = 0; i < variable_sets_.size(); ++i) {
    const VariableSet& stored = variable_sets_[i];
    if (stored.size() != set.size()) continue;
    bool equal = true;
    for (size_t k = 0; k < set.size() && equal; ++k)
      equal = stored[k].first == set[k].first && stored[k].second == set[k].second;
    if (equal) return static_cast<uint32_t>(i);
  }
  variable_sets_.push_back(std::move(set));
  return static_cast<uint32_t>(variable_sets_.size() - 1);
}

// An index stays valid only until free_unused compacts the list, so one kept across that call may
// name another set or lie past the end.
const LayerStackTable::VariableSet& LayerStackTable::variable_set(uint32_t index) const {
  ROVU_CHECK(index < variable_sets_.size(), "a variable-set index lies inside the interned list");
  return variable_sets_[index];
}

// Names the stack whose variables this one really carries. If the set equals the source's, the
// source's origin is passed on; otherwise the stack is its own origin. With stack 0 having no
// origin, stack 3 with the same set as 0 also has none; stack 5, sourced from 3 with a different
// set, gets 5; stack 7, sourced from 5 with the same set, gets 5 too.
std::optional<uint32_t> LayerStackTable::origin_for(const LayerStackIdentity& identity, uint32_t index,
                                                    uint32_t self) const {
  if (identity.root_stack) return std::nullopt;
  const LayerStack& source = at(identity.source_stack.value_or(0));
  if (index == source.variable_set_index) return source.variables_origin;
  return self;
}

// Applies only the difference between the sets. Going from {1, 2} to {2, 3} removes the stack from
// layer 1, adds it to layer 3 and leaves layer 2 alone. Entries that become empty are erased, so a
// layer with no entry is in no stack.
void LayerStackTable::index_layers(uint32_t id, const std::unordered_set<uint32_t>& old_set,
                                   const std::unordered_set<uint32_t>& new_set) {
  for (uint32_t layer : old_set) {
    if (new_set.contains(layer)) continue;
    auto it = layer_index_.find(layer);
    if (it == layer_index_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) layer_index_.erase(it);
  }
  for (uint32_t layer : new_set)
    if (!old_set.contains(layer)) layer_index_[layer].insert(id);
}

// The source stack must already be in the table, because origin_for looks it up. That lookup comes
// before the index and the table are touched. Ids only count upwards and are not reused after
// free_unused, so a stale id finds nothing rather than a different stack.
uint32_t LayerStackTable::mint(const LayerStackIdentity& identity, std::vector<StackLayer> layers,
                               vt::Dictionary variables) {
  // The set has to be taken before layers is moved into the stack below.
  std::unordered_set<uint32_t> set = layer_set_of(layers);
  const uint32_t index = intern_variable_set(variables);
  ROVU_CHECK(next_id_ != std::numeric_limits<uint32_t>::max(), "layer-stack id space exhausted");
  const uint32_t id = next_id_++;
  std::optional<uint32_t> origin = origin_for(identity, index, id);
  index_layers(id, {}, set);
  LayerStack stack;
  stack.layers = std::move(layers);
  stack.variables_origin = origin;
  stack.layer_set = std::move(set);
  stack.expression_variables = std::move(variables);
  stack.identity = identity;
  stack.variable_set_index = index;
  stacks_.insert_or_assign(id, std::move(stack));
  // Root-stack identities match nothing, so they are not entered.
  if (!identity.root_stack) identity_map_.insert_or_assign(identity, id);
  return id;
}

// Takes the ids in use, widens them to everything they depend on, and removes the rest from the
// table, the identity map and the layer index. Returns the removed ids so that the caller can drop
// what it keeps under them. Stack 0 always survives.
std::vector<uint32_t> LayerStackTable::free_unused(std::unordered_set<uint32_t> live) {
  // To closure: a survivor's source must survive whatever its id.
  live.insert(0);
  // Each live stack pulls in its source and its variables origin, and the insert result ensures
  // that a stack is queued once. If 7 is live with source 5, and 5 has source 3, then 5 and 3 stay
  // although the caller named only 7.
  std::vector<uint32_t> work(live.begin(), live.end());
  while (!work.empty()) {
    const uint32_t id = work.back();
    work.pop_back();
    auto it = stacks_.find(id);
    if (it == stacks_.end()) continue;
    const LayerStack& stack = it->second;
    for (uint32_t named : {stack.identity.root_stack ? 0u : stack.identity.source_stack.value_or(0),
                           stack.variables_origin.value_or(0)})
      if (live.insert(named).second) work.push_back(named);
  }
  // Ids are collected first and erased in a second loop, so the table is not changed while it is
  // being iterated.
  std::vector<uint32_t> freed;
  for (const auto& [id, stack] : stacks_)
    if (!live.contains(id)) freed.push_back(id);
  for (uint32_t id : freed) {
    auto it = stacks_.find(id);
    ROVU_CHECK(it != stacks_.end(), "removal ids were just enumerated");
    LayerStack stack = std::move(it->second);
    stacks_.erase(it);
    // The entry is erased only if it still points at this id; a later mint with the same identity
    // would have overwritten it, and that newer stack must stay findable.
    if (auto i = identity_map_.find(stack.identity); i != identity_map_.end() && i->second == id)
      identity_map_.erase(i);
    for (uint32_t layer : stack.layer_set)
      if (auto l = layer_index_.find(layer); l != layer_index_.end()) {
        l->second.erase(id);
        if (l->second.empty()) layer_index_.erase(l);
      }
  }

  // Compaction closes the gaps left by sets no stack uses any more. With sets 0, 1 and 2 and only
  // 1 unused, set 2 moves to index 1 and every stack holding 2 is rewritten. Indices recorded in
  // earlier LayerStackChange values are not updated.
  std::vector<uint8_t> used(variable_sets_.size(), 0);
  for (const auto& [id, stack] : stacks_) used.at(stack.variable_set_index) = 1;
  if (std::find(used.begin(), used.end(), 0) != used.end()) {
    std::vector<uint32_t> renumbered(variable_sets_.size(), std::numeric_limits<uint32_t>::max());
    std::vector<VariableSet> kept;
    for (size_t i = 0; i < variable_sets_.size(); ++i)
      if (used[i]) {
        renumbered[i] = static_cast<uint32_t>(kept.size());
        kept.push_back(std::move(variable_sets_[i]));
      }
    variable_sets_ = std::move(kept);
    for (auto& [id, stack] : stacks_) {
      stack.variable_set_index = renumbered[stack.variable_set_index];
      ROVU_CHECK(stack.variable_set_index != std::numeric_limits<uint32_t>::max(),
                 "a survivor's context outlives compaction");
    }
  }
  return freed;
}

// Replaces the content of an existing stack under the same id and identity. The result reports a
// change of variables or of their origin only; when nothing but the layers changed it is empty,
// although the new layers are stored.
std::optional<LayerStackChange> LayerStackTable::recompose(uint32_t id, std::vector<StackLayer> layers,
                                                           vt::Dictionary variables) {
  const uint32_t index = intern_variable_set(variables);
  ROVU_CHECK(stacks_.contains(id), kNoEntry);
  const LayerStackIdentity identity = stacks_.at(id).identity;
  std::optional<uint32_t> origin = origin_for(identity, index, id);
  auto it = stacks_.find(id);
  ROVU_CHECK(it != stacks_.end(), "a recomposed stack is interned");
  LayerStack& stack = it->second;
  std::optional<LayerStackChange> change;
  // The old values must be captured here, before the assignments below overwrite them. An absent
  // origin is written as a 0 flag with id 0, which the flag keeps apart from a real origin of 0.
  if (index != stack.variable_set_index || origin != stack.variables_origin) {
    change = LayerStackChange{stack.variables_origin ? 1u : 0u,
                              stack.variables_origin.value_or(0),
                              origin ? 1u : 0u,
                              origin.value_or(0),
                              id,
                              stack.variable_set_index,
                              index};
  }
  std::unordered_set<uint32_t> set = layer_set_of(layers);
  // The index update needs the old layer set, so it must run before that set is replaced.
  index_layers(id, stack.layer_set, set);
  stack.layer_set = std::move(set);
  stack.layers = std::move(layers);
  stack.expression_variables = std::move(variables);
  stack.variable_set_index = index;
  stack.variables_origin = origin;
  return change;
}

// Returns copies of the identities, so a caller can recompose or look up stacks while going
// through the list.
std::vector<LayerStackTable::DerivedStack> LayerStackTable::list_derived_stacks() const {
  std::vector<DerivedStack> out;
  for (const auto& [id, stack] : stacks_)
    if (!stack.identity.root_stack)
      out.push_back(DerivedStack{id, stack.identity.root_layer, stack.identity.source_stack});
  return out;
}

const LayerStack& LayerStackTable::at(uint32_t id) const {
  auto it = stacks_.find(id);
  ROVU_CHECK(it != stacks_.end(), kNoEntry);
  return it->second;
}

LayerStack& LayerStackTable::at(uint32_t id) {
  auto it = stacks_.find(id);
  ROVU_CHECK(it != stacks_.end(), kNoEntry);
  return it->second;
}

const LayerStack* LayerStackTable::find(uint32_t id) const {
  auto it = stacks_.find(id);
  return it == stacks_.end() ? nullptr : &it->second;
}

// A root identity gives no result even when the root stack exists; that stack is reached by its id
// 0.
std::optional<uint32_t> LayerStackTable::find_identity(const LayerStackIdentity& identity) const {
  if (identity.root_stack) return std::nullopt;
  auto it = identity_map_.find(identity);
  if (it == identity_map_.end()) return std::nullopt;
  return it->second;
}

// A null result means that no stack holds the layer, as index_layers leaves no empty sets behind.
const std::unordered_set<uint32_t>* LayerStackTable::stacks_with_layer(uint32_t layer_id) const {
  auto it = layer_index_.find(layer_id);
  return it == layer_index_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> find_layer_stack_entry(const LayerStackTable& table,
                                               const LayerStackIdentity& identity) {
  return table.find_identity(identity);
}

// Merges two lists that must both be sorted by name, as interned sets are. A name counts when it
// is on one side only or has different values: {A=1, B=2} against {B=3, C=4} gives A, B and C,
// while a B=2 on both sides would leave B out.
std::unordered_set<std::string> changed_variable_names(const LayerStackTable::VariableSet& a,
                                                       const LayerStackTable::VariableSet& b) {
  std::unordered_set<std::string> out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].first) {
      out.insert(a[i++].first);
    } else if (b[j].first < a[i].first) {
      out.insert(b[j++].first);
    } else {
      if (!(a[i].second == b[j].second)) out.insert(a[i].first);
      ++i;
      ++j;
    }
  }
  for (; i < a.size(); ++i) out.insert(a[i].first);
  for (; j < b.size(); ++j) out.insert(b[j].first);
  return out;
}

// ---- composing one stack ---------------------------------------------------------------------

std::vector<SublayerEdge> LayerGraph::read_sublayers(uint32_t layer_id, const vt::Dictionary& variables,
                                                     SublayerResolutionCache& cache,
                                                     SublayerDiagnostics* diagnostics) const {
  // Turns the authored sublayer texts of one layer into edges, keeping their order. A missing
  // layer, a missing field or a field of another type gives no edges. Entries that cannot be
  // evaluated or resolved are dropped, so edge positions need not match the authored positions.
  CompositionReadGuard read(*this);
  std::shared_ptr<sdf::Layer> layer = read.layer(layer_id);
  if (!layer) return {};
  const sdf::LayerData& data = layer->data();
  const Path root = Path::absolute_root();
  auto paths_field = data.get_field(root, "subLayers");
  if (!paths_field || !*paths_field) return {};
  const auto* paths = (*paths_field)->get().get<VT::StringVec>();
  if (paths == nullptr) return {};
  const std::vector<std::string> texts = *paths;  // the field's storage may move under later reads
  std::vector<sdf::LayerOffset> offsets;
  if (auto offsets_field = data.get_field(root, "subLayerOffsets"); offsets_field && *offsets_field)
    if (const auto* o = (*offsets_field)->get().get<VT::LayerOffsetVec>()) offsets = *o;
  const double parent_rate = layer_time_codes_per_second(data);
  // Expression errors and used names are gathered only when the caller has set
  // diagnostics->expressions; without it they are discarded, and a failed expression still just
  // drops its entry.
  const bool collect_expressions = diagnostics != nullptr && diagnostics->expressions.has_value();

  std::vector<SublayerEdge> edges;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string text = texts[i];
    if (sdf::is_variable_expression(text)) {
      CompositionErrorSet errors;
      std::set<std::string> used;
      AssetExpressionResult r = evaluate_asset_expression(
          text, variables, ExpressionContext::Sublayer, layer->identifier(), root,
          collect_expressions ? &errors : nullptr, collect_expressions ? &used : nullptr);
      if (collect_expressions) {
        for (CompositionError& e : errors.errors)
          diagnostics->expressions->errors.emplace_back(layer_id, std::move(e));
        for (const std::string& name : used) diagnostics->expressions->variables.emplace_back(layer_id, name);
      }
      auto* evaluated = std::get_if<std::string>(&r);
      if (evaluated == nullptr) continue;
      text = std::move(*evaluated);
    }
    auto found = resolve_sublayer(layer_id, text, cache);
    if (!found) {
      // An empty text is skipped silently, so an expression can evaluate to nothing to leave a
      // sublayer out.
      if (diagnostics != nullptr && !text.empty()) diagnostics->unresolved.push_back({layer_id, text});
      continue;
    }
    if (found->normalized && diagnostics != nullptr) diagnostics->normalized.push_back(layer_id);
    // Offsets pair with texts by the authored index i. A shorter offsets list, a non-finite value
    // or a scale that is not positive falls back to the identity, offset 0 and scale 1, for that
    // entry as a whole.
    double offset = 0, scale = 1;
    if (i < offsets.size()) {
      const sdf::LayerOffset& o = offsets[i];
      if (std::isfinite(o.offset) && o.scale > 0 && std::isfinite(o.scale)) {
        offset = o.offset;
        scale = o.scale;
      }
    }
    // Adding 0.0 turns a negative zero into a positive one and leaves other values as they are.
    offset = 0.0 + offset;
    std::shared_ptr<sdf::Layer> sub = read.layer(found->layer_id);
    const double child_rate = sub ? layer_time_codes_per_second(sub->data()) : 24;
    // The scale also converts between the layers' time code rates. A parent at 24 with a child at
    // 48 and an authored scale of 1 gives 24 / 48 * 1 = 0.5, so child time 48 lands on parent time
    // 24.
    edges.push_back(SublayerEdge{found->layer_id, offset, (parent_rate / child_rate) * scale});
  }
  return edges;
}

// Reads the edges of each layer reachable from root under one set of variables. A layer already in
// the result is not read again, which ends cycles and records its diagnostics once. Muted layers
// are expanded too; flatten_layer_stack leaves them out later.
std::map<uint32_t, std::vector<SublayerEdge>> LayerGraph::expand_sublayer_tree(
    uint32_t root, const vt::Dictionary& variables, SublayerResolutionCache& cache,
    SublayerDiagnostics* diagnostics) const {
  std::map<uint32_t, std::vector<SublayerEdge>> out;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (out.contains(id)) continue;
    std::vector<SublayerEdge> edges = read_sublayers(id, variables, cache, diagnostics);
    // Pushed in reverse so that the first sublayer is popped, and read, first.
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) stack.push_back(it->layer_id);
    out.emplace(id, std::move(edges));
  }
  return out;
}

// Tells whether the edges stored on the nodes can be used for this tree, or whether it depends on
// variables and must be read afresh. Muted branches do not count, as flattening skips them.
bool LayerGraph::reaches_expression_sublayers(uint32_t root) const {
  if (!state_->any_expression_sublayers) return false;
  std::unordered_set<uint32_t> visited;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (state_->muted_layer_ids.contains(id) || !visited.insert(id).second) continue;
    auto it = state_->nodes.find(id);
    if (it == state_->nodes.end()) continue;
    if (it->second.expression_sublayers) return true;
    for (const SublayerEdge& e : it->second.sublayer_edges) stack.push_back(e.layer_id);
  }
  return false;
}

std::vector<StackLayer> LayerGraph::flatten_layer_stack(uint32_t root, const vt::Dictionary& variables,
                                                        SublayerResolutionCache& cache,
                                                        SublayerDiagnostics* diagnostics) const {
  // Stored edges serve a tree without expressions. One expression anywhere in the unmuted tree
  // makes the whole tree be expanded with this stack's variables, since two stacks may resolve the
  // same text to different layers.
  const bool fresh = reaches_expression_sublayers(root);
  std::map<uint32_t, std::vector<SublayerEdge>> expanded;
  if (fresh) expanded = expand_sublayer_tree(root, variables, cache, diagnostics);
  auto edges_of = [&](uint32_t id) -> const std::vector<SublayerEdge>* {
    if (fresh) {
      auto it = expanded.find(id);
      return it == expanded.end() ? nullptr : &it->second;
    }
    auto it = state_->nodes.find(id);
    return it == state_->nodes.end() ? nullptr : &it->second.sublayer_edges;
  };

  // An entry is either a layer to visit or, with exit set, a marker that the subtree of that layer
  // is finished. The marker lets an explicit stack do what returning from a recursive call would
  // do.
  struct Item {
    bool exit;
    uint32_t layer;
    double offset, scale;
  };
  std::vector<StackLayer> out;
  std::unordered_set<uint32_t> on_path;
  std::vector<Item> work{{false, root, 0, 1}};
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    if (item.exit) {
      // Only ancestors stay on the path. A layer used by two sibling branches is therefore listed
      // twice, each time with its own offset, and is not mistaken for a cycle.
      on_path.erase(item.layer);
      continue;
    }
    // Skipping here drops the layer together with everything below it; a muted root gives an empty
    // stack.
    if (state_->muted_layer_ids.contains(item.layer)) continue;
    // Tested before adding, so a stack of exactly kMaxStackLayers is not marked truncated unless
    // another unmuted layer is still waiting.
    if (out.size() == kMaxStackLayers) {
      if (diagnostics != nullptr) diagnostics->truncated = true;
      break;
    }
    out.push_back(StackLayer{item.layer, item.offset, item.scale});
    on_path.insert(item.layer);
    // The marker goes below the sublayers pushed next, so it is popped after all of them are done.
    work.push_back({true, item.layer, 0, 0});
    if (const std::vector<SublayerEdge>* edges = edges_of(item.layer)) {
      for (auto it = edges->rbegin(); it != edges->rend(); ++it) {
        if (on_path.contains(it->layer_id)) continue;  // a cycle, reported for the root stack only
        // Composes the edge with the mapping of its parent. Under a parent with offset 10 and
        // scale 2, an edge with offset 5 and scale 0.5 gives offset 5 * 2 + 10 = 20 and scale 0.5
        // * 2 = 1.
        work.push_back({false, it->layer_id, it->offset * item.scale + item.offset, it->scale * item.scale});
      }
    }
  }
  // With stored edges read_sublayers did not run, so the unresolved paths recorded for the listed
  // layers are copied in. A fresh expansion has already reported its own, and copying here as well
  // would repeat them.
  if (!fresh && diagnostics != nullptr) {
    for (const StackLayer& l : out) {
      auto it = state_->unresolved_sublayers.find(l.layer_id);
      if (it == state_->unresolved_sublayers.end()) continue;
      for (const std::string& path : it->second) diagnostics->unresolved.push_back({l.layer_id, path});
    }
  }
  return out;
}

vt::Dictionary LayerGraph::compose_expression_variables(uint32_t root,
                                                        const vt::Dictionary& overrides) const {
  CompositionReadGuard read(*this);
  std::shared_ptr<sdf::Layer> layer = read.layer(root);
  if (!layer) return overrides;
  auto authored = layer_expression_variables(layer->data());
  if (!authored) return {};
  vt::Dictionary variables = std::move(*authored);
  dictionary_extend(variables, overrides);
  return variables;
}

// Variables come first because the flattening evaluates sublayer expressions with them. The
// resolution cache is moved out of the state for the walk and must be put back; until then the
// state holds an empty one.
LayerStackContent LayerGraph::compose_layer_stack(uint32_t root, const vt::Dictionary& overrides,
                                                  SublayerDiagnostics* diagnostics) {
  LayerStackContent content;
  content.variables = compose_expression_variables(root, overrides);
  SublayerResolutionCache cache = std::exchange(state_->sublayer_resolution_cache, {});
  content.layers = flatten_layer_stack(root, content.variables, cache, diagnostics);
  state_->sublayer_resolution_cache = std::move(cache);
  return content;
}

// Lists the session layer's tree ahead of the root layer's. Both are flattened with the same
// variables, the root layer's combined with the session's. The layer limit applies to each of the
// two walks, not to their sum.
LayerStackContent LayerGraph::compose_root_stack(SublayerDiagnostics* diagnostics) {
  vt::Dictionary session_variables;
  // A muted session layer adds no variables here, just as the flattening below gives it no layers.
  if (state_->session_layer_id && !state_->muted_layer_ids.contains(*state_->session_layer_id)) {
    CompositionReadGuard read(*this);
    if (std::shared_ptr<sdf::Layer> session = read.layer(*state_->session_layer_id)) {
      auto v = layer_expression_variables(session->data());
      if (v) session_variables = std::move(*v);
    }
  }
  LayerStackContent content;
  const std::optional<uint32_t> root = root_layer();
  content.variables = root ? compose_expression_variables(*root, session_variables) : session_variables;
  SublayerResolutionCache cache = std::exchange(state_->sublayer_resolution_cache, {});
  if (state_->session_layer_id)
    content.layers = flatten_layer_stack(*state_->session_layer_id, content.variables, cache, diagnostics);
  if (root) {
    std::vector<StackLayer> tail = flatten_layer_stack(*root, content.variables, cache, diagnostics);
    content.layers.insert(content.layers.end(), tail.begin(), tail.end());
  }
  state_->sublayer_resolution_cache = std::move(cache);
  return content;
}

// ---- upkeep ------------------------------------------------------------------------------------

void LayerGraph::refresh_expression_flags(const std::unordered_set<uint32_t>* layer_ids) {
  CompositionReadGuard read(*this);
  auto flag_of = [&](uint32_t id) {
    if (state_->demoted_layer_ids.contains(id)) return false;
    std::shared_ptr<sdf::Layer> layer = read.layer(id);
    return layer && layer_has_expression_sublayers(layer->data());
  };
  // With a given set, only those layers are read again and the graph-wide flag can only rise. A
  // leftover true costs an extra walk in reaches_expression_sublayers, not a wrong answer, since
  // that walk tests the flags of the nodes.
  if (layer_ids != nullptr) {
    for (uint32_t id : *layer_ids) {
      auto it = state_->nodes.find(id);
      ROVU_CHECK(it != state_->nodes.end(), "a refreshed layer is live");
      it->second.expression_sublayers = flag_of(id);
      state_->any_expression_sublayers = state_->any_expression_sublayers || it->second.expression_sublayers;
    }
    return;
  }
  // A full pass starts from false, so this is where the graph-wide flag can drop again.
  state_->any_expression_sublayers = false;
  for (auto& [id, n] : state_->nodes) {
    n.expression_sublayers = flag_of(id);
    state_->any_expression_sublayers = state_->any_expression_sublayers || n.expression_sublayers;
  }
}

// Brings the stacks up to date and returns the variable changes. A null changed set recomposes all
// of them; otherwise only stacks touched by the changed layers, named in forced, or sourced from a
// stack whose variables changed in this pass.
std::vector<LayerStackChange> LayerGraph::recompose_layer_stacks(const std::unordered_set<uint32_t>* changed,
                                                                 const std::unordered_set<uint32_t>& forced) {
  // The walks below test muting by layer id alone, so this has to come before them.
  promote_muted_identifiers();
  std::vector<LayerStackChange> out;
  std::unordered_set<uint32_t> changed_stacks;

  const LayerStack* root = state_->stacks.find(0);
  const bool skip_root =
      changed != nullptr && !forced.contains(0) && root != nullptr && !meets(root->layer_set, *changed);
  if (!skip_root) {
    SublayerDiagnostics diagnostics;
    LayerStackContent content = compose_root_stack(&diagnostics);
    // On an empty table the root stack is minted and no change is reported, as there is no earlier
    // state to compare with. It must receive id 0, which the filing below and the derived stacks
    // count on.
    if (state_->stacks.empty()) {
      state_->stacks.mint(LayerStackIdentity::root(), std::move(content.layers),
                          std::move(content.variables));
    } else if (auto change =
                   state_->stacks.recompose(0, std::move(content.layers), std::move(content.variables))) {
      out.push_back(*change);
      changed_stacks.insert(0);
    }
    file_stack_diagnostics(0, std::move(diagnostics));
  }

  for (const LayerStackTable::DerivedStack& d : state_->stacks.list_derived_stacks()) {
    const uint32_t source = d.source.value_or(0);
    if (changed != nullptr) {
      const LayerStack& stack = state_->stacks.at(d.id);
      // The root layer is tested by itself because a stack whose root was muted has an empty layer
      // set, which meets nothing; without this test unmuting would go unnoticed. A source matters
      // only when its variables changed, as a derived stack takes nothing else from it.
      const bool due = forced.contains(d.id) || changed->contains(d.root_layer) ||
                       meets(stack.layer_set, *changed) || changed_stacks.contains(source);
      if (!due) continue;
    }
    // Copied, so the overrides do not depend on the table entry while stacks are being recomposed.
    const vt::Dictionary overrides = state_->stacks.at(source).expression_variables;
    SublayerDiagnostics diagnostics;
    LayerStackContent content = compose_layer_stack(d.root_layer, overrides, &diagnostics);
    if (auto change =
            state_->stacks.recompose(d.id, std::move(content.layers), std::move(content.variables))) {
      out.push_back(*change);
      changed_stacks.insert(d.id);
    }
    file_stack_diagnostics(d.id, std::move(diagnostics));
  }
  return out;
}

// Replaces everything filed earlier for this stack: errors, pending sublayers, used variable names
// and its open mark. Call it after the stack's new layers are stored, because entries from layers
// outside its layer set are dropped.
void LayerGraph::file_stack_diagnostics(uint32_t stack_id, SublayerDiagnostics diagnostics) {
  ROVU_CHECK(state_->stacks.find(stack_id) != nullptr, "a filed stack is minted");
  LayerStack& stack = state_->stacks.at(stack_id);
  CompositionErrorSet errors;
  std::unordered_set<std::string> used;
  if (diagnostics.expressions) {
    for (auto& [layer, error] : diagnostics.expressions->errors)
      if (stack.layer_set.contains(layer)) push_unique_composition_error(errors, std::move(error));
    for (auto& [layer, name] : diagnostics.expressions->variables)
      if (stack.layer_set.contains(layer)) used.insert(std::move(name));
  }
  stack.used_variable_names = std::move(used);
  bool open = !diagnostics.normalized.empty();

  std::vector<PendingSublayer> pending;
  std::set<std::pair<uint32_t, std::string>> reported;
  const bool any_mutes = !state_->muted_identifiers.empty() || !state_->muted_layer_ids.empty();
  for (auto& [layer, path] : diagnostics.unresolved) {
    if (!stack.layer_set.contains(layer)) continue;
    const LayerNode& referencing = node(layer);
    // A sublayer that fails to resolve because it is muted is neither an error nor pending, and
    // does not leave the stack open.
    if (any_mutes && muted_identifier_for_sublayer(path, referencing.anchor())) continue;
    bool is_error = false;
    std::string identifier;
    std::shared_ptr<const sdf::LayerError> load_error;
    // A path is an error only if its identifier is among the failed ones; the others are pending.
    // A recorded load error always counts. Without one, an identifier that resolves by now is
    // taken off the failed list and becomes pending again.
    if (!state_->failed_identifiers.empty()) {
      identifier = anchor_at_layer(layer, path);
      if (auto it = state_->failed_identifiers.find(identifier); it != state_->failed_identifiers.end()) {
        if (it->second) {
          is_error = true;
          load_error = it->second;
        } else if (state_->resolver && state_->resolver->resolve(identifier)) {
          state_->failed_identifiers.erase(it);
        } else {
          is_error = true;
        }
      }
    }
    open = true;
    if (!is_error) {
      pending.push_back(PendingSublayer{path, layer, stack_id});
      continue;
    }
    // Two spellings in one layer that anchor to the same identifier give a single error.
    if (!reported.emplace(layer, identifier).second) continue;
    if (load_error)
      push_unique_composition_error(
          errors, CompositionError::MalformedSublayer{path, referencing.identifier(), load_error->display()});
    else
      push_unique_composition_error(errors,
                                    CompositionError::UnresolvedSublayer{path, referencing.identifier()});
  }
  // Any unresolved sublayer that is not muted, whether pending or an error, keeps the stack open,
  // and so does a normalized match.
  if (open) {
    state_->open_reference_stacks.insert(stack_id);
  } else {
    state_->open_reference_stacks.erase(stack_id);
  }
  // The stack's old pending entries go first, or each recomposition would add them again.
  std::erase_if(state_->pending_unresolved_sublayers,
                [&](const PendingSublayer& p) { return p.stack_id == stack_id; });
  state_->pending_unresolved_sublayers.insert(state_->pending_unresolved_sublayers.end(), pending.begin(),
                                              pending.end());
  if (diagnostics.truncated) {
    const std::optional<uint32_t> root = stack.identity.root_stack ? root_layer() : stack.identity.root_layer;
    push_unique_composition_error(
        errors,
        CompositionError::LayerStackTooLarge{root ? identifier_text(*root) : std::string(), kMaxStackLayers});
  }
  // Erasing on an empty result keeps the rule that a stack with an entry has at least one error.
  if (!errors.errors.empty()) {
    state_->stack_errors.insert_or_assign(stack_id, std::move(errors));
  } else {
    state_->stack_errors.erase(stack_id);
  }
}

// Repeats the flattening's walk over the session and root layers to report the cycles that
// flattening skips silently. For A including B and B including A it reports the pair B, A and does
// not go further. The stored errors are replaced as a whole.
void LayerGraph::check_root_sublayer_cycles() {
  CompositionErrorSet errors;
  std::vector<uint32_t> starts;
  if (state_->session_layer_id) starts.push_back(*state_->session_layer_id);
  if (std::optional<uint32_t> root = root_layer()) starts.push_back(*root);
  for (uint32_t start : starts) {
    std::map<uint32_t, std::vector<SublayerEdge>> expanded;
    const bool fresh = reaches_expression_sublayers(start);
    if (fresh) {
      // Stack 0 must already be composed at this point, as its variables decide which sublayers
      // the expressions name.
      const vt::Dictionary variables = state_->stacks.at(0).expression_variables;
      SublayerResolutionCache cache = std::exchange(state_->sublayer_resolution_cache, {});
      expanded = expand_sublayer_tree(start, variables, cache, nullptr);
      state_->sublayer_resolution_cache = std::move(cache);
    }
    auto edges_of = [&](uint32_t id) -> const std::vector<SublayerEdge>* {
      if (fresh) {
        auto it = expanded.find(id);
        return it == expanded.end() ? nullptr : &it->second;
      }
      auto it = state_->nodes.find(id);
      return it == state_->nodes.end() ? nullptr : &it->second.sublayer_edges;
    };
    std::unordered_set<uint32_t> on_path;
    std::vector<std::pair<bool, uint32_t>> work{{false, start}};
    // The walk visits what the flattening lists, and stops where it stops.
    size_t visited = 0;
    while (!work.empty()) {
      auto [exit, id] = work.back();
      work.pop_back();
      if (exit) {
        on_path.erase(id);
        continue;
      }
      if (++visited > kMaxStackLayers) break;
      on_path.insert(id);
      work.emplace_back(true, id);
      const std::vector<SublayerEdge>* edges = edges_of(id);
      if (edges == nullptr) continue;
      // Edges are examined in authored order, so errors come out in that order, and only then
      // pushed in reverse so that the visits keep it too.
      std::vector<uint32_t> next;
      for (const SublayerEdge& e : *edges) {
        // Tested before the path, so an edge to a muted layer is not reported as a cycle.
        if (state_->muted_layer_ids.contains(e.layer_id)) continue;
        if (on_path.contains(e.layer_id)) {
          push_unique_composition_error(
              errors, CompositionError::SublayerCycle{identifier_text(id), identifier_text(e.layer_id)});
          continue;
        }
        next.push_back(e.layer_id);
      }
      for (auto it = next.rbegin(); it != next.rend(); ++it) work.emplace_back(false, *it);
    }
  }
  state_->root_stack_errors = std::move(errors);
}

}  // namespace rovuvirod::usd::pcp

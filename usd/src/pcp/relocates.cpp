/*
 * Reads the relocates authored in layers, checks them and answers which of them apply in a layer
 * stack. LayerGraph::refresh_relocations runs assemble_layer_relocations and stores its pairs,
 * authored values and errors in the graph state. The queries work from those stored pairs:
 * relocations_for_stack gathers them in stack order and drops the conflicting ones,
 * close_relocation_pairs follows chains and adds implied pairs, and map_with_relocations puts the
 * result into a map function. Refresh therefore has to run after relocates or stacks change, or
 * the queries answer from the earlier pairs. Conflicts are reported during assembly but filtered
 * out per stack, by the same conflict_reasons.
 */
#include "pcp/relocates.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::pcp {
namespace {

using VT = vt::ValueType;

// Exactly one prim name among the source's components.
bool names_one_prim(const Path& path) {
  // Variant selections are not counted, so /A and /A{v=x} both name one prim, while /A/B names two
  // and the absolute root none.
  std::string_view text = path.str();
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  sdf::PathComponents components(text);
  int prims = 0;
  while (std::optional<sdf::PathComponents::Component> c = components.next())
    if (!c->is_variant) ++prims;
  return prims == 1;
}

bool paths_equal_text(const Path& a, const Path& b) {
  return a == b;
}

}  // namespace

// A failed read, a missing field and a value of another type all give nullopt. An authored empty
// list gives an empty vector instead, and refresh_relocations treats the two as different.
std::optional<RelocationPairs> read_layer_relocates(const sdf::SpecView& pseudo_root) {
  auto field = pseudo_root.data->get_field(pseudo_root.path, "layerRelocates");
  if (!field || !*field) return std::nullopt;
  const auto* pairs = (*field)->get().get<VT::Relocates>();
  if (pairs == nullptr) return std::nullopt;
  return *pairs;
}

namespace relocates {

// The match must end at a component boundary: /A covers /A/B, /A.x and /A{v=x} but not /AB. After
// a closing brace a prim name may follow directly, so /A{v=x} covers /A{v=x}B.
bool is_prefix(const Path& prefix, const Path& path) {
  std::string_view p = prefix.str(), q = path.str();
  if (!q.starts_with(p)) return false;
  // Equal lengths must be settled before the next character is read, because there is none.
  if (q.size() == p.size() || p == "/") return true;
  const char next = q[p.size()];
  return next == '/' || next == '.' || next == '{' || (!p.empty() && p.back() == '}');
}

bool lies_strictly_under(const Path& path, const Path& prefix) {
  return is_prefix(prefix, path) && path.str() != prefix.str();
}

// Reports the first reason that applies. An empty target is accepted for any source and has to be
// tested first, since an empty prefix would pass is_prefix for an absolute source. Equality comes
// before the prefix tests because a path is also its own prefix. /A/B to /A gives
// TargetIsAncestor, /A/B to /A/B/C gives TargetIsDescendant.
std::optional<InvalidRelocateReason> invalid_relocate_reason(const Path& source, const Path& target) {
  if (target.is_empty()) return std::nullopt;
  if (names_one_prim(source)) return InvalidRelocateReason::RootPrimSource;
  if (paths_equal_text(source, target)) return InvalidRelocateReason::SourceEqualsTarget;
  if (is_prefix(target, source)) return InvalidRelocateReason::TargetIsAncestor;
  if (is_prefix(source, target)) return InvalidRelocateReason::TargetIsDescendant;
  return std::nullopt;
}

// Judges relocation a against b, and the result depends on the order. For a = /A/B to /A/C and b =
// /A/C to /A/D it is TargetIsSource; with the two swapped it is SourceIsTarget. Callers that want
// both sides call it both ways.
std::vector<ConflictingRelocationReason> conflict_reasons(const Path& a_source, const Path& a_target,
                                                          const Path& b_source, const Path& b_target) {
  std::vector<ConflictingRelocationReason> out;
  if (!a_target.is_empty() && a_target == b_source)
    out.push_back(ConflictingRelocationReason::TargetIsSource);
  if (!b_target.is_empty() && a_source == b_target)
    out.push_back(ConflictingRelocationReason::SourceIsTarget);
  if (!a_target.is_empty() && lies_strictly_under(a_target, b_source))
    out.push_back(ConflictingRelocationReason::TargetDescendant);
  // Only the deeper source is in conflict: /A/B/C loses to /A/B, not the reverse.
  if (lies_strictly_under(a_source, b_source)) out.push_back(ConflictingRelocationReason::SourceDescendant);
  return out;
}

// The relocations in effect for one stack, in stack order. An unknown stack gives an empty list,
// and layers without a node are skipped.
std::vector<Relocation> relocations_for_stack(const LayerGraph& graph, uint32_t stack_id) {
  const LayerStack* stack = graph.state().stacks.find(stack_id);
  if (stack == nullptr) return {};
  std::vector<Relocation> gathered;
  for (const StackLayer& l : stack->layers) {
    auto it = graph.state().nodes.find(l.layer_id);
    if (it == graph.state().nodes.end()) continue;
    for (const auto& [source, target] : it->second.relocations)
      gathered.push_back({source, target, l.layer_id});
  }
  const size_t n = gathered.size();
  std::vector<bool> dropped(n, false);
  std::unordered_set<Path> sources;
  // The first layer in stack order to relocate a source wins; later pairs for that source are
  // dropped and take no part in the checks below.
  for (size_t i = 0; i < n; ++i)
    if (!sources.insert(gathered[i].source).second) dropped[i] = true;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < n; ++i)
    if (!dropped[i]) candidates.push_back(i);

  // Relocations that share a target are all dropped, the first included: /A/B to /A/X and /A/C to
  // /A/X both go. Empty targets are left out, as many sources may have one.
  std::unordered_map<Path, std::vector<size_t>> by_target;
  for (size_t i : candidates)
    if (!gathered[i].target.is_empty()) by_target[gathered[i].target].push_back(i);
  for (const auto& [target, group] : by_target)
    if (group.size() >= 2)
      for (size_t i : group) dropped[i] = true;

  // `candidates` is not shortened as pairs are dropped, so a dropped pair still counts against the
  // others and the result does not depend on the order of the checks.
  for (size_t a : candidates) {
    for (size_t b : candidates) {
      if (a == b) continue;
      if (!conflict_reasons(gathered[a].source, gathered[a].target, gathered[b].source, gathered[b].target)
               .empty()) {
        dropped[a] = true;
        break;
      }
    }
  }
  std::vector<Relocation> out;
  for (size_t i = 0; i < n; ++i)
    if (!dropped[i]) out.push_back(std::move(gathered[i]));
  return out;
}

// Answers from the filtered list, so a source dropped for a conflict has no layer. The list is
// built anew on each call, which matters to callers that loop.
std::optional<std::string_view> relocation_layer(const LayerGraph& graph, uint32_t stack_id,
                                                 const Path& source) {
  for (const Relocation& r : relocations_for_stack(graph, stack_id))
    if (r.source == source) return std::string_view(graph.identifier_text(r.layer));
  return std::nullopt;
}

RelocationAssembly assemble_layer_relocations(const LayerGraph& graph) {
  struct Authored {
    Path source, target;
    uint32_t layer;
    std::string identifier;
  };
  RelocationAssembly out;
  std::vector<Authored> records;
  {
    CompositionReadGuard read(graph);
    for (uint32_t id : graph.state().order) {
      // Such a layer gets no entry in `authored`, and refresh_relocations then marks its node as
      // not recorded.
      if (graph.state().muted_layer_ids.contains(id) || graph.state().demoted_layer_ids.contains(id))
        continue;
      std::shared_ptr<sdf::Layer> layer = graph.layer_data(read, id);
      std::optional<sdf::SpecView> root = sdf::pseudo_root_view(layer->data());
      std::optional<RelocationPairs> pairs = root ? read_layer_relocates(*root) : std::nullopt;
      // Stored even when the layer has no relocates, so that a layer that was read can be told
      // from one that was not. The value is the raw one, with the invalid pairs that are rejected
      // below.
      out.authored.emplace(id, pairs);
      if (!pairs) continue;
      for (auto& [source, target] : *pairs) {
        if (std::optional<InvalidRelocateReason> reason = invalid_relocate_reason(source, target)) {
          push_unique_composition_error(
              out.errors, CompositionError::InvalidRelocate{source, target, layer->identifier(), *reason});
          continue;
        }
        records.push_back({source, target, id, layer->identifier()});
      }
    }
  }
  // With no valid pair there is nothing to conflict; the errors and authored values gathered so
  // far are still returned.
  if (records.empty()) return out;

  std::unordered_map<uint32_t, std::vector<size_t>> by_layer_index;
  for (size_t i = 0; i < records.size(); ++i) by_layer_index[records[i].layer].push_back(i);

  // One check stack per layer taken as a root, then the root stack.
  std::vector<std::vector<uint32_t>> check_stacks;
  const LayerStack* root_stack = graph.state().stacks.find(0);
  for (uint32_t id : graph.state().order) {
    std::vector<uint32_t> ids;
    // A stack already interned for this layer is used as it is. Otherwise the layer's sublayers
    // are flattened here, and a layer without a node contributes an empty stack.
    if (!graph.state().stacks.empty()) {
      if (std::optional<uint32_t> interned =
              find_layer_stack_entry(graph.state().stacks, LayerStackIdentity::derived(id, std::nullopt))) {
        if (const LayerStack* s = graph.state().stacks.find(*interned))
          for (const StackLayer& l : s->layers) ids.push_back(l.layer_id);
        check_stacks.push_back(std::move(ids));
        continue;
      }
    }
    if (graph.state().nodes.contains(id)) {
      vt::Dictionary variables;
      // Composing the variables is needed only when a sublayer path reached from here uses an
      // expression; otherwise flattening gets an empty dictionary.
      if (graph.reaches_expression_sublayers(id))
        variables = graph.compose_expression_variables(
            id, root_stack != nullptr ? root_stack->expression_variables : vt::Dictionary{});
      SublayerResolutionCache scratch;
      for (const StackLayer& l : graph.flatten_layer_stack(id, variables, scratch, nullptr))
        ids.push_back(l.layer_id);
    }
    check_stacks.push_back(std::move(ids));
  }
  {
    std::vector<uint32_t> ids;
    if (root_stack != nullptr)
      for (const StackLayer& l : root_stack->layers) ids.push_back(l.layer_id);
    check_stacks.push_back(std::move(ids));
  }

  // For each check stack, the indices into `records` that remain when the first pair for a source
  // wins. This matches relocations_for_stack, so the errors are about pairs that would meet in a
  // stack.
  std::vector<std::vector<size_t>> kept_per_stack;
  for (const std::vector<uint32_t>& stack : check_stacks) {
    std::vector<size_t> candidates;
    // A layer may occur more than once in a stack; its records are taken once.
    std::unordered_set<size_t> taken;
    for (uint32_t layer : stack) {
      auto it = by_layer_index.find(layer);
      if (it == by_layer_index.end()) continue;
      for (size_t i : it->second)
        if (taken.insert(i).second) candidates.push_back(i);
    }
    std::vector<size_t> kept;
    std::unordered_set<Path> sources;
    for (size_t i : candidates)
      if (sources.insert(records[i].source).second) kept.push_back(i);
    kept_per_stack.push_back(std::move(kept));
  }

  // Shared targets.
  std::vector<std::pair<Path, std::vector<size_t>>> groups;
  for (const std::vector<size_t>& kept : kept_per_stack) {
    std::map<Path, std::vector<size_t>> by_target;
    for (size_t i : kept)
      if (!records[i].target.is_empty()) by_target[records[i].target].push_back(i);
    for (auto& [target, indices] : by_target) {
      if (indices.size() < 2) continue;
      // Sorted so that the same group found through two stacks compares equal and is reported
      // once.
      std::sort(indices.begin(), indices.end());
      const bool seen = std::any_of(groups.begin(), groups.end(),
                                    [&](const auto& g) { return g.first == target && g.second == indices; });
      if (!seen) groups.emplace_back(target, indices);
    }
  }
  // Groups were found in the order of the stacks; sorting by target text fixes the order of the
  // errors.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return path_text_less(a.first, b.first); });
  for (const auto& [target, indices] : groups) {
    std::vector<std::pair<Path, std::string>> sources;
    for (size_t i : indices) sources.emplace_back(records[i].source, records[i].identifier);
    std::stable_sort(sources.begin(), sources.end(),
                     [](const auto& a, const auto& b) { return path_text_less(a.first, b.first); });
    push_unique_composition_error(out.errors,
                                  CompositionError::SameTargetRelocations{target, std::move(sources)});
  }

  // Conflicts.
  struct Triple {
    // Indices into `records`; a is the relocation the reason is about, b the one it collides with.
    size_t a, b;
    ConflictingRelocationReason reason;
  };
  std::vector<Triple> triples;
  for (const std::vector<size_t>& kept : kept_per_stack) {
    // Goes over ordered pairs, so one collision can be reported from both sides. The same finding
    // turns up in each stack that holds both layers, hence the search before adding.
    for (size_t a : kept) {
      for (size_t b : kept) {
        if (a == b) continue;
        for (ConflictingRelocationReason k :
             conflict_reasons(records[a].source, records[a].target, records[b].source, records[b].target)) {
          const bool seen = std::any_of(triples.begin(), triples.end(), [&](const Triple& t) {
            return t.a == a && t.b == b && t.reason == k;
          });
          if (!seen) triples.push_back({a, b, k});
        }
      }
    }
  }
  // Orders by the text of a's source, then by reason, then by the text of b's source. Being
  // stable, it leaves full ties in the order they were found.
  std::stable_sort(triples.begin(), triples.end(), [&](const Triple& x, const Triple& y) {
    if (records[x.a].source != records[y.a].source)
      return path_text_less(records[x.a].source, records[y.a].source);
    if (x.reason != y.reason) return x.reason < y.reason;
    return path_text_less(records[x.b].source, records[y.b].source);
  });
  for (const Triple& t : triples) {
    const Authored& a = records[t.a];
    const Authored& b = records[t.b];
    push_unique_composition_error(
        out.errors, CompositionError::ConflictingRelocation{a.source, a.target, a.identifier, b.source,
                                                            b.target, b.identifier, t.reason});
  }

  // All valid records are handed out, those just reported as conflicts included. Whether a pair is
  // dropped depends on the stack it is used in, so relocations_for_stack decides that later.
  for (const Authored& r : records) out.by_layer[r.layer].emplace_back(r.source, r.target);
  return out;
}

// `first` and `second` of an entry are positions in `table` and are compared by the text found
// there, with the flag between them. An index past the end of the table fails the check.
void sort_relocation_entries(std::vector<SortedRelocationEntry>& entries, const std::vector<Path>& table) {
  auto text = [&](uint64_t index) {
    ROVU_CHECK(index < table.size(), "a relocation entry names a record of the table");
    return table[index].str();
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const SortedRelocationEntry& a, const SortedRelocationEntry& b) {
                     if (text(a.first) != text(b.first)) return text(a.first) < text(b.first);
                     if (a.flag != b.flag) return a.flag < b.flag;
                     return text(a.second) < text(b.second);
                   });
}

// Keeps the first occurrence of each key across the three lists. `seen` belongs to the caller and
// carries over between calls: [3, 1], [1, 4] and [3, 5] give [3, 1, 4, 5], and the same call again
// with that set gives nothing. A null list is skipped.
std::vector<uint64_t> unique_keys(const std::vector<uint64_t>& leading, const std::vector<uint64_t>* list,
                                  const std::vector<uint64_t>& trailing, std::unordered_set<uint64_t>& seen) {
  std::vector<uint64_t> out;
  auto walk = [&](const std::vector<uint64_t>& keys) {
    for (uint64_t k : keys)
      if (seen.insert(k).second) out.push_back(k);
  };
  walk(leading);
  if (list != nullptr) walk(*list);
  walk(trailing);
  return out;
}

}  // namespace relocates

// Returns the layers whose pairs differ from before. With null, everything is assembled; a set of
// edited layers permits the shortcut and must be passed only when the stacks are unchanged.
std::unordered_set<uint32_t> LayerGraph::refresh_relocations(const std::unordered_set<uint32_t>* edited) {
  // Assembly checks every layer against the stacks; when the stacks stand
  // and no edited layer authors other relocations, it would find the same.
  if (edited != nullptr) {
    bool same = true;
    CompositionReadGuard read(*this);
    for (uint32_t id : *edited) {
      auto it = state_->nodes.find(id);
      if (it == state_->nodes.end() || state_->muted_layer_ids.contains(id) ||
          state_->demoted_layer_ids.contains(id))
        continue;
      const LayerNode& n = it->second;
      std::shared_ptr<sdf::Layer> layer = layer_data(read, id);
      std::optional<sdf::SpecView> root = sdf::pseudo_root_view(layer->data());
      std::optional<RelocationPairs> pairs = root ? read_layer_relocates(*root) : std::nullopt;
      // Compares the raw authored values, since a change to an invalid pair alters the errors even
      // if the valid pairs stay the same. A node with no recorded value, such as one skipped as
      // muted last time, forces a full assembly.
      if (!n.authored_relocations_recorded || pairs != n.authored_relocations) {
        same = false;
        break;
      }
    }
    // Leaves the stored pairs, the errors and any_relocations as they are; an empty set of edited
    // layers ends here too.
    if (same) return {};
  }
  RelocationAssembly assembly;
  {
    // The guard ends with the block, before the nodes are written. The assembly is declared
    // outside so that its results outlive it.
    CompositionReadGuard read(*this);
    assembly = relocates::assemble_layer_relocations(*this);
  }
  // Worked out again from nothing, so it turns false when the last relocation goes.
  // map_with_relocations relies on it to return early.
  state_->any_relocations = false;
  std::unordered_set<uint32_t> changed;
  for (uint32_t id : state_->order) {
    // Stays empty for a layer without valid pairs, which clears what the node held before and
    // reports it as changed if that was not empty.
    RelocationPairs pairs;
    if (auto it = assembly.by_layer.find(id); it != assembly.by_layer.end()) {
      pairs = std::move(it->second);
      assembly.by_layer.erase(it);
    }
    if (!pairs.empty()) state_->any_relocations = true;
    auto it = state_->nodes.find(id);
    ROVU_CHECK(it != state_->nodes.end(), "layer node exists");
    if (it->second.relocations != pairs) changed.insert(id);
    it->second.relocations = std::move(pairs);
  }
  // Walks all nodes, not just those in `order`, so that a node the assembly did not read loses its
  // recorded value and cannot pass the comparison above with an outdated one.
  for (auto& [id, node] : state_->nodes) {
    auto authored = assembly.authored.find(id);
    node.authored_relocations_recorded = authored != assembly.authored.end();
    node.authored_relocations =
        node.authored_relocations_recorded ? std::move(authored->second) : std::optional<RelocationPairs>{};
  }
  state_->relocation_errors = std::move(assembly.errors);
  return changed;
}

}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp::relocates {

RelocationPairs closed_relocations(const LayerGraph& graph, uint32_t stack_id) {
  RelocationPairs pairs;
  for (Relocation& r : relocations_for_stack(graph, stack_id))
    pairs.emplace_back(std::move(r.source), std::move(r.target));
  return close_relocation_pairs(std::move(pairs));
}

RelocationPairs close_relocation_pairs(RelocationPairs pairs) {
  const size_t n = pairs.size();

  // Chains: a target under another relocation's source moves on with it,
  // the longest source first (the later one among equals).
  for (size_t i = 0; i < n; ++i) {
    if (pairs[i].second.is_empty()) continue;
    for (size_t round = 0; round < n; ++round) {
      std::optional<Path> best;
      size_t best_length = 0;
      for (size_t j = 0; j < n; ++j) {
        // Pairs with an empty target move nothing onward, and a pair is not applied to one with
        // the same source.
        if (j == i || pairs[j].second.is_empty() || pairs[j].first == pairs[i].first) continue;
        std::optional<Path> moved = replace_path_prefix(pairs[i].second, pairs[j].first, pairs[j].second);
        if (!moved || *moved == pairs[i].second) continue;
        if (!best || pairs[j].first.size() >= best_length) {
          best = std::move(moved);
          best_length = pairs[j].first.size();
        }
      }
      if (!best) break;
      pairs[i].second = std::move(*best);
    }
  }

  // Implied children: a relocation out of what another one moved applies to
  // the moved prim's old path too.
  for (size_t pass = 0; pass < n; ++pass) {
    RelocationPairs derived;
    auto known = [&](const Path& source) {
      auto same = [&](const auto& p) { return p.first == source; };
      return std::any_of(pairs.begin(), pairs.end(), same) ||
             std::any_of(derived.begin(), derived.end(), same);
    };
    // New pairs are held in `derived` until the loops end, because growing `pairs` would
    // invalidate what is being read. `known` searches both lists, so no derived pair repeats a
    // source.
    const size_t count = pairs.size();
    for (size_t q = 0; q < count; ++q) {
      if (pairs[q].second.is_empty()) continue;
      for (size_t s = 0; s < count; ++s) {
        if (pairs[s].first == pairs[q].first) continue;
        std::optional<Path> source = replace_path_prefix(pairs[s].first, pairs[q].second, pairs[q].first);
        if (source && !known(*source)) derived.emplace_back(std::move(*source), pairs[s].second);
      }
    }
    if (derived.empty()) break;
    pairs.insert(pairs.end(), std::make_move_iterator(derived.begin()),
                 std::make_move_iterator(derived.end()));
  }
  return pairs;
}

MapFunction map_with_relocations(const LayerGraph& graph, MapFunction map, const Path& node_site,
                                 uint32_t node_stack, const std::optional<Path>& skip_source) {
  if (!graph.state().any_relocations) return map;
  // Selections are stripped so that the site can be compared with relocation sources by plain path
  // text.
  const Path site = node_site.strip_all_variant_selections();
  RelocationPairs kept;
  for (auto& [source, target] : closed_relocations(graph, node_stack)) {
    // A source outside the node's site does not concern it, and an empty target offers no path to
    // map to.
    if (target.is_empty() || !path_covers(site.str(), source.str())) continue;
    if (skip_source && source == *skip_source) continue;
    kept.emplace_back(std::move(source), std::move(target));
  }
  if (kept.empty()) return map;
  // The root pair lets paths that were not relocated map to themselves; without it only those
  // under a kept source would have a mapping.
  kept.emplace_back(Path::absolute_root(), Path::absolute_root());
  return MapFunction::compose(MapFunction::make(std::move(kept), false), map);
}

std::optional<std::pair<Path, std::string>> nearest_relocation_source(const LayerGraph& graph,
                                                                      uint32_t stack_id, const Path& path) {
  // Starts at the path itself and climbs, so the deepest source wins: with /A/B relocated, /A/B/C
  // yields /A/B. Each step builds the stack's relocation list again.
  for (std::optional<Path> at = path; at && !at->is_empty(); at = at->parent())
    if (std::optional<std::string_view> layer = relocation_layer(graph, stack_id, *at))
      return std::pair{*at, std::string(*layer)};
  return std::nullopt;
}

// `current` is a cursor owned by the caller. It moves past a node before the node is tested, so
// the next call resumes after the match just returned, and nullopt means the range is used up.
std::optional<std::pair<Path, std::string>> next_relocated_ref(uint32_t& current, uint32_t end,
                                                               const PrimGraph& graph, const Path& skip,
                                                               size_t depth, const LayerGraph& layers) {
  // Limits the range to nodes present in both the graph and its sites, as the loop indexes the two
  // with the same number.
  end = std::min<uint32_t>(end, static_cast<uint32_t>(std::min(graph.size(), graph.sites.size())));
  while (current < end) {
    const uint32_t i = current++;
    const Path& site = graph.sites[i].path;
    const ArcKind arc = graph.node(i).arc;
    if (site == skip || (arc != ArcKind::Reference && arc != ArcKind::Payload) || site.prim_depth() != depth)
      continue;
    // The source is looked up in the layer stack of the node itself, which can differ from one
    // node to the next.
    if (std::optional<std::string_view> layer = relocation_layer(layers, graph.node(i).layer_stack, site))
      return std::pair{site, std::string(*layer)};
  }
  return std::nullopt;
}

bool is_root_prim_path(const Path& path) {
  return path.prim_depth() == 1;
}

}  // namespace rovuvirod::usd::pcp::relocates

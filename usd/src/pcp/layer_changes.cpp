#include "rovuvirod/usd/pcp/layer_changes.h"

#include <algorithm>
#include <limits>
#include <string>

#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::pcp {
namespace {

using VTT = vt::ValueType;

void advance(uint64_t& counter, const char* exhausted) {
  ROVU_CHECK(counter != std::numeric_limits<uint64_t>::max(), exhausted);
  ++counter;
}

bool text_less(const Path& a, const Path& b) {
  return a.str() < b.str();
}

void append(std::vector<Path>& to, std::vector<Path> more) {
  if (to.empty()) {
    to = std::move(more);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Prototypes affected by the changed prims are retired; the activity and
// instance answers all go (a batch that changed no prim keeps them).
std::vector<Path> instancing_upkeep(IndexCache& cache, const std::vector<Path>& paths) {
  if (paths.empty()) return {};
  std::vector<Path> out = cache.retire_affected_prototypes(paths);
  cache.state().activity_table.clear();
  return out;
}

// The cached subtrees at the paths dropped after the instancing upkeep; the
// paths followed by what the upkeep adds.
std::vector<Path> drop_prims_with_upkeep(IndexCache& cache, std::vector<Path> paths) {
  if (paths.empty()) return paths;
  std::vector<Path> out = cache.drop_changed_subtrees(std::move(paths));
  cache.state().activity_table.clear();
  return out;
}

// The prims whose indexes depend on the affected layers: those that used a
// layer as a whole and those using a derived stack that holds one.
std::vector<Path> drop_stack_dependents(IndexCache& cache, const LayerGraph& graph,
                                        const std::unordered_set<uint32_t>& affected,
                                        const std::unordered_set<uint32_t>& stacks_before) {
  cache.state().pass_errors.clear();
  ++cache.state().instance_table_generation;
  cache.state().activity_table.clear();
  std::set<Path> stale;
  std::unordered_set<uint32_t> stacks = stacks_before;
  for (uint32_t layer : affected) {
    if (auto it = cache.state().prims_by_layer.find(layer); it != cache.state().prims_by_layer.end())
      stale.insert(it->second.begin(), it->second.end());
    if (const auto* with = graph.state().stacks.stacks_with_layer(layer))
      stacks.insert(with->begin(), with->end());
  }
  stacks.erase(0);  // the caller answers "/" for the root stack's layers
  if (!stacks.empty())
    cache.state().stacks_by_prim.for_each([&](const Path& prim, const StackIds& ids) {
      if (std::any_of(ids.begin(), ids.end(), [&](uint32_t id) { return stacks.contains(id); }))
        stale.insert(prim);
    });
  return drop_prims_with_upkeep(cache, {stale.begin(), stale.end()});
}

bool shares_name(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](const std::string& n) { return large.contains(n); });
}

bool shares_name(const std::set<std::string>& a, const std::unordered_set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& n) { return b.contains(n); });
}

// Prims whose recorded variables changed value in a stack that kept its origin.
std::vector<Path> variable_stale_prims(IndexCache& cache, const LayerGraph& graph,
                                       const std::vector<LayerStackChange>& stack_changes) {
  std::set<Path> stale;
  for (const LayerStackChange& change : stack_changes) {
    const bool origins_differ = change.old_origin_flag != change.new_origin_flag ||
                                (change.old_origin_flag == 1 && change.new_origin_flag == 1 &&
                                 change.old_origin_id != change.new_origin_id);
    bool whole = origins_differ;
    if (!origins_differ) {
      const std::unordered_set<std::string> names =
          changed_variable_names(graph.state().stacks.variable_set(change.old_variable_set),
                                 graph.state().stacks.variable_set(change.new_variable_set));
      whole = shares_name(names, graph.state().stacks.at(change.stack_id).used_variable_names);
      if (!whole)
        if (auto it = cache.state().variable_uses_by_stack.find(change.stack_id);
            it != cache.state().variable_uses_by_stack.end())
          for (const auto& [prim, used] : it->second)
            if (shares_name(used, names)) stale.insert(prim);
    }
    if (!whole) continue;
    if (change.stack_id == 0) return drop_prims_with_upkeep(cache, {Path::absolute_root()});
    for (Path& p : prims_using_stack(cache, change.stack_id)) stale.insert(std::move(p));
  }
  return drop_prims_with_upkeep(cache, {stale.begin(), stale.end()});
}

// The layer's "defaultPrim" as a path under "/"; none when anything is missing.
std::optional<Path> current_default_prim(const CompositionReadGuard& read, uint32_t layer_id) {
  std::shared_ptr<sdf::Layer> layer = read.layer(layer_id);
  if (!layer) return std::nullopt;
  auto field = layer->data().get_field(Path::absolute_root(), "defaultPrim");
  if (!field || !*field) return std::nullopt;
  const auto* token = (*field)->get().get<VTT::Token>();
  if (token == nullptr) return std::nullopt;
  return Path::parse_anchored_at_root(token->str());
}

std::vector<Path> default_prim_phase(IndexCache& cache, const LayerGraph& graph,
                                     const CompositionReadGuard& read,
                                     const std::vector<ChangedLayer>& layers) {
  std::set<Path> used, whole_layer;
  for (const ChangedLayer& changed : layers) {
    std::optional<Path> old;
    if (changed.previous_default_prim)
      old = Path::parse_anchored_at_root(changed.previous_default_prim->str());
    const std::optional<Path> now = current_default_prim(read, changed.layer_id);
    if (old == now) continue;
    if (old) {
      std::vector<Path> deps = cached_dependent_paths(cache, graph, changed.layer_id, *old);
      sdf::dedup_paths(deps);
      used.insert(deps.begin(), deps.end());
      for (Path& p : prims_at_layer_site(cache, graph, changed.layer_id, *old)) used.insert(std::move(p));
    }
    if (auto it = cache.state().prims_by_layer.find(changed.layer_id);
        it != cache.state().prims_by_layer.end())
      whole_layer.insert(it->second.begin(), it->second.end());
  }
  if (!whole_layer.empty())
    for (Path& p : drop_prims_with_upkeep(cache, {whole_layer.begin(), whole_layer.end()}))
      used.insert(std::move(p));
  return {used.begin(), used.end()};
}

void drain_subtrees(IndexCache& cache, const LayerChangeSet& changes) {
  std::vector<Path> drained;
  auto drain = [&](const Path& path) {
    for (auto& [p, entry] : cache.state().prim_table.drain_subtree(path)) {
      cache.collect_changed_ids(p, entry);
      drained.push_back(std::move(p));
    }
  };
  for (const Path& p : changes.dependent_subtrees) drain(p);
  for (const Path& p : changes.changed_subtrees)
    if (!changes.dependent_subtrees.contains(p)) drain(p);
  cache.invalidate_paths(drained);
}

void drain_own_indexes(IndexCache& cache, const std::set<Path>& prims) {
  std::vector<Path> taken;
  for (const Path& p : prims)
    if (std::optional<IndexCacheEntry> entry = cache.take_prim_index(p)) {
      cache.collect_changed_ids(p, *entry);
      taken.push_back(p);
    }
  cache.invalidate_paths(taken);
}

// The prims using the value sites get new revisions; their paths, each once.
std::vector<Path> revise_value_sites(IndexCache& cache, const LayerGraph& graph,
                                     const std::vector<std::pair<uint32_t, Path>>& sites) {
  std::vector<Path> out;
  PathSet seen;
  for (const auto& [layer, path] : sites) {
    const Path prim = prim_path_of(path).prim_path_without_variant_selection();
    std::vector<Path> users = cached_dependent_paths(cache, graph, layer, prim);
    append(users, prims_at_layer_site(cache, graph, layer, prim));
    for (Path& user : users)
      if (seen.insert(user).second) {
        cache.stamp_revision(user, {});
        out.push_back(std::move(user));
      }
  }
  return out;
}

void field_change_phase(IndexCache& cache, const LayerGraph& graph,
                        std::map<Path, PathChange> field_changes) {
  std::vector<std::pair<Path, PathChange>> list;
  list.reserve(field_changes.size());
  for (auto& entry : field_changes) list.emplace_back(entry.first, std::move(entry.second));
  field_changes.clear();

  // Entries a kept subtree entry covers fold into it.
  std::vector<std::pair<Path, PathChange>> kept;
  kept.reserve(list.size());
  for (auto& entry : list) {
    if (!kept.empty() && fold_path_change(entry, kept.back())) continue;
    kept.push_back(std::move(entry));
  }

  std::vector<Path> clip_paths;
  for (const auto& [path, change] : kept)
    if (change.clips) clip_paths.push_back(path);
  if (!clip_paths.empty() && !cache.state().clips.prim_clip_sets.empty()) {
    const PathSet covered(clip_paths.begin(), clip_paths.end());
    std::vector<Path> prims;
    for (const auto& [prim, sets] : cache.state().clips.prim_clip_sets)
      if (path_set_covers(covered, prim)) prims.push_back(prim);
    for (const Path& prim : prims) cache.enqueue_path_identifiers(prim);
  }

  std::vector<Path> retyped;
  for (const auto& [path, change] : kept) {
    if (change.subtree) {
      cache.invalidate_subtree(path, change.keys);
      if (change.property_types)
        for (const auto& [p, entry] : cache.state().prim_table.collect_subtree(path)) retyped.push_back(p);
    } else {
      cache.stamp_revision(path, change.keys);
      if (change.property_types) retyped.push_back(path);
    }
  }
  for (const Path& p : retyped)
    if (cache.state().prim_table.find(p) != nullptr) cache.compose_property_index(graph, p);
}

std::vector<Path> clip_user_phase(IndexCache& cache, const LayerGraph& graph,
                                  const std::unordered_set<uint32_t>& edited) {
  if (cache.state().clips.identifier_index.empty() || edited.empty()) return {};
  std::vector<Path> users;
  auto take = [&](const std::unordered_map<std::string, uint32_t>& texts) {
    for (const auto& [text, id] : texts)
      if (edited.contains(id)) append(users, cache.state().clips.take_layer_users(text));
  };
  take(graph.state().identifier_ids);
  take(graph.state().resolved_path_ids);
  if (users.empty()) return users;
  std::sort(users.begin(), users.end(), text_less);
  users.erase(std::unique(users.begin(), users.end()), users.end());
  for (const Path& p : users) cache.invalidate_subtree(p, {});
  cache.state().pass_errors.clear();
  return users;
}

}  // namespace

// ---- the change set --------------------------------------------------------------------------

void LayerChangeSet::merge_path_change(const Path& path, const PathChange& change) {
  field_changes[path].merge(change);
}

std::vector<Path> LayerChangeSet::changed_prim_paths() const {
  std::vector<Path> out;
  out.reserve(dependent_subtrees.size() + changed_subtrees.size() + changed_prims.size() +
              value_sites.size());
  for (const Path& p : dependent_subtrees) out.push_back(prim_path_of(p));
  for (const Path& p : changed_subtrees)
    if (!dependent_subtrees.contains(p)) out.push_back(prim_path_of(p));
  for (const Path& p : changed_prims) out.push_back(prim_path_of(p));
  for (const auto& [layer, p] : value_sites) out.push_back(prim_path_of(p));
  return out;
}

LayerChangeSet layer_change_set(const ChangeClassification& c) {
  LayerChangeSet s;
  for (const auto& [layer, previous] : c.default_prim_changes) s.changed_layers.push_back({layer, previous});
  s.layer_metadata_changes = c.layer_stack_layers;
  s.edited_layers = c.changed_layers;
  s.dependent_subtrees = c.recompose_paths;
  s.changed_subtrees = c.significant_sites;
  s.value_sites = c.flagged_specs;
  s.field_changes = c.path_changes;
  s.type_opinions_changed = c.type_info_changed;
  s.expression_variables_changed = c.expression_variables_changed;
  s.layer_flags = c.layer_stack_bits;
  return s;
}

bool path_is_at_or_below(const Path& prefix, const Path& path) {
  const std::string_view p = prefix.str(), q = path.str();
  if (p == q) return true;
  if (p.empty() || q.size() <= p.size() || !q.starts_with(p)) return false;
  if (p == "/" || p.back() == '}') return true;
  const char next = q[p.size()];
  return next == '/' || next == '.' || next == '{';
}

Path prim_path_of(const Path& path) {
  const size_t len = path.prim_path_len();
  if (len == path.size()) return path;
  if (len == 0) return Path();
  return path.prim_path();
}

bool fold_path_change(std::pair<Path, PathChange>& current, std::pair<Path, PathChange>& kept) {
  PathChange& k = kept.second;
  if (!k.subtree) return false;
  if (current.first.same_record(kept.first) || current.first.str() == kept.first.str()) return false;
  if (!path_is_at_or_below(kept.first, current.first)) return false;
  PathChange& c = current.second;
  if (k.keys.empty())
    k.keys = std::move(c.keys);
  else
    k.keys.insert(c.keys.begin(), c.keys.end());
  k.property_types = k.property_types || c.property_types;
  k.clips = k.clips || c.clips;
  return true;
}

bool path_set_covers(const PathSet& set, const Path& path) {
  if (set.size() > 8) {
    for (std::optional<Path> at = path; at; at = at->parent())
      if (set.contains(*at)) return true;
    return false;
  }
  return std::any_of(set.begin(), set.end(), [&](const Path& m) { return path_is_at_or_below(m, path); });
}

std::vector<std::pair<uint32_t, Path>> value_sites_outside_subtrees(
    const std::set<std::pair<uint32_t, Path>>& sites, const std::set<Path>& changed_subtrees) {
  std::vector<std::pair<uint32_t, Path>> out;
  out.reserve(4);
  for (const auto& site : sites) {
    const bool covered = std::any_of(changed_subtrees.begin(), changed_subtrees.end(),
                                     [&](const Path& s) { return path_is_at_or_below(s, site.second); });
    if (!covered) out.push_back(site);
  }
  return out;
}

// ---- dependents --------------------------------------------------------------------------------

std::vector<Path> cached_dependent_paths(const IndexCache& cache, const LayerGraph& graph, uint32_t layer,
                                         const Path& site) {
  std::vector<Path> out;
  const auto* stacks = graph.state().stacks.stacks_with_layer(layer);
  if (stacks == nullptr) return out;
  const Path prim = site.prim_path_without_variant_selection();
  for (uint32_t stack : *stacks) {
    if (stack == 0) {
      if (!cache.state().prim_table.collect_subtree(prim).empty() || cache.holds_live_path(prim))
        out.push_back(prim);
      continue;
    }
    auto table = cache.state().sites_by_stack.find(stack);
    if (table == cache.state().sites_by_stack.end()) continue;
    for (const auto& [path, prims] : table->second.collect_subtree(prim))
      out.insert(out.end(), prims->begin(), prims->end());
  }
  return out;
}

std::vector<Path> prims_at_layer_site(const IndexCache& cache, const LayerGraph& graph, uint32_t layer,
                                      const Path& site) {
  std::vector<Path> out;
  const auto* stacks = graph.state().stacks.stacks_with_layer(layer);
  if (stacks == nullptr) return out;
  PathSet seen;
  for (uint32_t stack : *stacks) {
    auto table = cache.state().sites_by_stack.find(stack);
    if (table == cache.state().sites_by_stack.end()) continue;
    for (const auto& [path, prims] : table->second.collect_subtree(site))
      for (const Path& p : *prims)
        if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::vector<Path> prims_using_stack(const IndexCache& cache, uint32_t stack_id) {
  if (stack_id == 0) return {Path::absolute_root()};
  std::vector<Path> out;
  cache.state().stacks_by_prim.for_each([&](const Path& prim, const StackIds& ids) {
    if (std::find(ids.begin(), ids.end(), stack_id) != ids.end()) out.push_back(prim);
  });
  return out;
}

// ---- the driver ----------------------------------------------------------------------------------

LayerChangeOutcome apply_layer_changes(LayerChangeSet changes, IndexCache& cache, LayerGraph& graph) {
  LayerChangeOutcome outcome;
  outcome.expression_variables_changed = changes.expression_variables_changed;
  const uint8_t flags = changes.layer_flags;

  // Batch start.
  cache.state().pass_errors.clear();
  advance(cache.state().edit_epoch, "edit epoch exhausted");
  if (changes.type_opinions_changed)
    advance(cache.state().type_opinion_epoch, "type opinion epoch exhausted");
  const bool changes_something =
      flags != 0 || !changes.changed_layers.empty() || !changes.dependent_subtrees.empty() ||
      std::any_of(changes.changed_subtrees.begin(), changes.changed_subtrees.end(),
                  [&](const Path& p) { return !changes.dependent_subtrees.contains(p); }) ||
      !changes.changed_prims.empty() || !changes.value_sites.empty();
  if (changes_something) {
    ++cache.state().instance_table_generation;
    cache.state().activity_table.clear();
  }

  // Affected layers and stack changes. The stacks that held the edited
  // layers before are kept: a stack that lost one still has stale users.
  std::unordered_set<uint32_t> stacks_before;
  for (uint32_t layer : changes.layer_metadata_changes)
    if (const auto* with = graph.state().stacks.stacks_with_layer(layer))
      stacks_before.insert(with->begin(), with->end());
  std::vector<LayerStackChange> stack_changes;
  std::unordered_set<uint32_t> affected;
  if (flags & kRecomposeStacksMask) {
    std::tie(stack_changes, affected) = graph.update_affected(changes.layer_metadata_changes);
    if (flags & kRecomposePendingMask) graph.state().recompose_pending = true;
  } else if (flags & kLayerRelocatesChanged) {
    affected = graph.refresh_relocations();
    affected.insert(changes.layer_metadata_changes.begin(), changes.layer_metadata_changes.end());
  }

  // Prims that use a stack whose variables changed get new revisions and
  // their clips checked again.
  for (const LayerStackChange& change : stack_changes) {
    if (change.old_variable_set == change.new_variable_set) continue;
    append(outcome.variable_dependents, prims_using_stack(cache, change.stack_id));
    if (change.stack_id == 0) break;
  }
  for (const Path& p : outcome.variable_dependents)
    changes.merge_path_change(p, PathChange{{}, true, false, true});

  // Stack invalidation.
  std::vector<Path> stack_paths;
  if (flags & kLayerStackPropertyChanged) {
    std::vector<Path> dropped = drop_stack_dependents(cache, graph, affected, stacks_before);
    bool root_layer = false;
    if (const LayerStack* root = graph.state().stacks.find(0))
      for (const StackLayer& l : root->layers) root_layer = root_layer || affected.contains(l.layer_id);
    stack_paths = root_layer ? std::vector<Path>{Path::absolute_root()} : std::move(dropped);
  } else {
    stack_paths = variable_stale_prims(cache, graph, stack_changes);
  }

  std::optional<CompositionReadGuard> read(std::in_place, graph);
  std::vector<Path> default_prim_paths = default_prim_phase(cache, graph, *read, changes.changed_layers);
  std::vector<Path> upkeep_paths = instancing_upkeep(cache, changes.changed_prim_paths());
  drain_subtrees(cache, changes);
  drain_own_indexes(cache, changes.changed_prims);

  const std::vector<std::pair<uint32_t, Path>> sites =
      value_sites_outside_subtrees(std::exchange(changes.value_sites, {}), changes.changed_subtrees);
  if (!sites.empty()) outcome.revised_paths = revise_value_sites(cache, graph, sites);

  field_change_phase(cache, graph, std::exchange(changes.field_changes, {}));
  std::vector<Path> clip_paths = clip_user_phase(cache, graph, changes.edited_layers);
  read.reset();
  std::vector<Path> queue_paths = cache.apply_identifier_queue(graph);

  outcome.recompose_paths = std::move(stack_paths);
  append(outcome.recompose_paths, std::move(default_prim_paths));
  append(outcome.recompose_paths, std::move(upkeep_paths));
  append(outcome.recompose_paths, std::move(clip_paths));
  append(outcome.recompose_paths, std::move(queue_paths));
  return outcome;
}

}  // namespace rovuvirod::usd::pcp

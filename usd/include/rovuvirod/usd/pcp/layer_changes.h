// The layer change driver: one batch of layer edits, as the stage's change
// classification collected it, turned into updates of the layer graph with
// its stacks, the index cache's prim indexes and dependency tables, and the
// value-clip state. Stale indexes are dropped into change records, entries
// whose derived data went stale get new revisions, and the prims the stage
// must recompose come back in the outcome.
//
// The phases run in a fixed order: batch start (epochs, the activity table),
// stack recomposition, prims that read changed variables, the dependents of
// recomposed stacks, changed default prims, instancing upkeep, subtree and
// own-index drains, value sites, field changes, clip users of the edited
// layers, and the identifier queues drained once the layer read is given up.
//
// Single-threaded: the caller holds the cache and the graph exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/change_classification.h"
#include "rovuvirod/usd/pcp/index_cache.h"

namespace rovuvirod::usd::pcp {

// Groups of the layer-stack property bits (change_classification.h) the
// driver tests in LayerChangeSet::layer_flags.
inline constexpr uint8_t kRecomposeStacksMask =
    kSublayersChanged | kSublayerOffsetsChanged | kTimeCodesChanged | kExpressionVariablesChanged;
inline constexpr uint8_t kRecomposePendingMask = kSublayersChanged | kExpressionVariablesChanged;

struct ChangedLayer {
  uint32_t layer_id = 0;
  std::optional<tf::Token> previous_default_prim;
};

struct LayerChangeSet {
  std::vector<ChangedLayer> changed_layers;             // layers whose "defaultPrim" may have changed
  std::unordered_set<uint32_t> layer_metadata_changes;  // layers that set a bit of layer_flags
  std::unordered_set<uint32_t> edited_layers;
  std::set<Path> dependent_subtrees;  // prims whose indexes depend on a structurally changed site
  std::set<Path> changed_subtrees;    // the structurally changed spec paths
  std::set<Path> changed_prims;       // prims whose own index (not the descendants') is stale
  std::set<std::pair<uint32_t, Path>> value_sites;  // (layer, spec path) with changed values
  std::map<Path, PathChange> field_changes;
  bool type_opinions_changed = false;
  bool expression_variables_changed = false;
  uint8_t layer_flags = 0;

  // Adds the change under the path, merged into what is there.
  void merge_path_change(const Path& path, const PathChange& change);
  // The prim paths of every changed spec path: dependent subtrees, changed
  // subtrees not among them, changed prims, value sites; repeats kept.
  std::vector<Path> changed_prim_paths() const;
};

struct LayerChangeOutcome {
  std::vector<Path> recompose_paths;  // in the order the phases produced them, repeats possible
  std::vector<Path> revised_paths;    // prims whose value sites changed
  std::vector<Path> variable_dependents;
  bool expression_variables_changed = false;
};

// The set an edit classification describes.
LayerChangeSet layer_change_set(const ChangeClassification& classification);

LayerChangeOutcome apply_layer_changes(LayerChangeSet changes, IndexCache& cache, LayerGraph& graph);

// The namespace prefix rule: equal, or `prefix` followed in `path` by '/',
// '.' or '{' (any continuation after "/" or after a prefix ending in '}').
bool path_is_at_or_below(const Path& prefix, const Path& path);

// The path without a property part; the same path when it has none.
Path prim_path_of(const Path& path);

// Folds `current` into `kept` when `kept` covers it as a subtree change.
bool fold_path_change(std::pair<Path, PathChange>& current, std::pair<Path, PathChange>& kept);

// Whether a member of the set is at or above the path (large sets test the
// path and its ancestors instead).
bool path_set_covers(const std::unordered_set<Path>& set, const Path& path);

// The value sites not at or below a changed subtree, ascending.
std::vector<std::pair<uint32_t, Path>> value_sites_outside_subtrees(
    const std::set<std::pair<uint32_t, Path>>& sites, const std::set<Path>& changed_subtrees);

// ---- dependents ------------------------------------------------------------------------

// The stage paths whose cached indexes draw on the site of the layer, through
// every stack that holds the layer.
std::vector<Path> cached_dependent_paths(const IndexCache& cache, const LayerGraph& graph, uint32_t layer,
                                         const Path& site);
// The prims recorded at or below the site in the site tables of every stack
// holding the layer, each once, in collection order.
std::vector<Path> prims_at_layer_site(const IndexCache& cache, const LayerGraph& graph, uint32_t layer,
                                      const Path& site);
// "/" for the root stack; the prims using a derived stack otherwise.
std::vector<Path> prims_using_stack(const IndexCache& cache, uint32_t stack_id);

}  // namespace rovuvirod::usd::pcp

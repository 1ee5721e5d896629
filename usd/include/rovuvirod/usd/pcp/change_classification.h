// The classification of layer changes: before anything is recomposed after
// edits or reloads, each changed layer's change record is read once and each
// change decided: bookkeeping only, a refresh of a prim's information, the
// recomposition of the prim indexes that depend on a site, a rebuild of
// layer stacks, or a new default prim. The decisions are exact-text tests of
// field names and tests of the change bits (sdf/commit.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/tf/token.h"

namespace rovuvirod::usd::pcp {

using sdf::Path;

// The prim-index cache's table of recorded dependencies, as the classifier
// asks it (the prim-index cache implements it).
class DependencyTable {
 public:
  virtual ~DependencyTable() = default;
  // The paths recorded for a site of a layer.
  virtual std::vector<Path> lookup(const LayerGraph& graph, uint32_t layer, const Path& site) const = 0;
  // Further stage paths a significant change makes recompose.
  virtual std::vector<Path> further_dependents(const LayerGraph& graph, uint32_t layer,
                                               const sdf::ChangeEntry& entry) const = 0;
  // Whether a path is in the table's path set.
  virtual bool contains(const Path& path) const = 0;
};

// The prim-index cache, as the classifier asks it.
class ChangeDependents {
 public:
  virtual ~ChangeDependents() = default;
  // The stage paths whose prim indexes depend on the site of the layer.
  virtual std::vector<Path> dependent_paths(const LayerGraph& graph, uint32_t layer, const Path& site,
                                            bool node_filter) const = 0;
  virtual const DependencyTable& dependency_table() const = 0;
};

struct LayerChangeInput {
  std::optional<tf::Token> default_prim;
  std::shared_ptr<const sdf::ChangeRecord> record;
  uint32_t layer = 0;
};

// Which path list of a property a memoised result holds.
enum class TargetKind : uint8_t { RelationshipTargets = 0, Connections = 1 };
// A memoised composed result of a prim: (property part, which list).
using ErrorGroupKey = std::pair<std::string, TargetKind>;

// What a field edit makes stale at a path.
struct PathChange {
  std::set<ErrorGroupKey> keys;  // memoised results to discard
  bool subtree = false;          // the path and every cached descendant
  bool property_types = false;   // the prim's property-type check is redone
  bool clips = false;            // value clips at or below are re-resolved
  void merge(const PathChange& other);
  friend bool operator==(const PathChange&, const PathChange&) = default;
};

// Layer-stack property bits.
inline constexpr uint8_t kSublayersChanged = 0x01;
inline constexpr uint8_t kSublayerOffsetsChanged = 0x02;
inline constexpr uint8_t kLayerRelocatesChanged = 0x04;
inline constexpr uint8_t kLayerStackPropertyChanged = 0x08;
inline constexpr uint8_t kTimeCodesChanged = 0x10;
inline constexpr uint8_t kExpressionVariablesChanged = 0x20;

// The kind of an entry's change.
enum class ChangeKind : uint8_t { Plain = 0, PropertySpec = 1, PrimInfo = 2 };
// The lists a path's layers are filed in: a significant change, or the
// kind of an entry's change.
enum class ChangeCategory : uint8_t { Significant = 0, PropertySpec = 1, Plain = 2, PrimInfo = 3 };

constexpr ChangeCategory category_of(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Plain:
      return ChangeCategory::Plain;
    case ChangeKind::PropertySpec:
      return ChangeCategory::PropertySpec;
    case ChangeKind::PrimInfo:
      return ChangeCategory::PrimInfo;
  }
  return ChangeCategory::Plain;
}
constexpr size_t index_of(ChangeKind kind) {
  return static_cast<size_t>(kind);
}
constexpr size_t index_of(ChangeCategory category) {
  return static_cast<size_t>(category);
}

struct ChangeClassification {
  struct KindPaths {
    std::set<Path> dependents;
    std::set<Path> sites;
  };

  std::vector<std::pair<uint32_t, std::optional<tf::Token>>> default_prim_changes;
  std::unordered_set<uint32_t> layer_stack_layers;
  std::unordered_set<uint32_t> changed_layers;
  std::set<Path> recompose_paths;
  std::set<Path> significant_sites;
  std::set<std::pair<uint32_t, Path>> flagged_specs;
  size_t flagged_count = 0;
  std::map<Path, PathChange> path_changes;
  std::array<KindPaths, 3> kind_paths;  // by ChangeKind (index_of)
  // Per path, a list of layers for each ChangeCategory (index_of).
  std::map<Path, std::array<std::vector<uint32_t>, 4>> path_layers;
  size_t path_layer_count = 0;
  bool type_info_changed = false;
  bool sublayers_changed = false;
  bool expression_variables_changed = false;  // an "expressionVariables" edit or a whole-layer change
  bool collect_kind_paths = false;            // input: fill kind_paths (and their categories in path_layers)
  bool collect_path_layers = false;           // input: allow any entry into path_layers
  uint8_t layer_stack_bits = 0;
};

void classify_layer_changes(ChangeClassification& out, const ChangeDependents& cache, const LayerGraph& graph,
                            const std::vector<LayerChangeInput>& inputs);

// Whether an entry changes a prim's information.
bool is_prim_info_change(const sdf::ChangeEntry& entry);

}  // namespace rovuvirod::usd::pcp

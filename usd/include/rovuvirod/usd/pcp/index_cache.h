// The index cache: every stage's store of composed prim indexes, keyed by
// prim path. Readers of composed data call ensure_prim_index for the path
// they need and then take the index with entry(). A missing index is
// computed on demand, ancestors first, finalised, filed with its
// composition errors and instancing flags, and its property types checked.
// An index computed while a layer it asked for is unavailable is not
// stored: the call succeeds and the entry stays empty until a later pass.
//
// Prototype roots "/__Prototype_<n>" re-root paths into the namespace of a
// prototype, whose own load rules then apply.
//
// Single-threaded: the cache belongs to the stage's reading thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/change_classification.h"
#include "rovuvirod/usd/pcp/load_rules.h"
#include "rovuvirod/usd/pcp/prim_index.h"

namespace rovuvirod::usd::pcp {

struct IndexCacheEntry {
  PrimIndex prim_index;
  CompositionErrorSet errors;
  CompositionErrorSet property_errors;
  uint64_t instance_stamp = 0;
  uint8_t instance_state = 2;  // 2 not computed, 1 instance, 0 not an instance
  std::map<ErrorGroupKey, std::pair<std::vector<Path>, CompositionErrorSet>> error_groups;
  uint64_t revision = 0;
  uint64_t stored_revision = 0;
  uint16_t in_instance = 0;
  uint16_t instance_depth = 0;
  uint8_t clips_in_scope = 0;

  EntryFlags flags() const { return {in_instance, instance_depth, clips_in_scope != 0}; }
};

struct PrototypeRecord {
  LoadRules load_rules;
};

// What the composed read of one field gives: absent, a value, or the
// failure of a layer read.
using ComposedField = std::expected<std::optional<vt::Value>, StageError>;

// The field composed over the index's opinions, strongest first, with the
// rules of "specifier", "variability", "timeSamples" and "custom"; other
// fields take the strongest opinion, dictionaries merging key by key.
ComposedField read_spec_field(const CompositionReadGuard& read, const PrimIndex& index,
                              std::string_view field);
// Whether an arc introduced at the prim itself (not above it) contributes specs.
bool has_own_arcs(const PrimIndex& index, size_t prim_depth);

class IndexCache {
 public:
  explicit IndexCache(const LoadRules& load_rules) : load_rules_(&load_rules) {}

  std::expected<void, StageError> ensure_prim_index(const LayerGraph& graph, const Path& path);
  // The filled entry's index, else the empty index.
  const PrimIndex& entry(const Path& path) const;
  const IndexCacheEntry* find_entry(const Path& path) const { return prim_table.find(path); }

  std::expected<bool, StageError> property_has_spec(const LayerGraph& graph, const Path& path);
  bool names_unregistered_prototype(const Path& path) const;
  std::optional<Path> prototype_root_of(const Path& path) const;
  struct PrototypeScope {
    const LoadRules* load_rules;
    bool under_prototype;
    Path path;
  };
  PrototypeScope prototype_scope_of(const Path& path) const;
  // A new prototype root with its own load rules.
  Path register_prototype(LoadRules rules);

  // Replaces the prim's property_errors with its property-type conflicts.
  void compose_property_index(const LayerGraph& graph, const Path& prim);

  // Files a computed index; true when the path had a change record.
  bool store_prim_index(const Path& path, PrimIndex index, uint64_t flags, CompositionErrorSet errors,
                        VariableUses variable_uses);

  PrimIndex empty_index;
  PrimTable prim_table;
  uint64_t prim_revision = 0;
  std::vector<LayerRequest> request_log;
  IndexerTable indexer_table;
  std::unordered_map<Path, std::optional<PrototypeRecord>> prototype_roots;
  uint64_t prototype_counter = 0;
  uint64_t computed_count = 0;
  uint64_t pending_request_total = 0;
  uint64_t copied_index_count = 0;
  uint64_t copied_node_total = 0;

 private:
  const LoadRules* load_rules_;
};

}  // namespace rovuvirod::usd::pcp

// A prim index: the composed result for one prim. Its graph names every
// site that contributes; its prim stack lists, strongest first, the layers
// that hold a spec at those sites with the offsets that carry their times to
// the stage; culled-node records remember the sites that finalisation took
// out of the graph, so changes there still reach the prim.
//
// compute_and_finalize runs the prim indexer for a path, then trims the
// graph: nodes introduced above the prim that contribute nothing are culled,
// culled nodes without specs are removed and the node table compacted, and
// the prim stack is built from the strength order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/path_table.h"
#include "rovuvirod/usd/pcp/prim_graph.h"
#include "rovuvirod/usd/pcp/stage_error.h"

namespace rovuvirod::usd::pcp {

struct PrimStackEntry {
  double offset = 0;
  double scale = 1;
  uint32_t node = 0;
  uint32_t layer_id = 0;
  friend bool operator==(const PrimStackEntry&, const PrimStackEntry&) = default;
};

struct CulledNodeRecord {
  MapFunction map_to_root;  // of the source node
  Path site_path;
  Path source_site_path;
  uint64_t strength_position = 0;  // kept nodes before it in the strength order
  uint32_t layer_stack = 0;
  ArcKind arc = ArcKind::Root;
};

struct PrimIndex {
  PrimGraph graph;
  uint8_t order_current = 0;  // builder state
  uint8_t order_pending = 0;
  uint16_t builder_value = 0;
  std::vector<PrimStackEntry> prim_stack;  // strongest first
  std::vector<CulledNodeRecord> culled_nodes;
  uint8_t has_clips = 0;

  // A copy sharing the node storage.
  PrimIndex clone() const { return *this; }
};

// A layer the indexer asked for; not satisfied when it was not available.
struct LayerRequest {
  std::string description;
  uint32_t layer_id = 0;
  uint8_t satisfied = 0;
};

// The parent's entry flags, packed in one word: bits 0-15 in_instance,
// bits 16-31 instance_depth, bit 32 clips_in_scope.
struct EntryFlags {
  uint16_t in_instance = 0;
  uint16_t instance_depth = 0;
  bool clips_in_scope = false;

  uint64_t pack() const {
    return uint64_t{in_instance} | (uint64_t{instance_depth} << 16) | (uint64_t{clips_in_scope} << 32);
  }
  static EntryFlags unpack(uint64_t word) {
    return {static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>((word >> 16) & 0xFFFF),
            ((word >> 32) & 1) != 0};
  }
};

using VariableUses = std::unordered_map<uint32_t, std::set<std::string>>;

struct IndexComputation {
  PrimIndex index;
  CompositionErrorSet errors;
  std::vector<LayerRequest> requests;
  VariableUses variable_uses;
  uint64_t copy_count = 0;
};

struct IndexCacheEntry;
// The table the indexer reads the indexes of ancestors from.
using PrimTable = PathTable<IndexCacheEntry>;
// Per-stage memo the indexer keeps across runs.
struct IndexerTable {
  std::unordered_map<uint64_t, uint32_t> memo;
};

struct IndexerResult {
  std::optional<PrimGraph> graph;
  CompositionErrorSet errors;
  std::vector<LayerRequest> requests;
  VariableUses variable_uses;
  uint64_t copy_count = 0;
  bool cycle = false;            // an arc was refused as a cycle
  bool payload_present = false;  // some site authors payloads, loaded or not
};

// Variant set name to the selections to try, in order, when none is authored.
using VariantFallbacks = std::map<std::string, std::vector<std::string>, std::less<>>;

// The prim indexer. It builds the prim's graph in the stage's root layer
// stack: the inert top node, the root node with the local opinions, and
// every arc those sites (and the sites the arcs reach) author, in strength
// order. A prim below a root prim starts from its parent's cached graph.
// Layers an arc names that are not loaded yet come back as requests.
class PrimIndexer {
 public:
  PrimIndexer(const CompositionReadGuard& read, EntryFlags parent, IndexerTable& table,
              const PrimTable& prim_table, bool load_flag);
  void set_variant_fallbacks(const VariantFallbacks* fallbacks) { fallbacks_ = fallbacks; }
  common::Expected<IndexerResult, StageError> run(const Path& path);

 private:
  const CompositionReadGuard& read_;
  EntryFlags parent_;
  IndexerTable& table_;
  const PrimTable& prim_table_;
  bool load_flag_;
  const VariantFallbacks* fallbacks_ = nullptr;
};

// Whether some layer of the stack from `first_layer` on holds a spec at the path.
bool stack_has_specs(const CompositionReadGuard& read, uint32_t stack, const Path& path,
                     uint16_t first_layer = 0);

// Appends the node's prim-stack entries: its stack's layers from its first
// layer on that hold a spec at its site, offsets composed with the node's
// map to the root; sets has_clips when one of those specs authors clips.
void append_prim_stack(const CompositionReadGuard& read, const PrimGraph& graph, uint32_t node,
                       PrimIndex& index);

// Culls, compacts and builds the prim stack of a graph the indexer made;
// returns the number of node records copied.
uint64_t finalize_prim_index(const CompositionReadGuard& read, PrimIndex& index, bool parent_clips_in_scope);

// A stack named by the layers that define it: its root layer and the root
// layers of the stacks its variables come from, outermost first.
struct CanonicalSource {
  std::string root_identifier;
  std::vector<std::string> chain;
  friend bool operator==(const CanonicalSource&, const CanonicalSource&) = default;
};

// A prim-index node as a self-contained source of attribute values.
struct ValueSourceDescription {
  std::string context_a;
  std::string context_b;
  std::optional<std::string> context_c;
  std::unique_ptr<std::optional<CanonicalSource>> canonical_source;  // absent for the root stack
  MapFunction map_to_root;
  Path site_path;
  ArcKind arc = ArcKind::Root;
};

void describe_value_source(ValueSourceDescription& out, const LayerGraph& graph, const PrimIndex& index,
                           uint32_t node, std::string_view context_a, std::string_view context_b,
                           std::optional<std::string_view> context_c);

common::Expected<IndexComputation, StageError> compute_and_finalize(
    const Path& path, const CompositionReadGuard& read, EntryFlags parent, IndexerTable& table,
    const PrimTable& prim_table, bool load_flag, const VariantFallbacks* fallbacks = nullptr);

}  // namespace rovuvirod::usd::pcp

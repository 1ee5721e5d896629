// The prim indexer and the finalisation of what it builds.
//
// compute_and_finalize runs the prim indexer for a path, then trims the
// graph: nodes introduced above the prim that contribute nothing are culled,
// culled nodes without specs are removed and the node table compacted, and
// the prim stack is built from the strength order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pcp/path_table.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/prim_index.h"
#include "rovuvirod/usd/pcp/stage_error.h"

namespace rovuvirod::usd::pcp {

struct IndexComputation {
  PrimIndex index;
  CompositionErrorSet errors;
  std::vector<LayerRequest> requests;
  VariableUses variable_uses;
  uint64_t copy_count = 0;
  // Set on a computation that waits for a layer when what the indexer did
  // followed from the prim's own specs in the root stack alone (OwnArcSpecs).
  bool own_specs_only = false;
};

// A prim stack's entries while it is built: the first few in place, so that
// most stacks are gathered without an allocation.
class StackEntries {
 public:
  StackEntries() noexcept {}
  void push_back(const PrimStackEntry& entry) {
    if (size_ >= kFirst) return spill(entry);
    new (room_ + size_ * sizeof(PrimStackEntry)) PrimStackEntry(entry);
    ++size_;
  }
  std::span<const PrimStackEntry> items() const noexcept {
    return size_ <= kFirst ? std::span<const PrimStackEntry>(first(), size_)
                           : std::span<const PrimStackEntry>(all_);
  }

 private:
  static constexpr size_t kFirst = 8;
  void spill(const PrimStackEntry& entry);
  const PrimStackEntry* first() const noexcept {
    return std::launder(reinterpret_cast<const PrimStackEntry*>(room_));
  }
  // Room for the first entries, each made as it comes (a stack is built
  // for every prim: nothing is made ahead).
  alignas(PrimStackEntry) std::byte room_[kFirst * sizeof(PrimStackEntry)];
  size_t size_ = 0;
  std::vector<PrimStackEntry> all_;  // every entry, once they outgrow the room
};

// What the indexer reads of a prim's own specs in the root layer stack
// before an arc reaches another site: in each layer, whether the prim has a
// spec there, the arc fields it holds and its references.
struct OwnArcSpecs {
  struct Layer {
    bool spec = false;
    uint32_t arc_fields = 0;
    std::optional<vt::Value> references;
  };
  std::vector<Layer> layers;
};
// Nothing when a field cannot be read.
std::optional<OwnArcSpecs> read_own_arc_specs(const CompositionReadGuard& read, const Path& path);
bool own_arc_specs_match(const CompositionReadGuard& read, const Path& path, const OwnArcSpecs& kept);

struct IndexCacheEntry;
// The table the indexer reads the indexes of ancestors from.
using PrimTable = PathTable<IndexCacheEntry>;
// Per-stage memo the indexer keeps across runs.
struct IndexerTable {
  std::unordered_map<uint64_t, uint32_t> memo;
  // The records of every prim that no arc reaches: the inert top node and
  // the root node in the root stack. They hold no path, so all such prims
  // share them; taken from the first such index the indexer built.
  Counted<NodeStorage> plain_nodes;
  // The prim stacks of the last few indexes built: a new index whose stack
  // equals one of them shares its block. Prims composed alike come in runs,
  // or alternate (a referencing prim and the children its arc brings).
  struct RecentStacks {
    std::array<PrimStack, 4> stacks;
    uint8_t next = 0;
    // The stack of `entries`: an equal recent one's block, so that it makes
    // none, else a block of their number, kept as recent.
    PrimStack take(std::span<const PrimStackEntry> entries);
  } recent_stacks;
  // Off: every prim goes through the indexer (to compare the two).
  bool plain_indexes = true;
  // The indexer's task heaps, kept from one prim's build to the next so
  // that their room is made once, not for each prim.
  struct TaskLists;
  struct TaskListsDelete {
    void operator()(TaskLists* lists) const noexcept;
  };
  std::unique_ptr<TaskLists, TaskListsDelete> task_lists;
  // The site path a child's build joined last: the children of prims that
  // reference one asset join the same sites, and share the path made once.
  Path joined_site;
};

struct IndexerResult {
  std::optional<PrimGraph> graph;
  CompositionErrorSet errors;
  std::vector<LayerRequest> requests;
  VariableUses variable_uses;
  uint64_t copy_count = 0;
  bool own_specs_only = false;   // as in IndexComputation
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
  // `parent_path`, when given, is the path's parent (not made again).
  common::Expected<IndexerResult, StageError> run(const Path& path, const Path* parent_path = nullptr);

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

// The fields whose opinions make the indexer add nodes (the kArcBits of a
// has_keys answer), then the two that mark clips.
inline constexpr sdf::FieldKey kScanKeys[] = {sdf::FieldKey::References,      sdf::FieldKey::Payload,
                                              sdf::FieldKey::InheritPaths,    sdf::FieldKey::Specializes,
                                              sdf::FieldKey::VariantSetNames, sdf::FieldKey::Clips,
                                              sdf::FieldKey::ClipSets};
inline constexpr uint32_t kArcBits = 0x1F;
// The same by name, for stores that answer field by field.
std::span<const std::string_view> scan_field_names();

// A site's spec_scan: the build's scan already asked each layer of the
// node's stack for the site's spec, so the prim stack is made from its
// answer. Bit k < kScanLayers: layer first_layer + k holds a spec; kScanClips:
// one of them authors clips; kScanKnown: the bits hold (the stack has no
// spec past first_layer + kScanLayers - 1).
inline constexpr uint8_t kScanLayers = 6;
inline constexpr uint8_t kScanClips = 0x40;
inline constexpr uint8_t kScanKnown = 0x80;

// Appends the node's prim-stack entries to `stack`: its stack's layers from
// its first layer on that hold a spec at its site, offsets composed with the
// node's map to the root; sets the index's has_clips when one of those specs
// authors clips.
void append_prim_stack(const CompositionReadGuard& read, const PrimGraph& graph, uint32_t node,
                       PrimIndex& index, StackEntries& stack);

// Culls, compacts and builds the prim stack of a graph the indexer made,
// sharing an equal recent stack's block when `recent` is given; returns the
// number of node records copied.
uint64_t finalize_prim_index(const CompositionReadGuard& read, PrimIndex& index, bool parent_clips_in_scope,
                             IndexerTable::RecentStacks* recent = nullptr);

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

// Whether a request waits for a layer still to load.
inline bool waits_for_layer(const std::vector<LayerRequest>& requests) {
  for (const LayerRequest& r : requests)
    if (r.satisfied == 0) return true;
  return false;
}

// `parent_path`, when given, is the path's parent (not made again). While a
// request waits for a layer, only the requests are given: the index is not
// finalized, as the caller builds it again once the layer is loaded.
// `absent`: the caller found no index at the path, so none is looked for.
common::Expected<IndexComputation, StageError> compute_and_finalize(
    const Path& path, const CompositionReadGuard& read, EntryFlags parent, IndexerTable& table,
    const PrimTable& prim_table, bool load_flag, const VariantFallbacks* fallbacks = nullptr,
    const Path* parent_path = nullptr, bool absent = false);

}  // namespace rovuvirod::usd::pcp

// Relocations: (source, target) pairs authored in a layer's "layerRelocates"
// that move a prim's namespace. Each pair is validated alone; the valid ones
// are checked together within every layer stack the graph can form, and
// what is wrong becomes composition errors (the graph's relocation
// refresh, layer_graph.h, stores both). Which relocations are in effect for
// one stack is decided afresh from the nodes on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/composition_error.h"
#include "rovuvirod/usd/pcp/layer_graph.h"
#include "rovuvirod/usd/pcp/prim_graph.h"
#include "rovuvirod/usd/sdf/overlay_data.h"

namespace rovuvirod::usd::pcp {

// One relocation in effect for a layer stack.
struct Relocation {
  Path source;
  Path target;  // may be the empty path
  uint32_t layer = 0;
  friend bool operator==(const Relocation&, const Relocation&) = default;
};

// The valid relocations per authoring layer and the errors of all of them.
struct RelocationAssembly {
  std::unordered_map<uint32_t, RelocationPairs> by_layer;
  // What each layer read authors (none: no usable "layerRelocates").
  std::unordered_map<uint32_t, std::optional<RelocationPairs>> authored;
  CompositionErrorSet errors;
};

// The "layerRelocates" of a pseudo-root; none when absent, unreadable or of
// another type (an empty list is an empty list).
std::optional<RelocationPairs> read_layer_relocates(const sdf::SpecView& pseudo_root);

namespace relocates {

// Q lies at or under P: equal, or P a text prefix of Q followed by '/', '.'
// or '{', or P is "/", or P ends with '}'.
bool is_prefix(const Path& prefix, const Path& path);
bool lies_strictly_under(const Path& path, const Path& prefix);

std::optional<InvalidRelocateReason> invalid_relocate_reason(const Path& source, const Path& target);
// The kinds by which relocation A conflicts with B, ascending; not symmetric.
std::vector<ConflictingRelocationReason> conflict_reasons(const Path& a_source, const Path& a_target,
                                                          const Path& b_source, const Path& b_target);
std::vector<Relocation> relocations_for_stack(const LayerGraph& graph, uint32_t stack_id);
// The identifier of the layer that authored the effective relocation of
// that source (borrowed from the graph; valid until it changes).
std::optional<std::string_view> relocation_layer(const LayerGraph& graph, uint32_t stack_id,
                                                 const Path& source);

RelocationAssembly assemble_layer_relocations(const LayerGraph& graph);

// The stack's relocations with chains resolved (A->B, B->C gives A->C and
// B->C) and the child relocations they imply (A->B, B/x->C gives A/x->C).
// Both steps are bounded by the number of relocations, so cyclic lists end.
// Pairs with an empty target stay but never apply.
RelocationPairs closed_relocations(const LayerGraph& graph, uint32_t stack_id);
RelocationPairs close_relocation_pairs(RelocationPairs pairs);
// The map of an arc authored at a node (its site and stack) extended by the
// relocations of that stack at or below the site: paths the arc carries into
// the node's namespace are then moved by them. `skip_source` leaves out the
// relocation of that source (a nested build of a relocation source).
MapFunction map_with_relocations(const LayerGraph& graph, MapFunction map, const Path& node_site,
                                 uint32_t node_stack, const std::optional<Path>& skip_source = std::nullopt);
// The nearest ancestor-or-self of the path that is a relocation source of
// the stack, with the identifier of the layer that authored it.
std::optional<std::pair<Path, std::string>> nearest_relocation_source(const LayerGraph& graph,
                                                                      uint32_t stack_id, const Path& path);
// From node `current` on (left after the node found), the next Reference
// or Payload node whose site, other than `skip` and `depth` prim names deep,
// is a relocation source of its own stack: its site and the identifier of
// the layer that authored the relocation.
std::optional<std::pair<Path, std::string>> next_relocated_ref(uint32_t& current, uint32_t end,
                                                               const PrimGraph& graph, const Path& skip,
                                                               size_t depth, const LayerGraph& layers);
// Exactly one prim name (variant selections and properties not counted).
bool is_root_prim_path(const Path& path);

// The composer's entry order, a stable sort by (text of the table path at
// `first`, flag, text of the table path at `second`); every index lies in the table.
struct SortedRelocationEntry {
  uint64_t first = 0, second = 0;
  uint8_t flag = 0;
};
void sort_relocation_entries(std::vector<SortedRelocationEntry>& entries, const std::vector<Path>& table);
// Path text order: bytes compared, a proper prefix first.
inline bool path_text_less(const Path& a, const Path& b) {
  return a.str() < b.str();
}

// Yields each 64-bit key of leading, list and trailing (in that order) the
// first time it is met.
std::vector<uint64_t> unique_keys(const std::vector<uint64_t>& leading, const std::vector<uint64_t>* list,
                                  const std::vector<uint64_t>& trailing, std::unordered_set<uint64_t>& seen);

}  // namespace relocates

}  // namespace rovuvirod::usd::pcp

// A prim index: the composed result for one prim. Its graph names every
// site that contributes; its prim stack lists, strongest first, the layers
// that hold a spec at those sites with the offsets that carry their times to
// the stage; culled-node records remember the sites that finalisation took
// out of the graph, so changes there still reach the prim.
//
// The indexer that computes one lives in pcp's own sources (pcp/prim_indexer.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/usd/pcp/prim_graph.h"

namespace rovuvirod::usd::pcp {

struct PrimStackEntry {
  double offset = 0;
  double scale = 1;
  uint32_t node = 0;
  uint32_t layer_id = 0;
  // Offsets and scales compared bit for bit, so that a stack shares the
  // block of an equal one only when their times map alike.
  friend bool operator==(const PrimStackEntry& a, const PrimStackEntry& b) noexcept {
    return std::bit_cast<uint64_t>(a.offset) == std::bit_cast<uint64_t>(b.offset) &&
           std::bit_cast<uint64_t>(a.scale) == std::bit_cast<uint64_t>(b.scale) && a.node == b.node &&
           a.layer_id == b.layer_id;
  }
};

// A prim index's stack of layers, strongest first. Copies share the
// entries until one of them changes; equal stacks built apart may share
// one block too (every prim that no arc reaches has the same in a stage of
// one layer), so that a prim costs one pointer for it.
using PrimStack = SharedArray<PrimStackEntry, true>;

struct CulledNodeRecord {
  MapFunction map_to_root;  // of the source node
  Path site_path;
  Path source_site_path;
  uint64_t strength_position = 0;  // kept nodes before it in the strength order
  uint32_t layer_stack = 0;
  ArcKind arc = ArcKind::Root;
};

// A list that costs one pointer while empty, as most prims' culled-node
// records are.
template <class T>
class SparseList {
 public:
  SparseList() = default;
  SparseList(const SparseList& o)
      : items_(o.items_ ? std::make_unique<std::vector<T>>(*o.items_) : nullptr) {}
  SparseList& operator=(const SparseList& o) {
    if (this != &o) *this = SparseList(o);
    return *this;
  }
  SparseList(SparseList&&) noexcept = default;
  SparseList& operator=(SparseList&&) noexcept = default;

  T* begin() noexcept { return items_ ? items_->data() : nullptr; }
  T* end() noexcept { return begin() + size(); }
  const T* begin() const noexcept { return items_ ? items_->data() : nullptr; }
  const T* end() const noexcept { return begin() + size(); }
  size_t size() const noexcept { return items_ ? items_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  T& operator[](size_t i) noexcept { return (*items_)[i]; }
  const T& operator[](size_t i) const noexcept { return (*items_)[i]; }
  void push_back(T item) {
    if (!items_) items_ = std::make_unique<std::vector<T>>();
    items_->push_back(std::move(item));
  }

 private:
  std::unique_ptr<std::vector<T>> items_;
};

struct PrimIndex {
  PrimGraph graph;
  PrimStack prim_stack;
  SparseList<CulledNodeRecord> culled_nodes;
  uint8_t has_clips = 0;  // last, so a holder may use the padding after it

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

}  // namespace rovuvirod::usd::pcp

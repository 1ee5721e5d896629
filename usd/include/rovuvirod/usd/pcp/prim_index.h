// A prim index: the composed result for one prim. Its graph names every
// site that contributes; its prim stack lists, strongest first, the layers
// that hold a spec at those sites with the offsets that carry their times to
// the stage; culled-node records remember the sites that finalisation took
// out of the graph, so changes there still reach the prim.
//
// The indexer that computes one lives in pcp's own sources (pcp/prim_indexer.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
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
  friend bool operator==(const PrimStackEntry&, const PrimStackEntry&) = default;
};
// PrimStack copies entries as bytes and never destroys them.
static_assert(std::is_trivially_copyable_v<PrimStackEntry> &&
              std::is_trivially_destructible_v<PrimStackEntry>);

// A prim index's stack of layers, strongest first. Copies share the
// entries until one of them changes; equal stacks built apart may share
// one block too (every prim that no arc reaches has the same in a stage of
// one layer), so that a prim costs one pointer for it.
class PrimStack {
 public:
  PrimStack() noexcept = default;
  PrimStack(const PrimStack& other) noexcept : block_(other.block_) { retain(); }
  PrimStack(PrimStack&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PrimStack& operator=(const PrimStack& other) noexcept;
  PrimStack& operator=(PrimStack&& other) noexcept;
  ~PrimStack() { release(); }

  const PrimStackEntry* begin() const noexcept { return block_ == nullptr ? nullptr : block_->entries(); }
  const PrimStackEntry* end() const noexcept { return begin() + size(); }
  std::reverse_iterator<const PrimStackEntry*> rbegin() const noexcept {
    return std::reverse_iterator(end());
  }
  std::reverse_iterator<const PrimStackEntry*> rend() const noexcept {
    return std::reverse_iterator(begin());
  }
  size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }
  const PrimStackEntry& operator[](size_t i) const noexcept { return begin()[i]; }

  // Room for `count` entries in a block of this stack's own.
  void reserve(size_t count);
  void push_back(const PrimStackEntry& entry);
  bool shares(const PrimStack& other) const noexcept { return block_ == other.block_; }
  // Equal entries, offsets and scales compared bit for bit.
  friend bool operator==(const PrimStack& a, const PrimStack& b) noexcept;

 private:
  struct alignas(PrimStackEntry) Block {
    std::atomic<uint32_t> count;
    uint32_t size;
    uint32_t capacity;
    PrimStackEntry* entries() noexcept { return reinterpret_cast<PrimStackEntry*>(this + 1); }
  };
  void retain() const noexcept {
    if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  Block* block_ = nullptr;
};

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
  uint8_t order_current = 0;  // builder state
  uint8_t order_pending = 0;
  uint16_t builder_value = 0;
  uint8_t has_clips = 0;
  PrimStack prim_stack;
  SparseList<CulledNodeRecord> culled_nodes;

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

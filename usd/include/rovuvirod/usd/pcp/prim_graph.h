// The node graph of one prim index. Each node is a site (a layer stack and
// a path in it) that contributes to the prim, linked to the node whose arc
// introduced it. The first node is an inert top node; its first child of
// arc Root is the prim's own root node, below which every arc hangs.
//
// Node records live in a NodeStorage shared by reference count between
// graphs (an index and its clones, or the index of a child prim that started
// from its parent's); a graph that must change records while the storage is
// shared copies it first and counts the copies. Per-node marks that differ
// between graphs (inert, culled) live in the graph's own site vector.
//
// `order` holds the node indices strongest first; it decides the order in
// which opinions are consulted, so compare_strength is exact to the rules
// below and the sort is stable.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/pcp/composition_error.h"

namespace rovuvirod::usd::pcp {

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;

// Handles of one pointer to a block shared by reference count, its count at
// the block's head: Counted holds one record, SharedArray a counted list of
// items laid out after its header. Index records hold several of them, so
// each costs a word where a shared_ptr or a vector costs two or three.
namespace detail {

// Copies retain the block, the last handle frees it with `Block::free`.
template <class Block>
class CountedHandle {
 public:
  CountedHandle() noexcept = default;
  CountedHandle(const CountedHandle& other) noexcept : block_(other.block_) { retain(); }
  CountedHandle(CountedHandle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CountedHandle& operator=(const CountedHandle& other) noexcept {
    other.retain();
    release();
    block_ = other.block_;
    return *this;
  }
  CountedHandle& operator=(CountedHandle&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~CountedHandle() { release(); }

  uint32_t use_count() const noexcept {
    return block_ == nullptr ? 0 : block_->count.load(std::memory_order_acquire);
  }

 protected:
  void retain() const noexcept {
    if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) Block::free(block_);
    block_ = nullptr;
  }
  // Takes over a block whose count already holds this handle.
  void adopt(Block* block) noexcept {
    release();
    block_ = block;
  }

  Block* block_ = nullptr;
};

template <class T>
struct RecordBlock {
  std::atomic<uint32_t> count;
  T value;
  static void free(RecordBlock* block) noexcept { delete block; }
};

struct FixedHeader {
  std::atomic<uint32_t> count;
  uint32_t size;
};
struct GrowingHeader {
  std::atomic<uint32_t> count;
  uint32_t size;
  uint32_t capacity;
};

template <class T, class Header>
struct alignas(alignof(T) > alignof(Header) ? alignof(T) : alignof(Header)) ArrayBlock : Header {
  T* items() noexcept { return reinterpret_cast<T*>(this + 1); }
  static void free(ArrayBlock* block) noexcept {
    std::destroy_n(block->items(), block->size);
    block->~ArrayBlock();
    ::operator delete(block);
  }
};

}  // namespace detail

// A shared record. Reads through a const handle are const.
template <class T>
class Counted : public detail::CountedHandle<detail::RecordBlock<T>> {
  using Base = detail::CountedHandle<detail::RecordBlock<T>>;
  using Base::block_;

 public:
  Counted() noexcept = default;
  Counted(std::nullptr_t) noexcept {}
  template <class... Args>
  static Counted make(Args&&... args) {
    Counted c;
    c.block_ = new detail::RecordBlock<T>{{1}, T(std::forward<Args>(args)...)};
    return c;
  }

  T* get() noexcept { return block_ == nullptr ? nullptr : &block_->value; }
  const T* get() const noexcept { return block_ == nullptr ? nullptr : &block_->value; }
  T& operator*() noexcept { return block_->value; }
  const T& operator*() const noexcept { return block_->value; }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  friend bool operator==(const Counted& a, const Counted& b) noexcept { return a.block_ == b.block_; }
  friend bool operator==(const Counted& a, std::nullptr_t) noexcept { return a.block_ == nullptr; }
};

// A shared list of items; an empty one holds no block. A fixed list is made
// once from its items; a growing one keeps a capacity and is copied before
// it changes while shared (its items are copied as bytes, so they must be
// trivial). Equal lists hold equal items.
template <class T, bool kGrowing = false>
class SharedArray
    : public detail::CountedHandle<
          detail::ArrayBlock<T, std::conditional_t<kGrowing, detail::GrowingHeader, detail::FixedHeader>>> {
  using Block =
      detail::ArrayBlock<T, std::conditional_t<kGrowing, detail::GrowingHeader, detail::FixedHeader>>;
  using Base = detail::CountedHandle<Block>;
  using Base::block_;
  static_assert(alignof(Block) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(!kGrowing || (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>));

 public:
  using value_type = T;

  SharedArray() noexcept = default;
  SharedArray(std::vector<T> items) {
    if (items.empty()) return;
    block_ = make_block(items.size());
    std::uninitialized_move(items.begin(), items.end(), block_->items());
    block_->size = static_cast<uint32_t>(items.size());
  }
  SharedArray(std::initializer_list<T> items) : SharedArray(std::vector<T>(items)) {}

  const T* begin() const noexcept { return block_ == nullptr ? nullptr : block_->items(); }
  const T* end() const noexcept { return begin() + size(); }
  std::reverse_iterator<const T*> rbegin() const noexcept { return std::reverse_iterator(end()); }
  std::reverse_iterator<const T*> rend() const noexcept { return std::reverse_iterator(begin()); }
  size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](size_t i) const noexcept { return begin()[i]; }
  bool shares(const SharedArray& other) const noexcept { return block_ == other.block_; }

  // Room for `count` items in a block of this list's own.
  void reserve(size_t count) requires kGrowing {
    if (sole() && block_->capacity >= count) return;
    const size_t n = size();
    Block* block = make_block(std::max(count, n));
    if (n != 0) std::memcpy(static_cast<void*>(block->items()), begin(), n * sizeof(T));
    block->size = static_cast<uint32_t>(n);
    this->adopt(block);
  }
  void push_back(const T& item) requires kGrowing {
    const size_t n = size();
    if (block_ == nullptr || block_->capacity == n)
      reserve(std::max<size_t>(1, 2 * n));
    else if (!sole())
      reserve(n + 1);
    new (block_->items() + n) T(item);
    ++block_->size;
  }

  friend bool operator==(const SharedArray& a, const SharedArray& b) noexcept {
    return a.block_ == b.block_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool sole() const noexcept { return this->use_count() == 1; }
  // A block of `capacity` items, none made yet.
  static Block* make_block(size_t capacity) {
    ROVU_CHECK(capacity < UINT32_MAX / sizeof(T), "shared list too large");
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(T));
    Block* block = new (memory) Block{};
    block->count.store(1, std::memory_order_relaxed);
    if constexpr (kGrowing) block->capacity = static_cast<uint32_t>(capacity);
    return block;
  }
};

enum class MapDirection : uint8_t { SourceToTarget = 0, TargetToSource = 1 };

// A map function's block: its layer offset and flags, then its pairs.
namespace detail {
struct MapHeader {
  std::atomic<uint32_t> count;
  uint32_t size;
  double offset;
  double scale;
  uint8_t flags;
};
}  // namespace detail

// A path mapping from one namespace to another, with the layer offset that
// carries times across it. Pairs are kept canonical: sorted by the element
// count of their sources, none implied by an earlier one, no root pair (it
// is the kRootIdentity flag). A pair whose target is the empty path blocks
// what it covers. Default-constructed, it maps nothing.
//
// One pointer to a block that copies share, the offset and flags before the
// pairs; the identity functions share one block, so that a graph node keeps
// a word for each map and most nodes' maps take no block of their own.
class MapFunction
    : public detail::CountedHandle<detail::ArrayBlock<std::pair<Path, Path>, detail::MapHeader>> {
  using Block = detail::ArrayBlock<std::pair<Path, Path>, detail::MapHeader>;
  using Base = detail::CountedHandle<Block>;
  using Base::block_;

 public:
  static constexpr uint8_t kRootIdentity = 0x01;  // paths no pair covers map to themselves

  MapFunction() noexcept = default;

  static MapFunction make(std::vector<std::pair<Path, Path>> pairs, bool root_identity, double offset = 0,
                          double scale = 1);
  // The same for one pair, with no list made for it.
  static MapFunction make(Path source, Path target, bool root_identity, double offset = 0, double scale = 1);
  static MapFunction identity();

  // (source, target)
  std::span<const std::pair<Path, Path>> pairs() const noexcept {
    return block_ == nullptr ? std::span<const std::pair<Path, Path>>()
                             : std::span<const std::pair<Path, Path>>(block_->items(), block_->size);
  }
  double offset() const noexcept { return block_ == nullptr ? 0 : block_->offset; }
  double scale() const noexcept { return block_ == nullptr ? 1 : block_->scale; }
  uint8_t flags() const noexcept { return block_ == nullptr ? 0 : block_->flags; }
  // Copied first while shared.
  void set_offset(double offset, double scale);
  void add_flags(uint8_t flags);

  bool has_root_identity() const { return (flags() & kRootIdentity) != 0; }
  bool is_identity() const { return pairs().empty() && has_root_identity(); }
  bool has_identity_offset() const { return offset() == 0 && scale() == 1; }
  friend bool operator==(const MapFunction& a, const MapFunction& b) noexcept {
    return a.block_ == b.block_ || (a.offset() == b.offset() && a.scale() == b.scale() &&
                                    a.flags() == b.flags() && std::ranges::equal(a.pairs(), b.pairs()));
  }

  // Index of the covering pair on one side with the most elements (the
  // later pair on ties) and at least `min_elements`; none when none covers.
  std::optional<size_t> best_match(const Path& path, int side, size_t min_elements) const;
  std::optional<Path> map_path(const Path& path, MapDirection direction = MapDirection::SourceToTarget,
                               bool require_invertible = false) const;
  // Variant selections removed first, then mapped source to target.
  std::optional<Path> map_to_root_stripped(const Path& path) const;
  // Inner applied first, then outer; offsets compose the same way.
  static MapFunction compose(const MapFunction& outer, const MapFunction& inner);
  // Sides swapped; the time offset is not carried over.
  MapFunction inverse() const;

 private:
  // A block of this function's own holding `pairs`, offset and flags.
  static Block* make_block(std::span<std::pair<Path, Path>> pairs, double offset, double scale, uint8_t flags);
  // A block of its own, for writing.
  void own();
};

// A path expression authored at a spec, in stage namespace: relative paths
// made absolute at the spec's prim (variant selections removed), then every
// reference path and pattern prefix mapped through the map function; one
// that does not map becomes nothing. "%_" and the Nothing and Invalid
// expressions pass unchanged.
sdf::PathExpression map_path_expression_to_root(const Path& spec_path, const MapFunction& map,
                                                const sdf::PathExpression& expression);

// The prim names and variant selections of a path (the property part not
// counted): /A/B.x has 2, /A{v=x}B has 3, "/" has 0.
size_t path_element_count(std::string_view text);
// Whether the prefix covers the path: equal, or followed in it by "/", "."
// or "{" (every absolute path for "/", anything after a prefix ending "}").
bool path_covers(std::string_view prefix, std::string_view path);
// The path with `from` (which covers it) replaced by `to`; none when the
// result is no path.
std::optional<Path> replace_path_prefix(const Path& path, const Path& from, const Path& to);

// Node flags.
inline constexpr uint8_t kOriginOrdered = 0x01;   // ordered by origin chains
inline constexpr uint8_t kKeepWhenInert = 0x02;   // recorded even when inert
inline constexpr uint8_t kRelocationLink = 0x08;  // culled-node records skip it upward

struct GraphNode {
  MapFunction map_to_parent;
  MapFunction map_to_root;
  uint32_t layer_stack = 0;
  uint32_t indexer_value = 0;
  uint32_t parent = kNoNode;
  uint32_t origin = kNoNode;
  uint32_t first_child = kNoNode;
  uint32_t last_child = kNoNode;
  uint32_t next_sibling = kNoNode;
  uint16_t namespace_depth = 0;
  uint16_t sibling_number = 0;
  uint8_t indexer_byte = 0;
  uint8_t node_flags = 0;
  ArcKind arc = ArcKind::Root;
};

struct NodeStorage {
  std::vector<GraphNode> node_records;
  std::vector<uint32_t> order;  // strongest first
  uint32_t root = kNoNode;      // the top node
};

// Site flags.
inline constexpr uint16_t kSiteInert = 0x01;
inline constexpr uint16_t kSiteCulled = 0x02;

struct SiteEntry {
  Path path;
  uint16_t indexer_value = 0;
  uint16_t first_layer = 0;  // the prim stack takes the stack's layers from here on
  uint16_t site_flags = 0;
  uint8_t has_specs = 0;  // bit 0: the site holds specs in the node's stack
  uint8_t spec_scan = 0;  // what the indexer's scan found of the specs, for the prim stack (0: unknown)

  bool inert() const { return (site_flags & kSiteInert) != 0; }
  bool culled() const { return (site_flags & kSiteCulled) != 0; }
  bool active() const { return (site_flags & (kSiteInert | kSiteCulled)) == 0; }
};

// A graph's sites, by node, in one block behind a pointer: a prim index
// keeps one word for them where a vector keeps three.
class SiteList {
 public:
  SiteList() noexcept = default;
  SiteList(const SiteList& other) : SiteList(other, 0) {}
  // A copy with room for `spare` more entries.
  SiteList(const SiteList& other, size_t spare);
  SiteList(SiteList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SiteList& operator=(const SiteList& other) {
    if (this != &other) *this = SiteList(other);
    return *this;
  }
  SiteList& operator=(SiteList&& other) noexcept {
    if (this != &other) {
      destroy();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~SiteList() { destroy(); }

  SiteEntry* begin() noexcept { return block_ == nullptr ? nullptr : block_->entries(); }
  SiteEntry* end() noexcept { return begin() + size(); }
  const SiteEntry* begin() const noexcept { return block_ == nullptr ? nullptr : block_->entries(); }
  const SiteEntry* end() const noexcept { return begin() + size(); }
  size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return size() == 0; }
  SiteEntry& operator[](size_t i) noexcept { return begin()[i]; }
  const SiteEntry& operator[](size_t i) const noexcept { return begin()[i]; }

  void reserve(size_t count);
  void push_back(SiteEntry site);
  // Default entries added or the last ones dropped.
  void resize(size_t count);
  // The block sized to the entries; none when there are none.
  void shrink_to_fit();

 private:
  struct alignas(SiteEntry) Block {
    uint32_t size;
    uint32_t capacity;
    SiteEntry* entries() noexcept { return reinterpret_cast<SiteEntry*>(this + 1); }
  };
  // Moves the entries to a block for `capacity` (at least size()).
  void relocate(size_t capacity);
  void destroy() noexcept;
  Block* block_ = nullptr;
};

// What the indexer found the graph to depend on besides its sites.
struct LayerDependencies {
  std::vector<uint32_t> identifier_layer_ids;  // layers whose identifiers count
  std::vector<std::string> identifiers;        // identifier texts looked up
  std::vector<uint32_t> layer_ids;             // layers depended on as a whole
};

// One mark per node of a graph; the few nodes most graphs have are marked
// in place, so that a table asked for each prim makes no allocation.
class NodeMarks {
 public:
  NodeMarks() noexcept = default;
  explicit NodeMarks(size_t size) : size_(size) {
    if (size > kInline) heap_.assign(size, 0);
  }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t& operator[](size_t n) noexcept { return size_ > kInline ? heap_[n] : inline_[n]; }
  uint8_t operator[](size_t n) const noexcept { return size_ > kInline ? heap_[n] : inline_[n]; }

 private:
  static constexpr size_t kInline = 32;
  size_t size_ = 0;
  uint8_t inline_[kInline] = {};
  std::vector<uint8_t> heap_;
};

class PrimGraph {
 public:
  SiteList sites;  // per node
  // A new graph starts from the one shared empty storage: most graphs made
  // are overwritten at once, and the first write copies it anyway.
  Counted<NodeStorage> nodes = shared_empty_storage();
  Counted<LayerDependencies> dependencies;

  static Counted<NodeStorage> shared_empty_storage();

  size_t size() const { return nodes->node_records.size(); }
  bool empty() const { return nodes->node_records.empty(); }
  const GraphNode& node(uint32_t n) const { return nodes->node_records[n]; }
  const std::vector<uint32_t>& order() const { return nodes->order; }
  uint32_t root() const { return nodes->root; }
  bool shares_storage() const { return nodes.use_count() > 1; }
  // Every node is a Root node: the graph has no arc.
  bool only_root_arcs() const {
    for (const GraphNode& n : nodes->node_records)
      if (n.arc != ArcKind::Root) return false;
    return true;
  }

  // The records for writing: copied first while another graph shares them;
  // `copies` grows by the number of records copied.
  NodeStorage& mutable_nodes(uint64_t& copies);
  // Appends a node as the last child of its parent (the top node when it
  // has none and the graph is empty); returns its index.
  uint32_t add_node(GraphNode node, SiteEntry site, uint64_t& copies);
  // Fills `order` with every node sorted by strength.
  void compute_order(uint64_t& copies);
  static GraphNode copy_node(const GraphNode& node) { return node; }
  // Every node, a node before its subtree, children in sibling order.
  std::vector<uint32_t> preorder_nodes() const;
  // Calls visit(n) for the nodes in that order, making no list. Every child
  // list is made from its nodes' parent links, so the walk climbs back by
  // them instead of keeping a stack.
  template <class Visit>
  void for_each_preorder(Visit&& visit) const {
    const uint32_t r = root();
    if (r == kNoNode) return;
    for (uint32_t n = r;;) {
      visit(n);
      if (node(n).first_child != kNoNode) {
        n = node(n).first_child;
        continue;
      }
      while (n != r && node(n).next_sibling == kNoNode) n = node(n).parent;
      if (n == r) return;
      n = node(n).next_sibling;
    }
  }

  uint16_t node_depth_beyond_namespace(uint32_t n) const;
  std::vector<uint32_t> path_to_root(uint32_t n) const;
  bool same_site(uint32_t a, uint32_t b) const;
  uint32_t local_root_child() const;
  bool is_propagated_specialize(uint32_t n) const;
  bool shares_local_stack(uint32_t n) const;
  std::pair<uint32_t, uint32_t> class_chain(uint32_t n) const;
  uint16_t class_chain_depth(uint32_t n) const;
  // -1, 1, or 0 when undecided.
  int compare_same_site(uint32_t a, uint32_t oa, uint32_t b, uint32_t ob) const;
  // -1 when a is stronger, 1 when weaker, 0 for the same node.
  int compare_strength(uint32_t a, uint32_t b) const;
  int compare_by_ancestry(uint32_t a, uint32_t b) const;
  void sort_by_strength(std::vector<uint32_t>& indices) const;
  // Which nodes lie deeper below their arc's introduction than the prim
  // lies below the instance (see the index cache): every Root node, and any
  // node whose parent is selected and whose depth beyond namespace exceeds
  // max(0, prim_depth - instance_depth).
  NodeMarks node_depth_table(size_t prim_depth, size_t instance_depth) const;

 private:
  uint32_t up_for_relation(uint32_t x) const;
};

// Stable sort by first text bytewise (a proper prefix first), then second.
void sort_text_pairs(std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace rovuvirod::usd::pcp

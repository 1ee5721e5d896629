/*
 * Computes the shape of a binary hash tree over a blob's chunk groups and walks it. Nodes are
 * numbered in order, and each even (lowest) node of the shifted tree covers two groups, so 5
 * groups give nodes 0 to 4 with root 3. PreOrderWalk yields a parent before its children and
 * follows only selected ranges; PostOrderWalk yields the whole tree, children first. Both keep a
 * stack of nodes still to visit and a pending list, popped from the back, for the items of a
 * lowest node.
 */
#include "rovuvirod/blobstore/tree.h"

#include <algorithm>

namespace rovuvirod::blobstore {
namespace tree {

uint64_t Geometry::groups() const {
  uint64_t group_bytes = kChunkSize << block_log;
  uint64_t g = size / group_bytes + (size % group_bytes != 0);
  // An empty blob still counts as one group, so the tree has a root and PostOrderWalk yields one
  // leaf of size 0.
  return std::max<uint64_t>(g, 1);
}

uint64_t Geometry::filled() const {
  uint64_t pairs = (groups() + 1) / 2;
  return 2 * pairs - 1;
}

uint64_t Geometry::root() const {
  uint64_t pairs = (groups() + 1) / 2;
  if (pairs <= 1) return 0;
  // Three pairs give bit_ceil(3) - 1 = 3, which may leave the right side only partly filled.
  return std::bit_ceil(pairs) - 1;
}

// Returns the node's index in pre-order among the stored parents, or nullopt for a node inside a
// group or one whose second group does not exist. That half-empty node comes last in pre-order, so
// leaving it out shifts no other.
std::optional<uint64_t> outboard_node_offset(uint64_t size, uint8_t block_log, TreeNode n) {
  if (level(n) < block_log) return std::nullopt;
  uint64_t s = n >> block_log;
  if (s % 2 == 0 && (n + 1) * kChunkSize >= size) return std::nullopt;
  Geometry geo{size, block_log};
  uint64_t filled = geo.filled();
  uint64_t span = uint64_t{1} << level(s);
  uint64_t left = s + 1 - span;
  uint64_t count = 0;
  uint64_t x = s;
  uint64_t pspan;
  // Climbs through the ancestors, counting those that exist. For 5 chunks, block_log 0 and n = 2,
  // left is 2 and the ancestors are 1 and 3, so the result is 2 - 1 + 2 = 3, matching the order 3,
  // 1, 0, 2. The popcount removes ancestors to the left, which count already holds.
  do {
    pspan = 2 * span;
    x = (x & pspan) != 0 ? x - span : x + span;
    if (x < filled) ++count;
    span = pspan;
  } while (pspan < filled);
  return left - static_cast<uint64_t>(std::popcount(left)) + count;
}

std::optional<uint64_t> right_descendant(uint64_t s, uint64_t filled) {
  uint32_t l = level(s);
  if (l == 0) return std::nullopt;
  uint64_t x = s + (uint64_t{1} << (l - 1));
  // The direct right child may lie past the end, so step to left children until one exists. From 3
  // with filled = 5: 5 is outside, then 4 fits.
  while (x >= filled) {
    uint32_t lx = level(x);
    if (lx == 0) return std::nullopt;
    x -= uint64_t{1} << (lx - 1);
  }
  return x;
}

uint64_t outboard_size(uint64_t size) {
  // A tree over g groups has g - 1 parents of 64 bytes each: 5 groups take 256 bytes, one group
  // takes none.
  return (Geometry{size, kBlockLog}.groups() - 1) * 64;
}

}  // namespace tree

PreOrderWalk::PreOrderWalk(uint64_t size, uint8_t block_log, const ChunkRanges& selection, uint32_t min_level)
    : geo_{size, block_log}, min_level_(min_level) {
  ChunkRanges sel = ranges::truncate(selection, size);
  if (!sel.empty()) stack_.emplace_back(geo_.root(), std::move(sel));
}

std::optional<TreeItem> PreOrderWalk::next() {
  // Leaves queued along with the last parent must come out before the walk moves on.
  if (!pending_.empty()) {
    TreeItem item = std::move(pending_.back());
    pending_.pop_back();
    return item;
  }
  if (stack_.empty()) return std::nullopt;
  auto [s, sel] = std::move(stack_.back());
  stack_.pop_back();
  const uint64_t size = geo_.size;
  TreeNode n = geo_.chunk_node(s);
  uint32_t l = tree::level(n);
  uint64_t half = uint64_t{1} << l;
  uint64_t start = n + 1 - half;
  uint64_t middle = n + 1;
  uint64_t end_byte = std::min((n + 1 + half) * kChunkSize, size);
  bool is_root = s == geo_.root();
  bool full = sel.is_all();
  TreeItem item;
  item.is_root = is_root;
  // A fully selected subtree below min_level_ becomes one leaf spanning up to 2 * half chunks, and
  // its inner parents are not reported. A partial selection still descends.
  if (full && l < min_level_) {
    item.kind = TreeItem::Kind::leaf;
    item.start_chunk = start;
    item.size = end_byte - start * kChunkSize;
    item.selection = std::move(sel);
    return item;
  }
  if (s % 2 == 1) {
    auto [left, right] = ranges::split(sel, start, middle);
    item.kind = TreeItem::Kind::parent;
    item.node = n;
    item.left = !left.empty();
    item.right = !right.empty();
    // Right is pushed before left so that left is popped first.
    if (!right.empty()) {
      auto rd = tree::right_descendant(s, geo_.filled());
      ROVU_CHECK(rd.has_value(), "walk found no right descendant");
      stack_.emplace_back(*rd, std::move(right));
    }
    if (!left.empty()) stack_.emplace_back(s - (uint64_t{1} << (tree::level(s) - 1)), std::move(left));
    item.selection = std::move(sel);
    return item;
  }
  // Only one group exists here, so there is no pair to hash and the node is itself a leaf.
  if (middle * kChunkSize >= size) {
    item.kind = TreeItem::Kind::leaf;
    item.start_chunk = start;
    item.size = end_byte - start * kChunkSize;
    item.selection = std::move(sel);
    return item;
  }
  auto [left, right] = ranges::split(sel, start, middle);
  if (!right.empty()) {
    TreeItem leaf;
    leaf.start_chunk = middle;
    leaf.size = end_byte - middle * kChunkSize;
    leaf.selection = right;
    pending_.push_back(std::move(leaf));
  }
  if (!left.empty()) {
    TreeItem leaf;
    leaf.start_chunk = start;
    leaf.size = half * kChunkSize;
    leaf.selection = left;
    pending_.push_back(std::move(leaf));
  }
  item.kind = TreeItem::Kind::parent;
  item.node = n;
  item.left = !left.empty();
  item.right = !right.empty();
  item.selection = std::move(sel);
  return item;
}

PostOrderWalk::PostOrderWalk(uint64_t size, uint8_t block_log) : geo_{size, block_log} {
  stack_.push_back({geo_.root(), 0});
}

std::optional<TreeItem> PostOrderWalk::next() {
  while (true) {
    if (!pending_.empty()) {
      TreeItem item = std::move(pending_.back());
      pending_.pop_back();
      return item;
    }
    if (stack_.empty()) return std::nullopt;
    // f points into stack_, so its values are copied out and its state is advanced before any push
    // or pop.
    Frame& f = stack_.back();
    const uint64_t size = geo_.size;
    uint64_t s = f.s;
    TreeNode n = geo_.chunk_node(s);
    uint32_t l = tree::level(n);
    uint64_t half = uint64_t{1} << l;
    uint64_t start = n + 1 - half;
    uint64_t middle = n + 1;
    uint64_t end_byte = std::min((n + 1 + half) * kChunkSize, size);
    bool is_root = s == geo_.root();
    if (s % 2 == 0) {
      stack_.pop_back();
      if (middle * kChunkSize >= size) {
        TreeItem leaf;
        leaf.start_chunk = start;
        leaf.size = end_byte - start * kChunkSize;
        leaf.is_root = is_root;
        return leaf;
      }
      // Yielded in reverse: left leaf, right leaf, then the parent.
      TreeItem parent;
      parent.kind = TreeItem::Kind::parent;
      parent.node = n;
      parent.is_root = is_root;
      pending_.push_back(std::move(parent));
      TreeItem right;
      right.start_chunk = middle;
      right.size = end_byte - middle * kChunkSize;
      pending_.push_back(std::move(right));
      TreeItem left;
      left.start_chunk = start;
      left.size = half * kChunkSize;
      pending_.push_back(std::move(left));
      continue;
    }
    // State 0 means neither side is visited, 1 that the left is done, 2 that both are done and the
    // parent is due.
    if (f.state == 0) {
      f.state = 1;
      stack_.push_back({s - (uint64_t{1} << (tree::level(s) - 1)), 0});
      continue;
    }
    if (f.state == 1) {
      f.state = 2;
      auto rd = tree::right_descendant(s, geo_.filled());
      ROVU_CHECK(rd.has_value(), "walk found no right descendant");
      stack_.push_back({*rd, 0});
      continue;
    }
    stack_.pop_back();
    TreeItem parent;
    parent.kind = TreeItem::Kind::parent;
    parent.node = n;
    parent.is_root = is_root;
    return parent;
  }
}

}  // namespace rovuvirod::blobstore

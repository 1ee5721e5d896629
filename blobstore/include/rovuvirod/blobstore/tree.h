// Geometry of a blob's hash tree and the walks over it.
//
// The tree is the BLAKE3 tree: 1024-byte chunks, parents numbered in order
// over the chunk-level tree. The stored tree has leaves of 2^B chunks
// (B = 4: 16 KiB chunk groups); its parents above the groups are persisted in
// the outboard, 64 bytes each, in pre-order. The decoder walks the same tree
// with B = 0 down to single chunks.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "rovuvirod/blobstore/ranges.h"

namespace rovuvirod::blobstore {

using TreeNode = uint64_t;

namespace tree {

inline uint32_t level(uint64_t n) {
  return static_cast<uint32_t>(std::countr_one(n));
}

// Derived sizes of a tree of `size` bytes with leaves of 2^B chunks.
struct Geometry {
  uint64_t size = 0;
  uint8_t block_log = kBlockLog;

  uint64_t groups() const;  // max(1, ceil(size / group bytes))
  uint64_t filled() const;  // F: shifted node numbers in use
  uint64_t root() const;    // R: shifted root node
  TreeNode chunk_node(uint64_t shifted) const {
    return (shifted << block_log) | ((uint64_t{1} << block_log) - 1);
  }
};

// The node's position among the persisted nodes (pre-order), or none for
// nodes inside a group and for half leaves. The entry lies at position × 64.
std::optional<uint64_t> outboard_node_offset(uint64_t size, uint8_t block_log, TreeNode node);
// The right child of shifted node s that exists below F.
std::optional<uint64_t> right_descendant(uint64_t s, uint64_t filled);
// (groups - 1) × 64 bytes.
uint64_t outboard_size(uint64_t size);

}  // namespace tree

struct TreeItem {
  enum class Kind : uint8_t { parent, leaf } kind = Kind::leaf;
  bool is_root = false;
  // parent
  TreeNode node = 0;
  bool left = true, right = true;
  // leaf
  uint64_t start_chunk = 0;
  uint64_t size = 0;
  // The part of the selection inside this node or leaf.
  ChunkRanges selection;
};

// Pre-order walk over the nodes a selection needs (parents before children,
// left before right). Fully selected nodes below `min_level` come out whole
// as leaves. Only started for a non-empty selection; truncates it first.
class PreOrderWalk {
 public:
  PreOrderWalk(uint64_t size, uint8_t block_log, const ChunkRanges& selection, uint32_t min_level);
  std::optional<TreeItem> next();

 private:
  tree::Geometry geo_;
  uint32_t min_level_;
  std::vector<std::pair<uint64_t, ChunkRanges>> stack_;
  std::vector<TreeItem> pending_;
};

// Post-order walk over the whole tree: every leaf before the parents above
// it, a parent right after its right subtree. Used to build outboards.
class PostOrderWalk {
 public:
  explicit PostOrderWalk(uint64_t size, uint8_t block_log = kBlockLog);
  std::optional<TreeItem> next();

 private:
  struct Frame {
    uint64_t s;
    uint8_t state;  // 0: enter, 1: left done, 2: right done
  };
  tree::Geometry geo_;
  std::vector<Frame> stack_;
  std::vector<TreeItem> pending_;
};

}  // namespace rovuvirod::blobstore

/*
 * Checks the arithmetic on sets of chunks, the sequences that assign such sets to the blobs of a
 * request, and the geometry of the hash tree over a blob. Sets are written as boundary lists and
 * compared whole, so each expected value also fixes the normal form of a result. The tree cases
 * tie node numbers to stored positions, then walk trees in post-order and pre-order. A chunk is
 * 1024 bytes and a group is 16 chunks, or 16384 bytes; the sizes used lie mostly on or next to
 * those borders.
 */
#include <gtest/gtest.h>

#include <set>

#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/blobstore/tree.h"

namespace rovuvirod::blobstore {
namespace {

// Boundaries alternate between start and end, and an odd count leaves the last run open: {0, 2, 4}
// is 0..2 and 4 onwards. They must rise strictly, since from_boundaries returns nothing for {3, 3}
// and the result is dereferenced unchecked.
ChunkRanges R(std::vector<uint64_t> b) {
  return *ChunkRanges::from_boundaries(std::move(b));
}
const ChunkRanges kAll = ChunkRanges::all();

TEST(ChunkRanges, SetOperations) {
  EXPECT_EQ(ranges::union_of(R({0, 4}), R({4, 8})), R({0, 8}));
  EXPECT_EQ(ranges::difference(kAll, R({2, 4})), R({0, 2, 4}));
  EXPECT_EQ(ranges::intersection(R({0, 10}), R({5})), R({5, 10}));
  EXPECT_EQ(ranges::union_of(R({1, 3, 7}), R({2, 9})), R({1}));
  EXPECT_TRUE(ranges::is_subset(R({0, 2}), kAll));
  EXPECT_FALSE(ranges::is_subset(kAll, R({0, 1000})));
  EXPECT_TRUE(ranges::is_subset(ChunkRanges(), R({3, 4})));
  EXPECT_FALSE(ChunkRanges::from_boundaries({3, 3}).has_value());
  EXPECT_TRUE(R({2, 5, 8}).contains(8));
  EXPECT_FALSE(R({2, 5, 8}).contains(5));
  EXPECT_EQ(R({2, 5, 8}).to_string(), "RangeSet{2..5, 8..}");
}

// Adding a range in place gives the union, whether it extends the set's end,
// goes past it, or lands anywhere else.
TEST(ChunkRanges, AddRangeIsTheUnion) {
  const std::vector<ChunkRanges> sets = {ChunkRanges(), R({0, 4}), R({2, 5, 8}), R({1, 3, 6, 9}), kAll};
  for (const auto& set : sets) {
    // The bounds go past 9, the highest boundary in the sets, and include end <= start, where the
    // range has no chunks to add.
    for (uint64_t start = 0; start <= 11; ++start) {
      for (uint64_t end = 0; end <= 12; ++end) {
        ChunkRanges got = set;
        ranges::add_range(got, start, end);
        EXPECT_EQ(got, ranges::union_of(set, ChunkRanges::range(start, end)))
            << set.to_string() << " + [" << start << ", " << end << ")";
      }
    }
  }
}

TEST(ChunkRanges, BytesWithin) {
  // Only bytes the blob has are counted: chunk 2 of 2500 bytes starts at 2048 and holds 452, and
  // chunk 5 holds none.
  struct Case {
    ChunkRanges set;
    uint64_t size, bytes;
  } cases[] = {
      {kAll, 3000, 3000}, {R({2, 3}), 2500, 452}, {R({5, 6}), 2500, 0},
      {R({0, 1}), 0, 0},  {R({1}), 5000, 3976},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges::bytes_within(c.set, c.size), c.bytes) << c.set.to_string();
}

TEST(ChunkRanges, TruncateAtBlobEnd) {
  // The last chunk is 9. In {0, 9, 12} the run from 12 stands for chunk 9, which joins 0..9, so
  // the result is open from 0.
  const uint64_t ten_chunks = 10 * 1024;
  struct Case {
    ChunkRanges in, out;
  } cases[] = {
      {R({20}), R({20})},       // past the end: stands for the last chunk
      {R({0, 4}), R({0, 4})},   // unchanged
      {R({3, 30}), R({3})},     // the run takes in the last chunk
      {R({0, 9}), R({0, 9})},   // ends just before the last chunk
      {R({0, 9, 12}), R({0})},  // resumes after the last chunk
      {R({9}), R({9})},         // starts at the last chunk
      {R({2, 4, 20, 30}), R({2, 4, 20})},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges::truncate(c.in, ten_chunks), c.out) << c.in.to_string();
  EXPECT_TRUE(ranges::holds_last_chunk(3000, R({2, 3})));
  // An empty blob still has a last chunk, chunk 0.
  EXPECT_TRUE(ranges::holds_last_chunk(0, kAll));
  EXPECT_FALSE(ranges::holds_last_chunk(3000, R({0, 2})));
}

TEST(ChunkRangesSeq, IterationAndFirstRanges) {
  // The cap n is needed because a last entry that is not empty repeats for every later offset: {3,
  // 1..2} yields 3, 4 and so on without end. An empty last entry stops the iteration, so root_only
  // gives one item however many are asked for.
  auto take = [](const ChunkRangesSeq& seq, size_t n) {
    std::vector<std::pair<uint64_t, ChunkRanges>> out;
    auto it = seq.non_empty();
    while (out.size() < n) {
      auto x = it.next();
      if (!x) break;
      out.emplace_back(x->first, *x->second);
    }
    return out;
  };
  ChunkRangesSeq root_only = ChunkRangesSeq::root_only(kAll);
  EXPECT_EQ(take(root_only, 5), (std::vector<std::pair<uint64_t, ChunkRanges>>{{0, kAll}}));
  ChunkRangesSeq later({{0, ChunkRanges()}, {3, R({1, 2})}});
  EXPECT_EQ(take(later, 2), (std::vector<std::pair<uint64_t, ChunkRanges>>{{3, R({1, 2})}, {4, R({1, 2})}}));
  ChunkRangesSeq from_one({{1, kAll}});
  // An entry that starts later leaves offset 0 with an empty set; a null pointer comes back only
  // for a sequence with no entries.
  EXPECT_EQ(*from_one.first_ranges(), ChunkRanges());
  EXPECT_EQ(take(from_one, 2), (std::vector<std::pair<uint64_t, ChunkRanges>>{{1, kAll}, {2, kAll}}));
  ChunkRangesSeq shadowed({{0, kAll}, {0, ChunkRanges()}});
  EXPECT_EQ(*shadowed.first_ranges(), kAll);
  EXPECT_TRUE(take(shadowed, 3).empty());
  EXPECT_EQ(ChunkRangesSeq().first_ranges(), nullptr);
}

TEST(ChunkRangesSeq, RequestBuilder) {
  RequestBuilder b;
  b.add(2, kAll);
  // A second add at the same offset is joined by union, so offset 2 stays at everything. The dense
  // list has a set for each offset from 0 to 2, the first two empty.
  b.add(2, R({0, 3}));
  auto dense = b.finish();
  ASSERT_EQ(dense.size(), 3u);
  // Closed adds an empty entry at 3 so that the set at 2 does not repeat; open leaves it
  // repeating.
  EXPECT_EQ(RequestBuilder::build_closed(dense), ChunkRangesSeq({{2, kAll}, {3, ChunkRanges()}}));
  EXPECT_EQ(RequestBuilder::build_open(dense), ChunkRangesSeq({{2, kAll}}));
  EXPECT_EQ(RequestBuilder::build_closed({ChunkRanges()}), ChunkRangesSeq());
}

TEST(TreeGeometry, OutboardPositionsOfKnownSizes) {
  // Node n splits its span at chunk n + 1. 100000 bytes are 98 chunks, so node 95 has chunks 96
  // and 97 on its right, while 111 would split at 112 and is absent. Nodes 7 and 14 lie inside a
  // group and are not stored.
  struct Case {
    uint64_t size;
    std::vector<TreeNode> pre_order;  // persisted nodes, positions 0, 1, ...
    std::vector<TreeNode> absent;
  } cases[] = {
      {0, {}, {15}},
      {16384, {}, {15}},
      {16385, {15}, {7}},
      {32768, {15}, {}},
      {32769, {31, 15}, {47}},
      {65536, {31, 15, 47}, {}},
      {65537, {63, 31, 15, 47}, {79}},
      {100000, {63, 31, 15, 47, 95, 79}, {111, 7, 14}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.pre_order.size(); ++i) {
      EXPECT_EQ(tree::outboard_node_offset(c.size, 4, c.pre_order[i]), i)
          << c.size << " node " << c.pre_order[i];
    }
    for (TreeNode n : c.absent) EXPECT_EQ(tree::outboard_node_offset(c.size, 4, n), std::nullopt) << c.size;
    // A stored node takes 64 bytes, so 100000 bytes need 6 * 64 = 384.
    EXPECT_EQ(tree::outboard_size(c.size), c.pre_order.size() * 64);
  }
}

TEST(TreeGeometry, PostOrderWalkCoversEveryGroupAndPosition) {
  for (uint64_t size :
       {0ull, 1ull, 16384ull, 16385ull, 49152ull, 100000ull, 300000ull, 1ull << 22, (1ull << 22) + 1}) {
    PostOrderWalk walk(size);
    uint64_t next_byte = 0;
    std::set<uint64_t> positions;
    size_t parents = 0, leaves = 0;
    std::vector<int> depth;  // values on a simulated hash stack
    while (auto item = walk.next()) {
      if (item->kind == TreeItem::Kind::leaf) {
        EXPECT_EQ(item->start_chunk * 1024, next_byte) << size;
        next_byte += item->size;
        ++leaves;
        depth.push_back(1);
      } else {
        ASSERT_GE(depth.size(), 2u);
        // A parent takes two values and leaves one, so a single pop is the net change. One value,
        // the root, must remain at the end.
        depth.pop_back();
        ++parents;
        auto pos = tree::outboard_node_offset(size, 4, item->node);
        ASSERT_TRUE(pos.has_value()) << size << " node " << item->node;
        positions.insert(*pos);
      }
    }
    EXPECT_EQ(next_byte, size);
    EXPECT_EQ(depth.size(), 1u);
    // An empty blob counts as one group, hence the minimum of 1. 100000 bytes give 7 leaves and 6
    // parents.
    uint64_t groups = std::max<uint64_t>(1, (size + 16383) / 16384);
    EXPECT_EQ(leaves, groups);
    EXPECT_EQ(parents, groups - 1);
    EXPECT_EQ(positions.size(), parents);
    if (!positions.empty()) {
      // As many distinct positions as parents, with parents - 1 the largest, means that 0 to
      // parents - 1 are filled without gaps.
      EXPECT_EQ(*positions.rbegin(), parents - 1);
    }
  }
}

TEST(TreeGeometry, ChunkLevelWalkOfPartialSelection) {
  // All chunks from 5 on, 32 chunks, down to single chunks (B = 0, m = 4).
  PreOrderWalk walk(32768, 0, ChunkRanges::from(5), 4);
  std::vector<std::string> got;
  while (auto item = walk.next()) {
    if (item->kind == TreeItem::Kind::parent) {
      got.push_back("P" + std::to_string(item->node));
    } else {
      got.push_back("L" + std::to_string(item->start_chunk) + ":" + std::to_string(item->size));
    }
  }
  // Chunks 0 to 4 are left out, so the walk descends along the edge at 5 through parents that are
  // only partly selected. Wholly selected subtrees come as one leaf: 6..8, 8..16 and 16..32, the
  // last being 16 chunks.
  EXPECT_EQ(got, (std::vector<std::string>{"P15", "P7", "P3", "P5", "P4", "L5:1024", "L6:2048", "L8:8192",
                                           "L16:16384"}));
}

TEST(TreeGeometry, SelectionPastTheEndReachesTheLastChunk) {
  PreOrderWalk walk(10 * 1024, 0, ChunkRanges::from(20), 4);
  std::vector<std::string> got;
  while (auto item = walk.next()) {
    got.push_back(item->kind == TreeItem::Kind::parent ? "P" + std::to_string(item->node)
                                                       : "L" + std::to_string(item->start_chunk));
  }
  // Chunk 9 stands in for the selection from 20. Nodes 11 and 9 would split at 12 and 10, where
  // the blob has no chunks, so P8 follows P7 directly.
  EXPECT_EQ(got, (std::vector<std::string>{"P7", "P8", "L9"}));
}

}  // namespace
}  // namespace rovuvirod::blobstore

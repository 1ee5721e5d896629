// Verified streams against a reference encoder written here from the BLAKE3
// tree definition (chunk chaining values and parent nodes only), and roots
// against b3sum.
#include <gtest/gtest.h>

#include <random>

#include "rovuvirod/blobstore/outboard.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/blake3.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"

namespace rovuvirod::blobstore {
namespace {

namespace b3 = crypto::blake3;

std::vector<uint8_t> data_of(uint64_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

ChunkRanges R(std::vector<uint64_t> b) {
  return *ChunkRanges::from_boundaries(std::move(b));
}

// The reference: a blob of n chunks splits into the largest power of two
// below n and the rest; parents travel where their children are needed,
// fully selected runs of at most 16 chunks travel as plain bytes.
struct Reference {
  const std::vector<uint8_t>& data;
  uint64_t chunks;
  ChunkRanges sel;
  uint64_t last;
  bool past_end;
  std::vector<uint8_t> out;

  Reference(const std::vector<uint8_t>& d, const ChunkRanges& s) : data(d), sel(s) {
    chunks = std::max<uint64_t>(1, (d.size() + 1023) / 1024);
    last = chunks - 1;
    past_end = !ranges::intersection(s, ChunkRanges::from(last)).empty();
  }
  bool selected(uint64_t c) const { return sel.contains(c) || (c == last && past_end); }
  std::span<const uint8_t> bytes(uint64_t start, uint64_t n) const {
    uint64_t a = start * 1024, b = std::min<uint64_t>((start + n) * 1024, data.size());
    return std::span(data).subspan(a, b - a);
  }
  b3::Hash cv(uint64_t start, uint64_t n, bool root) const {
    if (n == 1) return b3::hash_subtree(start, bytes(start, 1), root);
    uint64_t left = std::bit_floor(n - 1);
    return b3::parent_cv(cv(start, left, false), cv(start + left, n - left, false), root);
  }
  void encode(uint64_t start, uint64_t n) {
    bool any = false, all = true;
    for (uint64_t c = start; c < start + n; ++c) {
      if (selected(c)) {
        any = true;
      } else {
        all = false;
      }
    }
    if (!any) return;
    if (n == 1 || (all && n <= 16)) {
      auto b = bytes(start, n);
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    uint64_t left = std::bit_floor(n - 1);
    auto l = cv(start, left, false), r = cv(start + left, n - left, false);
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), r.begin(), r.end());
    encode(start, left);
    encode(start + left, n - left);
  }
  std::vector<uint8_t> stream() {
    uint64_t size = data.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    if (!sel.empty()) encode(0, chunks);
    return out;
  }
};

// The exporter's items as stream bytes.
std::vector<uint8_t> export_stream(const std::vector<uint8_t>& data, const ChunkRanges& sel,
                                   std::string* error = nullptr,
                                   std::vector<uint8_t>* outboard_override = nullptr) {
  auto ob = outboard::create_in_memory(data);
  if (outboard_override) ob.outboard = *outboard_override;
  MemReader obr(ob.outboard), dr(data);
  stream::Exporter ex(data.size(), Hash{b3::hash(data)}, obr, dr, sel);
  std::vector<uint8_t> out;
  while (auto item = ex.next()) {
    if (auto* s = std::get_if<EncodedItem::Size>(&item->v)) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s->size >> (8 * i)));
    } else if (auto* p = std::get_if<EncodedItem::Parent>(&item->v)) {
      out.insert(out.end(), p->pair.begin(), p->pair.end());
    } else if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) {
      out.insert(out.end(), l->data.data(), l->data.data() + l->data.size());
    } else if (auto* e = std::get_if<EncodeError>(&item->v)) {
      if (error) *error = e->message();
    }
  }
  return out;
}

// Decodes a stream; returns the first error's message, or "" with the leaves
// checked against the data.
std::string decode_stream(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data,
                          const ChunkRanges& sel, size_t* verified = nullptr) {
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | stream[i];
  stream::Decoder dec(Hash{b3::hash(data)}, size, sel);
  size_t pos = 8;
  // Looking ahead over the whole walk foresees exactly the bytes left in the section.
  dec.bytes_ahead(UINT64_MAX);
  while (auto next = dec.next_item()) {
    if (dec.bytes_ahead(0) != stream.size() - pos) return "lookahead differs from the section";
    if (pos + next->bytes > stream.size()) return "short";
    auto r = dec.feed(std::span(stream).subspan(pos, next->bytes));
    pos += next->bytes;
    if (!r) return r.error().message();
    if (auto* l = std::get_if<EncodedItem::Leaf>(&r->v)) {
      if (!std::equal(l->data.data(), l->data.data() + l->data.size(),
                      data.begin() + static_cast<ptrdiff_t>(l->offset))) {
        return "leaf bytes differ";
      }
    }
    if (verified) ++*verified;
  }
  return pos == stream.size() ? "" : "trailing bytes";
}

// The same through feed_run, handed blocks of `block` bytes (or the next
// item, if larger) and taking at most `max_items` at once; the payload the
// decoder counts must be the leaves it let through.
std::string decode_stream_in_runs(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data,
                                  const ChunkRanges& sel, size_t block, size_t max_items,
                                  size_t* verified = nullptr) {
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | stream[i];
  stream::Decoder dec(Hash{b3::hash(data)}, size, sel);
  size_t pos = 8;
  uint64_t payload = 0;
  while (auto next = dec.next_item()) {
    if (pos + next->bytes > stream.size()) return "short";
    const size_t len = std::min(std::max<size_t>(block, next->bytes), stream.size() - pos);
    const Bytes bytes = Bytes::copy_from(std::span(stream).subspan(pos, len));
    std::vector<BaoChunkItem> items;
    auto run = dec.feed_run(bytes, max_items, items);
    if (items.size() > max_items) return "more items than asked for";
    size_t took = 0;
    for (const auto& item : items) {
      if (auto* l = std::get_if<EncodedItem::Leaf>(&item.v)) {
        if (!std::equal(l->data.data(), l->data.data() + l->data.size(),
                        data.begin() + static_cast<ptrdiff_t>(l->offset))) {
          return "leaf bytes differ";
        }
        payload += l->data.size();
        took += l->data.size();
      } else {
        took += 64;
      }
    }
    if (took != run.consumed) return "consumed bytes differ from the items";
    if (dec.payload_bytes_read() != payload) return "payload count differs from the leaves";
    if (verified) *verified += items.size();
    pos += run.consumed;
    if (run.error) return run.error->message();
    if (items.empty()) return "no progress";
  }
  return pos == stream.size() ? "" : "trailing bytes";
}

// Block sizes for feed_run: less than an item, a parent and a bit, a leaf
// and a bit, many items.
constexpr size_t kRunBlocks[] = {1, 100, 16500, 256 << 10};

TEST(VerifiedStream, MatchesTheReferenceOverBoundarySizesAndSelections) {
  const uint64_t sizes[] = {0,     1,     1023,  1024,  1025,  16383,  16384, 16385,
                            32768, 32769, 49152, 65536, 65537, 100000, 300000};
  const ChunkRanges sels[] = {
      ChunkRanges::all(),      R({0, 1}),  R({5}), R({3, 30}), R({20}), R({17, 40}), R({1000}), R({97, 98}),
      R({0, 1, 7, 9, 40, 41}), R({16, 17})};
  for (uint64_t size : sizes) {
    auto data = data_of(size, static_cast<uint32_t>(size));
    for (const auto& sel : sels) {
      auto expected = Reference(data, sel).stream();
      auto got = export_stream(data, sel);
      EXPECT_EQ(got, expected) << "size " << size << " " << sel.to_string();
      EXPECT_EQ(decode_stream(expected, data, sel), "") << "size " << size << " " << sel.to_string();
      for (size_t block : kRunBlocks) {
        EXPECT_EQ(decode_stream_in_runs(expected, data, sel, block, 32), "")
            << "size " << size << " " << sel.to_string() << " block " << block;
      }
    }
  }
}

TEST(VerifiedStream, SectionSizesOfKnownExamples) {
  struct Case {
    uint64_t size;
    ChunkRanges sel;
    size_t bytes;
  } cases[] = {
      {100000, ChunkRanges::all(), 100392},
      {100000, R({97, 98}), 872},
      {16384, R({3, 4}), 1288},
      {16385, R({16, 17}), 73},
      {0, ChunkRanges::all(), 8},
      {16384, ChunkRanges(), 8},
  };
  for (const auto& c : cases) EXPECT_EQ(export_stream(data_of(c.size), c.sel).size(), c.bytes) << c.size;
}

TEST(VerifiedStream, LookaheadCoversWholeItems) {
  // 100000 bytes: parents 63, 31 and 15, then group 0, ...
  auto data = data_of(100000);
  stream::Decoder dec(Hash{b3::hash(data)}, data.size(), ChunkRanges::all());
  EXPECT_EQ(dec.bytes_ahead(0), 64u);
  EXPECT_EQ(dec.bytes_ahead(65), 128u);
  EXPECT_EQ(dec.bytes_ahead(193), 3 * 64 + 16384u);
  EXPECT_EQ(dec.bytes_ahead(1), 3 * 64 + 16384u) << "what was looked at stays ahead";
  EXPECT_EQ(dec.bytes_ahead(UINT64_MAX), 100392u - 8);
}

TEST(VerifiedStream, BitFlipsGiveTheExactError) {
  auto data = data_of(100000);
  auto good = Reference(data, ChunkRanges::all()).stream();
  // size, P63, P31, P15, g0, g1, P47, g2 ...
  const size_t p47 = 8 + 3 * 64 + 2 * 16384, g2 = p47 + 64;
  struct Case {
    std::vector<size_t> at;
    std::string error;
  } cases[] = {
      {{8}, "parent hash mismatch: TreeNode(63)"},
      {{p47 + 40}, "parent hash mismatch: TreeNode(47)"},
      {{g2 + 100}, "leaf hash mismatch: 32"},
      {{good.size() - 1}, "leaf hash mismatch: 96"},
      // A bad leaf, then a bad parent (after g2 and g3) that may be read in the same run.
      {{g2 + 100, g2 + 2 * 16384 + 10}, "leaf hash mismatch: 32"},
      {{g2 + 2 * 16384 + 10, good.size() - 1}, "parent hash mismatch: TreeNode(95)"},
  };
  for (const auto& c : cases) {
    auto bad = good;
    for (size_t at : c.at) bad[at] ^= 0x10;
    size_t verified = 0;
    EXPECT_EQ(decode_stream(bad, data, ChunkRanges::all(), &verified), c.error) << c.at[0];
    // Verified together, the items before the bad one still go through, and none after it.
    for (size_t block : kRunBlocks) {
      for (size_t max_items : {size_t{1}, size_t{3}, size_t{32}}) {
        size_t in_runs = 0;
        EXPECT_EQ(decode_stream_in_runs(bad, data, ChunkRanges::all(), block, max_items, &in_runs), c.error)
            << c.at[0] << " block " << block << " max " << max_items;
        EXPECT_EQ(in_runs, verified) << c.at[0] << " block " << block << " max " << max_items;
      }
    }
  }
  // A wrong announced size of 0 fails on the root leaf.
  std::vector<uint8_t> zero(8, 0);
  EXPECT_EQ(decode_stream(zero, data, ChunkRanges::all()), "leaf hash mismatch: 0");
}

TEST(VerifiedStream, ExporterStopsAtDamagedOutboardOrData) {
  auto data = data_of(100000);
  auto ob = outboard::create_in_memory(data).outboard;
  ob[3 * 64 + 5] ^= 1;  // node 47
  std::string err;
  export_stream(data, ChunkRanges::all(), &err, &ob);
  EXPECT_EQ(err, "ParentHashMismatch(TreeNode(47))");
  auto bad = data;
  bad[40000] ^= 1;  // group 2
  err.clear();
  auto good_ob = outboard::create_in_memory(data).outboard;
  MemReader obr(good_ob), dr(bad);
  stream::Exporter ex(data.size(), Hash{b3::hash(data)}, obr, dr, ChunkRanges::all());
  std::vector<std::string> kinds;
  while (auto item = ex.next()) {
    if (auto* e = std::get_if<EncodeError>(&item->v)) err = e->message();
    if (std::holds_alternative<EncodedItem::Parent>(item->v)) kinds.push_back("P");
    if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v))
      kinds.push_back("L" + std::to_string(l->offset / 1024));
  }
  EXPECT_EQ(err, "LeafHashMismatch(32)");
  // Checked with the leaves after it, the bad group still lets out exactly what precedes it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"P", "P", "P", "L0", "L16", "P"}));
}

TEST(VerifiedStream, ExporterReportsTheFirstFailureInStreamOrder) {
  // 1 MiB: 64 groups, more than the exporter checks at once. Whatever is
  // damaged, the first bad item in stream order is reported, after exactly
  // the good stream up to it (`stop`: the stream offset where it begins).
  auto data = data_of(1 << 20, 3);
  auto ob = outboard::create_in_memory(data).outboard;
  auto good = Reference(data, ChunkRanges::all()).stream();
  // Stream offsets of the groups: parents precede each group, so count them.
  std::vector<size_t> group_at;
  {
    MemReader obr(ob), dr(data);
    stream::Exporter ex(data.size(), Hash{b3::hash(data)}, obr, dr, ChunkRanges::all());
    size_t at = 0;
    while (auto item = ex.next()) {
      if (std::holds_alternative<EncodedItem::Size>(item->v)) at += 8;
      if (std::holds_alternative<EncodedItem::Parent>(item->v)) at += 64;
      if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) {
        group_at.push_back(at);
        at += l->data.size();
      }
    }
    ASSERT_EQ(group_at.size(), 64u);
  }
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    size_t data_flip, later_data_flip, outboard_flip;
    std::string error;
    size_t stop;
  } cases[] = {
      {40 * 16384 + 5, 50 * 16384, kNone, "LeafHashMismatch(640)", group_at[40]},
      {20 * 16384 + 5, 21 * 16384, kNone, "LeafHashMismatch(320)", group_at[20]},
      {17 * 16384, kNone, kNone, "LeafHashMismatch(272)", group_at[17]},
      {63 * 16384 + 16383, kNone, kNone, "LeafHashMismatch(1008)", group_at[63]},
      {kNone, kNone, 0, "ParentHashMismatch(TreeNode(511))", 8},
      // Group 1 bad, and parent 47 (the seventh pair, right after group 1) too: group 1 comes first.
      {16384 + 9, kNone, 6 * 64 + 3, "LeafHashMismatch(16)", group_at[1]},
      {kNone, kNone, 6 * 64 + 3, "ParentHashMismatch(TreeNode(47))", group_at[1] + 16384},
  };
  // Taken one by one, and in runs of a few items or of many checks at once.
  for (const size_t run : {size_t{0}, size_t{7}, size_t{1000}})
    for (const auto& c : cases) {
      SCOPED_TRACE(run);
      auto bad = data;
      auto bad_ob = ob;
      if (c.data_flip != kNone) bad[c.data_flip] ^= 1;
      if (c.later_data_flip != kNone) bad[c.later_data_flip] ^= 1;
      if (c.outboard_flip != kNone) bad_ob[c.outboard_flip] ^= 1;
      MemReader obr(bad_ob), dr(bad);
      stream::Exporter ex(data.size(), Hash{b3::hash(data)}, obr, dr, ChunkRanges::all());
      std::vector<EncodedItem> items;
      if (run == 0) {
        while (auto item = ex.next()) items.push_back(std::move(*item));
      } else {
        while (ex.next_run(items, items.size() + run)) {
        }
      }
      std::vector<uint8_t> out;
      std::string err;
      for (auto& v : items) {
        auto* item = &v;
        if (auto* s = std::get_if<EncodedItem::Size>(&item->v)) {
          for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s->size >> (8 * i)));
        }
        if (auto* p = std::get_if<EncodedItem::Parent>(&item->v))
          out.insert(out.end(), p->pair.begin(), p->pair.end());
        if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) {
          out.insert(out.end(), l->data.data(), l->data.data() + l->data.size());
        }
        if (auto* e = std::get_if<EncodeError>(&item->v)) {
          EXPECT_TRUE(err.empty()) << "one failure, at the end";
          err = e->message();
        }
      }
      EXPECT_EQ(err, c.error);
      EXPECT_EQ(out.size(), c.stop) << c.error;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), good.begin())) << c.error;
    }
}

TEST(Outboard, ValidRangesLeaveOutDamagedSubtrees) {
  auto data = data_of(100000);
  auto ob = outboard::create_in_memory(data).outboard;
  Hash root{b3::hash(data)};
  {
    MemReader obr(ob), dr(data);
    auto v = outboard::valid_ranges(data.size(), root, obr, dr, ChunkRanges::all());
    EXPECT_FALSE(v.error);
    EXPECT_EQ(v.ranges, R({0, 98}));
  }
  ob[3 * 64] ^= 1;  // node 47: chunks 32..63
  MemReader obr(ob), dr(data);
  auto v = outboard::valid_ranges(data.size(), root, obr, dr, ChunkRanges::all());
  EXPECT_EQ(v.ranges, R({0, 32, 64, 98}));
  auto shorter = std::vector<uint8_t>(data.begin(), data.begin() + 50000);
  auto good_ob = outboard::create_in_memory(data).outboard;
  MemReader obr2(good_ob), dr2(shorter);
  auto cut = outboard::valid_ranges(data.size(), root, obr2, dr2, ChunkRanges::all());
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message, "failed to fill whole buffer");
}

TEST(Outboard, RootsMatchB3sum) {
  ROVU_REQUIRE_ORACLE(b3sum, "b3sum");
  for (uint64_t size : {0ull, 1ull, 1024ull, 16385ull, 4210689ull}) {
    auto data = data_of(size, 7);
    auto r = test_support::run_process({b3sum, "--no-names"}, std::string(data.begin(), data.end()));
    ASSERT_TRUE(r && r->ok());
    auto ob = outboard::create_in_memory(data);
    EXPECT_EQ(ob.root.to_hex(), r->out.substr(0, 64)) << size;
    EXPECT_EQ(ob.outboard.size(), tree::outboard_size(size));
  }
}

}  // namespace
}  // namespace rovuvirod::blobstore

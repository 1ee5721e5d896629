// Wire forms of chunk ranges: range specs and range sequences.
#include <algorithm>

#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobstore {

using common::ErrorKind;

// The values are distances that alternate between a gap and a run. {2, 3, 4, 1} skips to 2, runs
// to 5, skips to 9 and runs to 10, which gives 2..5 and 9..10.
ChunkRanges RangeSpec::to_ranges() const {
  // Runs are collected, sorted and merged: hostile specs with overlapping or
  // unsorted runs cost n log n, not a union per run.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::optional<uint64_t> open;
  uint64_t pos = 0;
  bool inside = false;
  for (uint64_t w : values) {
    uint64_t next = pos + w;  // wraps; a run whose end is not above its start adds nothing
    if (inside && next > pos) runs.emplace_back(pos, next);
    pos = next;
    inside = !inside;
  }
  // An odd number of values leaves the last run without an end: {2, 3, 4} gives 2..5 and 9
  // onwards.
  if (inside) open = pos;
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (auto [s, e] : runs) {
    // Touching runs are joined as well, because from_boundaries() refuses equal neighbours: 2..5
    // and 5..8 become 2..8.
    if (!merged.empty() && s <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, e);
    } else {
      merged.emplace_back(s, e);
    }
  }
  if (open) {
    // The open run swallows each run that reaches it and takes over its start. {2, 3, 0} has the
    // run 2..5 and is open from 5, so it becomes open from 2.
    while (!merged.empty() && merged.back().second >= *open) {
      *open = std::min(*open, merged.back().first);
      merged.pop_back();
    }
  }
  std::vector<uint64_t> bounds;
  bounds.reserve(merged.size() * 2 + 1);
  for (auto [s, e] : merged) bounds.insert(bounds.end(), {s, e});
  if (open) bounds.push_back(*open);
  auto set = ChunkRanges::from_boundaries(std::move(bounds));
  ROVU_CHECK(set.has_value(), "merged runs are strictly increasing");
  return std::move(*set);
}

namespace range_spec {

common::Result<uint64_t> read_varint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t value = 0;
  for (unsigned i = 0; i < common::kMaxLeb128U64; ++i) {
    if (pos >= in.size()) return common::fail(ErrorKind::out_of_range, "unexpected end of input");
    uint8_t b = in[pos++];
    // The bytes before the last one have filled 63 bits, so the last may add just one more and may
    // not announce another byte.
    if (i == common::kMaxLeb128U64 - 1 && b > 1) return common::fail(ErrorKind::corrupt, "malformed varint");
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  return value;
}

common::Result<RangeSpec> decode_spec(std::span<const uint8_t> in, size_t& pos) {
  uint64_t count = ROVU_TRY(read_varint(in, pos));
  RangeSpec spec;
  // Each value takes at least one byte, so a larger count cannot be met. It then reserves nothing,
  // and the loop fails at the end of the input.
  if (count <= in.size() - pos) spec.values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) spec.values.push_back(ROVU_TRY(read_varint(in, pos)));
  return spec;
}

// The inverse of to_ranges(): boundaries 2, 5, 9 are written as the count 3 and the distances 2,
// 3, 4.
void encode_ranges(const ChunkRanges& r, std::vector<uint8_t>& out) {
  auto b = r.boundaries();
  common::append_leb128(out, b.size());
  uint64_t prev = 0;
  for (uint64_t x : b) {
    common::append_leb128(out, x - prev);
    prev = x;
  }
}

void encode(const ChunkRangesSeq& seq, std::vector<uint8_t>& out) {
  auto entries = seq.entries();
  common::append_leb128(out, entries.size());
  uint64_t prev = 0;
  for (const auto& e : entries) {
    // Starts are distances too: entries at 0 and 1 are written as 0 and 1, entries at 3 and 7 as 3
    // and 4.
    common::append_leb128(out, e.start - prev);
    prev = e.start;
    encode_ranges(e.ranges, out);
  }
}

common::Result<ChunkRanges> decode_ranges(std::span<const uint8_t> in, size_t& pos) {
  return ROVU_TRY(decode_spec(in, pos)).to_ranges();
}

common::Result<ChunkRangesSeq> decode(std::span<const uint8_t> in, size_t& pos) {
  uint64_t count = ROVU_TRY(read_varint(in, pos));
  std::vector<ChunkRangesSeq::Entry> entries;
  if (count <= in.size() - pos) entries.reserve(count);
  uint64_t start = 0;
  for (uint64_t i = 0; i < count; ++i) {
    start += ROVU_TRY(read_varint(in, pos));  // wraps
    entries.push_back({start, ROVU_TRY(decode_ranges(in, pos))});
  }
  return ChunkRangesSeq(std::move(entries));
}

}  // namespace range_spec
}  // namespace rovuvirod::blobstore

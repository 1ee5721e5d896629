/*
 * Keeps a blob's size together with the chunk ranges present, in one normal form. from_ranges
 * builds that form, and both merge and parse pass their results through it, so equal knowledge
 * compares equal. The checks read it back: holding the last chunk is what makes the size count as
 * known.
 */
#include "rovuvirod/blobstore/bitfield.h"

#include <fmt/format.h>

#include "io_error.h"
#include "varint.h"

namespace rovuvirod::blobstore {

Bitfield Bitfield::from_ranges(ChunkRanges r, uint64_t size) {
  if (size == 0) return {0, std::move(r)};
  uint64_t n = chunks_of(size);
  // With 4 chunks, 0..4 becomes all, 3..4 becomes 3 without an end, and 0..2 stays as it is.
  if (ranges::is_subset(ChunkRanges::range(0, n), r)) return {size, ChunkRanges::all()};
  if (r.contains(n - 1)) return {size, ranges::union_of(r, ChunkRanges::from(n))};
  return {size, std::move(r)};
}

bool Bitfield::is_complete() const {
  if (size == 0) return ranges.is_all();
  return ranges::is_subset(ChunkRanges::range(0, chunks_of(size)), ranges);
}

bool Bitfield::is_validated() const {
  // Size 0 has no last chunk to look for, so only the full range validates it.
  if (size == 0) return ranges.is_all();
  return ranges.contains(chunks_of(size) - 1);
}

std::optional<uint64_t> Bitfield::known_size() const {
  if (is_validated()) return size;
  return std::nullopt;
}

BitfieldChange Bitfield::merge(const Bitfield& other) {
  BitfieldChange change;
  change.old_state = summary();
  auto end_of = [](const ChunkRanges& r) -> uint64_t {
    auto b = r.boundaries();
    return b.empty() ? 0 : b.back();
  };
  uint64_t new_size;
  bool a_open = ranges.is_open(), b_open = other.ranges.is_open();
  // An open range outweighs a closed one when choosing the size. Between two closed ones the
  // further last boundary wins, and a tie takes the larger size.
  if (a_open && b_open) {
    new_size = std::max(size, other.size);
  } else if (a_open != b_open) {
    new_size = a_open ? size : other.size;
  } else if (end_of(ranges) == end_of(other.ranges)) {
    new_size = std::max(size, other.size);
  } else {
    new_size = end_of(ranges) > end_of(other.ranges) ? size : other.size;
  }
  Bitfield merged = from_ranges(ranges::union_of(ranges, other.ranges), new_size);
  if (merged == *this) {
    change.kind = BitfieldChange::Kind::unchanged;
    change.new_state = change.old_state;
    return change;
  }
  *this = std::move(merged);
  change.new_state = summary();
  change.kind = change.new_state == change.old_state ? BitfieldChange::Kind::ranges_only
                                                     : BitfieldChange::Kind::state_changed;
  return change;
}

std::vector<uint8_t> Bitfield::serialize() const {
  std::vector<uint8_t> out;
  auto b = ranges.boundaries();
  // The count includes the size, which leads the list: size 5000 with boundaries 0 and 2 is
  // written as 3, 5000, 0, 2.
  varint::put(out, b.size() + 1);
  varint::put(out, size);
  for (uint64_t x : b) varint::put(out, x);
  return out;
}

common::Result<Bitfield> Bitfield::parse(std::span<const uint8_t> in) {
  size_t pos = 0;
  uint64_t count = ROVU_TRY(varint::get(in, pos));
  if (count == 0) return common::fail(io::kOther, "empty list");
  std::vector<uint64_t> values;
  // A value takes at least one byte, so a count above the bytes left reserves nothing.
  if (count <= in.size() - pos) values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) values.push_back(ROVU_TRY(varint::get(in, pos)));
  uint64_t size = values.front();
  values.erase(values.begin());
  auto r = ChunkRanges::from_boundaries(std::move(values));
  if (!r) return common::fail(io::kOther, "boundaries not strictly ascending");
  return from_ranges(std::move(*r), size);
}

std::string Bitfield::debug() const {
  return fmt::format("Bitfield {{ size: {}, ranges: {} }}", size, ranges.to_string());
}

}  // namespace rovuvirod::blobstore

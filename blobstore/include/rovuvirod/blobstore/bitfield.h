// A blob's bitfield: its present, verified chunks and its size as far as
// known. Every Bitfield is canonical: a size proven by its last chunk ends in
// an open range, and a complete blob holds all chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore {

struct BitfieldSummary {
  std::optional<uint64_t> validated_size;
  bool complete = false;
  friend bool operator==(const BitfieldSummary&, const BitfieldSummary&) = default;
};

struct BitfieldChange {
  enum class Kind : uint8_t { unchanged, ranges_only, state_changed } kind = Kind::unchanged;
  BitfieldSummary old_state;
  BitfieldSummary new_state;
};

struct Bitfield {
  uint64_t size = 0;
  ChunkRanges ranges;

  // The canonical bitfield of these ranges and size.
  static Bitfield from_ranges(ChunkRanges ranges, uint64_t size);
  static Bitfield complete(uint64_t size) { return from_ranges(ChunkRanges::all(), size); }

  bool is_complete() const;
  bool is_validated() const;
  std::optional<uint64_t> known_size() const;
  BitfieldSummary summary() const { return {known_size(), is_complete()}; }

  // Merges `other` into this one; the size of whichever reaches further wins.
  BitfieldChange merge(const Bitfield& other);

  // varint count, then size and the boundaries, all varints.
  std::vector<uint8_t> serialize() const;
  // Outside input: refuses truncation, bad varints, an empty list and
  // boundaries that do not increase. Bytes after the values are ignored.
  static common::Result<Bitfield> parse(std::span<const uint8_t> bytes);

  // "Bitfield { size: 3000, ranges: RangeSet{0..1} }".
  std::string debug() const;

  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

}  // namespace rovuvirod::blobstore

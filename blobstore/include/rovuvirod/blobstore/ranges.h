// Chunk ranges: sets of 1024-byte chunk numbers, and the per-blob sequence of
// them that a request carries.
//
// A ChunkRanges is a strictly increasing boundary list b0 < b1 < ...: the set
// [b0, b1) ∪ [b2, b3) ∪ ...; an odd count leaves the last range open. Every set
// has exactly one representation, so equality is list equality.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore {

inline constexpr uint64_t kChunkSize = 1024;
inline constexpr uint8_t kBlockLog = 4;                          // 16 chunks a group
inline constexpr uint64_t kGroupSize = kChunkSize << kBlockLog;  // 16384 bytes

// ceil(size / 1024).
constexpr uint64_t chunks_of(uint64_t size) {
  return size / kChunkSize + (size % kChunkSize != 0);
}

// A boundary list that holds up to two boundaries in place: the whole blob
// and single ranges, what nearly every selection and each part of a walk
// over one is, are copied without allocating.
class Boundaries {
 public:
  Boundaries() = default;
  Boundaries(std::vector<uint64_t> v) {
    if (v.size() > kInPlace) {
      heap_ = std::move(v);
    } else {
      std::copy(v.begin(), v.end(), in_place_);
      n_ = static_cast<uint32_t>(v.size());
    }
  }
  Boundaries(const uint64_t* first, const uint64_t* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n > kInPlace) {
      heap_.assign(first, last);
    } else {
      std::copy(first, last, in_place_);
      n_ = static_cast<uint32_t>(n);
    }
  }

  const uint64_t* data() const { return heap_.empty() ? in_place_ : heap_.data(); }
  size_t size() const { return heap_.empty() ? n_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  const uint64_t* begin() const { return data(); }
  const uint64_t* end() const { return data() + size(); }
  uint64_t operator[](size_t i) const { return data()[i]; }
  uint64_t& back() { return heap_.empty() ? in_place_[n_ - 1] : heap_.back(); }
  void push_back(uint64_t v) {
    if (!heap_.empty()) {
      heap_.push_back(v);
    } else if (n_ < kInPlace) {
      in_place_[n_++] = v;
    } else {
      heap_.reserve(2 * kInPlace);
      heap_.assign(in_place_, in_place_ + n_);
      heap_.push_back(v);
      n_ = 0;
    }
  }
  operator std::span<const uint64_t>() const { return {data(), size()}; }

  friend bool operator==(const Boundaries& a, const Boundaries& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr size_t kInPlace = 2;
  uint64_t in_place_[kInPlace] = {};
  uint32_t n_ = 0;              // in place, while heap_ is empty
  std::vector<uint64_t> heap_;  // more than fit in place
};

class ChunkRanges {
 public:
  ChunkRanges() = default;
  static ChunkRanges all() { return from(0); }
  static ChunkRanges from(uint64_t start) { return ChunkRanges(Boundaries(&start, &start + 1)); }
  // [start, end); empty when start >= end.
  static ChunkRanges range(uint64_t start, uint64_t end);
  // Accepts the list only when it is strictly increasing.
  static std::optional<ChunkRanges> from_boundaries(std::vector<uint64_t> boundaries);

  std::span<const uint64_t> boundaries() const { return b_; }
  bool empty() const { return b_.empty(); }
  bool is_all() const { return b_.size() == 1 && b_[0] == 0; }
  bool is_open() const { return b_.size() % 2 == 1; }
  bool contains(uint64_t chunk) const;
  // "RangeSet{0..4, 8..}".
  std::string to_string() const;

  friend bool operator==(const ChunkRanges&, const ChunkRanges&) = default;

 private:
  explicit ChunkRanges(Boundaries b) : b_(std::move(b)) {}
  friend struct RangesAccess;
  Boundaries b_;
};

namespace ranges {

ChunkRanges union_of(const ChunkRanges& a, const ChunkRanges& b);
ChunkRanges intersection(const ChunkRanges& a, const ChunkRanges& b);
ChunkRanges difference(const ChunkRanges& a, const ChunkRanges& b);
inline void combine_in_place(ChunkRanges& a, const ChunkRanges& b) {
  a = union_of(a, b);
}
// Adds [start, end): in place when it goes at the end of a closed set, as
// the ranges of data arriving in order do.
void add_range(ChunkRanges& set, uint64_t start, uint64_t end);
inline void intersect_in_place(ChunkRanges& a, const ChunkRanges& b) {
  a = intersection(a, b);
}
// Every chunk of a is in b (an empty a is always held).
bool is_subset(const ChunkRanges& a, const ChunkRanges& b);
// Whether the set holds chunk ceil(size / 1024) - 1 (chunk 0 for size 0).
bool holds_last_chunk(uint64_t size, const ChunkRanges& set);
// Bytes of a blob of `size` bytes that the set covers.
uint64_t bytes_within(const ChunkRanges& set, uint64_t size);
// The selection cut at the last chunk of a blob of `size` bytes: the same
// chunks below the last one, and the last one exactly when the selection held
// it or anything after it.
ChunkRanges truncate(const ChunkRanges& sel, uint64_t size);
// Splits a selection at a node's middle chunk; parts that cover their whole
// side become the full selection.
std::pair<ChunkRanges, ChunkRanges> split(const ChunkRanges& sel, uint64_t start, uint64_t middle);

}  // namespace ranges

// Byte ranges of a blob's content: the boundary form of ChunkRanges, in
// bytes instead of 1024-byte chunks. What export_ranges sends, and which
// bytes of a partial blob held in memory were written.
class ByteRanges {
 public:
  ByteRanges() = default;
  static ByteRanges all() { return ByteRanges(ChunkRanges::all()); }
  // [start, end); empty when start >= end.
  static ByteRanges range(uint64_t start, uint64_t end) { return ByteRanges(ChunkRanges::range(start, end)); }
  // Accepts the list only when it is strictly increasing.
  static std::optional<ByteRanges> from_boundaries(std::vector<uint64_t> boundaries) {
    auto set = ChunkRanges::from_boundaries(std::move(boundaries));
    if (!set) return std::nullopt;
    return ByteRanges(std::move(*set));
  }

  std::span<const uint64_t> boundaries() const { return bytes_.boundaries(); }
  bool empty() const { return bytes_.empty(); }
  // Adds [start, end).
  void add(uint64_t start, uint64_t end) { ranges::add_range(bytes_, start, end); }

  friend bool operator==(const ByteRanges&, const ByteRanges&) = default;

 private:
  explicit ByteRanges(ChunkRanges bytes) : bytes_(std::move(bytes)) {}
  ChunkRanges bytes_;  // the same set arithmetic, counting bytes
};

// Requested ranges per blob offset: offset 0 is the root, offset k >= 1 the
// child k - 1 of the root's hash sequence. The last entry applies to every
// later offset.
class ChunkRangesSeq {
 public:
  struct Entry {
    uint64_t start = 0;
    ChunkRanges ranges;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  ChunkRangesSeq() = default;
  explicit ChunkRangesSeq(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  // Every chunk of every blob.
  static ChunkRangesSeq all();
  // These ranges of the root and nothing of any child.
  static ChunkRangesSeq root_only(ChunkRanges ranges);

  std::span<const Entry> entries() const { return entries_; }
  // None without entries; the first entry's ranges when it starts at 0;
  // otherwise the empty set.
  const ChunkRanges* first_ranges() const;
  const ChunkRanges& ranges_at(uint64_t offset) const;

  // Iterates (offset, ranges) over offsets with non-empty ranges, from 0.
  class NonEmptyIter {
   public:
    explicit NonEmptyIter(const ChunkRangesSeq& seq) : seq_(&seq) {}
    std::optional<std::pair<uint64_t, const ChunkRanges*>> next();
    // True once only the unending last entry is left.
    bool explicit_entries_done() const { return pos_ >= seq_->entries_.size(); }

   private:
    const ChunkRangesSeq* seq_;
    size_t pos_ = 0;
    uint64_t index_ = 0;
    const ChunkRanges* current_ = nullptr;
    bool ended_ = false;
  };
  NonEmptyIter non_empty() const { return NonEmptyIter(*this); }

  friend bool operator==(const ChunkRangesSeq&, const ChunkRangesSeq&) = default;

 private:
  std::vector<Entry> entries_;
};

const ChunkRanges& empty_ranges();

namespace range_spec {
// Wire forms: a RangeSpec is a varint count and the boundary differences; a
// sequence is a varint count of entries, each a start difference and a spec.
void encode_ranges(const ChunkRanges& r, std::vector<uint8_t>& out);
void encode(const ChunkRangesSeq& seq, std::vector<uint8_t>& out);
// Outside input: decoding refuses truncation and malformed varints, and a
// forged count cannot force a large allocation.
common::Result<ChunkRanges> decode_ranges(std::span<const uint8_t> in, size_t& pos);
common::Result<ChunkRangesSeq> decode(std::span<const uint8_t> in, size_t& pos);
}  // namespace range_spec

// Builds a sequence from ranges recorded per offset.
class RequestBuilder {
 public:
  void add(uint64_t offset, const ChunkRanges& ranges);
  // Dense list per offset from 0; unrecorded offsets are empty.
  std::vector<ChunkRanges> finish() const;
  // An entry wherever the ranges change; closed adds an empty entry after a
  // non-empty last one, open lets the last ranges apply to every later offset.
  static ChunkRangesSeq build_closed(const std::vector<ChunkRanges>& dense);
  static ChunkRangesSeq build_open(const std::vector<ChunkRanges>& dense);

 private:
  std::vector<ChunkRanges> dense_;
};

}  // namespace rovuvirod::blobstore

/*
 * Implements sets of chunk numbers and sequences of such sets. A set is a strictly increasing list
 * of boundaries where membership flips, beginning outside; an odd count means that the last range
 * has no end. Set operations walk these lists instead of single chunks. A sequence assigns a set
 * to each offset, and an entry holds until the next entry starts. RequestBuilder gathers one set
 * per offset, and its build functions fold equal neighbours into entries.
 */
#include "rovuvirod/blobstore/ranges.h"

#include <algorithm>

#include <fmt/format.h>

namespace rovuvirod::blobstore {

// Lets the free functions here build and edit a set without the order check of from_boundaries(),
// so they must keep the boundaries strictly increasing themselves.
struct RangesAccess {
  static ChunkRanges make(Boundaries b) { return ChunkRanges(std::move(b)); }
  static Boundaries& boundaries(ChunkRanges& r) { return r.b_; }
};

namespace {

// One merge walk over both boundary lists; a boundary is emitted wherever the
// result's membership changes.
template <class Op>
ChunkRanges merge(const ChunkRanges& a, const ChunkRanges& b, Op op) {
  auto x = a.boundaries(), y = b.boundaries();
  std::vector<uint64_t> out;
  out.reserve(x.size() + y.size());
  size_t i = 0, j = 0;
  bool in_a = false, in_b = false, prev = false;
  while (i < x.size() || j < y.size()) {
    uint64_t at;
    if (j >= y.size() || (i < x.size() && x[i] <= y[j])) {
      at = x[i];
    } else {
      at = y[j];
    }
    // A boundary found in both lists is consumed from both before op is asked. The union of 0..4
    // and 4..6 thus stays inside at 4 and has no boundary there.
    if (i < x.size() && x[i] == at) {
      in_a = !in_a, ++i;
    }
    if (j < y.size() && y[j] == at) {
      in_b = !in_b, ++j;
    }
    bool now = op(in_a, in_b);
    if (now != prev) out.push_back(at), prev = now;
  }
  return RangesAccess::make(std::move(out));
}

}  // namespace

ChunkRanges ChunkRanges::range(uint64_t start, uint64_t end) {
  if (start >= end) return {};
  const uint64_t b[] = {start, end};
  return ChunkRanges(Boundaries(b, b + 2));
}

// Gives nullopt if two neighbours are equal or out of order. An empty list is the empty set, and a
// single boundary is a range without end.
std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::vector<uint64_t> boundaries) {
  for (size_t i = 1; i < boundaries.size(); ++i) {
    if (boundaries[i - 1] >= boundaries[i]) return std::nullopt;
  }
  return ChunkRanges(std::move(boundaries));
}

bool ChunkRanges::contains(uint64_t chunk) const {
  // Counts the boundaries at or below the chunk; an odd count means inside. For 2..5, chunk 4 has
  // one and is in, chunk 5 has two and is out.
  auto n = std::upper_bound(b_.begin(), b_.end(), chunk) - b_.begin();
  return n % 2 == 1;
}

std::string ChunkRanges::to_string() const {
  std::string out = "RangeSet{";
  for (size_t i = 0; i < b_.size(); i += 2) {
    if (i) out += ", ";
    if (i + 1 < b_.size()) {
      out += fmt::format("{}..{}", b_[i], b_[i + 1]);
    } else {
      out += fmt::format("{}..", b_[i]);
    }
  }
  return out + "}";
}

const ChunkRanges& empty_ranges() {
  // Allocated once and not freed, so references to it stay valid even while static objects are
  // destroyed at exit.
  static const ChunkRanges* empty = new ChunkRanges();
  return *empty;
}

namespace ranges {

ChunkRanges union_of(const ChunkRanges& a, const ChunkRanges& b) {
  return merge(a, b, [](bool x, bool y) { return x || y; });
}
ChunkRanges intersection(const ChunkRanges& a, const ChunkRanges& b) {
  return merge(a, b, [](bool x, bool y) { return x && y; });
}
ChunkRanges difference(const ChunkRanges& a, const ChunkRanges& b) {
  return merge(a, b, [](bool x, bool y) { return x && !y; });
}
void add_range(ChunkRanges& set, uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto& b = RangesAccess::boundaries(set);
  // Ranges that arrive in ascending order are handled at the end of the list without a merge. An
  // even count is required, because an odd one means the set already runs on without end. Adding
  // 4..6 to 0..4 takes the next branch and just moves the end, giving 0..6.
  if (b.empty() || (b.size() % 2 == 0 && b.back() < start)) {
    b.push_back(start);
    b.push_back(end);
  } else if (b.size() % 2 == 0 && b.back() == start) {
    b.back() = end;
  } else {
    combine_in_place(set, ChunkRanges::range(start, end));
  }
}
bool is_subset(const ChunkRanges& a, const ChunkRanges& b) {
  return difference(a, b).empty();
}

bool holds_last_chunk(uint64_t size, const ChunkRanges& set) {
  uint64_t n = chunks_of(size);
  // A blob of size 0 is treated as having a chunk 0.
  return set.contains(n == 0 ? 0 : n - 1);
}

uint64_t bytes_within(const ChunkRanges& set, uint64_t size) {
  auto b = set.boundaries();
  uint64_t total = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint64_t s = b[i];
    // Stops before the multiplication, which could overflow for a start far beyond the blob.
    if (s >= chunks_of(size)) break;
    uint64_t start = s * kChunkSize;
    // Ranges that reach past the blob are clipped to its size, so a partial last chunk counts with
    // its real length. In a blob of two and a half chunks, the set from 1 onwards holds one and a
    // half chunks of bytes.
    uint64_t end = size;
    if (i + 1 < b.size() && b[i + 1] < chunks_of(size)) end = b[i + 1] * kChunkSize;
    if (end > start) total += end - start;
  }
  return total;
}

ChunkRanges truncate(const ChunkRanges& sel, uint64_t size) {
  auto b = sel.boundaries();
  uint64_t n = chunks_of(size);
  uint64_t last = n == 0 ? 0 : n - 1;
  size_t k = b.size();
  auto it = std::lower_bound(b.begin(), b.end(), last);
  size_t p = static_cast<size_t>(it - b.begin());
  size_t keep;
  if (it != b.end() && *it == last) {
    if (p % 2 == 0) {
      keep = p + 1;
    } else {
      keep = p + 1 == k ? p + 1 : p;
    }
  } else if (p % 2 == 0) {
    keep = p == k ? p : p + 1;
  } else {
    keep = p;
  }
  return RangesAccess::make(Boundaries(b.data(), b.data() + keep));
}

// Neither half is clipped to its side: 2..10 split at 8 gives 2 onwards on the left and 2..10 on
// the right. Each half is thus meaningful only for chunks on its own side of middle.
std::pair<ChunkRanges, ChunkRanges> split(const ChunkRanges& sel, uint64_t start, uint64_t middle) {
  auto b = sel.boundaries();
  size_t k = b.size();
  auto it = std::lower_bound(b.begin(), b.end(), middle);
  size_t i = static_cast<size_t>(it - b.begin());
  bool found = it != b.end() && *it == middle;
  size_t right_start;
  if (found) {
    right_start = i % 2 == 0 ? i : std::min(i + 1, k);
  } else {
    // An odd index means that middle lies inside a range, so the right half also takes that
    // range's start.
    right_start = i % 2 == 0 ? i : i - 1;
  }
  // A part that covers its whole side is the full selection.
  static constexpr uint64_t kAll[] = {0};
  Boundaries left(b.data(), b.data() + i);
  Boundaries right(b.data() + right_start, b.data() + k);
  if (left.size() == 1 && left[0] <= start) left = Boundaries(kAll, kAll + 1);
  if (right.size() == 1 && right[0] <= middle) right = Boundaries(kAll, kAll + 1);
  return {RangesAccess::make(std::move(left)), RangesAccess::make(std::move(right))};
}

}  // namespace ranges

ChunkRangesSeq ChunkRangesSeq::all() {
  return ChunkRangesSeq({{0, ChunkRanges::all()}});
}

ChunkRangesSeq ChunkRangesSeq::root_only(ChunkRanges ranges) {
  return ChunkRangesSeq({{0, std::move(ranges)}, {1, ChunkRanges()}});
}

// Null means that the sequence has no entries at all; a first entry past offset 0 gives the empty
// set instead. Callers tell the two apart.
const ChunkRanges* ChunkRangesSeq::first_ranges() const {
  if (entries_.empty()) return nullptr;
  if (entries_[0].start == 0) return &entries_[0].ranges;
  return &empty_ranges();
}

const ChunkRanges& ChunkRangesSeq::ranges_at(uint64_t offset) const {
  const ChunkRanges* r = &empty_ranges();
  for (const auto& e : entries_) {
    // Relies on ascending starts: the last entry that starts at or before the offset applies.
    if (e.start > offset) break;
    r = &e.ranges;
  }
  return *r;
}

// An entry holds until the next one starts, so a last entry that is not empty makes the walk
// endless: all() yields 0, 1, 2 and so on. Callers need their own stop. root_only() yields offset
// 0, then meets the empty entry at 1 and ends.
std::optional<std::pair<uint64_t, const ChunkRanges*>> ChunkRangesSeq::NonEmptyIter::next() {
  if (current_ == nullptr) current_ = &empty_ranges();
  while (!ended_) {
    while (pos_ < seq_->entries_.size() && seq_->entries_[pos_].start <= index_) {
      current_ = &seq_->entries_[pos_].ranges;
      ++pos_;
    }
    if (!current_->empty()) {
      auto out = std::make_pair(index_, current_);
      ++index_;
      return out;
    }
    if (pos_ >= seq_->entries_.size()) {
      ended_ = true;
      break;
    }
    // Jump to the next entry instead of stepping one index at a time.
    index_ = std::max(index_ + 1, seq_->entries_[pos_].start);
  }
  return std::nullopt;
}

void RequestBuilder::add(uint64_t offset, const ChunkRanges& r) {
  // Offsets skipped over get empty sets, so memory grows with the highest offset and not with the
  // number of calls.
  if (dense_.size() <= offset) dense_.resize(offset + 1);
  ranges::combine_in_place(dense_[offset], r);
}

std::vector<ChunkRanges> RequestBuilder::finish() const {
  return dense_;
}

namespace {
// Writes an entry only where the set differs from the one before. For sets A, A, B the entries are
// 0:A and 2:B. Closed adds an empty set at 3; open lets B stand for each later offset.
ChunkRangesSeq build(const std::vector<ChunkRanges>& dense, bool closed) {
  std::vector<ChunkRangesSeq::Entry> entries;
  const ChunkRanges* prev = &empty_ranges();
  for (size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] != *prev) entries.push_back({i, dense[i]});
    prev = &dense[i];
  }
  if (closed && !prev->empty()) entries.push_back({dense.size(), ChunkRanges()});
  return ChunkRangesSeq(std::move(entries));
}
}  // namespace

ChunkRangesSeq RequestBuilder::build_closed(const std::vector<ChunkRanges>& dense) {
  return build(dense, true);
}
ChunkRangesSeq RequestBuilder::build_open(const std::vector<ChunkRanges>& dense) {
  return build(dense, false);
}

}  // namespace rovuvirod::blobstore

// A set of byte ranges [start, end), kept merged and sorted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace rovuvirod::platform::cloudfiles {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Stored ranges neither overlap nor touch, because add() merges both cases. So a given set of
// bytes has one representation, which lets operator== compare contents, and covers() can settle
// its answer with a single range.
class RangeSet {
 public:
  void add(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      // A range that merely touches is taken in too: with [0, 10) and [20, 30) held, add(10, 20)
      // takes start 0 from the first, then the loop swallows the second as 20 <= 20, leaving [0,
      // 30).
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

  void remove(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    std::vector<ByteRange> keep;
    while (it != ranges_.end() && it->first < end) {
      // The step back may have landed on a range that ends before the cut; it stays.
      if (it->second <= start) {
        ++it;
        continue;
      }
      if (it->first < start) keep.push_back({it->first, start});
      if (it->second > end) keep.push_back({end, it->second});
      it = ranges_.erase(it);
    }
    // A left remainder has the key of the range it came from, so it can go in only after that one
    // is erased. remove(10, 20) on [0, 30) leaves [0, 10) and [20, 30).
    for (auto r : keep) ranges_.emplace(r.start, r.end);
  }

  // Drops everything at or past `end`.
  void clip(uint64_t end) { remove(end, UINT64_MAX); }
  void clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }

  bool covers(uint64_t start, uint64_t end) const {
    if (start >= end) return true;
    // upper_bound gives the first range starting after `start`, so only the one before it can hold
    // that byte.
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= start && it->second >= end;
  }

  // The parts of [start, end) that the set does not hold.
  std::vector<ByteRange> missing(uint64_t start, uint64_t end) const {
    std::vector<ByteRange> out;
    uint64_t pos = start;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && pos < end; ++it) {
      if (it->second <= pos) continue;
      if (it->first >= end) break;
      if (it->first > pos) out.push_back({pos, it->first});
      // `pos` is the first byte not yet accounted for: with [10, 20) held, missing(0, 30) gives
      // [0, 10), moves to 20 and ends with [20, 30).
      pos = std::max(pos, it->second);
    }
    if (pos < end) out.push_back({pos, end});
    return out;
  }

  // The first part of [start, end) that the set does not hold, if any; as
  // missing(start, end).front(), without walking the rest.
  std::optional<ByteRange> first_gap(uint64_t start, uint64_t end) const {
    if (start >= end) return std::nullopt;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second > start) start = prev->second;  // held up to there; the next range starts later
    }
    if (start >= end) return std::nullopt;
    const uint64_t gap_end = it == ranges_.end() ? end : std::min(end, it->first);
    return ByteRange{start, gap_end};
  }

  uint64_t total() const {
    uint64_t sum = 0;
    for (auto& [s, e] : ranges_) sum += e - s;
    return sum;
  }

  std::vector<ByteRange> list() const {
    std::vector<ByteRange> out;
    out.reserve(ranges_.size());
    for (auto& [s, e] : ranges_) out.push_back({s, e});
    return out;
  }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace rovuvirod::platform::cloudfiles

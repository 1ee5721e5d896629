// Arrays filled without zeroing first, their pages faulted in ahead, and the
// integer decoder that checks every value it will read before it makes
// anything.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "rovuvirod/usd/gf/math.h"
#include "usdc/coding.h"
#include "usdc/large_arrays.h"

namespace rovuvirod::usd::usdc {
namespace {

std::string message(const CrateError& e) {
  std::string out = e.display();
  for (const tf::DynError* s = e.source(); s != nullptr; s = s->source()) out += " <- " + s->display();
  return out;
}

// Byte counts at and around the size from which blocks are faulted in at once.
const size_t kSizes[] = {
    0, 24, 4096, kPopulateMin - 24, kPopulateMin, kPopulateMin + 24, 3 * kPopulateMin + 48};

// Copies the same bytes out of sources shifted by 0 up to alignof(T) - 1, so at least one start is
// misaligned for any T wider than a byte. The division rounds down: 24 bytes hold no Matrix4d,
// which makes that size another empty case.
template <class T>
void check_copies_from_every_alignment() {
  for (size_t bytes : kSizes) {
    const size_t n = bytes / sizeof(T);
    // The extra alignof(T) bytes keep the largest shift inside the buffer.
    std::vector<uint8_t> src(n * sizeof(T) + alignof(T));
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t offset = 0; offset < alignof(T); ++offset) {
      const std::span<const uint8_t> stored(src.data() + offset, n * sizeof(T));
      const std::vector<T> v = array_from_bytes<T>(stored);
      ASSERT_EQ(v.size(), n) << bytes << " bytes at offset " << offset;
      // An empty vector may have a null data pointer, so memcmp is skipped when n is 0.
      EXPECT_TRUE(n == 0 || std::memcmp(v.data(), stored.data(), stored.size()) == 0)
          << bytes << " bytes at offset " << offset;
    }
  }
}

TEST(CrateLargeArrays, StoredElementsAreCopiedWhateverTheirAlignment) {
  check_copies_from_every_alignment<uint8_t>();
  check_copies_from_every_alignment<gf::Vec3f>();
  check_copies_from_every_alignment<int64_t>();
  check_copies_from_every_alignment<gf::Matrix4d>();
}

// The callback may carry state from one element to the next, so made_array has to call it once per
// index, rising from 0, also at sizes where pages are faulted in ahead.
TEST(CrateLargeArrays, MadeArraysMakeEachElementOnceAndInOrder) {
  for (size_t bytes : kSizes) {
    const size_t n = bytes / sizeof(uint64_t);
    size_t calls = 0;
    bool in_order = true;
    const auto v = made_array<uint64_t>(n, [&](size_t i) {
      in_order = in_order && i == calls;
      ++calls;
      // The multiplier is odd, so the wrapping product differs for each index and a misplaced
      // element shows up.
      return uint64_t{i} * 0x9E3779B97F4A7C15u;
    });
    EXPECT_EQ(calls, n) << bytes;
    EXPECT_TRUE(in_order) << bytes;
    ASSERT_EQ(v.size(), n) << bytes;
    for (size_t i = 0; i < n; ++i)
      if (v[i] != uint64_t{i} * 0x9E3779B97F4A7C15u) FAIL() << bytes << " bytes, element " << i;
  }
}

// room() spans the full capacity from the start, while size() stays 0 until keep() says how many
// of the bytes count.
TEST(CrateLargeArrays, ScratchKeepsWhatWasWrittenWithinItsCapacity) {
  for (size_t capacity : kSizes) {
    ScratchBytes s(capacity);
    ASSERT_EQ(s.room().size(), capacity);
    EXPECT_TRUE(s.empty());
    const size_t written = capacity / 2;
    for (size_t i = 0; i < written; ++i) s.room()[i] = static_cast<uint8_t>(i ^ 0x5A);
    s.keep(written);
    ASSERT_EQ(s.size(), written);
    for (size_t i = 0; i < written; ++i)
      if (s.bytes()[i] != static_cast<uint8_t>(i ^ 0x5A)) FAIL() << capacity << " capacity, byte " << i;
    // keep() clamps to the capacity, so asking for one byte too many gives the capacity rather
    // than a size past the block.
    s.keep(capacity + 1);
    EXPECT_EQ(s.size(), capacity);
  }
}

// A private anonymous block of whole pages, unmapped when it goes.
class Block {
 public:
  // mmap reports failure as MAP_FAILED, not null. It is turned into null here so that the
  // destructor and the caller's check need to test for null alone.
  explicit Block(size_t bytes)
      : bytes_(bytes),
        p_(static_cast<uint8_t*>(
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (p_ == MAP_FAILED) p_ = nullptr;
  }
  ~Block() {
    if (p_ != nullptr) ::munmap(p_, bytes_);
  }
  // The block owns its mapping, and a copy would unmap the same pages a second time.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() const { return p_; }
  // Whether each page is resident.
  std::vector<bool> resident() const {
    // mincore fills one byte per page, and pages are counted as 4096 bytes, so the block size has
    // to be a multiple of that.
    std::vector<unsigned char> in(bytes_ / 4096);
    EXPECT_EQ(::mincore(p_, bytes_, in.data()), 0);
    std::vector<bool> out(in.size());
    // Only the lowest bit tells whether the page is resident; the other bits have no defined
    // meaning.
    for (size_t i = 0; i < in.size(); ++i) out[i] = (in[i] & 1) != 0;
    return out;
  }

 private:
  size_t bytes_;
  uint8_t* p_;
};

TEST(CrateLargeArrays, PopulatingFaultsInEveryWholePageAndKeepsWhatPagesHold) {
  constexpr size_t kPage = 4096, kMiB = size_t{1} << 20;
  // Pages written beforehand, in runs, so that the shares of the threads
  // start and end inside runs and between them.
  struct Case {
    const char* name;
    // written_every counts in MiB: 3 writes MiB 0, 3, 6 and so on beforehand, and 0 writes none.
    size_t bytes, offset, length, threads, written_every;
  } cases[] = {
      {"below the minimum", 8 * kMiB, 0, kPopulateMin - kPage, 4, 0},
      {"one thread, all fresh", 24 * kMiB, 0, 24 * kMiB, 1, 0},
      {"four threads, all fresh", 64 * kMiB, 0, 64 * kMiB, 4, 0},
      {"four threads, ends inside pages", 64 * kMiB, 100, 64 * kMiB - 5000, 4, 0},
      {"four threads, every third MiB resident", 64 * kMiB, 0, 64 * kMiB, 4, 3},
      {"three threads, every other MiB resident", 48 * kMiB, 0, 48 * kMiB, 3, 2},
  };
  for (const Case& c : cases) {
    Block block(c.bytes);
    ASSERT_NE(block.data(), nullptr) << c.name;
    const size_t mibs = c.bytes / kMiB;
    // Each written MiB is filled with its index plus one, at most 64 here, so the fill is never
    // zero and differs from that of every other MiB.
    for (size_t m = 0; c.written_every != 0 && m < mibs; m += c.written_every)
      std::memset(block.data() + m * kMiB, static_cast<int>(m + 1), kMiB);
    populate_for_writing(block.data() + c.offset, c.length, c.threads);
    // Residency is taken before the contents are checked, because reading a page faults it in.
    const std::vector<bool> resident = block.resident();
    // The whole pages inside the range, and the written ones, are resident.
    const size_t first = (c.offset + kPage - 1) / kPage, last = (c.offset + c.length) / kPage;
    const bool populates = c.length >= kPopulateMin;
    for (size_t i = 0; i < resident.size(); ++i) {
      const bool written = c.written_every != 0 && (i * kPage / kMiB) % c.written_every == 0;
      const bool wanted = written || (populates && i >= first && i < last);
      ASSERT_EQ(resident[i], wanted) << c.name << ", page " << i;
    }
    // What the written pages held is there still; the others read as zero.
    for (size_t m = 0; m < mibs; ++m) {
      const bool written = c.written_every != 0 && m % c.written_every == 0;
      const uint8_t want = written ? static_cast<uint8_t>(m + 1) : 0;
      // A step of 1021 lands in each page about four times, at offsets that shift from page to
      // page.
      for (size_t at = m * kMiB; at < (m + 1) * kMiB; at += 1021)
        ASSERT_EQ(block.data()[at], want) << c.name << ", byte " << at;
    }
  }
}

// Deltas of every width: the common one (3), then ones that need 1, 2 and
// 4 bytes (32-bit) or 2, 4 and 8 bytes (64-bit), in an irregular order.
const int64_t kDeltas[] = {3, 100, 3, 1000, 100000, 3, 3, 3, -7, 3, int64_t{1} << 40, -300, 3, 3, 3};

// The two vectors run in parallel. A delta equal to the common one has no entry, as it stores no
// value.
struct Expected {
  std::vector<size_t> offset, width;  // of each stored value, in order
};

// Where each value lies, walked from the deltas alone.
Expected value_layout(size_t start, bool wide, const std::vector<int64_t>& deltas) {
  Expected e;
  size_t at = start;
  for (int64_t d : deltas) {
    // 3 is the most frequent delta in both lists, so its code is 0 and it takes no room.
    if (d == 3) continue;
    const bool narrow = wide ? (d >= INT16_MIN && d <= INT16_MAX) : (d >= INT8_MIN && d <= INT8_MAX);
    const bool middle = wide ? (d >= INT32_MIN && d <= INT32_MAX) : (d >= INT16_MIN && d <= INT16_MAX);
    // The 64-bit form doubles each width: 100 takes one byte in the 32-bit form and two in the
    // 64-bit one. By range, 1000 takes two bytes and 100000 four in either form.
    const size_t w = narrow ? (wide ? 2 : 1) : middle ? (wide ? 4 : 2) : (wide ? 8 : 4);
    e.offset.push_back(at);
    e.width.push_back(w);
    at += w;
  }
  return e;
}

TEST(CrateIntegerCoding, TruncatedValuesAreRefusedAtTheFirstMissingOne) {
  const size_t n = std::size(kDeltas);
  std::vector<int32_t> v32;
  std::vector<uint64_t> v64;
  std::vector<int64_t> d32, d64;
  int64_t sum = 0;
  for (int64_t d : kDeltas) {
    sum += d;
    // The cast keeps the low 32 bits, so the step of 2^40 leaves the 32-bit value unchanged. Its
    // delta there is 0, which is not the common one and so takes one byte.
    v32.push_back(static_cast<int32_t>(sum));
    v64.push_back(static_cast<uint64_t>(sum));
    // 32-bit values are coded by the deltas of what they hold.
    d32.push_back(int64_t{v32.back()} - (v32.size() > 1 ? int64_t{v32[v32.size() - 2]} : 0));
    d64.push_back(d);
  }
  struct Case {
    bool wide;
    std::vector<uint8_t> coded;
    const std::vector<int64_t>& deltas;
  } cases[] = {{false, encode_i32s(v32), d32}, {true, encode_ints64(v64), d64}};
  for (const auto& c : cases) {
    // The values follow the common delta and the code bytes. With 15 codes there are 4 code bytes,
    // so they start at 8 in the 32-bit form and at 12 in the 64-bit one.
    const size_t start = (c.wide ? 8 : 4) + (n + 3) / 4;
    const Expected layout = value_layout(start, c.wide, c.deltas);
    ASSERT_EQ(c.coded.size(), layout.offset.back() + layout.width.back()) << c.wide;
    // Each cut keeps the common delta and all codes and drops at least one value byte, so the
    // search for k below ends at a real entry.
    for (size_t len = start; len < c.coded.size(); ++len) {
      const std::span<const uint8_t> cut(c.coded.data(), len);
      size_t k = 0;
      while (layout.offset[k] + layout.width[k] <= len) ++k;
      const size_t w = layout.width[k];
      const std::string name = w == 1 ? "i8" : w == 2 ? "i16" : w == 4 ? "i32" : "i64";
      // The error names the first value that does not fit whole. In the 32-bit form cut to 10
      // bytes, 100 sits at offset 8 and 1000 needs offsets 9 and 10, so the message reports an i16
      // at offset 9.
      const std::string want = fmt::format(
          "failed to read pod {} <- corrupt crate data: {} bytes at offset {} reach past the {}-byte stream",
          name, w, layout.offset[k], len);
      if (c.wide) {
        auto r = decode_i64s(cut, n);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(message(r.error()), want);
        EXPECT_FALSE(decode_ints64(cut, n)) << len;
      } else {
        auto r = decode_ints32(cut, n);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(message(r.error()), want);
      }
    }
    // The uncut streams have to decode, which shows that the refusals above come from the cuts
    // alone.
    if (c.wide) {
      auto whole = decode_i64s(c.coded, n);
      ASSERT_TRUE(whole) << message(whole.error());
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<uint64_t>((*whole)[i]), v64[i]) << i;
    } else {
      auto whole = decode_ints32(c.coded, n);
      ASSERT_TRUE(whole) << message(whole.error());
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<int32_t>((*whole)[i]), v32[i]) << i;
    }
  }
}

}  // namespace
}  // namespace rovuvirod::usd::usdc

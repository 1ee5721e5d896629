#include "xxh3_stream.h"
#include "xxh64_stream.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

namespace rovuvirod::connector {
namespace {

using xxh3::best_kernel;
using xxh3::Hash128;
using xxh3::kBlock;
using xxh3::Kernel;
using xxh3::kStripe;
using xxh3::usable_kernels;

std::vector<unsigned char> random_bytes(size_t size, unsigned seed) {
  std::vector<unsigned char> out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Feeds `data` to `s` in pieces cycling through `pieces` (0: all at once).
template <class Stream>
Stream fed(Stream s, const std::vector<unsigned char>& data, const std::vector<size_t>& pieces) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t piece = pieces[i % pieces.size()];
    const size_t n = piece == 0 ? data.size() - at : std::min(piece, data.size() - at);
    s.update(data.data() + at, n);
    at += n;
  }
  return s;
}

// Split patterns: single bytes, pieces around a stripe and a block, uneven
// mixes that leave the buffer at every fill level, and one update.
const std::vector<std::vector<size_t>> kSplits = {{0},  {1},      {7},   {63},          {64, 1},
                                                  {65}, {255, 2}, {257}, {1000, 3, 24}, {1025, 5, 1023, 64}};

// Every core on this CPU, on every length up to a few blocks, in every split,
// against the one-shot digests of the library (which xxhsum prints).
TEST(Xxh3Stream, EveryCoreMatchesOneShotDigests) {
  const auto data = random_bytes(4 * kBlock + 3 * kStripe + 7, 11);
  for (const Kernel& kernel : usable_kernels()) {
    for (size_t size = 0; size <= data.size(); ++size) {
      const std::vector<unsigned char> part(data.begin(), data.begin() + size);
      const uint64_t want64 = XXH3_64bits(part.data(), size);
      const XXH128_hash_t want128 = XXH3_128bits(part.data(), size);
      for (const auto& split : kSplits) {
        const auto s = fed(xxh3::Stream(kernel), part, split);
        ASSERT_EQ(s.digest64(), want64) << kernel.name << " size " << size << " first piece " << split[0];
        const Hash128 h = s.digest128();
        ASSERT_EQ(h.low, want128.low64) << kernel.name << " size " << size << " first piece " << split[0];
        ASSERT_EQ(h.high, want128.high64) << kernel.name << " size " << size << " first piece " << split[0];
      }
    }
  }
}

// Long inputs, fed in read-sized pieces and at odd offsets so that blocks
// straddle updates.
TEST(Xxh3Stream, EveryCoreMatchesOnLongInputs) {
  const auto data = random_bytes((size_t{1} << 20) + 4097, 12);
  const std::vector<std::vector<size_t>> splits = {{0}, {65536}, {65535, 1}, {4093, 70001}, {1, 1024, 16383}};
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{300007}, data.size()}) {
    const std::vector<unsigned char> part(data.begin(), data.begin() + size);
    const uint64_t want64 = XXH3_64bits(part.data(), size);
    const XXH128_hash_t want128 = XXH3_128bits(part.data(), size);
    for (const Kernel& kernel : usable_kernels()) {
      for (const auto& split : splits) {
        const auto s = fed(xxh3::Stream(kernel), part, split);
        EXPECT_EQ(s.digest64(), want64) << kernel.name << " size " << size << " first piece " << split[0];
        EXPECT_EQ(s.digest128().low, want128.low64) << kernel.name << " size " << size;
        EXPECT_EQ(s.digest128().high, want128.high64) << kernel.name << " size " << size;
      }
    }
  }
}

// A digest leaves the stream as it was: it can go on and digest again.
TEST(Xxh3Stream, DigestMidwayLeavesTheStreamGoing) {
  const auto data = random_bytes(5000, 13);
  for (const Kernel& kernel : usable_kernels()) {
    xxh3::Stream s(kernel);
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1) {
      const size_t n = std::min(piece, data.size() - at);
      s.update(data.data() + at, n);
      ASSERT_EQ(s.digest64(), XXH3_64bits(data.data(), at + n)) << kernel.name << " after " << at + n;
    }
  }
}

// The vector cores are offered exactly where the CPU has them, so the tests
// above do run them here.
TEST(Xxh3Stream, OffersTheCoresTheCpuHas) {
  std::vector<std::string> names;
  for (const Kernel& k : usable_kernels()) names.push_back(k.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "scalar");
  EXPECT_EQ(best_kernel().name, names.back());
#if defined(__x86_64__)
  const auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("sse2"));
  EXPECT_EQ(has("avx2"), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(has("avx512"), __builtin_cpu_supports("avx512f") != 0);
#endif
}

// XXH64 on every length up to a few stripes past every tail length, and on
// long inputs, in every split, against the library's one-shot digest.
TEST(Xxh64Stream, MatchesOneShotDigests) {
  const auto data = random_bytes(300007, 14);
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, data.size()}) sizes.push_back(size);
  auto splits = kSplits;
  splits.push_back({31, 33, 65536});
  for (size_t size : sizes) {
    const std::vector<unsigned char> part(data.begin(), data.begin() + size);
    const uint64_t want = XXH64(part.data(), size, 0);
    for (const auto& split : splits)
      ASSERT_EQ(fed(xxh64::Stream(), part, split).digest(), want)
          << "size " << size << " first piece " << split[0];
  }
}

TEST(Xxh64Stream, DigestMidwayLeavesTheStreamGoing) {
  const auto data = random_bytes(3000, 15);
  xxh64::Stream s;
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 2 + 1) {
    const size_t n = std::min(piece, data.size() - at);
    s.update(data.data() + at, n);
    ASSERT_EQ(s.digest(), XXH64(data.data(), at + n, 0)) << "after " << at + n;
  }
}

}  // namespace
}  // namespace rovuvirod::connector

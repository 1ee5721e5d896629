#include "rovuvirod/crypto/blake3.h"

#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "rovuvirod/testing/process.h"
#include "test_util.h"

namespace rovuvirod::crypto::blake3 {
namespace {

using test::Bytes;

constexpr size_t kGroup = 16 * kChunkSize;

// The root of `input` rebuilt from independently hashed leaves of
// `leaf_size` bytes (a power-of-two number of chunks) and parent nodes,
// splitting as the BLAKE3 tree does: the left subtree takes the largest
// power-of-two number of chunks that leaves bytes on the right.
Hash root_from_leaves(std::span<const uint8_t> input, size_t leaf_size, uint64_t start_chunk = 0,
                      bool is_root = true) {
  if (input.size() <= leaf_size) return hash_subtree(start_chunk, input, is_root);
  const size_t left = std::bit_floor((input.size() - 1) / kChunkSize) * kChunkSize;
  const Hash l = root_from_leaves(input.first(left), leaf_size, start_chunk, false);
  const Hash r = root_from_leaves(input.subspan(left), leaf_size, start_chunk + left / kChunkSize, false);
  return parent_cv(l, r, is_root);
}

// The input pattern of the official vectors: byte i is i mod 251.
Bytes vector_input(size_t n) {
  Bytes input(n);
  for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i % 251);
  return input;
}

TEST(Blake3, OfficialVectors) {
  const std::string json =
      test::read_oracle_file("/usr/share/gocode/src/lukechampine.com/blake3/testdata/vectors.json");
  if (json.empty()) return;
  const auto vectors = nlohmann::json::parse(json);
  size_t cases = 0;
  for (const auto& c : vectors.at("cases")) {
    const size_t n = c.at("input_len").get<size_t>();
    const Bytes input = vector_input(n);
    // The vectors give 131 bytes of extended output; the hash is its start.
    const std::string expected = c.at("hash").get<std::string>().substr(0, 2 * kHashSize);
    SCOPED_TRACE(n);
    EXPECT_EQ(test::to_hex(hash(input)), expected);
    EXPECT_EQ(test::to_hex(root_from_leaves(input, kChunkSize)), expected);
    EXPECT_EQ(test::to_hex(root_from_leaves(input, kGroup)), expected);
    ++cases;
  }
  EXPECT_GE(cases, 20u);  // the file parsed into its cases
}

TEST(Blake3, MatchesB3sumAroundEveryBoundary) {
  ROVU_REQUIRE_ORACLE(b3sum, "b3sum");
  const size_t sizes[] = {0,     1,     1023,  1024,  1025,          16383,        16384,
                          16385, 32768, 32769, 65537, (1 << 20) + 1, (8 << 20) + 1};
  for (const size_t n : sizes) {
    SCOPED_TRACE(n);
    const Bytes input = test::random_bytes(n, static_cast<uint32_t>(n));
    const auto run = test_support::run_process({b3sum, "--no-names", "--num-threads", "1"},
                                               std::string(input.begin(), input.end()));
    ASSERT_TRUE(run.has_value() && run->ok());
    const std::string expected = run->out.substr(0, 2 * kHashSize);
    EXPECT_EQ(test::to_hex(hash(input)), expected);
    EXPECT_EQ(test::to_hex(hash_parallel(input, 4)), expected);
    EXPECT_EQ(test::to_hex(root_from_leaves(input, kGroup)), expected);
  }
}

TEST(Blake3, SubtreeAtAnOffsetIsThePlaceInTheWholeTree) {
  // Four groups hashed as one input, and group 2 (chunks 32..47) hashed on
  // its own at its counter: rebuilding from the groups reproduces the root,
  // while the same bytes at another counter give another value.
  const Bytes input = test::random_bytes(4 * kGroup, 7);
  const auto group2 = std::span<const uint8_t>(input).subspan(2 * kGroup, kGroup);
  const Hash left = parent_cv(hash_subtree(0, std::span(input).first(kGroup), false),
                              hash_subtree(16, std::span(input).subspan(kGroup, kGroup), false), false);
  const Hash right = parent_cv(hash_subtree(32, group2, false),
                               hash_subtree(48, std::span(input).subspan(3 * kGroup), false), false);
  EXPECT_EQ(parent_cv(left, right, true), hash(input));
  EXPECT_NE(hash_subtree(32, group2, false), hash_subtree(0, group2, false));
  EXPECT_NE(parent_cv(left, right, false), parent_cv(left, right, true));
}

TEST(Blake3, ManySubtreesAtOnceEqualOneAtATime) {
  // Each case lays parts out back to back in one buffer from byte `shift`
  // (so that some inputs are unaligned); parts[i] = {start chunk, bytes}.
  // Runs of equal power-of-two parts go through the wide path, with breaks
  // in the counters, in the size, past one pass, and anything else falls
  // back; every value must equal the part hashed on its own.
  struct Case {
    const char* name;
    size_t shift;
    std::vector<std::pair<uint64_t, size_t>> parts;
  };
  std::vector<std::pair<uint64_t, size_t>> many_groups, many_chunks;
  for (uint64_t g = 0; g < 37; ++g) many_groups.emplace_back(16 * g, kGroup);
  for (uint64_t c = 0; c < 300; ++c) many_chunks.emplace_back(c * 3 + 5, kChunkSize);
  const Case cases[] = {
      {"one group", 0, {{0, kGroup}}},
      {"consecutive groups", 0, {{16, kGroup}, {32, kGroup}, {48, kGroup}, {64, kGroup}}},
      {"groups with a gap, unaligned", 1, {{0, kGroup}, {48, kGroup}, {64, kGroup}, {1024, kGroup}}},
      {"more groups than one pass", 3, many_groups},
      {"single chunks at scattered counters", 0, many_chunks},
      {"sizes change within the run",
       0,
       {{0, 2 * kChunkSize},
        {2, 2 * kChunkSize},
        {4, 4 * kChunkSize},
        {8, kChunkSize},
        {9, kChunkSize},
        {10, 2 * kChunkSize}}},
      {"non-power-of-two and partial parts",
       5,
       {{0, kGroup}, {16, 3 * kChunkSize}, {32, kGroup}, {48, kGroup - 1}, {64, 1}, {80, 0}, {96, kGroup}}},
      {"larger than one pass", 0, {{0, 512 * kChunkSize}, {512, 256 * kChunkSize}, {768, kGroup}}},
      {"none", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = c.shift;
    for (const auto& [start, len] : c.parts) total += len;
    const Bytes input = test::random_bytes(total, static_cast<uint32_t>(total));
    std::vector<Subtree> parts;
    size_t at = c.shift;
    for (const auto& [start, len] : c.parts) {
      parts.push_back({start, std::span<const uint8_t>(input).subspan(at, len)});
      at += len;
    }
    std::vector<Hash> got(parts.size());
    hash_subtrees(parts, got);
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], hash_subtree(parts[i].start_chunk, parts[i].input, false));
    }
  }
}

TEST(Blake3, ManySubtreesRebuildTheRootB3sumGives) {
  // The groups of a 1 MiB + 1 input hashed in one call, with the tail group
  // hashed alone, rebuild b3sum's hash: ties the wide path to the reference
  // rather than only to our own single-subtree path.
  ROVU_REQUIRE_ORACLE(b3sum, "b3sum");
  const size_t n = (size_t{1} << 20) + 1;
  const Bytes input = test::random_bytes(n, 11);
  const auto run = test_support::run_process({b3sum, "--no-names", "--num-threads", "1"},
                                             std::string(input.begin(), input.end()));
  ASSERT_TRUE(run.has_value() && run->ok());
  std::vector<Subtree> parts;
  for (size_t at = 0; at < n; at += kGroup) {
    parts.push_back({at / kChunkSize, std::span<const uint8_t>(input).subspan(at, std::min(kGroup, n - at))});
  }
  std::vector<Hash> cvs(parts.size());
  hash_subtrees(parts, cvs);
  // 64 full groups and the one-byte tail: the left half is the 64 groups.
  std::vector<Hash> level(cvs.begin(), cvs.end() - 1);
  while (level.size() > 1) {
    std::vector<Hash> up;
    for (size_t i = 0; i < level.size(); i += 2) up.push_back(parent_cv(level[i], level[i + 1], false));
    level = std::move(up);
  }
  EXPECT_EQ(test::to_hex(parent_cv(level[0], cvs.back(), true)), run->out.substr(0, 2 * kHashSize));
}

}  // namespace
}  // namespace rovuvirod::crypto::blake3

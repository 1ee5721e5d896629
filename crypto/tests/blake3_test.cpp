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

}  // namespace
}  // namespace rovuvirod::crypto::blake3

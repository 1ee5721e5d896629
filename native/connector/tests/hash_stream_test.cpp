#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod_connector.h"

namespace rovuvirod::connector {
namespace {

struct Algorithm {
  const char* name;
  const char* xxhsum_flag;
  size_t hex_length;
};
constexpr Algorithm kAlgorithms[] = {
    {"xxh32", "-H0", 8}, {"xxh64", "-H1", 16}, {"xxh3", "-H3", 16}, {"xxh128", "-H2", 32}};

std::string digest(hash_stream* s) {
  char* text = hash_stream_digest(s);
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  free_string(text);
  return out;
}

// xxhsum prints "HEX  FILE", or "XXH3 (FILE) = HEX" for XXH3.
std::string xxhsum_digest(const std::string& xxhsum, const char* flag, const std::filesystem::path& file) {
  auto run = test_support::run_process({xxhsum, flag, file.string()});
  EXPECT_TRUE(run && run->ok());
  std::string line = run ? run->out : "";
  if (auto eq = line.find(" = "); eq != std::string::npos)
    return line.substr(eq + 3, line.find('\n') - eq - 3);
  return line.substr(0, line.find(' '));
}

// Feeds `data` in pieces of `piece` bytes and returns the digest.
std::string hash_in_pieces(const char* name, const std::vector<unsigned char>& data, size_t piece) {
  hash_stream* s = hash_stream_create(name);
  EXPECT_NE(s, nullptr);
  for (size_t i = 0; i < data.size(); i += piece)
    EXPECT_EQ(hash_stream_update(s, data.data() + i, std::min(piece, data.size() - i)), 0);
  std::string out = digest(s);
  hash_stream_free(s);
  return out;
}

TEST(HashStream, DigestsMatchXxhsumInAnySplit) {
  ROVU_REQUIRE_ORACLE(xxhsum, "xxhsum");
  std::vector<unsigned char> data(300007);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  auto dir = std::filesystem::temp_directory_path() / ("hash_stream_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (size_t size :
       {size_t{0}, size_t{3}, size_t{240}, size_t{241}, size_t{1024}, size_t{65537}, data.size()}) {
    auto file = dir / ("in" + std::to_string(size));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
    std::vector<unsigned char> part(data.begin(), data.begin() + size);
    for (const Algorithm& a : kAlgorithms) {
      std::string want = xxhsum_digest(xxhsum, a.xxhsum_flag, file);
      ASSERT_EQ(want.size(), a.hex_length) << a.name;
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20})
        EXPECT_EQ(hash_in_pieces(a.name, part, piece), want)
            << a.name << " size " << size << " piece " << piece;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(HashStream, NamesAreExact) {
  for (const char* name : {"XXH64", "xxh3_64", "xxh", "", "xxh128 "})
    EXPECT_EQ(hash_stream_create(name), nullptr);
  EXPECT_EQ(hash_stream_create(nullptr), nullptr);
}

TEST(HashStream, DigestLeavesTheStreamUsable) {
  for (const Algorithm& a : kAlgorithms) {
    hash_stream* s = hash_stream_create(a.name);
    ASSERT_NE(s, nullptr);
    std::string empty = digest(s);
    EXPECT_EQ(empty, hash_in_pieces(a.name, {}, 1));
    EXPECT_EQ(hash_stream_update(s, "ab", 2), 0);
    std::string first = digest(s);
    EXPECT_EQ(digest(s), first);
    EXPECT_EQ(hash_stream_update(s, "c", 1), 0);
    EXPECT_EQ(digest(s), hash_in_pieces(a.name, {'a', 'b', 'c'}, 3));
    EXPECT_NE(first, empty);
    hash_stream_free(s);
  }
}

TEST(HashStream, NullArguments) {
  hash_stream* s = hash_stream_create("xxh64");
  std::string before = digest(s);
  EXPECT_EQ(hash_stream_update(s, nullptr, 0), 0);
  EXPECT_EQ(hash_stream_update(s, nullptr, 1), -1);
  EXPECT_EQ(digest(s), before);
  EXPECT_EQ(hash_stream_update(nullptr, "a", 1), -1);
  EXPECT_EQ(hash_stream_digest(nullptr), nullptr);
  hash_stream_free(nullptr);
  free_string(nullptr);
  hash_stream_free(s);
}

}  // namespace
}  // namespace rovuvirod::connector

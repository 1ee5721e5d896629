// Helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/testing/oracle.h"

namespace rovuvirod::crypto::test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  auto bytes = common::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

inline Bytes hex_field(const nlohmann::json& field) {
  return from_hex(field.get_ref<const std::string&>());
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  return common::hex_encode(bytes);
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A test data file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The contents of a data file installed by a Debian package, or empty after
// recording a skip (a failure under CI=true) when it is missing.
inline std::string read_oracle_file(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) return read_file(path);
  if (rovuvirod::test_support::running_under_ci()) {
    [&]() { FAIL() << "oracle data missing under CI=true: " << path; }();
  } else {
    [&]() { GTEST_SKIP() << "oracle data missing: " << path; }();
  }
  return {};
}

}  // namespace rovuvirod::crypto::test

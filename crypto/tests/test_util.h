// Helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/testing/oracle.h"

namespace rovuvirod::crypto::test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline Bytes hex_field(const nlohmann::json& field) {
  return from_hex(std::string_view(field.get_ref<const std::string&>()));
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

// Small zip archives made by our own writer, for tests of packages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ar/zip.h"
#include "rovuvirod/usd/ar/asset.h"

namespace rovuvirod::usd::ar {

inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

inline std::string text_of(const AssetBytes& b) {
  auto v = b.view();
  return {v.begin(), v.end()};
}

struct EntrySpec {
  std::string name;
  std::string data;
  zip::EntryOptions options = {};
};

// Stored entries in the given order, after `prefix` filler bytes.
inline std::vector<uint8_t> make_zip(const std::vector<EntrySpec>& entries, size_t prefix = 0) {
  MemoryOutput out;
  out.put(std::vector<uint8_t>(prefix, 'x'));
  zip::Writer w(out);
  for (const auto& e : entries) EXPECT_TRUE(w.add(e.name, bytes_of(e.data), e.options));
  EXPECT_TRUE(w.finish());
  return std::move(out).take();
}

}  // namespace rovuvirod::usd::ar

// A resolver over files held in memory for tests, counting the opens; a
// package-relative path opens the entry through the package cache of the
// thread's cache scope.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/ar/resolver.h"

namespace rovuvirod::usd::ar {

class MemoryResolver final : public Resolver {
 public:
  // Keyed by the exact path passed to open_asset; nothing is normalised or anchored.
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<std::string, int> opens;
  // Read on each cache_identity() call, so a test can change it between opens or clear it to
  // report no identity.
  std::optional<uint64_t> identity = 7;

  std::string make_identifier(std::string_view a, std::optional<std::string_view>) override {
    return std::string(a);
  }
  // Any identifier resolves to itself, even one with no file behind it; a missing file fails only
  // when it is opened.
  std::optional<std::string> resolve(std::string_view id) override { return std::string(id); }
  std::optional<std::string> locate_new_asset(std::string_view id) override { return std::string(id); }
  common::Expected<std::unique_ptr<AssetStream>, OpenError> open_asset(std::string_view path) override {
    // Counted before the lookup, so failed opens count too. An entry inside a package is counted
    // under its full package-relative path, apart from the package's own path.
    ++opens[std::string(path)];
    if (auto split = split_package_relative_path(path)) {
      auto bytes = open_packaged_asset(*this, split->package, split->entry);
      // The entry's error supplies the message and is also kept as the source, so the cause chain
      // stays readable.
      if (!bytes)
        return std::unexpected(OpenError{{common::ErrorKind::io, bytes.error()->display()}, bytes.error()});
      return std::make_unique<BytesAsset>(std::move(*bytes));
    }
    auto it = files.find(std::string(path));
    if (it == files.end())
      return std::unexpected(OpenError{{common::ErrorKind::not_found, "no such file"}, nullptr});
    return std::make_unique<BytesAsset>(AssetBytes::shared(it->second));
  }
  std::string extension(std::string_view p) override { return get_extension(p); }
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view) override { return false; }
  std::string normalize_identifier(std::string_view id) override { return std::string(id); }
  ResolverContext new_context() override { return {}; }
  std::optional<int64_t> modification_time(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::string description() override { return {}; }
  std::optional<uint64_t> cache_identity() override { return identity; }
};

}  // namespace rovuvirod::usd::ar

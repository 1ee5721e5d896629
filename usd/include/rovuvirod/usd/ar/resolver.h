// The asset-resolution interface through which the USD library turns asset
// paths into identifiers, identifiers into resolved paths and resolved paths
// into open streams. Implementations (the default resolver over the file
// system, the job-file resolver of the scene converter) live elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/ar/asset.h"

namespace rovuvirod::usd::ar {

class UsdzError;

// The error of opening an asset: an operating-system error, or, for an entry
// of a package, the package's error carried inside (shared, so a package
// opened through another package hands the same error back).
struct OpenError {
  common::Error error;
  std::shared_ptr<const UsdzError> package;
};

// A resolved path and the flag a package format sets when it rewrote the path
// to a package entry.
struct ResolvedPath {
  std::string path;
  uint8_t flag = 0;
  friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;
};

struct ResolverContext {};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string make_identifier(std::string_view asset_path,
                                      std::optional<std::string_view> anchor) = 0;
  virtual std::optional<std::string> resolve(std::string_view identifier) = 0;
  virtual std::optional<std::string> locate_new_asset(std::string_view identifier) = 0;
  virtual std::expected<std::unique_ptr<AssetStream>, OpenError> open_asset(
      std::string_view resolved_path) = 0;
  virtual std::string extension(std::string_view path) = 0;
  virtual std::vector<std::string> uri_schemes() = 0;
  virtual bool is_search_dependent(std::string_view path) = 0;
  virtual std::string normalize_identifier(std::string_view identifier) = 0;
  virtual ResolverContext new_context() = 0;
  virtual std::optional<int64_t> modification_time(std::string_view asset_path,
                                                   std::string_view resolved_path) = 0;
  virtual std::string description() = 0;
  // Resolvers reporting the same identity share cached packages; none: no caching.
  virtual std::optional<uint64_t> cache_identity() = 0;
};

}  // namespace rovuvirod::usd::ar

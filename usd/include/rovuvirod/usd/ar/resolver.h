// The asset-resolution interface through which the USD library turns asset
// paths into identifiers, identifiers into resolved paths and resolved paths
// into open streams; the handle through which the library holds a resolver;
// and the text classes of asset paths.
//
// Implementations: DefaultResolver (default_resolver.h), over the file
// system, and the scene converter's resolver of the job's own files. A
// missing asset is an empty result, never an error; only open_asset fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/ar/asset.h"

namespace rovuvirod::usd::sdf {
class LayerStoreHolder;  // the layer store a handle serves (sdf/layer_store.h)
}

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

// What new_context gives: an empty record that nothing reads.
struct ResolverContext {};

// The twelve operations, in their fixed order.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Never fails: at worst the asset path unchanged.
  virtual std::string make_identifier(std::string_view asset_path,
                                      std::optional<std::string_view> anchor) = 0;
  virtual std::optional<std::string> resolve(std::string_view identifier) = 0;
  virtual std::optional<std::string> locate_new_asset(std::string_view identifier) = 0;
  virtual common::Expected<std::unique_ptr<AssetStream>, OpenError> open_asset(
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

// The shared holder of one resolver, through which layers, the layer store
// and stages reach it; copies share the resolver, released with the last.
// It forwards every operation, except that a text beginning with "anon:"
// (an in-memory layer) is its own identifier, is not search-dependent and
// normalizes to itself without asking the resolver.
class ResolverHandle final : public Resolver {
 public:
  explicit ResolverHandle(std::shared_ptr<Resolver> resolver,
                          std::shared_ptr<sdf::LayerStoreHolder> store = nullptr)
      : resolver_(std::move(resolver)), store_(std::move(store)) {}

  std::string make_identifier(std::string_view asset_path, std::optional<std::string_view> anchor) override;
  std::optional<std::string> resolve(std::string_view identifier) override {
    return resolver_->resolve(identifier);
  }
  std::optional<std::string> locate_new_asset(std::string_view identifier) override {
    return resolver_->locate_new_asset(identifier);
  }
  common::Expected<std::unique_ptr<AssetStream>, OpenError> open_asset(
      std::string_view resolved_path) override {
    return resolver_->open_asset(resolved_path);
  }
  std::string extension(std::string_view path) override { return resolver_->extension(path); }
  std::vector<std::string> uri_schemes() override { return resolver_->uri_schemes(); }
  bool is_search_dependent(std::string_view path) override;
  std::string normalize_identifier(std::string_view identifier) override;
  ResolverContext new_context() override { return resolver_->new_context(); }
  std::optional<int64_t> modification_time(std::string_view asset_path,
                                           std::string_view resolved_path) override {
    return resolver_->modification_time(asset_path, resolved_path);
  }
  std::string description() override { return resolver_->description(); }
  std::optional<uint64_t> cache_identity() override { return resolver_->cache_identity(); }

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  // The binding to the layer store this handle serves; null when unbound.
  const std::shared_ptr<sdf::LayerStoreHolder>& store_holder() const { return store_; }

 private:
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<sdf::LayerStoreHolder> store_;
};

// ---- the text classes of asset paths -------------------------------------

// Begins with "anon:": a layer that exists only in memory.
bool is_anonymous_identifier(std::string_view text) noexcept;
// An ASCII letter and ":" ("C:", "c:x").
bool is_drive_form(std::string_view text) noexcept;
// Begins with "\" or "/".
bool is_rooted_form(std::string_view text) noexcept;
// Drive form or rooted form.
bool is_absolute_looking(std::string_view text) noexcept;
// Relative-looking, and its first component is neither "." nor ".." ("" too).
bool is_search_path(std::string_view text) noexcept;
// Splits at "\" and "/", drops empty and "." pieces, joins with "/"; ".."
// stays. Unchanged when there is nothing to drop and no "\".
std::string clean_relative_path(std::string_view text);
// Absolute-looking texts unchanged, others through clean_relative_path.
std::string normalize_plain_path(std::string_view text);

}  // namespace rovuvirod::usd::ar

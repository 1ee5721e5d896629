// The default resolver: asset paths against the file system, an ordered
// list of search paths and the current directory, and entries of USDZ
// packages by package-relative paths ("pack.usdz[scene.usda]").
//
// Identifiers anchor at the directory of the layer that mentions the asset;
// a search path ("tex/a.png") that does not exist next to it stays relative
// and is looked up in the search paths, then in the current directory. The
// file system is consulted on every call; only opened packages are cached,
// per cache scope. The scene converter never uses this resolver: it opens
// only the job's own files through a resolver of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/resolver.h"

namespace rovuvirod::usd::ar {

class DefaultResolver final : public Resolver {
 public:
  // No search paths; a cache identity drawn from the process-wide counter.
  DefaultResolver();

  std::string make_identifier(std::string_view asset_path, std::optional<std::string_view> anchor) override;
  std::optional<std::string> resolve(std::string_view identifier) override;
  std::optional<std::string> locate_new_asset(std::string_view identifier) override;
  common::Expected<std::unique_ptr<AssetStream>, OpenError> open_asset(
      std::string_view resolved_path) override;
  std::string extension(std::string_view path) override;
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view path) override { return is_search_path(path); }
  std::string normalize_identifier(std::string_view identifier) override;
  ResolverContext new_context() override { return {}; }
  // The file's last-write time in the file clock's ticks; none when its metadata cannot be read.
  std::optional<int64_t> modification_time(std::string_view asset_path,
                                           std::string_view resolved_path) override;
  // The quoted debug text of each search path, back to back.
  std::string description() override;
  std::optional<uint64_t> cache_identity() override { return identity_; }

  std::vector<std::filesystem::path> search_paths;

  // The first existing candidate: an absolute path itself, else each search
  // path joined with it, else the current directory joined with it; its
  // canonical form (none when that fails).
  std::optional<std::filesystem::path> search(std::string_view text) const;

 private:
  uint64_t identity_;
};

// The canonical form of an existing file or directory; otherwise the path
// rebuilt from its components ("." dropped, ".." kept as written).
std::string absolute_identifier_text(const std::filesystem::path& path);
// normalize_plain_path as a platform path.
std::filesystem::path normalize_platform_path(std::string_view text);

}  // namespace rovuvirod::usd::ar

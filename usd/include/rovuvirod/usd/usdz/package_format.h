// The packaged layer format (extension "usdz"): a zip archive whose first
// entry in file order is the layer it stands for. Reading takes that root
// layer (text or binary, following packages nested inside packages up to 33
// deep); writing stores the layer as the single entry "layer.usdc", stored,
// aligned to 64 bytes and without wall-clock time, so equal layers give
// equal packages.
//
// Entry points:
//   read_bytes(bytes)                          the root layer of package bytes
//   read_from_path(resolver, path)             the same through the resolver
//   resolve_root_layer_path(resolver, path)    "a.usdz" -> "a.usdz[layer.usdc]"
//   package_entry_names(resolver, path)        entry names in archive order
//   forget_package(resolver, path)             drops cached packages
//   write_to_sink(data, out), write_to_bytes(data), write_file(data, path)
//
// Packages are opened through the package cache of the thread's innermost
// cache scope (ar/cache_scope.h); without one, for the call only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::sdf {

// Plain layer bytes: ".usdc" binary, ".usda" text, otherwise the binary magic
// decides. Text must be UTF-8.
common::Expected<std::unique_ptr<LayerData>, ar::UsdzError> read_layer_asset(ar::AssetBytes bytes,
                                                                             std::string_view name);
// The root layer of an opened package at a nesting depth (0 outermost).
common::Expected<std::unique_ptr<LayerData>, ar::UsdzError> read_layer_asset(
    const ar::PackageArchive& archive, int depth);

}  // namespace rovuvirod::usd::sdf

namespace rovuvirod::usd::usdz {

inline constexpr std::string_view kFormatId = "usdz";
inline constexpr uint8_t kCapabilities = 3;
inline constexpr std::string_view kEntryName = "layer.usdc";

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(ar::AssetBytes bytes);
common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_from_path(
    ar::Resolver& resolver, const ar::ResolvedPath& path);
// Never fails: an unopenable package, a missing root layer or nesting past
// 33 packages ends the walk with a path.
ar::ResolvedPath resolve_root_layer_path(ar::Resolver& resolver, const ar::ResolvedPath& path);
std::optional<std::vector<std::string>> package_entry_names(ar::Resolver& resolver,
                                                            const ar::ResolvedPath& path);
void forget_package(ar::Resolver& resolver, std::string_view package_path);
std::optional<std::string> root_entry_name(const std::vector<std::string>& names);
// A package is recognised by its extension only, never by content.
inline bool can_read_content(std::span<const uint8_t>) {
  return false;
}

// The layer as the single stored entry "layer.usdc" at the output's position.
common::Expected<void, sdf::LayerIoError> write_to_sink(const sdf::LayerData& data, ar::OutputStream& out);
common::Expected<ar::AssetBytes, sdf::LayerIoError> write_to_bytes(const sdf::LayerData& data);
// Writes a temporary sibling and renames it over the path.
common::Expected<void, sdf::LayerIoError> write_file(const sdf::LayerData& data,
                                                     const std::filesystem::path& path);

}  // namespace rovuvirod::usd::usdz

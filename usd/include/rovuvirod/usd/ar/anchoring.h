// Anchoring: the asset path a layer authored, turned into the identifier
// under which the asset is loaded. Inside a USDZ package a relative path
// first names another entry of the same package; everywhere else the
// resolver anchors it at the folder of the layer's file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/usd/ar/resolver.h"

namespace rovuvirod::usd::ar {

// The entry names of a package in archive order, shared.
using EntryList = std::shared_ptr<const std::vector<std::string>>;

// Which entries a package holds. Absent: the path names no package, or one
// that failed to open. Implementations: the anchoring context (it may open
// packages) and the layer store's read-only view (sdf/layer_store.h).
class PackageListing {
 public:
  virtual ~PackageListing() = default;
  virtual EntryList entries(std::string_view package_path) = 0;
};

// The identifier of `asset_path` as authored by the layer `anchor`. Never
// fails; "anon:" texts come back unchanged, and only the outermost package
// of a package-relative path is anchored.
std::string anchor_asset_path(Resolver& resolver, std::optional<std::string_view> anchor,
                              std::string_view asset_path, PackageListing& listing);

// The innermost package that holds the layer a package stands for (root
// entries that are packages are descended, at most 32 times) and that
// layer's entry; the entry is "" when the package lists nothing.
std::pair<std::string, std::string> open_layer_asset(PackageListing& listing, std::string_view package_path);
// The root entry of a package (its first listed entry), or "".
std::string package_root_entry(PackageListing& listing, std::string_view package_path);
bool package_has_entry(PackageListing& listing, std::string_view package_path, std::string_view entry);
// The part of an entry path before its last "/", or "".
std::string entry_directory(std::string_view entry);

}  // namespace rovuvirod::usd::ar

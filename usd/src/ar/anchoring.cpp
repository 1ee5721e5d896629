/*
 * Works out which identifier an asset path means when a layer, the anchor, mentions it.
 * anchor_asset_path takes a package-relative path apart, then tries the package that holds the
 * anchor, and only then leaves the path to the resolver's own rules. The helpers share one
 * listing, through which the names of package entries are looked up, so nothing here opens a file
 * directly.
 */
#include "rovuvirod/usd/ar/anchoring.h"

#include <algorithm>

#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"

namespace rovuvirod::usd::ar {
namespace {

bool is_package_format(std::string_view extension) {
  return sdf::file_format_for_extension(extension) == sdf::FileFormatKind::Package;
}

// The size test comes first because std::equal reads b without a bound of its own.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// An entry of the anchoring package, or none for the file system.
std::optional<std::string> anchor_in_package(Resolver& resolver, std::string_view anchor,
                                             std::string_view asset_path, PackageListing& listing) {
  if (size_t colon = asset_path.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = asset_path.substr(0, colon);
    for (const std::string& s : resolver.uri_schemes())
      if (equals_ignoring_ascii_case(s, scheme)) return std::nullopt;
  }
  std::string package, root;
  const bool anchor_is_package = is_package_format(resolver.extension(anchor));
  if (anchor_is_package) {
    // An anchor that is itself a package stands for its root layer, so the search starts beside
    // that layer.
    std::tie(package, root) = open_layer_asset(listing, anchor);
  } else if (auto inner = split_innermost_package_path(anchor)) {
    package = std::move(inner->package);
    root = std::move(inner->entry);
  } else {
    return std::nullopt;
  }
  // From the root "sub/main.usd", the path "tex/a.png" is looked up under "sub".
  const std::string entry = join_normalized(entry_directory(root), asset_path);
  // A leading dot ties the path to the anchor, so it stays in the package even when no such entry
  // is listed. Other paths must be found.
  if (asset_path.starts_with('.') || package_has_entry(listing, package, entry))
    return join_package_relative_path(package, entry);
  if (!anchor_is_package) {
    // Not beside the anchoring entry: beside the package's root layer, then.
    auto [root_package, root_entry] = open_layer_asset(listing, package);
    const std::string beside_root = join_normalized(entry_directory(root_entry), asset_path);
    if (package_has_entry(listing, root_package, beside_root))
      return join_package_relative_path(root_package, beside_root);
  }
  return std::nullopt;
}

}  // namespace

std::string anchor_asset_path(Resolver& resolver, std::optional<std::string_view> anchor,
                              std::string_view asset_path, PackageListing& listing) {
  if (asset_path.empty()) return {};
  if (is_anonymous_identifier(asset_path)) return std::string(asset_path);
  // Anchors that are not UTF-8 are used as text with U+FFFD in their place.
  std::optional<std::string> anchor_text;
  if (anchor) anchor_text = common::lossy_utf8(*anchor);
  // Only the package part is anchored; the entry is put back unchanged around the result.
  if (auto split = normalize_package_relative_path(asset_path))
    return join_package_relative_path(anchor_asset_path(resolver, anchor_text, split->package, listing),
                                      split->entry);
  if (anchor_text && !is_absolute_looking(asset_path)) {
    if (auto in_package = anchor_in_package(resolver, *anchor_text, asset_path, listing)) return *in_package;
  }
  std::optional<std::string_view> file_anchor;
  // Declared outside the block because file_anchor may view its text until make_identifier
  // returns.
  std::optional<PackageSplit> outer;
  if (anchor_text) {
    outer = split_package_relative_path(*anchor_text);
    file_anchor = outer ? std::string_view(outer->package) : std::string_view(*anchor_text);
  }
  return resolver.make_identifier(asset_path, file_anchor);
}

std::pair<std::string, std::string> open_layer_asset(PackageListing& listing, std::string_view package_path) {
  std::string package(package_path);
  std::string root = package_root_entry(listing, package);
  // package and root advance together: a root that is a package becomes the new package, and its
  // own first entry the new root. The step limit bounds this for deeply nested packages.
  for (int step = 0; step < kMaxPackageNesting && is_package_format(get_extension(root)); ++step) {
    package = join_package_relative_path(package, root);
    root = package_root_entry(listing, package);
  }
  return {std::move(package), std::move(root)};
}

std::string package_root_entry(PackageListing& listing, std::string_view package_path) {
  EntryList names = listing.entries(package_path);
  // Only the package format names a root entry: its first listed name.
  if (!names || names->empty() || !is_package_format(get_extension(package_path))) return {};
  return names->front();
}

bool package_has_entry(PackageListing& listing, std::string_view package_path, std::string_view entry) {
  EntryList names = listing.entries(package_path);
  return names && std::find(names->begin(), names->end(), entry) != names->end();
}

// "a/b/c.usd" gives "a/b", and a name without a slash gives "", the top of the package.
std::string entry_directory(std::string_view entry) {
  const size_t slash = entry.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(entry.substr(0, slash));
}

}  // namespace rovuvirod::usd::ar

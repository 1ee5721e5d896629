/*
 * Resolves asset paths against the file system, with packages reached through it. make_identifier
 * turns a path and its anchor into an identifier, resolve finds what exists for an identifier, and
 * open_asset reads the resolved text. Paths of the form "package[entry]" are split first: the
 * package part is handled as a file path and the entry is checked or read inside it. File system
 * queries use the error-code overloads, so a failed query becomes an empty result and not an
 * exception.
 */
#include "rovuvirod/usd/ar/default_resolver.h"

#include <system_error>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/tf/process_id.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::ar {
namespace fs = std::filesystem;
namespace {

// Resolved paths are platform paths; as text, ill-formed UTF-8 becomes U+FFFD.
std::string text_of(const fs::path& p) {
  return common::lossy_utf8(p.native());
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::optional<fs::path> canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::optional<fs::path> current_directory() {
  std::error_code ec;
  fs::path c = fs::current_path(ec);
  if (ec) return std::nullopt;
  return c;
}

// The path without its last component; none for a root, a prefix or "".
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

std::string anchor_to_directory(const fs::path& base, const fs::path& normalized,
                                std::string_view asset_path) {
  const fs::path joined = base / normalized;
  // A search path that is not found beside the anchor keeps its relative form, so that resolve can
  // still try it against the search paths. Other paths are fixed to the base at once, whether or
  // not the file exists.
  if (!is_search_path(asset_path)) return absolute_identifier_text(joined);
  if (auto c = canonical_form(joined)) return text_of(*c);
  return text_of(normalized);
}

}  // namespace

std::string absolute_identifier_text(const fs::path& p) {
  // A canonical form needs an existing file. Otherwise the path is rebuilt from its parts without
  // the "." ones: "/a/./b" becomes "/a/b", while ".." stays, since removing it could change the
  // meaning across a symbolic link.
  if (auto c = canonical_form(p)) return text_of(*c);
  fs::path rebuilt = p.root_name();
  if (p.has_root_directory()) rebuilt /= p.root_directory();
  for (const fs::path& part : p.relative_path())
    if (part != ".") rebuilt /= part;
  return text_of(rebuilt);
}

fs::path normalize_platform_path(std::string_view text) {
  return fs::path(normalize_plain_path(text));
}

DefaultResolver::DefaultResolver() : identity_(tf::next_process_id()) {}

std::string DefaultResolver::make_identifier(std::string_view asset_path,
                                             std::optional<std::string_view> anchor) {
  if (asset_path.empty()) return {};
  const fs::path n = normalize_platform_path(asset_path);
  // An absolute path ignores the anchor.
  if (n.is_absolute()) return absolute_identifier_text(n);
  std::optional<fs::path> base;
  if (anchor) {
    std::string_view text = *anchor;
    std::optional<PackageSplit> split = split_package_relative_path(text);
    // For an entry the directory of the package file counts: "/p/a.usdz[b.usd]" gives "/p". An
    // empty parent is still a value, so the current directory does not replace it.
    base = parent_of(fs::path(split ? std::string_view(split->package) : text));  // "" for a bare name
  }
  if (!base) base = current_directory();
  if (!base) return std::string(asset_path);
  return anchor_to_directory(*base, n, asset_path);
}

std::optional<fs::path> DefaultResolver::search(std::string_view text) const {
  const fs::path n = normalize_platform_path(text);
  if (n.is_absolute()) return metadata_readable(n) ? canonical_form(n) : std::nullopt;
  // Order matters: the first search path with an existing match wins, and the current directory
  // comes last.
  for (const fs::path& s : search_paths) {
    const fs::path j = s / n;
    if (metadata_readable(j)) return canonical_form(j);
  }
  const std::optional<fs::path> cwd = current_directory();
  if (!cwd) return std::nullopt;
  const fs::path j = *cwd / n;
  return metadata_readable(j) ? canonical_form(j) : std::nullopt;
}

std::optional<std::string> DefaultResolver::resolve(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  if (std::optional<PackageSplit> split = normalize_package_relative_path(identifier)) {
    const std::optional<fs::path> package = search(split->package);
    if (!package) return std::nullopt;
    // The canonical package text is used for both the check and the result, so a resolved path no
    // longer depends on the search paths or the current directory.
    const std::string text = text_of(*package);
    // A nested entry opens the outer package for the check: once, in a scope.
    std::optional<CacheScope> scope;
    // The scope is declared outside the condition so that it stays open during package_contains
    // below and closes on return.
    if (split_package_relative_path(split->entry)) scope.emplace(current_scoped_cache());
    if (!package_contains(*this, text, split->entry)) return std::nullopt;
    return join_package_relative_path(text, split->entry);
  }
  std::optional<fs::path> found = search(identifier);
  if (!found) return std::nullopt;
  return text_of(*found);
}

// The asset need not exist yet, so neither the search paths nor the canonical form are used: a
// relative path goes under the current directory. For a package path only the package part is
// located, by recursion, and the entry is added back.
std::optional<std::string> DefaultResolver::locate_new_asset(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  if (std::optional<PackageSplit> split = normalize_package_relative_path(identifier)) {
    std::optional<std::string> package = locate_new_asset(split->package);
    if (!package) return std::nullopt;
    return *package + "[" + split->entry + "]";
  }
  const fs::path n = normalize_platform_path(identifier);
  if (n.is_absolute()) return text_of(n);
  const std::optional<fs::path> cwd = current_directory();
  if (!cwd) return std::nullopt;
  return text_of(*cwd / n);
}

common::Expected<std::unique_ptr<AssetStream>, OpenError> DefaultResolver::open_asset(
    std::string_view resolved_path) {
  // Text that is not valid UTF-8 or lacks the brackets is opened as a plain file name.
  if (common::is_valid_utf8(resolved_path) && resolved_path.find('[') != std::string_view::npos &&
      resolved_path.ends_with(']')) {
    std::optional<PackageSplit> split = split_package_relative_path(resolved_path);
    auto bytes = open_packaged_asset(*this, split->package, split->entry);
    if (!bytes) {
      const std::shared_ptr<const UsdzError>& e = bytes.error();
      // The caller gets the general error and also the package error it came from; a plain file
      // failure below leaves that second part null.
      return std::unexpected(OpenError{e->to_error(), e});
    }
    return std::make_unique<BytesAsset>(std::move(*bytes));
  }
  auto file = FileAsset::open(fs::path(std::string(resolved_path)));
  if (!file) return std::unexpected(OpenError{std::move(file.error()), nullptr});
  return std::unique_ptr<AssetStream>(std::move(*file));
}

std::string DefaultResolver::extension(std::string_view path) {
  return get_extension(path);
}

// Works on the text alone, so the result does not depend on which files exist.
std::string DefaultResolver::normalize_identifier(std::string_view identifier) {
  if (std::optional<PackageSplit> split = normalize_package_relative_path(identifier))
    return normalize_plain_path(split->package) + "[" + split->entry + "]";
  return normalize_plain_path(identifier);
}

std::optional<int64_t> DefaultResolver::modification_time(std::string_view, std::string_view resolved_path) {
  std::error_code ec;
  const auto time = fs::last_write_time(fs::path(std::string(resolved_path)), ec);
  if (ec) return std::nullopt;
  // The count is in ticks of the file clock from that clock's own epoch, so it serves for
  // comparing times from the same platform, not as Unix time.
  return static_cast<int64_t>(time.time_since_epoch().count());
}

std::string DefaultResolver::description() {
  std::string out;
  // The paths appear in search order, each in quotes; without search paths the text is empty.
  for (const fs::path& s : search_paths) tf::write_debug_quoted(out, s.native());
  return out;
}

}  // namespace rovuvirod::usd::ar

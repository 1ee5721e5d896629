/*
 * Reads a layer out of a usdz package and writes one back. Reading opens the archive, finds its
 * root layer and goes down through nested packages until it reaches a crate or text layer, holding
 * the lock of each archive while its entries are used. Bytes are opened directly, while paths go
 * through the cached opener. Writing builds a crate in memory and stores it as a single zip entry.
 * Package errors become layer errors only at the outer functions, through to_layer_error.
 */
#include "rovuvirod/usd/usdz/package_format.h"

#include "ar/zip.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace rovuvirod::usd {
namespace {

using ar::UsdzError;
using LayerResult = common::Expected<std::unique_ptr<sdf::LayerData>, UsdzError>;

// Why a root entry's name cannot name a layer inside the package, if it cannot.
std::optional<std::string_view> invalid_entry_name(std::string_view name) {
  if (ar::is_absolute_looking(name)) return "is an absolute path";
  // Checks one path component at a time, splitting at both slash kinds. "a/../b" gives "a" and
  // then "..", which is refused, while "..a" passes because only a whole component counts. With no
  // further separator, next becomes the size and at moves past it, which ends the loop.
  for (size_t at = 0; at <= name.size();) {
    const size_t next = std::min(name.find_first_of("\\/", at), name.size());
    if (name.substr(at, next - at) == "..") return "leaves the package through \"..\"";
    at = next + 1;
  }
  return std::nullopt;
}

// Decides by the extension alone; the entry's bytes are not looked at.
bool is_package_name(std::string_view name) {
  return sdf::file_format_for_extension(ar::get_extension(name)) == sdf::FileFormatKind::Package;
}

// A package error as the error of a layer read or write: an I/O failure at its
// root stays an I/O error (carrying the package error's text), anything else
// travels as the package error itself.
sdf::LayerIoError to_layer_error(std::shared_ptr<const UsdzError> e) {
  if (const common::Error* io = e->innermost_io())
    return sdf::LayerIoError(tf::IoError(common::Error{io->kind, e->display()}));
  return sdf::LayerIoError(sdf::DynErrorPtr(std::move(e)));
}

}  // namespace

namespace sdf {

common::Expected<std::unique_ptr<LayerData>, UsdzError> read_layer_asset(ar::AssetBytes bytes,
                                                                         std::string_view name) {
  auto view = bytes.view();
  // The name decides first and the content only settles the rest: "a.usdc" is read as a crate and
  // "a.usda" as text whatever they hold, while "a.usd" is probed for crate data.
  bool binary = name.ends_with(".usdc") || (!name.ends_with(".usda") && usdc::can_read(view));
  if (binary) {
    auto crate = usdc::read_crate(std::move(bytes));
    if (!crate)
      return std::unexpected(UsdzError::entry(
          std::string(name),
          UsdzError(UsdzError::Read{std::make_shared<const usdc::CrateError>(std::move(crate.error()))})));
    return std::unique_ptr<LayerData>(std::move(*crate));
  }
  std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
  // The text parser is handed only valid UTF-8, so this check has to come before it.
  if (!common::is_valid_utf8(text)) return std::unexpected(UsdzError(UsdzError::Utf8{std::string(name)}));
  auto data = usda::parse_layer(text);
  if (!data)
    return std::unexpected(
        UsdzError(UsdzError::Parse{std::make_shared<const usda::ParseError>(std::move(data.error()))}));
  return std::unique_ptr<LayerData>(std::make_unique<Data>(std::move(*data)));
}

// The caller must already hold the archive's lock. depth counts the packages entered above this
// one, 0 for the outermost, and grows by one with each recursion.
common::Expected<std::unique_ptr<LayerData>, UsdzError> read_layer_asset(const ar::PackageArchive& archive,
                                                                         int depth) {
  auto root = ar::find_package_root_layer(archive);
  if (!root) return std::unexpected(std::move(root.error()));
  // Two different failures: the lookup itself can fail, or it can succeed and find no root layer.
  if (!*root) return std::unexpected(UsdzError(UsdzError::NoRootLayer{}));
  const std::string& name = **root;
  // Package-relative identifiers are built from this name: it must stay inside the package.
  if (auto reason = invalid_entry_name(name))
    return std::unexpected(UsdzError(UsdzError::InvalidEntryName{name, *reason}));
  auto bytes = ar::read_package_entry(archive, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (is_package_name(name)) {
    // Depths 0 to kMaxPackageNesting - 1 may open one more package, so a chain holds at most the
    // outer package plus kMaxPackageNesting nested ones. The limit also ends the recursion.
    if (depth > ar::kMaxPackageNesting - 1) return std::unexpected(UsdzError(UsdzError::NestedTooDeep{}));
    auto inner = ar::open_package_archive(std::move(*bytes));
    if (!inner) return std::unexpected(UsdzError::entry(name, std::move(inner.error())));
    // The guard is declared after inner and so is destroyed first: the lock is released before the
    // archive that owns it can go away.
    std::lock_guard guard((*inner)->lock());
    return read_layer_asset(**inner, depth + 1);
  }
  return read_layer_asset(std::move(*bytes), name);
}

}  // namespace sdf

namespace usdz {

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(ar::AssetBytes bytes) {
  auto archive = ar::open_package_archive(std::move(bytes));
  if (!archive)
    return std::unexpected(to_layer_error(std::make_shared<const UsdzError>(std::move(archive.error()))));
  std::lock_guard guard((*archive)->lock());
  auto layer = sdf::read_layer_asset(**archive, 0);
  if (!layer)
    return std::unexpected(to_layer_error(std::make_shared<const UsdzError>(std::move(layer.error()))));
  return std::move(*layer);
}

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_from_path(
    ar::Resolver& resolver, const ar::ResolvedPath& path) {
  auto archive = ar::open_package_cached(resolver, path.path);
  // The cached opener already reports its error through a shared pointer, so it is passed on
  // without the wrapping that read_bytes needs.
  if (!archive) return std::unexpected(to_layer_error(archive.error()));
  std::lock_guard guard((*archive)->lock());
  auto layer = sdf::read_layer_asset(**archive, 0);
  if (!layer)
    return std::unexpected(to_layer_error(std::make_shared<const UsdzError>(std::move(layer.error()))));
  return std::move(*layer);
}

// Follows root entries until one is not a package. If a.usdz has the root b.usdz, whose root is
// c.usda, two packages are opened and the path of c.usda inside them is returned. There is no
// error result: a package that cannot be opened or has no root gives the path reached so far.
ar::ResolvedPath resolve_root_layer_path(ar::Resolver& resolver, const ar::ResolvedPath& path) {
  // Each package of the descent is opened once, in the caller's scope or this one.
  ar::CacheScope scope = ar::current_scoped_cache();
  ar::ResolvedPath current = path;
  for (int level = 0; level <= ar::kMaxPackageNesting; ++level) {
    auto archive = ar::open_package_cached(resolver, current.path);
    if (!archive) return current;
    common::Expected<std::optional<std::string>, UsdzError> root = std::optional<std::string>();
    {
      // The lock covers only the root lookup and is released before the next level opens another
      // package.
      std::lock_guard guard((*archive)->lock());
      root = ar::find_package_root_layer(**archive);
    }
    if (!root || !*root) return current;
    ar::ResolvedPath joined{ar::join_package_relative_path(current.path, **root), 1};
    if (!is_package_name(joined.path)) return joined;
    current = std::move(joined);
  }
  // Reached when the package at the last allowed level still has a package as its root; the caller
  // then gets its own path back, not a partial one.
  return path;
}

std::optional<std::vector<std::string>> package_entry_names(ar::Resolver& resolver,
                                                            const ar::ResolvedPath& path) {
  auto names = ar::list_package_entries(resolver, path.path);
  if (!names) return std::nullopt;
  return *names;
}

void forget_package(ar::Resolver& resolver, std::string_view package_path) {
  ar::forget_packages(resolver, package_path);
}

// Takes the first entry of the list whatever its extension, so the order of names matters.
std::optional<std::string> root_entry_name(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  return names.front();
}

common::Expected<void, sdf::LayerIoError> write_to_sink(const sdf::LayerData& data, ar::OutputStream& out) {
  // The whole crate is built first: a layer the writer refuses leaves the output untouched.
  ar::MemoryOutput crate;
  if (auto w = usdc::write(data, crate); !w) return w;
  ar::zip::Writer zip(out);
  ar::zip::EntryOptions options;
  // The usdz format requires entry data to start on a 64-byte boundary.
  options.alignment = 64;
  options.utf8_flag = false;
  auto failure = [](const ar::zip::Failure& f) {
    return std::optional<UsdzError>(UsdzError(ar::ZipError(f.message, f.io, common::ErrorKind::unsupported)));
  };
  // Keeps the first failure: finish still runs after a failed add, but its error is recorded only
  // when add succeeded.
  std::optional<UsdzError> error;
  if (auto added = zip.add(kEntryName, crate.bytes(), options); !added) {
    const auto& f = added.error();
    // An I/O failure while writing the data stays a plain I/O error; other failures are reported
    // as zip errors.
    UsdzError cause = f.writing_data && f.io ? UsdzError(tf::IoError(*f.io)) : *failure(f);
    error = UsdzError::entry(std::string(kEntryName), std::move(cause));
  }
  // The directory is written for what the archive holds, even after a failure.
  if (auto finished = zip.finish(); !finished && !error) error = failure(finished.error());
  if (error) return std::unexpected(to_layer_error(std::make_shared<const UsdzError>(std::move(*error))));
  return {};
}

common::Expected<ar::AssetBytes, sdf::LayerIoError> write_to_bytes(const sdf::LayerData& data) {
  ar::MemoryOutput out;
  if (auto w = write_to_sink(data, out); !w) return std::unexpected(std::move(w.error()));
  return ar::AssetBytes::shared(std::move(out).take());
}

common::Expected<void, sdf::LayerIoError> write_file(const sdf::LayerData& data,
                                                     const std::filesystem::path& path) {
  // The package is complete in memory before the file is touched, so a layer that cannot be
  // written leaves an existing file as it was.
  auto bytes = write_to_bytes(data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto view = bytes->view();
  auto s = platform::file::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(view.data()), view.size()),
      platform::file::FileAccess::shared);
  if (!s) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(s.error()))));
  return {};
}

}  // namespace usdz
}  // namespace rovuvirod::usd

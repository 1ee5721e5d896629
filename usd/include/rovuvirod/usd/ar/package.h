// Package archives: zip archives (extension "usdz") whose first entry in
// file order is a layer; further entries are the assets it refers to. Only
// stored, unencrypted entries are read, and their bytes are handed out as
// ranges of the archive's own shared buffer, without copying.
//
// An archive is shared (atomic count) and carries a lock that readers take
// while they read it; the package cache of the innermost cache scope
// (cache_scope.h) opens a package once per resolver identity and path.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/asset.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/tf/error.h"

namespace rovuvirod::usd::ar {

// The zip reader's or writer's own error.
class ZipError final : public tf::DynError {
 public:
  // Without an I/O cause, `kind` says what the archive's trouble is: damaged
  // bytes when reading, a limit of the format when writing.
  ZipError(std::string message, std::optional<common::Error> io = {},
           common::ErrorKind kind = common::ErrorKind::corrupt);
  const std::string& message() const { return message_; }
  bool is_io() const { return io_.has_value(); }
  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override { return io_ ? &*io_ : nullptr; }
  common::ErrorKind error_kind() const override { return io_ ? io_->error_kind() : kind_; }

 private:
  std::string message_;
  common::ErrorKind kind_;
  std::optional<tf::IoError> io_;
};

class UsdzError final : public tf::DynError {
 public:
  struct Entry {
    std::string name;
    std::shared_ptr<const UsdzError> source;
  };
  struct NoRootLayer {};
  struct NestedTooDeep {};
  struct InvalidEntryName {
    std::string name;
    std::string_view reason;
  };
  struct Utf8 {
    std::string name;
  };
  struct Compressed {
    std::string name;
    uint16_t method = 0;
  };
  struct Encrypted {
    std::string name;
  };
  // The layer readers' errors (the binary reader's for Read, the text
  // parser's for Parse) sit above this module, so they are held by the error
  // interface; texts and causes are theirs.
  struct Read {
    std::shared_ptr<const tf::DynError> error;
  };
  struct Parse {
    std::shared_ptr<const tf::DynError> error;
  };
  // Io, Zip, Entry, NoRootLayer, NestedTooDeep, InvalidEntryName, Read, Parse, Utf8, Compressed, Encrypted.
  std::variant<tf::IoError, ZipError, Entry, NoRootLayer, NestedTooDeep, InvalidEntryName, Read, Parse, Utf8,
               Compressed, Encrypted>
      v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> UsdzError(T alt) : v(std::move(alt)) {}
  static UsdzError entry(std::string name, UsdzError source) {
    return UsdzError(Entry{std::move(name), std::make_shared<const UsdzError>(std::move(source))});
  }
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
  // The I/O error at the end of the chain of Entry causes, when there is one.
  const common::Error* innermost_io() const;
};

inline constexpr int kMaxPackageNesting = 32;

namespace zip {
class Archive;
}

// An opened zip archive over shared bytes.
class PackageArchive {
 public:
  ~PackageArchive();
  std::mutex& lock() const { return lock_; }
  const AssetBytes& bytes() const { return bytes_; }
  size_t entry_count() const;
  // The entry whose local header comes first (ties to the lower index).
  std::optional<size_t> first_entry() const;

  // Internal: the zip reader's state.
  const zip::Archive& zip() const { return *zip_; }
  PackageArchive(AssetBytes bytes, std::unique_ptr<zip::Archive> zip);

 private:
  AssetBytes bytes_;
  std::unique_ptr<zip::Archive> zip_;
  mutable std::mutex lock_;
};

using SharedArchive = std::shared_ptr<const PackageArchive>;
using SharedUsdzError = std::shared_ptr<const UsdzError>;

// Owned bytes move into a new shared buffer; the directory is read at once.
common::Expected<SharedArchive, UsdzError> open_package_archive(AssetBytes bytes);
// An entry's name: UTF-8 as it is, other bytes decoded from code page 437.
common::Expected<std::string, UsdzError> package_entry_name(const PackageArchive& archive, size_t index);
// The names in archive order: by local-header offset, then directory index.
common::Expected<std::vector<std::string>, UsdzError> package_entry_names(const PackageArchive& archive);
// The first entry's name when its extension names a layer format.
common::Expected<std::optional<std::string>, UsdzError> find_package_root_layer(
    const PackageArchive& archive);
// A stored, unencrypted entry as a range of the archive's bytes.
common::Expected<AssetBytes, UsdzError> read_package_entry(const PackageArchive& archive,
                                                           std::string_view name);

// The package cache kind of a ScopedCache: per resolver identity and package
// path, the result of opening the package once (success or failure).
class PackageCache {
 public:
  using Result = common::Expected<SharedArchive, SharedUsdzError>;
  // The cached result, opening it with `open` on first use.
  template <class Open>
  Result get_or_open(uint64_t identity, const std::string& path, Open&& open) {
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard guard(lock_);
      auto& slot = packages_[identity][path];
      if (!slot) slot = std::make_shared<Cell>();
      cell = slot;
    }
    std::call_once(cell->once, [&] { cell->result = open(); });
    return cell->result;
  }
  // Drops the package at `path` and every package nested inside it.
  void forget(uint64_t identity, std::string_view path);
  bool contains(uint64_t identity, std::string_view path) const;

 private:
  struct Cell {
    std::once_flag once;
    Result result;
  };
  mutable std::mutex lock_;
  std::map<uint64_t, std::map<std::string, std::shared_ptr<Cell>, std::less<>>> packages_;
};

// Opens the package through the resolver's open_asset.
PackageCache::Result open_package_uncached(Resolver& resolver, std::string_view package_path);
// Inside a cache scope (without entering one) and with a resolver identity,
// opens each package once per scope; otherwise for this call only.
PackageCache::Result open_package_cached(Resolver& resolver, std::string_view package_path);
// The bytes of an entry of a package, following nested packages.
common::Expected<AssetBytes, SharedUsdzError> open_packaged_asset(Resolver& resolver,
                                                                  std::string_view package_path,
                                                                  std::string_view entry_path);
// Whether the package holds the entry; true when the package cannot be opened,
// so that the failure surfaces when the entry is opened.
bool package_contains(Resolver& resolver, std::string_view package_path, std::string_view entry_path);
// The entry names of a package in archive order (through the package
// cache); null when it cannot be opened or named.
std::shared_ptr<const std::vector<std::string>> list_package_entries(Resolver& resolver,
                                                                     std::string_view package_path);
// Drops the package and every package nested in it from the innermost
// scope's package cache; nothing without a scope or a resolver identity.
void forget_packages(Resolver& resolver, std::string_view package_path);
// The package cache of the innermost open scope; null when no scope is open.
std::shared_ptr<PackageCache> current_package_cache();

}  // namespace rovuvirod::usd::ar

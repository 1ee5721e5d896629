/*
 * Turns the bytes of a USDZ package into a shared archive and hands out its entries as ranges of
 * the same buffer. A request names a package path and an entry path; bracketed nesting in the
 * entry path is first folded into the package path, so one archive is searched at the end. The
 * archive comes from the PackageCache of the current cache scope when there is one and the
 * resolver has a cache identity, and is otherwise opened afresh through the resolver. The
 * functions that take a resolver hold the archive's lock while they look up or read entries, but
 * not while they open packages. Failures travel as UsdzError, whose Entry alternative wraps
 * another UsdzError with the entry name.
 */
#include "rovuvirod/usd/ar/package.h"

#include <fmt/format.h>

#include <algorithm>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/tf/debug.h"
#include "zip.h"

namespace rovuvirod::usd::ar {
namespace {

UsdzError entry_error(std::string_view name, UsdzError source) {
  return UsdzError::entry(std::string(name), std::move(source));
}

UsdzError io(common::ErrorKind kind, std::string message) {
  return UsdzError(tf::IoError(common::Error{kind, std::move(message)}));
}

}  // namespace

// The I/O cause is stored only when one is given. The kind is kept beside it, so an error without
// a cause can still be classified.
ZipError::ZipError(std::string message, std::optional<common::Error> io, common::ErrorKind kind)
    : message_(std::move(message)), kind_(kind) {
  if (io) io_.emplace(std::move(*io));
}

void ZipError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  d.struct_("ZipError").field("message", [&] { d.quoted(message_); }).finish();
}

void UsdzError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tf::IoError> || std::is_same_v<T, ZipError>) {
          e.fmt_display(out);
        } else if constexpr (std::is_same_v<T, Read> || std::is_same_v<T, Parse>) {
          // Read and Parse hold their error behind a pointer and add no words of their own, so the
          // reader sees the inner message unchanged.
          e.error->fmt_display(out);
        } else if constexpr (std::is_same_v<T, Entry>) {
          // The wrapped error is left out of this text; callers reach it by following source().
          out += "failed to access USDZ entry " + e.name;
        } else if constexpr (std::is_same_v<T, NoRootLayer>) {
          out += "the USDZ archive has no root layer: its first entry is missing or not a USD layer";
        } else if constexpr (std::is_same_v<T, NestedTooDeep>) {
          out += fmt::format("the USDZ archive's root layer is nested in packages deeper than {}",
                             kMaxPackageNesting);
        } else if constexpr (std::is_same_v<T, InvalidEntryName>) {
          out += fmt::format("USDZ entry name {} {}", e.name, e.reason);
        } else if constexpr (std::is_same_v<T, Utf8>) {
          out += fmt::format("file {} is not valid UTF-8", e.name);
        } else if constexpr (std::is_same_v<T, Compressed>) {
          out += fmt::format("USDZ entry {} is {} compressed; only stored entries are read", e.name,
                             zip::method_name(e.method));
        } else {
          // This branch takes whatever was not tested above. A new alternative that has a name
          // member would compile here and be reported as encrypted, so give it a branch of its
          // own, here and in fmt_debug.
          out += fmt::format("USDZ entry {} is encrypted; only plain entries are read", e.name);
        }
      },
      v);
}

void UsdzError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Prints the inner error as the single member of a tuple, as in Zip(...), for the
        // alternatives that only carry another error.
        auto nested = [&](const char* name, const tf::DynError& inner) {
          d.tuple(name).member([&] { tf::debug_nested(d, inner); }).finish();
        };
        if constexpr (std::is_same_v<T, tf::IoError>) {
          nested("Io", e);
        } else if constexpr (std::is_same_v<T, ZipError>) {
          nested("Zip", e);
        } else if constexpr (std::is_same_v<T, Read>) {
          nested("Read", *e.error);
        } else if constexpr (std::is_same_v<T, Parse>) {
          nested("Parse", *e.error);
        } else if constexpr (std::is_same_v<T, Entry>) {
          d.struct_("Entry")
              .field("name", [&] { d.quoted(e.name); })
              .field("source", [&] { tf::debug_nested(d, *e.source); })
              .finish();
        } else if constexpr (std::is_same_v<T, NoRootLayer>) {
          d.raw("NoRootLayer");
        } else if constexpr (std::is_same_v<T, NestedTooDeep>) {
          d.raw("NestedTooDeep");
        } else if constexpr (std::is_same_v<T, InvalidEntryName>) {
          d.struct_("InvalidEntryName")
              .field("name", [&] { d.quoted(e.name); })
              .field("reason", [&] { d.quoted(e.reason); })
              .finish();
        } else if constexpr (std::is_same_v<T, Utf8>) {
          d.struct_("Utf8").field("name", [&] { d.quoted(e.name); }).finish();
        } else if constexpr (std::is_same_v<T, Compressed>) {
          d.struct_("Compressed")
              .field("name", [&] { d.quoted(e.name); })
              .field("method", [&] { d.raw(zip::method_name(e.method)); })
              .finish();
        } else {
          d.struct_("Encrypted").field("name", [&] { d.quoted(e.name); }).finish();
        }
      },
      v);
}

// Gives the next link of the error chain. ZipError, Read and Parse are displayed with their own
// message, so they are skipped and their source is returned; otherwise a printed chain would show
// that message twice. Entry does not display what it wraps, so the wrapped error itself is the
// next link. The pointer refers into this error and must not outlive it.
const tf::DynError* UsdzError::source() const {
  if (const auto* e = std::get_if<Entry>(&v)) return e->source.get();
  if (const auto* e = std::get_if<tf::IoError>(&v)) return e;
  if (const auto* e = std::get_if<ZipError>(&v)) return e->source();
  if (const auto* e = std::get_if<Read>(&v)) return e->error->source();
  if (const auto* e = std::get_if<Parse>(&v)) return e->error->source();
  return nullptr;
}

// Wrappers report the kind of what they wrap, to any depth. A stored entry that runs past the file
// is an Entry around an IoError of kind out_of_range, so the caller sees out_of_range rather than
// a general entry failure.
common::ErrorKind UsdzError::error_kind() const {
  return std::visit(
      [](const auto& e) -> common::ErrorKind {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tf::IoError> || std::is_same_v<T, ZipError>) {
          return e.error_kind();
        } else if constexpr (std::is_same_v<T, Entry>) {
          return e.source->error_kind();
        } else if constexpr (std::is_same_v<T, Read> || std::is_same_v<T, Parse>) {
          return e.error->error_kind();
        } else if constexpr (std::is_same_v<T, NestedTooDeep>) {
          return common::ErrorKind::resource_exhausted;
        } else if constexpr (std::is_same_v<T, InvalidEntryName>) {
          return common::ErrorKind::invalid_argument;
        } else if constexpr (std::is_same_v<T, Compressed> || std::is_same_v<T, Encrypted>) {
          return common::ErrorKind::unsupported;
        } else {
          return common::ErrorKind::corrupt;  // NoRootLayer, Utf8
        }
      },
      v);
}

// Peels off the Entry layers and then looks for an I/O error, either direct or as the cause of a
// ZipError. Read and Parse are not searched and give null. The result points into this error, so
// it is valid only as long as the error lives.
const common::Error* UsdzError::innermost_io() const {
  const UsdzError* e = this;
  while (const auto* entry = std::get_if<Entry>(&e->v)) e = entry->source.get();
  if (const auto* i = std::get_if<tf::IoError>(&e->v)) return &i->error();
  // The cast is right only while is_io() being true means that source() is a tf::IoError; keep the
  // two in step.
  if (const auto* z = std::get_if<ZipError>(&e->v); z && z->is_io())
    return &static_cast<const tf::IoError*>(z->source())->error();
  return nullptr;
}

// ---- archives -------------------------------------------------------------------

PackageArchive::PackageArchive(AssetBytes bytes, std::unique_ptr<zip::Archive> zip)
    : bytes_(std::move(bytes)), zip_(std::move(zip)) {}
// Defined here because unique_ptr needs the complete zip::Archive, from zip.h, to delete it.
PackageArchive::~PackageArchive() = default;

size_t PackageArchive::entry_count() const {
  return zip_->entries().size();
}

// The first entry is the one stored earliest in the file, which need not be the first in the
// central directory. With header offsets 900, 0 and 400 the result is index 1. Equal offsets keep
// the lower index, and an empty archive gives nullopt.
std::optional<size_t> PackageArchive::first_entry() const {
  const auto& entries = zip_->entries();
  std::optional<size_t> first;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!first || entries[i].local_header_offset < entries[*first].local_header_offset) first = i;
  return first;
}

common::Expected<SharedArchive, UsdzError> open_package_archive(AssetBytes bytes) {
  // The bytes must be in shared form before they are stored, since read_package_entry takes its
  // ranges from shared_part().
  bytes = std::move(bytes).into_shared();
  auto zip = zip::Archive::open(bytes.view());
  if (!zip) return std::unexpected(UsdzError(ZipError(zip.error().message)));
  // Moving the bytes after parsing does no harm: the parsed archive holds its own strings and
  // offsets, not views into them.
  return std::make_shared<const PackageArchive>(std::move(bytes),
                                                std::make_unique<zip::Archive>(std::move(*zip)));
}

// The index counts in central directory order. The name is decoded just as the archive decodes the
// names it searches, so the result can be passed back to read_package_entry.
common::Expected<std::string, UsdzError> package_entry_name(const PackageArchive& archive, size_t index) {
  const auto& entries = archive.zip().entries();
  if (index >= entries.size())
    return std::unexpected(
        UsdzError(ZipError(fmt::format("no entry at index {} of {}", index, entries.size()))));
  return zip::decode_name(entries[index].raw_name);
}

common::Expected<std::vector<std::string>, UsdzError> package_entry_names(const PackageArchive& archive) {
  const auto& entries = archive.zip().entries();
  // Pairing the offset with the index sorts names by their place in the file and leaves entries
  // with equal offsets in directory order. Offsets 900, 0 and 400 list entries 1, 2, 0.
  std::vector<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].local_header_offset, i);
  std::sort(order.begin(), order.end());
  std::vector<std::string> names;
  for (const auto& [offset, index] : order) {
    auto name = package_entry_name(archive, index);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

// Only the first stored entry is considered; a layer further on does not count. An empty archive
// or a first entry with another extension is a successful nullopt, not an error. An extension of
// usdz is accepted too, so the result may itself be a package that the caller has to open.
common::Expected<std::optional<std::string>, UsdzError> find_package_root_layer(
    const PackageArchive& archive) {
  auto first = archive.first_entry();
  if (!first) return std::optional<std::string>();
  auto name = package_entry_name(archive, *first);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!sdf::file_format_for_extension(get_extension(*name))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*name));
}

// Finds the entry by its decoded name and returns its range of the package buffer without copying
// the data. The archive must come from open_package_archive, because the shared part is used
// without a null test.
common::Expected<AssetBytes, UsdzError> read_package_entry(const PackageArchive& archive,
                                                           std::string_view name) {
  const auto& zip = archive.zip();
  auto index = zip.find(name);
  if (!index) return std::unexpected(entry_error(name, ZipError("no entry of that name in the archive")));
  auto view = archive.bytes().view();
  auto data = zip.data_offset(view, *index);
  if (!data) return std::unexpected(entry_error(name, ZipError(data.error().message)));
  const zip::Entry& e = zip.entries()[*index];
  // Encryption is tested before the method, so an entry that is both encrypted and compressed is
  // reported as encrypted.
  if (e.encrypted()) return std::unexpected(UsdzError(UsdzError::Encrypted{std::string(name)}));
  if (e.method != zip::kStored)
    return std::unexpected(UsdzError(UsdzError::Compressed{std::string(name), e.method}));
  // Stored data is kept as it is, so both sizes must be equal; a difference means the directory is
  // damaged.
  if (e.compressed_size != e.uncompressed_size)
    return std::unexpected(entry_error(name, io(common::ErrorKind::corrupt, "stored entry sizes disagree")));
  // The first test keeps the subtraction from going below zero, and subtracting instead of adding
  // keeps a huge size from wrapping round. With 1000 bytes and data at 990, 10 bytes remain, so an
  // entry of 20 is refused.
  if (*data > view.size() || e.compressed_size > view.size() - *data)
    return std::unexpected(entry_error(name, io(common::ErrorKind::out_of_range, "unexpected end of file")));
  // Entry offsets count from the start of the view, which may begin inside a larger buffer, so the
  // view's start is added. A start of 100, data at 64 and a size of 10 give the range 164 to 174.
  const auto* shared = archive.bytes().shared_part();
  return AssetBytes(shared->buffer, shared->start + *data, shared->start + *data + e.compressed_size);
}

// ---- opening through a resolver ---------------------------------------------------

void PackageCache::forget(uint64_t identity, std::string_view path) {
  std::lock_guard guard(lock_);
  auto it = packages_.find(identity);
  if (it == packages_.end()) return;
  // Drops the package itself and those nested in it, whose bytes came from it. Forgetting a.usdz
  // also removes a.usdz[b.usdz], because a.usdz is in the chain of that key. Packages of other
  // identities stay.
  std::erase_if(it->second, [&](const auto& entry) {
    if (entry.first == path) return true;
    auto chain = split_package_path_chain(entry.first);
    return std::find(chain.begin(), chain.end(), path) != chain.end();
  });
}

bool PackageCache::contains(uint64_t identity, std::string_view path) const {
  std::lock_guard guard(lock_);
  auto it = packages_.find(identity);
  return it != packages_.end() && it->second.find(path) != it->second.end();
}

PackageCache::Result open_package_uncached(Resolver& resolver, std::string_view package_path) {
  auto stream = resolver.open_asset(package_path);
  if (!stream) {
    // When the resolver failed because of an enclosing package, that error is passed on as it is,
    // so its detail is not flattened into an I/O error.
    if (stream.error().package) return std::unexpected(stream.error().package);
    return std::unexpected(std::make_shared<const UsdzError>(tf::IoError(std::move(stream.error().error))));
  }
  // Bytes the stream can already share are used directly; otherwise the stream is consumed and
  // read in full.
  std::optional<AssetBytes> bytes = (*stream)->shared_bytes();
  if (!bytes) {
    auto all = std::move(**stream).into_bytes();
    if (!all) return std::unexpected(std::make_shared<const UsdzError>(tf::IoError(std::move(all.error()))));
    bytes = std::move(*all);
  }
  auto archive = open_package_archive(std::move(*bytes));
  if (!archive) return std::unexpected(std::make_shared<const UsdzError>(std::move(archive.error())));
  return std::move(*archive);
}

// Returns null outside a cache scope. Inside one, the cache is created on first use, so asking for
// it may add an empty cache to the scope.
std::shared_ptr<PackageCache> current_package_cache() {
  std::shared_ptr<ScopedCache> scope = peek_scoped_cache();
  return scope ? scope->get_or_insert<PackageCache>() : nullptr;
}

PackageCache::Result open_package_cached(Resolver& resolver, std::string_view package_path) {
  std::shared_ptr<ScopedCache> scope = peek_scoped_cache();
  // Both a scope and an identity are needed. Without them nothing is stored, and each call opens
  // the package again. The identity keeps equal paths from different resolvers apart.
  auto identity = scope ? resolver.cache_identity() : std::nullopt;
  if (!identity) return open_package_uncached(resolver, package_path);
  // Keys are text: a path that is not UTF-8 is keyed with U+FFFD in its place.
  return scope->get_or_insert<PackageCache>()->get_or_open(*identity, common::lossy_utf8(package_path), [&] {
    return open_package_uncached(resolver, package_path);
  });
}

// Returns null when the package cannot be opened or a name cannot be read, and the reason is
// dropped. An empty package gives an empty list instead, so callers must tell the two apart.
std::shared_ptr<const std::vector<std::string>> list_package_entries(Resolver& resolver,
                                                                     std::string_view package_path) {
  auto archive = open_package_cached(resolver, package_path);
  if (!archive) return nullptr;
  std::lock_guard guard((*archive)->lock());
  auto names = package_entry_names(**archive);
  if (!names) return nullptr;
  return std::make_shared<const std::vector<std::string>>(std::move(*names));
}

// Without a scope or an identity there is nothing to forget, since open_package_cached stores
// nothing in those cases.
void forget_packages(Resolver& resolver, std::string_view package_path) {
  std::shared_ptr<ScopedCache> scope = peek_scoped_cache();
  if (!scope) return;
  if (auto identity = resolver.cache_identity())
    scope->get_or_insert<PackageCache>()->forget(*identity, package_path);
}

common::Expected<AssetBytes, SharedUsdzError> open_packaged_asset(Resolver& resolver,
                                                                  std::string_view package_path,
                                                                  std::string_view entry_path) {
  // Moves one level of nesting from the entry to the package and starts again. Package a.usdz with
  // entry b.usdz[c.usda] becomes package a.usdz[b.usdz] with entry c.usda. The recursion ends when
  // the entry has no bracketed part.
  if (auto nested = split_package_relative_path(entry_path))
    return open_packaged_asset(resolver, join_package_relative_path(package_path, nested->package),
                               nested->entry);
  auto archive = open_package_cached(resolver, package_path);
  if (!archive) return std::unexpected(archive.error());
  std::lock_guard guard((*archive)->lock());
  auto bytes = read_package_entry(**archive, entry_path);
  if (!bytes) return std::unexpected(std::make_shared<const UsdzError>(std::move(bytes.error())));
  return std::move(*bytes);
}

bool package_contains(Resolver& resolver, std::string_view package_path, std::string_view entry_path) {
  auto archive = open_package_cached(resolver, package_path);
  // A package that cannot be opened answers true, so false means that an archive was read and
  // lacks the entry. Callers must not take true as proof that the entry can be read.
  if (!archive) return true;
  if (auto nested = split_package_relative_path(entry_path)) {
    // The inner package is looked up first because opening a missing one would fail and so answer
    // true. The block ends the lock before the recursion, so it is not held while the resolver
    // opens the inner package.
    bool present;
    {
      std::lock_guard guard((*archive)->lock());
      present = (*archive)->zip().find(nested->package).has_value();
    }
    return present && package_contains(resolver, join_package_relative_path(package_path, nested->package),
                                       nested->entry);
  }
  std::lock_guard guard((*archive)->lock());
  return (*archive)->zip().find(entry_path).has_value();
}

}  // namespace rovuvirod::usd::ar

// Placeholder identity and metadata, and the calls through which the engine
// creates, reads, updates, recognises and removes placeholders.
#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "file_streaming/records/json_record.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/time.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

std::string system_text(cf::HResult hr) {
  return cf::hresult_text(hr);
}

}  // namespace

// --- Identity ------------------------------------------------------------------------

common::Result<std::vector<uint8_t>> identity_blob(std::string_view item_id,
                                                   std::string_view content_version) {
  // The blob is a JSON object holding the item's id and the version its content belongs to. It is
  // stored with the placeholder and read_identity parses it again, so the two key names must stay
  // the same in both functions.
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("itemId").string(item_id).key("contentVersion").string(content_version).end_object();
  // The limit applies to the encoded JSON, so the keys, quotes and escapes count along with the
  // two values. An oversized identity is refused and not cut, because part of a JSON object could
  // not be read back.
  if (out.size() > kMaxIdentity)
    return common::fail(common::ErrorKind::resource_exhausted,
                        fmt::format("identity of {} is {} bytes", item_id, out.size()));
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Reads back what identity_blob wrote. Bytes that are too long, are not JSON or lack either text
// give nullopt, which read_placeholder reports as corrupt.
std::optional<Identity> read_identity(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxIdentity) return std::nullopt;
  auto v = common::parse_json_value({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                    common::JsonLimits{.max_bytes = kMaxIdentity, .max_depth = 8});
  if (!v) return std::nullopt;
  RecordIn r(*v, "Identity", {"itemId", "contentVersion"}, 2);
  if (r.error()) return std::nullopt;
  auto id = r.text(0);
  auto version = r.text(1);
  if (!id || !version) return std::nullopt;
  return Identity{std::move(*id), std::move(*version)};
}

// The kind of error separates the cases: invalid_argument for a file that is no placeholder, io
// for one that could not be queried, corrupt for a placeholder whose identity does not parse.
common::Result<PlaceholderReading> read_placeholder(cf::Platform& platform, const fs::path& path) {
  auto info = platform.placeholder_info(fs::path(long_path(path.string())));
  if (!info) {
    cf::HResult hr = info.error();
    if (hr == cf::kErrorNotACloudFile)
      return common::fail(common::ErrorKind::invalid_argument, "not a placeholder");
    // A missing, locked or forbidden file is worded as a failed open, so the log tells it from a
    // query that failed for another reason.
    if (hr == cf::kErrorFileNotFound || hr == cf::kErrorPathNotFound || hr == cf::kErrorAccessDenied ||
        hr == cf::kErrorSharingViolation)
      return common::fail(common::ErrorKind::io, fmt::format("open: {}", system_text(hr)));
    return common::fail(common::ErrorKind::io, fmt::format("placeholder info: {}", system_text(hr)));
  }
  auto identity = read_identity(info->file_identity);
  if (!identity) return common::fail(common::ErrorKind::corrupt, "identity unreadable");
  return PlaceholderReading{std::move(*identity), info->file_id,
                            info->in_sync_state == cf::InSyncState::in_sync};
}

// Drops the reason for a failure. It serves callers that compare the id and treat an unreadable
// file like one belonging to another item.
std::optional<PlaceholderReading> read_identity_at(cf::Platform& platform, const fs::path& path) {
  auto r = read_placeholder(platform, path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// --- Sources and metadata -------------------------------------------------------------------

ItemSource item_source(const WireItem& item) {
  // A kind counts only when its matching part is present: a "twin" without twin data falls through
  // all the branches and keeps the default source. Callers test the resulting kind before they
  // place anything.
  ItemSource s;
  if (item.kind == "folder") {
    s.kind = ItemSource::folder;
  } else if (item.kind == "twin" && item.twin) {
    s.kind = ItemSource::file;
    s.source = wire::TwinSource{item.twin->file_id, item.twin->manifest_id};
    // The document's own size wins over the twin's total. With a document_size of 900 and
    // total_bytes of 1000 the placeholder shows 900 bytes; without a document_size it shows 1000.
    s.size = item.document_size.value_or(item.twin->total_bytes);
  } else if (item.kind == "flat" && item.flat) {
    s.kind = ItemSource::file;
    s.source = wire::FlatSource{item.id, item.flat->version};
    s.size = item.flat->size_bytes;
  } else if (item.kind == "document" && item.document) {
    s.kind = ItemSource::file;
    s.source = wire::DocumentSource{item.document->document_id, item.document->revision};
    s.size = item.document->size_bytes;
  } else if (item.kind == "original" && item.original) {
    s.kind = ItemSource::file;
    s.source = wire::OriginalSource{item.original->file_id, item.original->blake3};
    s.size = item.original->size_bytes;
  }
  return s;
}

std::optional<cf::FileTime> parse_timestamp(std::string_view text) {
  // For 1970-01-01T00:00:01.5Z the seconds give 10,000,000 ticks and the 500,000,000 nanoseconds
  // give 5,000,000, so 15,000,000 is added to the offset of the Unix epoch.
  auto t = common::parse_rfc3339(text);
  if (!t) return std::nullopt;
  // 100-nanosecond intervals since 1601, checked against the signed 64-bit range.
  __int128 ticks = static_cast<__int128>(t->utc.time_since_epoch().count()) * 10'000'000 + t->nanos / 100 +
                   cf::kUnixEpochFileTime;
  // The sum is made in 128 bits because a far-off year times ten million can pass 64 bits. The
  // range must be checked before the cast narrows it.
  if (ticks > INT64_MAX || ticks < INT64_MIN) return std::nullopt;
  return static_cast<cf::FileTime>(ticks);
}

cf::FsMetadata fs_metadata(const WireItem& item, const ItemSource& source, bool is_new) {
  cf::FsMetadata m;
  std::optional<cf::FileTime> created, modified;
  if (item.creation_date) created = parse_timestamp(*item.creation_date);
  if (item.content_modification_date) modified = parse_timestamp(*item.content_modification_date);
  if (created) m.basic_info.creation_time = *created;
  // Without a usable modification date the creation date stands in for it. When neither date
  // parses, the time fields keep their defaults.
  if (auto written = modified ? modified : created) {
    m.basic_info.last_write_time = *written;
    m.basic_info.change_time = *written;
  }
  if (source.kind == ItemSource::folder) {
    m.basic_info.file_attributes = cf::kAttributeDirectory;
    m.file_size = 0;
  } else {
    // A new file is born read-only. An update writes plain attributes, and update_placeholder_at
    // puts the read-only bit back afterwards, so the two functions have to be changed together.
    m.basic_info.file_attributes =
        is_new ? cf::kAttributeNormal | cf::kAttributeReadonly : cf::kAttributeNormal;
    m.file_size = static_cast<int64_t>(source.size);
  }
  return m;
}

// Adds the Windows prefix that lifts the usual path length limit. The prefix also turns off path
// normalisation, so forward slashes have to become backslashes here.
std::string long_path(std::string_view path) {
  // This test must come before the one for network paths: \\?\C:\a also starts with two slashes
  // and would otherwise be given the UNC prefix.
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return std::string(path);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  auto backslashed = [](std::string s) {
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  };
  // //server/share/a becomes \\?\UNC\server\share\a: the two leading slashes are dropped, as the
  // prefix takes their place.
  if (path.size() >= 2 && slash(path[0]) && slash(path[1]))
    return "\\\\?\\UNC\\" + backslashed(std::string(path.substr(2)));
  // C:/a becomes \\?\C:\a. The bound of 0x80 keeps out bytes that isalpha may accept as letters in
  // some locales. A path such as C:a depends on the current directory and is returned unchanged.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
      static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':' && slash(path[2]))
    return "\\\\?\\" + backslashed(std::string(path));
  return std::string(path);
}

// --- Creating, opening, updating -----------------------------------------------------------

std::pair<std::vector<PlacementRecord>, std::vector<cf::PlaceholderCreateInfo>> build_create_infos(
    std::vector<PlacementRecord> records) {
  // The two vectors run in parallel: the info at an index belongs to the record at the same index.
  // A record whose identity is too large is left out of both, so callers must use the returned
  // records and not their own list.
  std::pair<std::vector<PlacementRecord>, std::vector<cf::PlaceholderCreateInfo>> out;
  for (auto& record : records) {
    auto blob = identity_blob(record.item.id, record.item.content_version);
    if (!blob) {
      ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}", blob.error().message));
      continue;
    }
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = record.name;
    info.fs_metadata = fs_metadata(record.item, record.source, true);
    info.file_identity = std::move(*blob);
    // The in-sync mark is the baseline for later decisions: refresh, removal and the search for
    // copies take a placeholder that has lost it as one the user wrote to.
    info.flags = cf::kCreateFlagMarkInSync;
    out.second.push_back(std::move(info));
    // The record is moved last because the info above is filled from it.
    out.first.push_back(std::move(record));
  }
  return out;
}

// Each info carries its own result after the call. Callers read those, since one entry can fail on
// a name already in use while the others are created.
cf::HResult create_placeholders(cf::Platform& platform, const fs::path& folder,
                                std::span<cf::PlaceholderCreateInfo> infos) {
  return platform.create_placeholders(fs::path(long_path(folder.string())), infos, nullptr);
}

cf::Expected<cf::ProtectedHandle> open_with_oplock(cf::Platform& platform, const fs::path& path,
                                                   uint32_t flags) {
  return platform.open_file_with_oplock(fs::path(long_path(path.string())), flags);
}

cf::HResult update_placeholder(cf::Platform& platform, const cf::ProtectedHandle& handle,
                               const PlaceholderUpdate& update) {
  // Metadata and identity are optional, and an absent one is passed on as absent. This lets
  // populate_folder change a flag alone. The span borrows the bytes in update, which outlives the
  // call.
  std::optional<std::span<const uint8_t>> identity;
  if (update.identity) identity = std::span<const uint8_t>(*update.identity);
  return platform.update_placeholder(handle, update.metadata ? &*update.metadata : nullptr, identity, {},
                                     update.flags);
}

common::Result<void> update_placeholder_at(cf::Platform& platform, const fs::path& path,
                                           const PlaceholderUpdate& update) {
  // Checked first, so that the attributes of an ordinary file are left untouched.
  if (!is_cloud_placeholder(platform, path))
    return common::fail(common::ErrorKind::invalid_argument,
                        fmt::format("{} is not a placeholder", path.string()));
  auto attributes = platform.file_attributes(path);
  if (!attributes) return common::fail(common::ErrorKind::io, system_text(attributes.error()));
  // Read-only comes back when it was there, or when the update wrote the
  // metadata of a new version; a file the user made writable stays so.
  const bool readonly = (*attributes & cf::kAttributeReadonly) || update.metadata;
  // Windows refuses to open a read-only file for writing, so the bit is cleared before the open
  // below. The other attributes are kept.
  if (cf::HResult hr = platform.set_file_attributes(path, *attributes & ~cf::kAttributeReadonly);
      cf::failed(hr))
    return common::fail(common::ErrorKind::io, system_text(hr));
  common::Result<void> result;
  {
    // The inner block closes the handle before the attributes are written again. An error is
    // stored and not returned at once, so that the read-only bit can still be restored after a
    // failed update.
    auto handle = open_with_oplock(platform, path, kOpenExclusiveWrite);
    if (!handle)
      result = common::fail(common::ErrorKind::io, system_text(handle.error()));
    else if (cf::HResult hr = update_placeholder(platform, *handle, update); cf::failed(hr))
      result = common::fail(common::ErrorKind::io, system_text(hr));
  }
  if (!readonly) return result;
  // The attributes are read a second time because the update may have replaced them. The read-only
  // bit is added to what is there now, not to the earlier value.
  auto again = platform.file_attributes(path);
  cf::HResult hr =
      again ? platform.set_file_attributes(path, *again | cf::kAttributeReadonly) : again.error();
  // A failure here is logged and leaves the result alone: by now the update has succeeded or
  // failed on its own account.
  if (cf::failed(hr))
    ROVU_LOG_WARN(kLog,
                  fmt::format("[file-streaming] {} stays writable: {}", path.string(), system_text(hr)));
  return result;
}

bool is_cloud_placeholder(cf::Platform& platform, const fs::path& path) {
  // The directory entry answers this without opening the file. The tag has a meaning only when the
  // reparse attribute is set, so that bit is tested first. A failed lookup counts as no.
  auto d = platform.find_first_file(fs::path(long_path(path.string())));
  return d && (d->attributes & cf::kAttributeReparsePoint) && cf::is_cloud_reparse_tag(d->reparse_tag);
}

// --- Removing -----------------------------------------------------------------------------

common::Result<void> empty_directory(cf::Platform& platform, const fs::path& path) {
  // Calls remove_placeholder for each entry, which calls back here for subfolders, so a whole tree
  // is cleared from the bottom up.
  auto entries = platform.list_directory(path);
  if (!entries) return common::fail(common::ErrorKind::io, system_text(entries.error()));
  common::Result<void> first;
  for (const auto& e : *entries) {
    auto r = remove_placeholder(platform, path / e.name);
    // One entry that cannot be removed does not stop the others. The first error is the one
    // returned.
    if (!r && first) first = r;
  }
  return first;
}

common::Result<void> remove_placeholder(cf::Platform& platform, const fs::path& path) {
  auto d = platform.find_first_file(path);
  if (!d) {
    // A path that is already gone counts as removed, so a removal can be repeated.
    if (d.error() == cf::kErrorFileNotFound || d.error() == cf::kErrorPathNotFound) return {};
    return common::fail(common::ErrorKind::io, system_text(d.error()));
  }
  // A name surrogate is a link such as a symbolic link or a junction. Going into it would delete
  // files in the folder it points to, so it is not treated as a directory.
  bool name_surrogate =
      (d->attributes & cf::kAttributeReparsePoint) && (d->reparse_tag & cf::kReparseTagNameSurrogate);
  if ((d->attributes & cf::kAttributeDirectory) && !name_surrogate) {
    if (auto r = empty_directory(platform, path); !r) return r;
    // The folder is removed only if nothing is left in it. When files of the user's were kept
    // inside, this fails, which is logged and still counts as success, so the item can leave the
    // index.
    cf::HResult hr = platform.remove_directory(path);
    if (cf::failed(hr) && hr != cf::kErrorFileNotFound && hr != cf::kErrorPathNotFound)
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] kept {}: {}", path.string(), system_text(hr)));
    return {};
  }
  if (!is_cloud_placeholder(platform, path)) return {};  // the user's own file stays
  // A placeholder the user wrote to (whole on the disk, not in sync) holds
  // the user's bytes: it stays too, and becomes the user's own file where it
  // is once the share goes.
  if (auto info = platform.placeholder_info(path);
      info && info->in_sync_state == cf::InSyncState::not_in_sync &&
      static_cast<uint64_t>(info->on_disk_data_size) == d->file_size) {
    // Example: a file of 4096 bytes with 4096 on the disk and no in-sync mark is kept. Success is
    // returned, so the caller drops the item and does not try again.
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] kept {}: it holds changes of yours, and stays there as "
                                    "your own file",
                                    path.string()));
    return {};
  }
  cf::HResult hr = platform.delete_file(path);
  if (cf::failed(hr) && hr != cf::kErrorFileNotFound && hr != cf::kErrorPathNotFound)
    return common::fail(common::ErrorKind::io, system_text(hr));
  return {};
}

}  // namespace rovuvirod::desktop::file_streaming::live

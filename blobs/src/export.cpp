#include "export.h"

#include <cerrno>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/blobstore/api.h"
#include "service.h"

namespace rovuvirod::blobs::export_blob {

namespace {

namespace file = platform::file;

common::Result<std::optional<std::vector<Extent>>> file_extents(const file::File& f) {
  auto extents = f.extents();
  if (extents) return std::optional<std::vector<Extent>>(std::move(*extents));
  if (extents.error().code == EOPNOTSUPP || extents.error().code == ENOTTY)
    return std::optional<std::vector<Extent>>();
  return std::unexpected(extents.error().error("FS_IOC_FIEMAP"));
}

}  // namespace

ExtentMap& extent_map() {
  static ExtentMap map = file_extents;
  return map;
}

common::Result<uint64_t> volume_serial_of(const std::filesystem::path& path) {
  auto info = file::path_info(path);
  if (!info) return std::unexpected(info.error().error(path.string()));
  return info->volume;
}

common::Result<std::optional<uint64_t>> probe_export_volume(const std::filesystem::path& target) {
  auto f = file::File::open(target, file::Open::write);
  if (!f) return std::unexpected(f.error().error(target.string()));
  if (auto synced = f->sync(); !synced) return std::unexpected(synced.error().error(target.string()));
  auto info = f->info();
  if (!info) return std::unexpected(info.error().error(target.string()));
  const uint64_t size = info->size;
  if (size == 0) return std::optional<uint64_t>(0);
  auto extents = extent_map()(*f);
  if (!extents)
    return std::unexpected(
        common::Error{extents.error().kind,
                      fmt::format("FS_IOC_FIEMAP({}) failed: {}", target.string(), extents.error().message)});
  if (!*extents) return std::optional<uint64_t>();
  if ((*extents)->empty()) return std::optional<uint64_t>(size);
  uint64_t count = 0;
  for (const Extent& e : **extents) {
    if (e.shared || e.offset >= size) continue;
    count += std::min(size, e.offset + e.length) - e.offset;
  }
  return std::optional<uint64_t>(count);
}

asio::awaitable<Outcome> blob_export(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  auto hash = read_hash_param(params);
  if (!hash) co_return std::unexpected(hash.error());
  auto target_text = string_param(params, "target");
  if (!target_text) co_return protocol("missing target");
  // The system would write the path only up to the NUL: another file.
  if (target_text->find('\0') != std::string::npos) co_return protocol("target contains a NUL character");
  const std::filesystem::path target = *target_text;
  if (!target.is_absolute()) co_return protocol("target must be absolute");
  if (target.relative_path().empty() || !target.has_filename())
    co_return unavailable(fmt::format("export target has no parent directory: {}", *target_text));
  auto store_volume = volume_serial_of(s.store_root);
  if (!store_volume) co_return unavailable(store_volume.error().message);
  auto target_volume = volume_serial_of(target.parent_path());
  if (!target_volume) co_return unavailable(target_volume.error().message);
  if (*store_volume != *target_volume)
    co_return protocol("export target is on a different volume than the store");

  blobstore::ExportPathRequest req{*hash, blobstore::PathExportMode::copy, target};
  auto progress = co_await blobstore::blobs::export_to_path(*s.store, std::move(req));
  std::optional<uint64_t> size;
  while (auto item = co_await progress.recv()) {
    if (auto* k = std::get_if<blobstore::ExportPathProgress::Size>(&item->v)) size = k->size;
    if (auto* f = std::get_if<blobstore::ExportPathProgress::Failed>(&item->v)) {
      std::string detail = with_store_health(s, fmt::format("export error: {}", f->error.message));
      // The file a served original was imported from changed or went: the
      // store has dropped it, and the controller learns which.
      if (f->error.kind == common::ErrorKind::corrupt)
        co_return std::unexpected(Failure{"source-changed", std::move(detail)});
      co_return protocol(std::move(detail));
    }
  }
  if (!size) co_return protocol("export reported no size");
  auto probe = [target]() -> asio::awaitable<common::Result<std::optional<uint64_t>>> {
    co_return probe_export_volume(target);
  };
  auto probing = asio::co_spawn(s.blocking->get_executor(), std::move(probe), asio::use_awaitable);
  auto probed = co_await std::move(probing);
  if (!probed) co_return protocol(probed.error().message);
  const uint64_t inline_limit = store_setup::store_options(s.store_root).inline_data_limit;
  Json clone = s.clone_capable == store_setup::CloneCapability::undetermined
                   ? Json(nullptr)
                   : Json(s.clone_capable == store_setup::CloneCapability::capable);
  co_return Json{{"cloneCapable", clone},
                 {"inlined", *size <= inline_limit},
                 {"privateBytes", *probed ? Json(**probed) : Json(nullptr)}};
}

}  // namespace rovuvirod::blobs::export_blob

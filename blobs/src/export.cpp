#include "export.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/blobstore/api.h"
#include "service.h"

namespace rovuvirod::blobs::export_blob {

namespace {

constexpr uint32_t kExtentsPerQuery = 256;

common::Result<std::optional<std::vector<Extent>>> fiemap_extents(int fd) {
  std::vector<Extent> out;
  std::vector<uint8_t> buf(sizeof(fiemap) + kExtentsPerQuery * sizeof(fiemap_extent));
  uint64_t start = 0;
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buf.data());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtentsPerQuery;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      const int err = errno;
      if (err == EOPNOTSUPP || err == ENOTTY) return std::optional<std::vector<Extent>>();
      return std::unexpected(common::os_error("FS_IOC_FIEMAP", err));
    }
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      out.push_back({e.fe_logical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0});
      start = e.fe_logical + e.fe_length;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last || map->fm_mapped_extents < kExtentsPerQuery) break;
  }
  return std::optional<std::vector<Extent>>(std::move(out));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ExtentMap& extent_map() {
  static ExtentMap map = fiemap_extents;
  return map;
}

common::Result<uint64_t> volume_serial_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(common::os_error(path.string(), errno));
  return static_cast<uint64_t>(st.st_dev);
}

common::Result<std::optional<uint64_t>> probe_export_volume(const std::filesystem::path& target) {
  Fd f{::open(target.c_str(), O_WRONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(common::os_error(target.string(), errno));
  if (::fsync(f.fd) != 0) return std::unexpected(common::os_error(target.string(), errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(common::os_error(target.string(), errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return std::optional<uint64_t>(0);
  auto extents = extent_map()(f.fd);
  if (!extents)
    return std::unexpected(
        common::Error{extents.error().kind,
                      fmt::format("FS_IOC_FIEMAP({}) failed: {}", target.string(), extents.error().message)});
  if (!*extents) return std::optional<uint64_t>();
  if ((*extents)->empty()) return std::optional<uint64_t>(size);
  uint64_t count = 0;
  for (const Extent& e : **extents) {
    if (e.shared || e.logical >= size) continue;
    count += std::min(size, e.logical + e.length) - e.logical;
  }
  return std::optional<uint64_t>(count);
}

asio::awaitable<Outcome> blob_export(Json params, std::shared_ptr<ServiceState> state) {
  ServiceState& s = *state;
  auto hash = read_hash_param(params);
  if (!hash) co_return std::unexpected(hash.error());
  auto target_text = string_param(params, "target");
  if (!target_text) co_return protocol("missing target");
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
    if (auto* f = std::get_if<blobstore::ExportPathProgress::Failed>(&item->v))
      co_return protocol(fmt::format("export error: {}", f->error.message));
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

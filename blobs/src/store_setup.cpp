/*
 * Opens the blob store and finds out whether its volume can share file blocks. open_store creates
 * the directory before it opens the database in it. The clone probe stands apart from the store:
 * it works on two scratch files of its own in the store directory, which must already exist, and
 * turns the result of one clone call into a three-way answer.
 */
#include "store_setup.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::blobs::store_setup {

namespace {
constexpr std::string_view kTarget = "rovuvirod_blobs";

namespace file = platform::file;

// An open scratch file, removed when done with.
struct Scratch {
  file::TempFile temp;
  ~Scratch() {
    // An empty path means that no file was created, so there is nothing to remove.
    if (!temp.path.empty()) (void)file::remove_file(temp.path);
  }
};

common::Status make_scratch(const std::filesystem::path& dir, Scratch& s) {
  auto temp = file::create_temp(dir, ".clone-probe");
  if (!temp)
    return std::unexpected(temp.error().error(fmt::format("create a scratch file in {}", dir.string())));
  s.temp = std::move(*temp);
  return {};
}
}  // namespace

blobstore::StoreOptions store_options(const std::filesystem::path& store_dir) {
  return blobstore::store_options(store_dir);
}

common::Result<std::unique_ptr<blobstore::Store>> open_store(
    const std::filesystem::path& store_dir, std::optional<blobstore::GcOptions> gc,
    std::function<void(const std::string& why)> on_stopped) {
  ROVU_TRY(platform::file::create_dirs(store_dir));
  blobstore::StoreOptions options = store_options(store_dir);
  // Without `gc` the collection setting from store_options stays in force.
  if (gc) options.gc = std::move(gc);
  options.on_stopped = std::move(on_stopped);
  return blobstore::Store::open(store_dir / "blobs.db", std::move(options));
}

CloneCapability probe_clone_capability(const std::filesystem::path& store_dir) {
  auto undetermined = [](const std::string& reason) {
    ROVU_LOG_WARN(kTarget, fmt::format("store clone capability unknown: {}", reason));
    return CloneCapability::undetermined;
  };
  // Both are declared before the first step that can fail, so every return below removes what was
  // created.
  Scratch src, dst;
  if (auto made = make_scratch(store_dir, src); !made) return undetermined(made.error().message);
  if (auto made = make_scratch(store_dir, dst); !made) return undetermined(made.error().message);
  // One block, so that a clone has something to share.
  uint8_t block[4096];
  std::memset(block, 0x5a, sizeof block);
  // A short write carries no error of its own and is reported as EIO.
  if (auto wrote = src.temp.file.write_full_at(0, block); !wrote || *wrote != sizeof block)
    return undetermined((wrote ? file::OsError{EIO} : wrote.error()).error("write a scratch file").message);
  // The source of a clone is read: a second, read-only handle of it.
  auto source = file::File::open(src.temp.path, file::Open::read);
  if (!source) return undetermined(source.error().error("read a scratch file").message);
  auto cloned = dst.temp.file.clone_from(*source);
  if (cloned) return CloneCapability::capable;
  const int err = cloned.error().code;
  // These codes are taken as a plain no from the system or the volume; another one, such as
  // ENOSPC, says nothing about cloning and stays undetermined.
  if (err == EOPNOTSUPP || err == ENOTTY || err == EINVAL || err == EXDEV || err == ENOSYS)
    return CloneCapability::not_capable;
  return undetermined(cloned.error().error(fmt::format("FICLONE in {}", store_dir.string())).message);
}

}  // namespace rovuvirod::blobs::store_setup

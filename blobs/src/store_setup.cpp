#include "store_setup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rovuvirod/platform/file.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::blobs::store_setup {

namespace {
constexpr std::string_view kTarget = "rovuvirod_blobs";

// Closes the descriptor and removes the scratch file it was made for.
struct Scratch {
  int fd = -1;
  std::string path;
  ~Scratch() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

common::Result<int> make_scratch(const std::filesystem::path& dir, Scratch& s) {
  std::string pattern = (dir / ".clone-probe-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(common::os_error(fmt::format("create a scratch file in {}", dir.string()), errno));
  s.fd = fd;
  s.path = pattern;
  return fd;
}
}  // namespace

blobstore::StoreOptions store_options(const std::filesystem::path& store_dir) {
  return blobstore::store_options(store_dir);
}

common::Result<std::unique_ptr<blobstore::Store>> open_store(const std::filesystem::path& store_dir) {
  ROVU_TRY(platform::file::create_dirs(store_dir));
  return blobstore::Store::open(store_dir / "blobs.db", store_options(store_dir));
}

CloneCapability probe_clone_capability(const std::filesystem::path& store_dir) {
  auto undetermined = [](const std::string& reason) {
    ROVU_LOG_WARN(kTarget, fmt::format("store clone capability unknown: {}", reason));
    return CloneCapability::undetermined;
  };
  Scratch src, dst;
  auto a = make_scratch(store_dir, src);
  if (!a) return undetermined(a.error().message);
  auto b = make_scratch(store_dir, dst);
  if (!b) return undetermined(b.error().message);
  // One block, so that a clone has something to share.
  char block[4096];
  std::memset(block, 0x5a, sizeof block);
  if (::pwrite(src.fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
    return undetermined(common::os_error("write a scratch file", errno).message);
  if (::ioctl(dst.fd, FICLONE, src.fd) == 0) return CloneCapability::capable;
  const int err = errno;
  if (err == EOPNOTSUPP || err == ENOTTY || err == EINVAL || err == EXDEV || err == ENOSYS)
    return CloneCapability::not_capable;
  return undetermined(common::os_error(fmt::format("FICLONE in {}", store_dir.string()), err).message);
}

}  // namespace rovuvirod::blobs::store_setup

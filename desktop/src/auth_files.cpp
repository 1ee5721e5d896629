#include "auth_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::auth {
namespace {

namespace file = platform::file;
using common::fail;

std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

common::Status restrict_to_owner(const std::filesystem::path& path, bool folder) {
  if (::chmod(path.c_str(), folder ? 0700 : 0600) != 0) {
    const int e = errno;
    return fail(common::kind_from_errno(e),
                fmt::format("chmod for {}: {}", path.string(), common::os_text(e)));
  }
  return {};
}

common::Status ensure_private_dir(const std::filesystem::path& path) {
  // An existing folder keeps the access it has.
  if (auto info = file::path_info(path); info && info->kind == file::FileKind::directory) return {};
  if (auto made = file::create_dirs(path, file::FileAccess::owner_only); !made)
    return fail(made.error().kind, fmt::format("create {}: {}", path.string(), made.error().message));
  return restrict_to_owner(path, true);
}

common::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(writer_lock());
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  (void)file::remove_file(tmp);
  auto opened = file::File::open(tmp, file::Open::write | file::Open::create | file::Open::exclusive,
                                 file::FileAccess::owner_only);
  if (!opened)
    return fail(opened.error().kind(), fmt::format("create {}: {}", tmp.string(), opened.error().text()));
  file::File f = std::move(*opened);
  auto fail_write = [&](const file::OsError& e) {
    f.reset();
    (void)file::remove_file(tmp);
    return fail(e.kind(), fmt::format("write {}: {}", tmp.string(), e.text()));
  };
  if (auto r = restrict_to_owner(tmp, false); !r) {
    f.reset();
    (void)file::remove_file(tmp);
    return r;
  }
  auto written = f.write_full_at(0, common::byte_view(bytes));
  if (!written) return fail_write(written.error());
  if (*written != bytes.size()) return fail_write(file::OsError{ENOSPC});
  if (auto synced = f.sync(); !synced) return fail_write(synced.error());
  if (auto closed = f.close(); !closed) return fail_write(closed.error());
  if (auto renamed = file::rename_file(tmp, path); !renamed) {
    (void)file::remove_file(tmp);
    return fail(renamed.error().kind(),
                fmt::format("rename onto {}: {}", path.string(), renamed.error().text()));
  }
  return {};
}

std::string profile_key(std::string_view text) {
  const auto digest = crypto::sha256(common::byte_view(text));
  return common::base32_encode(std::span<const uint8_t>(digest.data(), 10), common::Base32Case::lower,
                               common::Base32Padding::none);
}

}  // namespace rovuvirod::desktop::auth

#include "auth_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::auth {
namespace {

namespace file = platform::file;
using common::fail;

}  // namespace

common::Status restrict_to_owner(const std::filesystem::path& path, bool folder) {
  if (auto set = file::set_mode(path, folder ? 0700 : 0600); !set) {
    const int e = set.error().code;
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
  // The sibling an earlier writer used; one left by a crash goes now.
  std::filesystem::path stale = path;
  stale += ".tmp";
  (void)file::remove_file(stale);
  return file::write_file_atomic(path, bytes, file::FileAccess::owner_only);
}

std::string profile_key(std::string_view text) {
  const auto digest = crypto::sha256(common::byte_view(text));
  return common::base32_encode(std::span<const uint8_t>(digest.data(), 10), common::Base32Case::lower,
                               common::Base32Padding::none);
}

}  // namespace rovuvirod::desktop::auth

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "protect_key.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/protect.h"

namespace rovuvirod::platform::protect {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;

constexpr size_t kKeySize = crypto::aead::kKeySize;

common::Result<std::string> machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = file::read_file(path, 256);
    if (!text) continue;
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
  }
  return common::fail(ErrorKind::unavailable, "this machine has no machine id");
}

// Writes a new key to a private temporary file and links it into place; an
// existing key (another process's) wins.
common::Status create_key(const fs::path& key_file) {
  ROVU_TRY(file::create_dirs(key_file.parent_path(), file::FileAccess::owner_only));
  fs::path temp = key_file;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(common::os_error("create " + temp.string(), errno));
  auto key = crypto::aead::generate_key();
  bool written = ::write(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (written && ::link(temp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) written = false, err = errno;
  ::unlink(temp.c_str());
  if (!written) return std::unexpected(common::os_error("write " + key_file.string(), err));
  return {};
}

}  // namespace

common::Result<Scope> current_scope() {
  fs::path data = ROVU_TRY(folders::local_app_data());
  return Scope{data / "rovuvirod" / "protect" / "user.key", std::to_string(::getuid()),
               ROVU_TRY(machine_id())};
}

common::Result<crypto::aead::Key> load_key(const fs::path& key_file) {
  int fd = ::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(common::os_error("open " + key_file.string(), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(common::os_error("stat " + key_file.string(), err));
  }
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return common::fail(ErrorKind::permission_denied,
                        "protection key is not owner-only: " + key_file.string());
  }
  uint8_t bytes[kKeySize + 1];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) {
    crypto::wipe(bytes, sizeof bytes);
    return common::fail(ErrorKind::corrupt, "protection key has the wrong size: " + key_file.string());
  }
  crypto::aead::Key key(std::span<const uint8_t, kKeySize>(bytes, kKeySize));
  crypto::wipe(bytes, sizeof bytes);
  return key;
}

common::Result<crypto::aead::Key> load_or_create_key(const fs::path& key_file) {
  auto key = load_key(key_file);
  if (key || key.error().kind != ErrorKind::not_found) return key;
  ROVU_TRY(create_key(key_file));
  return load_key(key_file);
}

}  // namespace rovuvirod::platform::protect

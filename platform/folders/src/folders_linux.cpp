/*
 * Feeds the real environment and password database into the folder rules, and finds or creates the
 * runtime folder. The data folders are only named, while the runtime folder is checked on disk for
 * owner and mode before it is returned.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "rovuvirod/platform/folders.h"

namespace rovuvirod::platform::folders {
namespace {

bool absolute(const char* path) {
  return path && path[0] == '/';
}

// The home folder in the password database; empty when there is none.
std::string home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no limit to suggest, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // The entry's strings live in buffer, so the result is copied out before it goes. A failed
  // lookup leaves found null.
  return found && found->pw_dir ? found->pw_dir : "";
}

// A folder (not a link) of this user that no one else may enter.
bool private_folder(const char* path) {
  struct stat st {};
  // lstat doesn't follow a link, so a link to a folder fails S_ISDIR. Any group or other bit
  // rejects it: 0750 & 077 is 050.
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

common::Result<std::filesystem::path> local_app_data() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // With either value absolute the rule never gets to the third choice, so the database lookup is
  // skipped.
  if (absolute(xdg) || absolute(home)) return local_app_data_from(xdg, home, nullptr);
  const std::string passwd = home_from_passwd();
  return local_app_data_from(xdg, home, passwd.empty() ? nullptr : passwd.c_str());
}

common::Result<std::filesystem::path> roaming_app_data() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (absolute(xdg) || absolute(home)) return roaming_app_data_from(xdg, home, nullptr);
  const std::string passwd = home_from_passwd();
  return roaming_app_data_from(xdg, home, passwd.empty() ? nullptr : passwd.c_str());
}

common::Result<std::filesystem::path> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (absolute(xdg) && private_folder(xdg)) return std::filesystem::path(xdg);
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path path = std::filesystem::path(absolute(tmp) ? tmp : "/tmp") /
                                     ("rovuvirod-runtime-" + std::to_string(::geteuid()));
  // An existing folder is fine here, since later calls find the one made earlier.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(common::os_error("create " + path.string(), errno));
  // Someone else may have made it first: use it only when it is ours and private.
  if (!private_folder(path.c_str()))
    return common::fail(common::ErrorKind::permission_denied,
                        path.string() + " is not a private folder of this user");
  return path;
}

}  // namespace rovuvirod::platform::folders

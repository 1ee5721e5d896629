#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "rovuvirod/platform/folders.h"

namespace rovuvirod::platform::folders {

common::Result<std::filesystem::path> local_app_data() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if ((xdg && xdg[0] == '/') || (home && home[0] == '/')) return local_app_data_from(xdg, home, nullptr);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  return local_app_data_from(xdg, home, found ? found->pw_dir : nullptr);
}

}  // namespace rovuvirod::platform::folders

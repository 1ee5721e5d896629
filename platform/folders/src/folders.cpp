/*
 * Picks the per-user data and settings folders from values handed in, without reading the
 * environment or touching the disk. Both rules try the XDG value, then the home, then the password
 * database's home, and fail with not_found when none is absolute.
 */
#include "rovuvirod/platform/folders.h"

#include <string_view>

namespace rovuvirod::platform::folders {
namespace {

// Only absolute paths count; a relative value is as good as none.
bool usable(const char* path) {
  // An empty string fails too, as its first character is the terminator.
  return path && path[0] == '/';
}

}  // namespace

common::Result<std::filesystem::path> local_app_data_from(const char* xdg_data_home, const char* home,
                                                          const char* home_from_passwd) {
  // The XDG value is the folder itself and gets no suffix; ".local/share" is added just to a home.
  if (usable(xdg_data_home)) return std::filesystem::path(xdg_data_home);
  if (usable(home)) return std::filesystem::path(home) / ".local" / "share";
  if (usable(home_from_passwd)) return std::filesystem::path(home_from_passwd) / ".local" / "share";
  return common::fail(common::ErrorKind::not_found, "no home folder for the local application data");
}

common::Result<std::filesystem::path> roaming_app_data_from(const char* xdg_config_home, const char* home,
                                                            const char* home_from_passwd) {
  if (usable(xdg_config_home)) return std::filesystem::path(xdg_config_home);
  if (usable(home)) return std::filesystem::path(home) / ".config";
  if (usable(home_from_passwd)) return std::filesystem::path(home_from_passwd) / ".config";
  return common::fail(common::ErrorKind::not_found, "no home folder for the roaming application data");
}

}  // namespace rovuvirod::platform::folders

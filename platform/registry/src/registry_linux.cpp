#include <cstdlib>

#include "rovuvirod/platform/registry.h"

namespace rovuvirod::platform::registry {

common::Result<std::filesystem::path> user_registry_root() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return std::filesystem::path(data) / "rovuvirod" / "registry";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return common::fail(common::ErrorKind::not_found, "no home folder");
  return std::filesystem::path(home) / ".local" / "share" / "rovuvirod" / "registry";
}

}  // namespace rovuvirod::platform::registry

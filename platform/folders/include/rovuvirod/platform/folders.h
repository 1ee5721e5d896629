// Well-known per-user folders.
//
// The roaming application data folder holds per-user settings (Windows:
// RoamingAppData; Linux: the XDG config home, $XDG_CONFIG_HOME or
// $HOME/.config, by the same rule as below).
//
// The runtime folder holds per-user sockets and other short-lived files that
// only the user may reach (Linux: $XDG_RUNTIME_DIR when it is an absolute
// folder that only the user can enter; otherwise a folder of the user's own
// under the temporary folder, made 0700 and checked).
//
// The local application data folder is where each deliverable keeps its
// per-user, per-machine state. On Windows it is the LocalAppData known folder;
// on Linux it is the XDG data home: $XDG_DATA_HOME when that is an absolute
// path, else $HOME/.local/share (the home from the password database when HOME
// is unset or relative).
#pragma once

#include <filesystem>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::folders {

// The local application data folder of the current user; it need not exist.
common::Result<std::filesystem::path> local_app_data();

// The rule above, from given values (null when unset); home_from_passwd
// serves when home is unusable.
common::Result<std::filesystem::path> local_app_data_from(const char* xdg_data_home, const char* home,
                                                          const char* home_from_passwd);

// The roaming application data folder of the current user; it need not exist.
common::Result<std::filesystem::path> roaming_app_data();
common::Result<std::filesystem::path> roaming_app_data_from(const char* xdg_config_home, const char* home,
                                                            const char* home_from_passwd);

// The runtime folder of the current user; it exists and is private.
common::Result<std::filesystem::path> runtime_dir();

}  // namespace rovuvirod::platform::folders

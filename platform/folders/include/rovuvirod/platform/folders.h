// Well-known per-user folders.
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

}  // namespace rovuvirod::platform::folders

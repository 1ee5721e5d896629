// Opening a URL or a file with the desktop's default handler (xdg-open
// here), the way the system shell opens what the user double-clicks.
#pragma once

#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::lib {

// Starts the handler for `target` (an absolute path or a URL with a scheme)
// and waits for the launcher to hand it over. The target is one argument,
// never seen by a shell; a target that could read as an option is refused.
common::Status open_with_default_handler(std::string_view target);

}  // namespace rovuvirod::desktop::lib

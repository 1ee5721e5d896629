// The application's set-up, run once on the main thread before the event
// loop's first event: managed states, an unfinished uninstall, the grant of
// a web-view origin, the crash sweep, the updater, the controller supervisor,
// the long-running threads and services, and the command line's deep links.
// It creates no window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::lib {

inline constexpr std::string_view kUninstallMarker = "uninstall-pending";
inline constexpr std::string_view kKeepAwakePreference = "keep-awake";
// The page the "uninstall" window shows while an interrupted uninstall finishes.
extern const std::string_view kFinishingUninstallPage;

// `args`: the program's command line, the program path first. An error ends
// start-up (the web-view origin grant and the updater's registration).
common::Status app_setup(App& app, const std::vector<std::string>& args);

// The grant of the main capabilities to a web-view origin ("scheme://host[:port]").
common::Status grant_webview_origin(App& app, std::string_view origin);

// "Starting Rovuvirod Desktop v" and the build identifier.
std::string start_line();

}  // namespace rovuvirod::desktop::lib

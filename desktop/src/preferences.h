// The preference store: one small file per key ("start-at-login",
// "keep-awake", "update-automatically") in the roaming configuration folder,
// holding "1" or "0". The page's commands and the tray menu share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::preferences {

// The file's content trimmed of white space; none when it cannot be read.
std::optional<std::string> read(const App& app, std::string_view key);
// Writes "1" or "0", creating the folder; a failure is logged and ignored.
void save(const App& app, std::string_view key, bool on);
// On unless the stored value is exactly "0".
bool update_automatically(const App& app);

}  // namespace rovuvirod::desktop::preferences

// The lifecycle's parts wired into the program: the services the set-up and
// the exit path call (deep links, tray, crash sweep, updater, uninstall) and
// the hooks and bodies of the page's commands that those parts answer.
#pragma once

namespace rovuvirod::desktop {
class App;
struct AppOptions;
struct BuildSettings;
namespace lib {
struct EntryHooks;
}
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::lifecycle {

// Fills the lifecycle's parts of the options.
void add_lifecycle_services(AppOptions& options, const BuildSettings& settings);
// The crash reporter's start and the firewall switches of the entry.
void add_entry_hooks(lib::EntryHooks& hooks, const BuildSettings& settings);

}  // namespace rovuvirod::desktop::lifecycle

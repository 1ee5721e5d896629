// The program's groups of parts put into the App's options (the tests choose
// among them too): the sign-in around its session service, and the lifecycle
// (deep links, tray, crash sweep, updater, uninstall, firewall rule); and the
// entry's hooks (the crash reporter's start, the firewall switches).
#pragma once

#include <memory>

#include "session/session_app.h"

namespace rovuvirod::desktop {
struct AppOptions;
struct BuildSettings;
namespace lib {
struct EntryHooks;
}
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::auth {

// Puts the sign-in around `service` into the options, in place of any reader,
// sign-in or gate there, and the login entry when `login_entry` is given (at
// the options' configuration folder).
void add_session_services(AppOptions& options, std::shared_ptr<SessionService> service,
                          LoginEntryPlace login_entry = nullptr);

}  // namespace rovuvirod::desktop::auth

namespace rovuvirod::desktop::lifecycle {

// Fills the lifecycle's parts of the options.
void add_lifecycle_services(AppOptions& options, const BuildSettings& settings);
// The crash reporter's start and the firewall switches of the entry.
void add_entry_hooks(lib::EntryHooks& hooks, const BuildSettings& settings);

}  // namespace rovuvirod::desktop::lifecycle

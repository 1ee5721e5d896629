/*
 * Puts parts into two structures that the entry consumes: hooks that it can call before an App
 * exists, and options from which the App is built. Each function only assigns members. The
 * firewall and crash reporter work runs later, when a hook is called.
 */
#include "program/lifecycle.h"

#include "command_args.h"
#include "exit/exit_intent.h"
#include "lifecycle/app_menu.h"
#include "program/app.h"
#include "program/entry.h"
#include "release_keys.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/install.h"
#include "rovuvirod/platform/process.h"
#include "session/session_app.h"

#include <fmt/format.h>

#include <future>
#include <memory>

namespace rovuvirod::desktop::auth {

void add_session_services(AppOptions& options, std::shared_ptr<SessionService> service,
                          LoginEntryPlace login_entry) {
  // The configuration folder is read here, so the options' folders must be filled in before this
  // call.
  if (login_entry)
    options.login_entry = std::make_shared<PlacedLoginEntry>(login_entry, options.folders.config);
  options.session_service = std::move(service);
  // The service's part answers as the reader, the sign-in and the gate.
  options.session_reader = nullptr;
  options.sign_in = nullptr;
  options.sign_in_gate = nullptr;
}

}  // namespace rovuvirod::desktop::auth

namespace rovuvirod::desktop::lifecycle {

void add_entry_hooks(lib::EntryHooks& hooks, const BuildSettings& settings) {
  hooks.firewall_allow = [] { return peer_firewall::firewall_allow(peer_firewall::system_firewall()); };
  hooks.firewall_remove = [] { return peer_firewall::firewall_remove(peer_firewall::system_firewall()); };
  // The build identifier is copied into the hook, which may run after `settings` is gone: main
  // passes a temporary.
  hooks.start_crash_reporter = [build = settings.build_identifier]() -> std::optional<std::filesystem::path> {
    std::optional<std::filesystem::path> dir;
    // Without a local data folder `dir` stays empty and the reporter is still started. The
    // returned folder is the one the reporter gives, not `dir`.
    if (auto local = platform::folders::local_app_data()) dir = *local / std::string(kIdentifier);
    crash_reporter::start_crash_reporter(dir, {build});
    return crash_reporter::crash_data_dir();
  };
}

void add_lifecycle_services(AppOptions& options, const BuildSettings& settings) {
  options.lifecycle = settings;
  options.crash_sweep = make_crash_sweep(settings);
}

}  // namespace rovuvirod::desktop::lifecycle

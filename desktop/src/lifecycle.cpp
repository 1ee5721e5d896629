#include "lifecycle.h"

#include "app.h"
#include "app_menu.h"
#include "command_args.h"
#include "exit_intent.h"
#include "lib/entry.h"
#include "release_keys.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/install.h"
#include "rovuvirod/platform/process.h"

#include <fmt/format.h>

#include <future>
#include <memory>

namespace rovuvirod::desktop::lifecycle {

void add_entry_hooks(lib::EntryHooks& hooks, const BuildSettings& settings) {
  hooks.firewall_allow = [] { return peer_firewall::firewall_allow(peer_firewall::system_firewall()); };
  hooks.firewall_remove = [] { return peer_firewall::firewall_remove(peer_firewall::system_firewall()); };
  hooks.start_crash_reporter = [build = settings.build_identifier]() -> std::optional<std::filesystem::path> {
    std::optional<std::filesystem::path> dir;
    if (auto local = platform::folders::local_app_data()) dir = *local / std::string(kIdentifier);
    crash_reporter::start_crash_reporter(dir, {build});
    return crash_reporter::crash_data_dir();
  };
}

namespace {

// The page's commands that the lifecycle's parts answer: the hooks the
// command table's bodies call and the bodies of the commands it delegates.
void add_command_services(CommandServices& c) {
  c.bodies["app_about_show"] = [](App& app,
                                  const platform::shell::InvokeCall&) -> common::Result<std::string> {
    // The window is built on the main thread; the answer waits for it.
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    if (auto posted = app.shell.post_main([&app, shown] {
          app_menu::app_about_show(app.context);
          shown->set_value();
        });
        !posted)
      return std::unexpected(posted.error());
    try {
      done.get();
    } catch (const std::future_error&) {  // the shell dropped the task while stopping
      return common::fail(common::ErrorKind::unavailable, "the About window could not be shown");
    }
    return std::string("null");
  };
}

}  // namespace

void add_lifecycle_services(AppOptions& options, const BuildSettings& settings) {
  options.lifecycle = settings;
  options.crash_sweep = make_crash_sweep(settings);
  Services& services = options.services;

  add_command_services(services.commands);
}

}  // namespace rovuvirod::desktop::lifecycle

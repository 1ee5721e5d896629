/*
 * Takes a constructed App to a running one. An interrupted uninstall is looked for early and, when
 * resumed, replaces the rest of the set-up. Otherwise access for a web-view origin comes before
 * the updater, the controller and the long-running threads, and links from the command line are
 * routed last. A failed grant or updater start ends start-up, while a failed controller start is
 * logged and published and set-up goes on. The threads started here use the App by reference, so
 * it has to outlive them.
 */
#include "program/setup.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud_token.h"
#include "commands/commands.h"
#include "controller_manager/presence.h"
#include "lib/window_state.h"
#include "preferences.h"
#include "program/app.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/platform/file.h"
#include "session/session_app.h"
#include "session/session_manager.h"

namespace rovuvirod::desktop::lib {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kUninstallTarget = "rovuvirod_desktop_lib::uninstall";

// The unfinished uninstall: true when it was resumed (set-up ends there).
bool resume_uninstall(App& app) {
  // The error_code form keeps a failed check from throwing; it then counts as no marker. Without
  // an uninstall part, or when nothing can be prepared, start-up goes on normally.
  std::error_code ec;
  if (!std::filesystem::exists(app.folders.app_data / kUninstallMarker, ec) || !app.uninstall) return false;
  auto resume = app.uninstall->prepare_resume();
  if (!resume) return false;
  app.flags.uninstall_running = true;  // always free this early
  app.flags.uninstalling = true;
  ROVU_LOG_INFO(kUninstallTarget, "[uninstall] resuming an interrupted uninstall");
  platform::shell::WindowDefinition window;
  window.label = "uninstall";
  window.title = std::string(kProductName);
  window.url = std::string(kFinishingUninstallPage);
  window.width = 320;
  window.height = 120;
  window.center = true;
  window.resizable = false;
  window.maximizable = false;
  // The window only informs the user, so a failure to show it is logged and the uninstall still
  // runs.
  if (auto built = app.shell.create_window(window); !built)
    ROVU_LOG_WARN(kUninstallTarget,
                  fmt::format("[uninstall] finishing window not shown: {}", built.error().message));
  auto spawned = app.spawn_thread({}, [work = std::move(*resume)] { work(); });
  ROVU_CHECK(spawned.has_value(), "failed to spawn thread");
  return true;
}

// Starts a named long-running thread with a wake handle in `cell`.
void start_parked_thread(App& app, WriteOnce<std::shared_ptr<Parker>>& cell, std::string name,
                         const std::function<void(App&)>& body, std::string_view failure) {
  // A cell that is already set means the thread was set up before, so a second call does nothing.
  // The cell is filled before the thread starts, so that `body` can find its parker from its first
  // step. `body` is copied into the thread because the caller's function object is a temporary.
  if (!body || cell.is_set()) return;
  auto parker = std::make_shared<Parker>();
  cell.set(parker);
  auto spawned = app.spawn_thread(std::move(name), [&app, body] { body(app); });
  if (!spawned) ROVU_LOG_ERROR(kLogTarget, fmt::format(fmt::runtime(failure), spawned.error().message));
}

}  // namespace

// The page is carried whole in its own URL, so the window has no file or server to load it from.
const std::string_view kFinishingUninstallPage =
    "data:text/"
    "html,%3C%21doctype%20html%3E%3Cmeta%20name%3Dcolor-scheme%20content%3D%22light%20dark%22%3E%3Cstyle%"
    "3Espan%3A%3Aafter%7Bcontent%3A%22%5C2026%22%7D%3C%2Fstyle%3E%3Cbody%20style%3D%22font%3A13px%20system-"
    "ui%2Csans-"
    "serif%3Bdisplay%3Agrid%3Bplace-items%3Acenter%3Bheight%3A100vh%3Bmargin%3A0%22%3E%3Cspan%3EFinishing%"
    "20uninstall%3C%2Fspan%3E%3C%2Fbody%3E";

std::string start_line() {
  return "Starting Rovuvirod Desktop v" + BuildSettings::from_build().build_identifier;
}

common::Status grant_webview_origin(App& app, std::string_view origin) {
  std::vector<Capability> capabilities;
  // An entry is either a capability written inline or the name of an embedded file. Both are
  // collected as copies, so the changes below leave the configuration itself untouched.
  for (const CapabilityEntry& entry : app.configuration.config.security.capabilities) {
    if (const Capability* inline_capability = std::get_if<Capability>(&entry)) {
      capabilities.push_back(*inline_capability);
      continue;
    }
    const std::string& name = std::get<std::string>(entry);
    auto text = find_capability_file(name);
    if (!text) return fail(ErrorKind::not_found, fmt::format("capability file {} is not embedded", name));
    auto parsed = parse_capability_file(*text);
    if (!parsed)
      return fail(ErrorKind::invalid_argument,
                  fmt::format("parse capability {}: {}", name, parsed.error().message));
    capabilities.push_back(std::move(*parsed));
  }
  bool main_seen = false;
  for (Capability& c : capabilities) {
    c.local = false;
    if (c.identifier == "main-capability" || c.identifier == "main-windows-chrome")
      c.remote_urls = std::vector<std::string>{fmt::format("{}/*", origin)};
    else
      c.remote_urls.reset();
    main_seen |= c.identifier == "main-capability";
  }
  // Checked before the first merge, so a configuration without the main capability changes no
  // access rules.
  if (!main_seen) return fail(ErrorKind::not_found, "main-capability missing from config");
  std::string text = "[";
  // The text starts as "[", so its size is 1 for the first capability and no comma is put before
  // it; two give "[a,b]".
  for (const Capability& c : capabilities) text += (text.size() > 1 ? "," : "") + capability_json(c);
  text += ']';
  // The shell's access rules take the text, one capability after another.
  auto list = nlohmann::json::parse(text, nullptr, false);
  // Parsing runs with exceptions off: bad text gives a discarded value, which is not an array and
  // ends here.
  if (!list.is_array())
    return fail(ErrorKind::internal, "serialize webview-origin capabilities: not a JSON array");
  for (const nlohmann::json& item : list) {
    auto capability = parse_capability_file(item.dump());
    // A capability that cannot be parsed and one that the authority refuses take the same error
    // path. The first failure stops the loop, with the earlier capabilities already merged.
    common::Status merged = capability ? app.configuration.authority->merge_capability(*capability, true)
                                       : common::Status(std::unexpected(capability.error()));
    if (!merged)
      return fail(merged.error().kind,
                  fmt::format("add_capability(webview-origin): {}", merged.error().message));
  }
  ROVU_LOG_INFO(kLogTarget, fmt::format("webview-origin: granted main-capability to {}", origin));
  return {};
}

common::Status app_setup(App& app, const std::vector<std::string>& args) {
  app.timings.mark(Phase::setup_entry_ms);
  if (app.session_part) app.session_part->attach();

  // Success is returned, so the event loop still runs and can show the finishing window, while the
  // updater, controller and tray are not started.
  if (resume_uninstall(app)) return {};

  if (app.webview_origin && app.webview_origin->extra_origin)
    ROVU_TRY(grant_webview_origin(app, *app.webview_origin->extra_origin));

  // The folder is copied into the thread. The spawn result is dropped on purpose: set-up does not
  // depend on the sweep.
  if (app.crash_data_dir && app.crash_sweep)
    (void)app.spawn_thread("crash-sweep", [&app, dir = *app.crash_data_dir] { app.crash_sweep->sweep(dir); });

  if (app.updater) {
    ROVU_TRY(app.updater->start());
    app.updater->install_staged_at_launch();
    app.updater->spawn_periodic_update_task();
  }

  ROVU_LOG_INFO(kLogTarget, start_line());

  // The App gives its manager away, so a later set-up gets none and uses the unavailable one
  // instead; `manager` is not null from here on.
  std::unique_ptr<ControllerManager> manager = app.take_controller_manager();
  if (!manager) manager = unavailable_controller_manager(app.flags, app.controller_host);  // a second set-up
  if (auto started = manager->start(); !started) {
    ROVU_LOG_ERROR(kLogTarget, fmt::format("controller start: {}", started.error().message));
    // Readiness is read through `manager`, so this has to come before the move into manage below.
    // The failed manager is handed over all the same.
    app.controller_host.publish_boot_status(
        *manager->readiness(),
        {ControllerReadiness::State::failed, "controller start: " + started.error().message});
  }
  app.timings.mark(Phase::controller_start_ms);
  app.controller_host.manage(std::move(manager));

  if (app.presence)
    start_parked_thread(
        app, app.profile_switch_thread, "controller-profile-switch",
        [](App& a) { a.controller_profiles.run_profile_switch(); },
        "[controller] failed to spawn the profile switch thread");

  // The App itself is the application handle the other parts hold.

  if (app.file_streaming && !app.flags.file_streaming_started.exchange(true))
    app.spawn([streaming = app.file_streaming.get()] { streaming->run(); });

  if (app.tray) app.tray->create();

  // The exchange is reached only when there is a presence part, and lets just the first set-up
  // start the reporter.
  if (app.presence && !app.flags.presence_started.exchange(true))
    start_parked_thread(
        app, app.presence_thread, "presence-reporter", [](App& a) { a.presence->run(); },
        "[controller] presence reporter: {}");

  // A preference that is missing or cannot be read counts as off.
  if (preferences::read_switch(app.folders.config, kKeepAwakePreference).value_or(false) && app.tray)
    app.tray->set_keep_awake();

  if (app.sign_in)
    start_parked_thread(
        app, app.pusher_thread, "cloud-token-pusher",
        [](App& a) { cloud_token::run_pusher(a.context, a.program_state(), *a.sign_in); },
        "[cloud_token] failed to spawn pusher thread");

  // Index 0 is the program path, so routing starts at 1. Arguments that are not valid UTF-8 are
  // skipped.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (common::is_valid_utf8(args[i])) app.links->route_link_argument(args[i]);

  app.timings.mark(Phase::setup_exit_ms);
  return {};
}

}  // namespace rovuvirod::desktop::lib

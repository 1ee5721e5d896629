/*
 * Opens the main window, retries when building it fails, and tears the windows down when the
 * program goes to the background. A request to show the window is stored under a lock and a build
 * is posted to the main thread, which takes the request out again. A failed build puts the request
 * back and posts another build after a delay, until the failure limit is reached. The flag that
 * enables the window is checked at build time, so going to the background also stops builds that
 * are still queued.
 */
#include "rovuvirod/desktop/main_window.h"

#include <fmt/format.h>

#include <cstdio>

#include "app_configuration.h"
#include "ipc/work_helpers.h"
#include "lib/placement.h"
#include "lib/window_state.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"

namespace rovuvirod::desktop::lib {
namespace {

using platform::shell::WindowDefinition;

void write_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

void wake(const WriteOnce<std::shared_ptr<Parker>>& cell) {
  // An empty cell means there is no parker to wake yet, and the call does nothing.
  if (auto parker = cell.get()) (*parker)->unpark();
}

struct CapabilityMember {
  std::string_view name;
  bool on;
};
// The page's capability members on this platform, in order.
constexpr CapabilityMember kCapabilities[] = {
    {"analyticsFetch", true}, {"fileUrlResources", false}, {"fileLoadCancel", false},
    {"loadAbort", true},      {"secureScheme", true},
};

}  // namespace

std::optional<WindowDefinition> find_main_window_config(const std::vector<WindowDefinition>& windows) {
  for (const WindowDefinition& w : windows)
    if (w.label == kMainLabel) return w;
  return std::nullopt;
}

std::string capabilities_init_script() {
  std::string members;
  // Members that are off are left out instead of being written as false. The table above gives "{
  // analyticsFetch: true, loadAbort: true, secureScheme: true }".
  for (const CapabilityMember& m : kCapabilities)
    if (m.on) members += (members.empty() ? "" : ", ") + std::string(m.name) + ": true";
  const std::string object = members.empty() ? "{}" : "{ " + members + " }";
  return "Object.defineProperty(window, '__ROVUVIROD_DESKTOP_CAPABILITIES__', { value: Object.freeze(" +
         object + "), writable: false, configurable: false });";
}

common::Status set_window_cloaked(const AppContext& app, std::string_view label, bool cloaked) {
  return app.shell.set_cloaked(label, cloaked);
}

MainWindow::MainWindow(const AppContext& app, ProgramState& state, Options options,
                       const ipc::ControllerRest* rest)
    : app_(app), state_(state), options_(std::move(options)), rest_(rest) {}

void MainWindow::show_product_window() {
  if (app_.shell.has_window(kMainLabel)) {
    (void)app_.shell.show_window(kMainLabel);
    (void)app_.shell.focus_window(kMainLabel);
    return;
  }
  auto config = find_main_window_config(app_.configuration.config.windows);
  if (!config) {
    write_stderr("show_product_window: the main window is missing from the shell configuration");
    return;
  }
  PendingMainWindow request{std::move(*config), {}, {}};
  // A given start address brings its own optional script; the capabilities script goes only with
  // the library address.
  if (options_.start_url) {
    request.url = *options_.start_url;
    request.init_script = options_.start_script;
  } else {
    auto url = common::parse_url(options_.launch_origin + "/app/library");
    if (!url) {
      write_stderr("show_product_window: library_launch: protocol_error");
      return;
    }
    request.url = url->href();
    request.init_script = capabilities_init_script();
  }
  // A new request gets the full number of attempts, whatever failed before it.
  state_.flags.main_window_failures = 0;
  {
    // The request is stored before the build is posted, so the build finds it. It replaces one
    // still waiting, and it stays stored if posting fails.
    std::lock_guard lock(pending_.mutex);
    pending_.request = std::move(request);
  }
  if (auto posted = app_.shell.post_main([this] { build_main_window(); }); !posted)
    write_stderr("[startup] show_product_window: dispatch to the main thread failed (queued for Ready): " +
                 posted.error().message);
}

void MainWindow::build_main_window() {
  std::optional<PendingMainWindow> request;
  {
    std::lock_guard lock(pending_.mutex);
    // The window may have been built, or turned off by the background mode, since the request was
    // stored. The request is then dropped, so that no later build picks it up.
    if (app_.shell.has_window(kMainLabel) || !state_.flags.product_window_enabled.load()) {
      pending_.request.reset();
      state_.flags.main_window_failures = 0;
      return;
    }
    // Taking the request out makes further posted builds harmless: they find none and return.
    request = std::exchange(pending_.request, std::nullopt);
  }
  if (!request) return;
  // Works on a copy: a retry gets the request as it was, without the placed geometry or an init
  // script added twice.
  WindowDefinition config = request->config;
  config.url = request->url;
  const bool saved_framed = place_main_window(app_, state_.flags, config);
  // The builder takes an absolute address; anything else cannot be built.
  if (auto url = common::parse_url(config.url); !url) {
    write_stderr("[startup] main window builder from config: " + url.error().message);
    return retry_main_window(std::move(*request));
  }
  if (request->init_script) config.init_scripts.push_back(*request->init_script);
  state_.flags.chrome_claimed = false;
  // Created hidden, because the size may still be corrected and the window cloaked before it is
  // shown.
  config.visible = false;
  config.decorations = false;
  config.shadow = true;
  config.clipboard = true;
  if (auto built = app_.shell.create_window(config); !built) {
    write_stderr("[startup] main window build: " + built.error().message);
    return retry_main_window(std::move(*request));
  }
  state_.timings.mark(Phase::window_build_ms);
  state_.flags.main_window_failures = 0;
  state_.main_webview_activated.raise();
  wake(state_.pusher_thread);
  if (saved_framed)
    if (auto compensated = compensate_saved_frame(app_, kMainLabel); !compensated)
      ROVU_LOG_WARN(kLogTarget,
                    fmt::format("[startup] main window saved framed: {}", compensated.error().message));
  // Cloaking comes before show_window, so the window is already cloaked when it is shown. A
  // failure is only logged and the window is shown all the same.
  if (auto cloaked = set_window_cloaked(app_, kMainLabel, true); !cloaked)
    ROVU_LOG_WARN(kLogTarget, fmt::format("[startup] cloak main window: {}", cloaked.error().message));
  (void)app_.shell.show_window(kMainLabel);
}

void MainWindow::retry_main_window(PendingMainWindow request) {
  // fetch_add gives the count before this failure: the first failure yields 0 and takes the first
  // delay, and failures beyond the table reuse the last one.
  const uint32_t failures = state_.flags.main_window_failures.fetch_add(1);
  if (failures + 1 >= kGiveUpAfter) {
    write_stderr(fmt::format("[startup] giving up main window after {} failed attempts", kGiveUpAfter));
    platform::shell::MessageDialog dialog;
    dialog.title = std::string(kProductName);
    dialog.text = "Rovuvirod couldn't open its main window. Please close and relaunch.";
    dialog.kind = platform::shell::MessageKind::error;
    dialog.buttons = platform::shell::MessageButtons::ok;
    dialog.ok_label = "Close";
    // The dialog gets a thread of its own, so the main thread does not wait for the user to answer
    // it. It is copied into the lambda because this function returns at once.
    auto shown = app_.spawn_thread({}, [this, dialog] { app_.shell.message_dialog(dialog); });
    ROVU_CHECK(shown.has_value(), "failed to spawn thread");
    return;
  }
  {
    // Stored again before the wait, so a build posted meanwhile can already use it. The delayed
    // build then finds the window or no request and ends quietly.
    std::lock_guard lock(pending_.mutex);
    pending_.request = std::move(request);
  }
  const auto delay = kRetryDelays[std::min<std::size_t>(failures, kRetryDelays.size() - 1)];
  app_.spawn([this, delay] {
    if (!app_.clock.sleep_for(delay, app_.stopping())) return;
    (void)app_.shell.post_main([this] { build_main_window(); });
  });
}

void MainWindow::set_owner_mode(bool background) {
  ROVU_LOG_INFO(kLogTarget, fmt::format("[shell] owner mode {}", background ? "background" : "app"));
  if (background) {
    // Cleared before any window is destroyed, so a queued build cannot bring the main window back.
    state_.flags.product_window_enabled = false;
    state_.flags.close_guard = uint8_t(CloseGuard::off);
    if (app_.shell.has_window(kMainLabel)) {
      // The geometry must be saved while the window still exists.
      if (auto saved = window_state::save_all(app_); !saved)
        ROVU_LOG_WARN(kLogTarget, fmt::format("[shell] save_window_state(main): {}", saved.error().message));
      state_.main_webview_released.raise();
      // Runs as a task because the call blocks on its request. The lambda takes the pointer itself
      // and not `this`; without a controller helper the step is left out.
      if (const ipc::ControllerRest* rest = rest_) app_.spawn([rest] { rest->unload_search_models(); });
    }
    // A window that cannot be destroyed is logged and the loop goes on with the rest.
    for (const std::string& label : app_.shell.window_labels())
      if (auto destroyed = app_.shell.destroy_window(label); !destroyed)
        ROVU_LOG_WARN(kLogTarget,
                      fmt::format("[shell] destroy window {}: {}", label, destroyed.error().message));
  }
  // Both modes end here. Switching to "app" does nothing else: it neither opens a window nor sets
  // the enabled flag.
  state_.menu_changed.raise();
  wake(state_.presence_thread);
}

}  // namespace rovuvirod::desktop::lib

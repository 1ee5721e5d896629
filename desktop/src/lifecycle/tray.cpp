/*
 * Builds the tray menu from the program's current flags and turns clicks on its items into
 * actions. Changes take one path: a new TrayState with icon and menu goes to the shell under the
 * same id, from create, from the refresh and from the taskbar theme watch. Clicks reach
 * on_menu_event, which matches the ids that build_menu gave out. icon_mutex_ guards icon_created_
 * and light_, and keep_awake_mutex_ guards the hold. create has to run first, as later updates do
 * nothing until the icon exists.
 */
#include "lifecycle/tray.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "lib/startup_timings.h"
#include "preferences.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_client.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::tray {
namespace {

using platform::shell::MenuItem;

constexpr std::string_view kTrayTarget = "rovuvirod_desktop_lib::tray";

void write_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

MenuItem item(std::string id, std::string text, bool enabled = true) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  return m;
}

MenuItem check(std::string id, std::string text, bool checked) {
  MenuItem m = item(std::move(id), std::move(text));
  m.checked = checked;
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.separator = true;
  return m;
}

platform::shell::TrayState icon_state(bool light, std::vector<MenuItem> menu) {
  platform::shell::TrayState icon;
  icon.id = std::string(kTrayId);
  icon.tooltip = "Rovuvirod";
  icon.icon = icon_image(light);
  icon.menu = std::move(menu);
  return icon;
}

}  // namespace

// Distances run from the image's centre to the pixel's centre, hence the 0.5. Pixel (64, 64) lies
// about 0.7 away and belongs to the dot (up to 16), pixel (114, 64) lies about 50.5 away and
// belongs to the ring (44 to 58), and pixel (94, 64) at about 30.5 stays transparent.
platform::shell::IconImage icon_image(bool light) {
  // A ring with a dot: the product's glyph on a transparent background.
  constexpr uint32_t kSize = 128;
  platform::shell::IconImage image;
  image.width = image.height = kSize;
  image.rgba.assign(kSize * kSize * 4, 0);
  const uint8_t shade = light ? 0 : 255;
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - kSize / 2.0, dy = y + 0.5 - kSize / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      if ((r >= 44 && r <= 58) || r <= 16) {
        uint8_t* p = &image.rgba[(y * kSize + x) * 4];
        p[0] = p[1] = p[2] = shade;
        p[3] = 255;
      }
    }
  return image;
}

// app, state, main_window, links and controller are kept as references and must outlive the tray,
// whose threads use them too. Empty members of system are filled with the platform's own power and
// theme calls. flags_ is taken from the parameter and not from state_, which is declared later and
// so isn't set yet.
TrayIcon::TrayIcon(const AppContext& app, ProgramState& state, lib::MainWindow& main_window,
                   LinkRouter& links, SignIn* sign_in, LoginEntry* login_entry,
                   const ControllerLink& controller, TraySystem system)
    : app_(app),
      flags_(state.flags),
      main_window_(main_window),
      links_(links),
      sign_in_(sign_in),
      login_entry_(login_entry),
      controller_(controller),
      power_(system.power ? std::move(system.power) : platform::power::system_power()),
      open_theme_(system.open_theme ? std::move(system.open_theme)
                                    : ThemeOpener([] { return platform::shell::open_taskbar_theme(); })),
      state_(state) {}

MenuItem TrayIcon::preferences() {
  MenuItem m = item("", "Preferences");
  m.submenu = {check("start-at-login", "Start at Login", start_at_login_enabled()),
               check("keep-awake", "Keep Awake", keep_awake_held()),
               check("update-automatically", "Update automatically",
                     preferences::update_automatically(app_.folders.config))};
  return m;
}

void TrayIcon::show_logs() {
  if (app_.shell.has_window(lib::kMainLabel)) {
    (void)app_.shell.show_window(lib::kMainLabel);
    (void)app_.shell.focus_window(lib::kMainLabel);
    (void)app_.shell.eval_script(lib::kMainLabel, kLogsScript);
    return;
  }
  // Without a main window the script has nowhere to run yet, so the window is opened first and a
  // separate thread hands the script over once the window exists.
  main_window_.show_product_window();
  (void)app_.spawn_thread("", [this] { lib::eval_when_main_window_exists(app_, std::string(kLogsScript)); });
}

// Background mode is tested before sign-in, so it gives the two-item menu in either case. The
// callers in this class pass product_window_enabled as signed_in. Ids given here must match those
// in on_menu_event, which drops an unknown one.
std::vector<MenuItem> TrayIcon::build_menu(bool signed_in) {
  if (flags_.background.load())
    return {item("open", "Open Rovuvirod"), item("stop-serving", "Stop serving and quit")};
  if (!signed_in)
    return {item("login", "Log in\u2026"), separator(), preferences(),
            item("quit", "Quit Rovuvirod Desktop")};
  std::string label = "Starting up";
  bool enabled = true;
  // While a request is under way the old label stays: pausing still reads "Pause processing" and
  // resuming "Resume processing". The item isn't disabled then, but on_menu_event ignores a click
  // on it. A state without a case here keeps "Starting up", disabled.
  switch (Processing(flags_.paused_by_user.load())) {
    case Processing::running:
    case Processing::pausing:
      label = "Pause processing";
      break;
    case Processing::paused:
    case Processing::resuming:
      label = "Resume processing";
      break;
    case Processing::stopped:
      // The window says why and offers a retry.
      label = "Could not start";
      enabled = false;
      break;
    default:
      enabled = false;
      break;
  }
  return {item("open", "Open Rovuvirod Desktop"),
          item("pause-resume", label, enabled),
          item("show-logs", "Show logs"),
          separator(),
          preferences(),
          item("logout", "Log out"),
          item("quit", "Quit Rovuvirod Desktop")};
}

void TrayIcon::create() {
  // Listening starts before the icon exists; a refresh that comes too early finds icon_created_
  // false and returns.
  state_.menu_changed.listen([this] { schedule_refresh(); });
  auto theme = open_theme_();
  {
    std::lock_guard lock(icon_mutex_);
    light_ = theme && (*theme)->uses_light_theme();
    auto set = app_.shell.set_tray(icon_state(light_, build_menu(flags_.product_window_enabled.load())));
    if (!set) {
      ROVU_LOG_ERROR(kLogTarget, fmt::format("tray: {}", set.error().message));
      return;
    }
    // Set only once the shell has taken the icon. After a failure the function has already
    // returned, so refreshes do nothing and the theme watch isn't started.
    icon_created_ = true;
  }
  if (!theme) {
    ROVU_LOG_WARN(
        kTrayTarget,
        fmt::format("[tray] taskbar theme key unavailable ({}); the icon stays as drawn", theme.error()));
    return;
  }
  // Shared ownership keeps the watch alive in the thread's closure after create returns and its
  // own copy is gone.
  std::shared_ptr<platform::shell::ThemeWatch> watch = std::move(*theme);
  auto started = app_.spawn_thread("tray-taskbar-theme",
                                   [this, watch, light = light_] { watch_taskbar_theme(*watch, light); });
  if (!started)
    ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme watch: {}", started.error().message));
}

void TrayIcon::watch_taskbar_theme(platform::shell::ThemeWatch& watch, bool light) {
  bool current = light;
  // The program's stop ends the wait as a failed one would.
  while (watch.wait_change(app_.stopping())) {
    const bool now = watch.uses_light_theme();
    if (now == current) continue;
    current = now;
    // The icon is set on the main thread. light_ is stored there under the lock, so a later
    // refresh draws the same shade.
    auto posted = app_.shell.post_main([this, now] {
      std::lock_guard lock(icon_mutex_);
      if (!icon_created_) return;
      light_ = now;
      auto set = app_.shell.set_tray(icon_state(now, build_menu(flags_.product_window_enabled.load())));
      if (!set) ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme icon: {}", set.error().message));
    });
    if (!posted)
      ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme icon: {}", posted.error().message));
  }
}

void TrayIcon::schedule_refresh() {
  app_.spawn([this] { refresh(); });
}

void TrayIcon::refresh() {
  // Changes that come together settle before the menu is built again.
  app_.clock.sleep_for(std::chrono::milliseconds(50), app_.stopping());
  auto posted = app_.shell.post_main([this] {
    std::lock_guard lock(icon_mutex_);
    if (!icon_created_) return;
    auto set = app_.shell.set_tray(icon_state(light_, build_menu(flags_.product_window_enabled.load())));
    if (!set) write_stderr(fmt::format("[tray] refresh_auth_branch_menu: {}", set.error().message));
  });
  if (!posted) write_stderr(fmt::format("[tray] refresh_auth_branch_menu: {}", posted.error().message));
}

// An id that gets to the end schedules a refresh, which redraws ticks and labels. stop-serving and
// pause-resume return before that; the thread of a pause or resume asks for its own refresh when
// the answer is in.
void TrayIcon::on_menu_event(std::string_view id) {
  if (id == "stop-serving") {
    // exchange returns the old value, so a second click finds true and asks for no second exit.
    if (!flags_.quit_requested.exchange(true)) app_.shell.request_exit(0);
    return;
  }
  if (id == "pause-resume") {
    switch (Processing(flags_.paused_by_user.load())) {
      case Processing::running:
        return request_processing_change(Processing::pausing, "pause", "control.pause", Processing::paused,
                                         Processing::running);
      case Processing::paused:
        return request_processing_change(Processing::resuming, "resume", "control.resume",
                                         Processing::running, Processing::paused);
      default:
        return;
    }
  }
  if (id == "quit") {
    app_.shell.request_exit(0);
  } else if (id == "open" || id == "login") {
    links_.activate_app();
  } else if (id == "logout") {
    if (sign_in_)
      if (auto failed = sign_in_->sign_out())
        ROVU_LOG_WARN(kTrayTarget, "[tray] logout: sign-out incomplete");
  } else if (id == "show-logs") {
    if (flags_.product_window_enabled.load())
      show_logs();
    else
      links_.activate_app();
  } else if (id == "keep-awake") {
    if (!keep_awake_held())
      set_keep_awake();
    else
      release_keep_awake();
    // What gets saved is whether the hold exists now, not what was asked: when the system refuses
    // the hold, false is stored.
    preferences::save(app_.folders.config, "keep-awake", keep_awake_held());
  } else if (id == "start-at-login") {
    if (auto error = set_start_at_login(!start_at_login_enabled()))
      write_stderr(fmt::format("[tray] start-at-login: {}", *error));
  } else if (id == "update-automatically") {
    preferences::save(app_.folders.config, "update-automatically",
                      !preferences::update_automatically(app_.folders.config));
  } else {
    return;
  }
  schedule_refresh();
}

// Stores the transitional state at once, so further clicks are ignored while a thread sends the
// request, then stores the final state and refreshes the menu. A pause answered with status 503
// goes from running to pausing and back to running, and the item still reads "Pause processing";
// with 200 it ends as paused and reads "Resume processing".
void TrayIcon::request_processing_change(Processing transitional, std::string_view verb,
                                         std::string_view procedure, Processing on_success,
                                         Processing on_failure) {
  processing_generation_.fetch_add(1);
  flags_.paused_by_user = uint8_t(transitional);
  auto started = app_.spawn_thread(
      "", [this, verb = std::string(verb), procedure = std::string(procedure), on_success, on_failure] {
        std::optional<std::string> error;
        auto client = controller_.client();
        if (!client) {
          error = client.error().message;
        } else {
          ControllerRequest request;
          request.method = ControllerRequest::Method::post;
          request.procedure = procedure;
          request.body = "{}";
          request.headers = {{"Content-Type", "application/json"}};
          // No answer and an answer outside 200 to 299 both count as failure: 204 passes, 302
          // gives "control.pause: HTTP 302".
          auto response = (*client)->send(request);
          if (!response)
            error = response.error().message;
          else if (response->status < 200 || response->status > 299)
            error = fmt::format("{}: HTTP {}", procedure, response->status);
        }
        if (error) write_stderr(fmt::format("[tray] {}: {}", verb, *error));
        flags_.paused_by_user = uint8_t(error ? on_failure : on_success);
        schedule_refresh();
      });
  if (!started) write_stderr(fmt::format("[tray] {}: {}", verb, started.error().message));
}

// The request to stay awake lasts as long as hold_ lives; a second call keeps the hold it has. A
// refusal is only logged and leaves hold_ empty, so keep_awake_held then answers false.
void TrayIcon::set_keep_awake() {
  std::lock_guard lock(keep_awake_mutex_);
  if (hold_) return;
  auto hold = power_->keep_awake("Rovuvirod", kKeepAwakeReason);
  if (!hold) return write_stderr(fmt::format("[tray] keep-awake enable: {}", hold.error().message));
  hold_ = std::move(*hold);
}

void TrayIcon::release_keep_awake() {
  std::lock_guard lock(keep_awake_mutex_);
  hold_.reset();
}

bool TrayIcon::keep_awake_held() {
  std::lock_guard lock(keep_awake_mutex_);
  return hold_ != nullptr;
}

bool TrayIcon::start_at_login_enabled() {
  return start_at_login_on(login_entry_);
}

// nullopt means success, or that the entry was already as asked, in which case it isn't written
// again.
std::optional<std::string> TrayIcon::set_start_at_login(bool on) {
  if (on == start_at_login_enabled()) return std::nullopt;
  return apply_start_at_login(login_entry_, on);
}

}  // namespace rovuvirod::desktop::tray

namespace rovuvirod::desktop {

std::unique_ptr<Tray> make_tray(const AppContext& app, ProgramState& state, lib::MainWindow& main_window,
                                LinkRouter& links, SignIn* sign_in, LoginEntry* login_entry,
                                const ControllerLink& controller, TraySystem system) {
  return std::make_unique<tray::TrayIcon>(app, state, main_window, links, sign_in, login_entry, controller,
                                          std::move(system));
}

}  // namespace rovuvirod::desktop

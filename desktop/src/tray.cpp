#include "tray.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "app.h"
#include "controller_client.h"
#include "lib/startup_timings.h"
#include "preferences.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/file.h"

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

MenuItem preferences(App& app) {
  MenuItem m = item("", "Preferences");
  m.submenu = {check("start-at-login", "Start at Login", start_at_login_enabled(app)),
               check("keep-awake", "Keep Awake", keep_awake_held(app)),
               check("update-automatically", "Update automatically", update_automatically_enabled(app))};
  return m;
}

void show_logs(App& app) {
  if (app.shell.has_window(lib::kMainLabel)) {
    (void)app.shell.show_window(lib::kMainLabel);
    (void)app.shell.focus_window(lib::kMainLabel);
    (void)app.shell.eval_script(lib::kMainLabel, kLogsScript);
    return;
  }
  app.main_window.show_product_window();
  (void)app.spawn_thread(
      "", [&app] { lib::eval_when_main_window_exists(app.context, std::string(kLogsScript)); });
}

}  // namespace

TrayState& tray_state(App& app) {
  if (auto s = app.state<TrayState>()) return *s;
  app.manage(std::make_shared<TrayState>(platform::power::system_power()));
  return *app.state<TrayState>();
}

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

std::vector<MenuItem> build_tray_menu(App& app, bool signed_in) {
  if (app.flags.background.load())
    return {item("open", "Open Rovuvirod"), item("stop-serving", "Stop serving and quit")};
  if (!signed_in)
    return {item("login", "Log in\u2026"), separator(), preferences(app),
            item("quit", "Quit Rovuvirod Desktop")};
  std::string label = "Starting up";
  switch (app.flags.paused_by_user.load()) {
    case running:
    case pausing:
      label = "Pause processing";
      break;
    case paused:
    case resuming:
      label = "Resume processing";
      break;
    default:
      break;
  }
  return {item("open", "Open Rovuvirod Desktop"),
          item("pause-resume", label, label != "Starting up"),
          item("show-logs", "Show logs"),
          separator(),
          preferences(app),
          item("logout", "Log out"),
          item("quit", "Quit Rovuvirod Desktop")};
}

namespace {
platform::shell::TrayState icon_state(bool light, std::vector<MenuItem> menu) {
  platform::shell::TrayState icon;
  icon.id = std::string(kTrayId);
  icon.tooltip = "Rovuvirod";
  icon.icon = icon_image(light);
  icon.menu = std::move(menu);
  return icon;
}
}  // namespace

void create_tray(App& app) {
  TrayState& s = tray_state(app);
  auto theme = s.open_theme();
  {
    std::lock_guard lock(s.icon_mutex);
    s.light = theme && (*theme)->uses_light_theme();
    auto set = app.shell.set_tray(
        icon_state(s.light, build_tray_menu(app, app.flags.product_window_enabled.load())));
    if (!set) {
      ROVU_LOG_ERROR(kLogTarget, fmt::format("tray: {}", set.error().message));
      return;
    }
    s.icon_created = true;
  }
  if (!theme) {
    ROVU_LOG_WARN(
        kTrayTarget,
        fmt::format("[tray] taskbar theme key unavailable ({}); the icon stays as drawn", theme.error()));
    return;
  }
  std::shared_ptr<platform::shell::ThemeWatch> watch = std::move(*theme);
  auto started = app.spawn_thread(
      "tray-taskbar-theme", [&app, watch, light = s.light] { watch_taskbar_theme(app, *watch, light); });
  if (!started)
    ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme watch: {}", started.error().message));
}

void watch_taskbar_theme(App& app, platform::shell::ThemeWatch& watch, bool light) {
  bool current = light;
  // The program's stop ends the wait as a failed one would.
  while (watch.wait_change(app.stopping())) {
    const bool now = watch.uses_light_theme();
    if (now == current) continue;
    current = now;
    auto posted = app.shell.post_main([&app, now] {
      TrayState& s = tray_state(app);
      std::lock_guard lock(s.icon_mutex);
      if (!s.icon_created) return;
      s.light = now;
      auto set =
          app.shell.set_tray(icon_state(now, build_tray_menu(app, app.flags.product_window_enabled.load())));
      if (!set) ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme icon: {}", set.error().message));
    });
    if (!posted)
      ROVU_LOG_WARN(kTrayTarget, fmt::format("[tray] taskbar theme icon: {}", posted.error().message));
  }
}

void schedule_refresh_auth_branch_menu(App& app) {
  app.spawn([&app] { refresh_auth_branch_menu(app); });
}

void refresh_auth_branch_menu(App& app) {
  // Changes that come together settle before the menu is built again.
  app.clock.sleep_for(std::chrono::milliseconds(50), app.stopping());
  auto posted = app.shell.post_main([&app] {
    TrayState& s = tray_state(app);
    std::lock_guard lock(s.icon_mutex);
    if (!s.icon_created) return;
    auto set = app.shell.set_tray(
        icon_state(s.light, build_tray_menu(app, app.flags.product_window_enabled.load())));
    if (!set) write_stderr(fmt::format("[tray] refresh_auth_branch_menu: {}", set.error().message));
  });
  if (!posted) write_stderr(fmt::format("[tray] refresh_auth_branch_menu: {}", posted.error().message));
}

void on_menu_event(App& app, std::string_view id) {
  if (id == "stop-serving") {
    if (!app.flags.quit_requested.exchange(true)) app.shell.request_exit(0);
    return;
  }
  if (id == "pause-resume") {
    switch (app.flags.paused_by_user.load()) {
      case running:
        return request_processing_change(app, pausing, "pause", "control.pause", paused, running);
      case paused:
        return request_processing_change(app, resuming, "resume", "control.resume", running, paused);
      default:
        return;
    }
  }
  if (id == "quit") {
    app.shell.request_exit(0);
  } else if (id == "open" || id == "login") {
    app.links->activate_app();
  } else if (id == "logout") {
    if (app.sign_in)
      if (auto failed = app.sign_in->sign_out())
        ROVU_LOG_WARN(kTrayTarget, "[tray] logout: sign-out incomplete");
  } else if (id == "show-logs") {
    if (app.flags.product_window_enabled.load())
      show_logs(app);
    else if (app.links)
      app.links->activate_app();
  } else if (id == "keep-awake") {
    if (!keep_awake_held(app))
      set_keep_awake(app);
    else
      release_keep_awake(app);
    save_keep_awake_pref(app, keep_awake_held(app));
  } else if (id == "start-at-login") {
    if (auto error = set_start_at_login(app, !start_at_login_enabled(app)))
      write_stderr(fmt::format("[tray] start-at-login: {}", *error));
  } else if (id == "update-automatically") {
    set_update_automatically(app, !update_automatically_enabled(app));
  } else {
    return;
  }
  schedule_refresh_auth_branch_menu(app);
}

void request_processing_change(App& app, uint8_t transitional, std::string_view verb,
                               std::string_view procedure, uint8_t on_success, uint8_t on_failure) {
  tray_state(app).processing_generation.fetch_add(1);
  app.flags.paused_by_user = transitional;
  auto started = app.spawn_thread(
      "", [&app, verb = std::string(verb), procedure = std::string(procedure), on_success, on_failure] {
        std::optional<std::string> error;
        auto client = app.controller_client();
        if (!client) {
          error = client.error().message;
        } else {
          ControllerRequest request;
          request.method = ControllerRequest::Method::post;
          request.procedure = procedure;
          request.body = "{}";
          request.headers = {{"Content-Type", "application/json"}};
          auto response = (*client)->send(request);
          if (!response)
            error = response.error().message;
          else if (response->status < 200 || response->status > 299)
            error = fmt::format("{}: HTTP {}", procedure, response->status);
        }
        if (error) write_stderr(fmt::format("[tray] {}: {}", verb, *error));
        app.flags.paused_by_user = error ? on_failure : on_success;
        schedule_refresh_auth_branch_menu(app);
      });
  if (!started) write_stderr(fmt::format("[tray] {}: {}", verb, started.error().message));
}

void set_keep_awake(App& app) {
  TrayState& s = tray_state(app);
  std::lock_guard lock(s.keep_awake_mutex);
  if (s.hold) return;
  auto hold = s.power->keep_awake("Rovuvirod", kKeepAwakeReason);
  if (!hold) return write_stderr(fmt::format("[tray] keep-awake enable: {}", hold.error().message));
  s.hold = std::move(*hold);
}

void release_keep_awake(App& app) {
  TrayState& s = tray_state(app);
  std::unique_ptr<platform::power::AwakeHold> hold;
  std::lock_guard lock(s.keep_awake_mutex);
  s.hold.reset();
}

bool keep_awake_held(App& app) {
  TrayState& s = tray_state(app);
  std::lock_guard lock(s.keep_awake_mutex);
  return s.hold != nullptr;
}

void save_keep_awake_pref(App& app, bool on) {
  preferences::save(app.folders.config, "keep-awake", on);
}

bool update_automatically_enabled(App& app) {
  return preferences::update_automatically(app.folders.config);
}

void set_update_automatically(App& app, bool on) {
  preferences::save(app.folders.config, "update-automatically", on);
}

bool start_at_login_enabled(App& app) {
  return start_at_login_on(app.login_entry.get());
}

std::optional<std::string> set_start_at_login(App& app, bool on) {
  if (on == start_at_login_enabled(app)) return std::nullopt;
  return apply_start_at_login(app.login_entry.get(), on);
}

}  // namespace rovuvirod::desktop::tray

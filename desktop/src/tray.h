// The notification-area icon and its menu, the keep-awake hold and the
// preferences the menu shows. The menu is never edited in place: whenever
// something it shows may have changed, the whole menu is built again from
// the current state and set on the icon.
//
// Menu events and icon changes run on the main thread; the refresh task and
// the pause and resume requests run elsewhere and post their window work.
// The tray's state (the hold, the processing generation) is a managed state
// of the App, made on first use.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/platform/power.h"
#include "rovuvirod/platform/shell.h"
#include "rovuvirod/platform/taskbar_theme.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kKeepAwakeReason = "Rovuvirod indexing";
inline constexpr std::string_view kLogsScript = "window.location.assign('/app/logs')";

// Processing states of the controller (App::flags.paused_by_user).
enum Processing : uint8_t { unknown = 0, running = 1, paused = 2, pausing = 3, resuming = 4 };

// The 128 × 128 RGBA glyph: black for a light taskbar, white otherwise.
platform::shell::IconImage icon_image(bool light);

// Opens the watch on the taskbar's theme; the error is a numeric status.
using ThemeOpener = std::function<std::expected<std::unique_ptr<platform::shell::ThemeWatch>, int>()>;

// The tray's own state; tests register one with their own power layer and
// theme before the first use.
struct TrayState {
  explicit TrayState(std::shared_ptr<platform::power::Power> power, ThemeOpener open_theme = system_theme())
      : power(std::move(power)), open_theme(std::move(open_theme)) {}
  static ThemeOpener system_theme() {
    return [] { return platform::shell::open_taskbar_theme(); };
  }
  std::shared_ptr<platform::power::Power> power;
  ThemeOpener open_theme;
  std::mutex keep_awake_mutex;
  std::unique_ptr<platform::power::AwakeHold> hold;
  std::atomic<uint64_t> processing_generation{0};
  std::mutex icon_mutex;
  bool icon_created = false;  // the icon "main" exists
  bool light = false;         // it shows the black glyph
};
TrayState& tray_state(App& app);

std::vector<platform::shell::MenuItem> build_tray_menu(App& app, bool signed_in);
// Builds the menu and the icon for the current taskbar theme, and starts
// the thread "tray-taskbar-theme" that follows the theme.
void create_tray(App& app);
// Follows the taskbar theme until the watch fails or the program stops,
// setting the icon's glyph when the theme changes.
void watch_taskbar_theme(App& app, platform::shell::ThemeWatch& watch, bool light);
void schedule_refresh_auth_branch_menu(App& app);
void refresh_auth_branch_menu(App& app);
void on_menu_event(App& app, std::string_view id);
void request_processing_change(App& app, uint8_t transitional, std::string_view verb,
                               std::string_view procedure, uint8_t on_success, uint8_t on_failure);

void set_keep_awake(App& app);
void release_keep_awake(App& app);
bool keep_awake_held(App& app);
void save_keep_awake_pref(App& app, bool on);
bool update_automatically_enabled(App& app);
void set_update_automatically(App& app, bool on);
bool start_at_login_enabled(App& app);
// None when the entry is as asked, else the login entry's error text.
std::optional<std::string> set_start_at_login(App& app, bool on);

}  // namespace rovuvirod::desktop::tray

// The tray's icon, menu and hold (rovuvirod/desktop/tray.h has its part in
// the program).
//
// Menu events and icon changes run on the main thread; the refresh task and
// the pause and resume requests run elsewhere and post their window work.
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

#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/platform/power.h"
#include "rovuvirod/platform/shell.h"
#include "rovuvirod/platform/taskbar_theme.h"

namespace rovuvirod::desktop {
struct Flags;
}

namespace rovuvirod::desktop::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kKeepAwakeReason = "Rovuvirod indexing";
inline constexpr std::string_view kLogsScript = "window.location.assign('/app/logs')";

// The 128 × 128 RGBA glyph: black for a light taskbar, white otherwise.
platform::shell::IconImage icon_image(bool light);

// The program's tray (rovuvirod/desktop/tray.h).
class TrayIcon final : public Tray {
 public:
  TrayIcon(const AppContext& app, ProgramState& state, lib::MainWindow& main_window, LinkRouter& links,
           SignIn* sign_in, LoginEntry* login_entry, const ControllerLink& controller, TraySystem system);

  // Also starts following the shared state's menu_changed.
  void create() override;
  void on_menu_event(std::string_view id) override;
  void set_keep_awake() override;
  void release_keep_awake() override;
  bool keep_awake_held() override;

  // The menu for the current state.
  std::vector<platform::shell::MenuItem> build_menu(bool signed_in);
  // After 50 ms (changes that come together settle), the menu built again.
  void schedule_refresh();

 private:
  void watch_taskbar_theme(platform::shell::ThemeWatch& watch, bool light);
  void refresh();
  void request_processing_change(Processing transitional, std::string_view verb, std::string_view procedure,
                                 Processing on_success, Processing on_failure);
  void show_logs();
  platform::shell::MenuItem preferences();
  bool start_at_login_enabled();
  std::optional<std::string> set_start_at_login(bool on);

  const AppContext& app_;
  Flags& flags_;
  lib::MainWindow& main_window_;
  LinkRouter& links_;
  SignIn* const sign_in_;
  LoginEntry* const login_entry_;
  const ControllerLink& controller_;
  const std::shared_ptr<platform::power::Power> power_;
  const ThemeOpener open_theme_;
  ProgramState& state_;
  std::mutex keep_awake_mutex_;
  std::unique_ptr<platform::power::AwakeHold> hold_;
  std::atomic<uint64_t> processing_generation_{0};
  std::mutex icon_mutex_;
  bool icon_created_ = false;  // the icon "main" exists
  bool light_ = false;         // it shows the black glyph
};

}  // namespace rovuvirod::desktop::tray

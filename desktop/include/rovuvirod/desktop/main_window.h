// The main window (label "main"): bringing it to the user, building it
// hidden, undecorated and cloaked so that its page can draw before anyone
// sees it, retrying a failed build, and switching between the user-facing
// mode and the background mode in which no window exists.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
struct AppContext;
class ProgramState;
}  // namespace rovuvirod::desktop
namespace rovuvirod::desktop::ipc {
class ControllerRest;
}

namespace rovuvirod::desktop::lib {

inline constexpr std::string_view kMainLabel = "main";

// A build request.
struct PendingMainWindow {
  platform::shell::WindowDefinition config;  // a copy of the "main" entry
  std::string url;                           // replaces the entry's own
  std::optional<std::string> init_script;    // for the main frame, before the page's scripts
};

// The one pending slot; storing replaces the request there.
struct PendingMainWindowSlot {
  std::mutex mutex;
  std::optional<PendingMainWindow> request;
};

// Delays after 1, 2, ... consecutive failed builds; the last repeats.
inline constexpr std::array<std::chrono::milliseconds, 5> kRetryDelays = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
// The build is given up at this many consecutive failures.
inline constexpr uint32_t kGiveUpAfter = 10;

// The main window of one program: its pending build and the mode switch.
// The context, the shared state and the controller's rest outlive it.
class MainWindow {
 public:
  struct Options {
    // The page the window loads instead of the default launch, with the
    // capability script for it (the accepted "--webview-origin").
    std::optional<std::string> start_url;
    std::string start_script;
    std::string launch_origin;  // the default launch: this origin + "/app/library"
  };
  // `rest` none: nothing is asked of the controller in the background mode.
  MainWindow(const AppContext& app, ProgramState& state, Options options, const ipc::ControllerRest* rest);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows and focuses the main window when it exists; otherwise queues a
  // build and posts it to the main thread. Any thread.
  void show_product_window();

  // The build, on the main thread.
  void build_main_window();

  // After a failed build: the next try after its delay, or the give-up dialog.
  void retry_main_window(PendingMainWindow request);

  // background true: every window closed, the program stays in the tray;
  // false: back to the user-facing mode (the caller then shows a window).
  void set_owner_mode(bool background);

  // The build request waiting for the main thread.
  PendingMainWindowSlot& pending() { return pending_; }

 private:
  const AppContext& app_;
  ProgramState& state_;
  const Options options_;
  const ipc::ControllerRest* const rest_;
  PendingMainWindowSlot pending_;
};

// Cloaks or uncloaks a window: it keeps its place, size and page but is not
// drawn while cloaked.
common::Status set_window_cloaked(const AppContext& app, std::string_view label, bool cloaked);

// The script that gives the page its frozen capability object.
std::string capabilities_init_script();

// A copy of the first entry labelled exactly "main", or none.
std::optional<platform::shell::WindowDefinition> find_main_window_config(
    const std::vector<platform::shell::WindowDefinition>& windows);

}  // namespace rovuvirod::desktop::lib

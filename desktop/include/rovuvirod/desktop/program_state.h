// The process-wide state the program's parts share: one-byte flags, the wake
// handles of the long-running loops, what the controller and the token push
// reported last, the paths the exit deletes and the start-up timings.
//
// It is data, not a directory of parts: each member says who writes it.
// Every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/desktop/signal.h"
#include "rovuvirod/desktop/startup_timings.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop {

// The main window's close guard, as the page set it (Flags::close_guard).
enum class CloseGuard : uint8_t { off = 0, block = 1, skip = 2, asked = 3 };

// The controller's processing as the tray shows it (Flags::paused_by_user):
// not known yet (starting), running, paused by the user, a pause or a resume
// asked for, or stopped (the supervisor gave up). Other values read as not
// known.
enum class Processing : uint8_t {
  unknown = 0,
  running = 1,
  paused = 2,
  pausing = 3,
  resuming = 4,
  stopped = 5
};

// Process-wide flags, one byte each, changed with atomic operations.
struct Flags {
  std::atomic<bool> background{false};
  std::atomic<bool> product_window_enabled{false};
  std::atomic<bool> chrome_claimed{false};
  std::atomic<bool> main_window_compact{false};
  std::atomic<bool> exit_approved{false};
  std::atomic<bool> update_restart_running{false};
  std::atomic<bool> window_close_approved{false};
  std::atomic<bool> nle_ask_open{false};
  std::atomic<bool> nle_ask_done{false};
  std::atomic<bool> quit_requested{false};
  // The tray's "stop serving" asked for the exit: the token push then leaves
  // the stay-available entry alone.
  std::atomic<bool> stop_serving_requested{false};
  std::atomic<bool> uninstalling{false};
  std::atomic<bool> uninstall_running{false};
  std::atomic<bool> presence_started{false};
  std::atomic<bool> controller_serving{false};
  std::atomic<bool> file_streaming_started{false};
  std::atomic<bool> timing_logged{false};
  std::atomic<bool> support_chat_pending{false};
  std::atomic<uint8_t> close_guard{0};  // CloseGuard
  // The tray's paused-by-user state (Processing).
  std::atomic<uint8_t> paused_by_user{0};
  std::atomic<uint32_t> main_window_failures{0};
};

class ProgramState {
 public:
  ProgramState(common::Clock& clock, std::optional<lib::ProcessStart> start) : timings(clock, start) {}
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  Flags flags;
  lib::StartupTimings timings;

  // Handles of long-running threads, set once each when the thread starts;
  // used only to wake the thread early.
  WriteOnce<std::shared_ptr<Parker>> pusher_thread;
  WriteOnce<std::shared_ptr<Parker>> presence_thread;
  WriteOnce<std::shared_ptr<Parker>> profile_switch_thread;
  // The controller's boot id, once the supervisor read one.
  WriteOnce<std::string> controller_boot_id;

  // Something the tray menu shows may have changed: the window mode, the
  // sign-in, the controller's pause state, a preference. The tray listens.
  Signal menu_changed;
  // The main window's web view was built, or was let go (closed, the
  // background mode, the sign-in gate). The updater listens.
  Signal main_webview_activated;
  Signal main_webview_released;
  // The controller was published serving (the deep links listen).
  Signal controller_serving;

  // The organisations for which the last token push said this device stays
  // available; none until a push stored a list.
  std::optional<std::vector<std::string>> stay_available_orgs() const {
    std::lock_guard lock(orgs_mutex_);
    return stay_available_orgs_;
  }
  void set_stay_available_orgs(std::vector<std::string> orgs) {
    std::lock_guard lock(orgs_mutex_);
    stay_available_orgs_ = std::move(orgs);
  }

  // Paths the exit path deletes (the uninstall's finishing step adds them).
  void add_exit_deletion(std::filesystem::path path) {
    std::lock_guard lock(deletions_mutex_);
    exit_deletions_.push_back(std::move(path));
  }
  std::vector<std::filesystem::path> take_exit_deletions() {
    std::lock_guard lock(deletions_mutex_);
    return std::exchange(exit_deletions_, {});
  }

 private:
  mutable std::mutex orgs_mutex_;
  std::optional<std::vector<std::string>> stay_available_orgs_;
  std::mutex deletions_mutex_;
  std::vector<std::filesystem::path> exit_deletions_;
};

}  // namespace rovuvirod::desktop

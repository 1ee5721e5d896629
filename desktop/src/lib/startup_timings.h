// Start-up timings: when each start-up phase was reached, in milliseconds
// since the process start, written once to the log when start-up is over;
// and the two waits that run beside the main thread (the controller becoming
// ready, the main window appearing).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/clock.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::lib {

enum class Phase : uint8_t {
  setup_entry_ms,
  setup_exit_ms,
  controller_start_ms,
  ready_event_ms,
  wait_ready_ms,
  window_build_ms,
  window_shown_ms,
};
inline constexpr std::size_t kPhaseCount = 7;
std::string_view phase_key(Phase phase);    // "setup_entry_ms"
std::string_view phase_field(Phase phase);  // "setupEntryMs", as the page's timings report names it

// The wall time and the monotonic instant the process started at.
struct ProcessStart {
  common::Clock::WallTime wall;
  common::Clock::SteadyTime steady;
};

// Seven write-once cells; safe to mark from any thread.
class StartupTimings {
 public:
  // `start` none: the start is not fixed, and every mark writes 0.
  StartupTimings(common::Clock& clock, std::optional<ProcessStart> start) : clock_(clock), start_(start) {}

  // Records the milliseconds since the start unless the phase is set already;
  // true only when this call set it.
  bool mark(Phase phase);
  std::array<std::optional<uint64_t>, kPhaseCount> snapshot() const;
  // Records when the page first asked for the timings; the milliseconds
  // when this call recorded them, none after the first call.
  std::optional<uint64_t> mark_request();
  const std::optional<ProcessStart>& start() const { return start_; }

 private:
  static constexpr uint64_t kUnset = UINT64_MAX;
  common::Clock& clock_;
  const std::optional<ProcessStart> start_;
  uint64_t elapsed_ms() const;
  std::array<std::atomic<uint64_t>, kPhaseCount> cells_ = {kUnset, kUnset, kUnset, kUnset,
                                                           kUnset, kUnset, kUnset};
  std::atomic<uint64_t> request_{kUnset};
};

struct StartupFacts {
  std::optional<std::string> boot_id;  // the controller's, once it reported one
  std::optional<bool> agent_was_running;
  std::optional<bool> needs_refresh;
};
StartupFacts startup_facts(const App& app);

// The timing line, written once per process, by whichever of the two
// closing events (controller wait over, main window shown) comes second.
void log_startup_timing(App& app);

inline constexpr std::chrono::seconds kControllerReadyLimit{65};

// Body of the thread the ready event starts: waits up to 65 seconds for the
// controller to serve, marks wait_ready_ms, and reports a failure to the page.
void wait_for_controller_ready(App& app);

inline constexpr int kMainWindowLooks = 60;
inline constexpr std::chrono::milliseconds kMainWindowLookInterval{150};
inline constexpr std::chrono::milliseconds kMainWindowSettle{800};

// Body of a thread that waits for the main window to appear (up to 60 looks,
// 150 ms apart), then shows it, focuses it and runs `script` in its page.
void eval_when_main_window_exists(App& app, std::string script);

}  // namespace rovuvirod::desktop::lib

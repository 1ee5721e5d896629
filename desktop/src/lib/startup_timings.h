// The start-up timing line, written once to the log when start-up is over,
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
#include "rovuvirod/desktop/startup_timings.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerHost;
class ProgramState;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::lib {

struct StartupFacts {
  std::optional<std::string> boot_id;  // the controller's, once it reported one
  std::optional<bool> agent_was_running;
  std::optional<bool> needs_refresh;
};
StartupFacts startup_facts(const ProgramState& state);

// The timing line, written once per process, by whichever of the two
// closing events (controller wait over, main window shown) comes second.
void log_startup_timing(ProgramState& state);

inline constexpr std::chrono::seconds kControllerReadyLimit{65};

// Body of the thread the ready event starts: waits up to 65 seconds for the
// controller to serve, marks wait_ready_ms, and reports a failure to the page.
void wait_for_controller_ready(const AppContext& app, ProgramState& state, ControllerHost& controller);

inline constexpr int kMainWindowLooks = 60;
inline constexpr std::chrono::milliseconds kMainWindowLookInterval{150};
inline constexpr std::chrono::milliseconds kMainWindowSettle{800};

// Body of a thread that waits for the main window to appear (up to 60 looks,
// 150 ms apart), then shows it, focuses it and runs `script` in its page.
void eval_when_main_window_exists(const AppContext& app, std::string script);

}  // namespace rovuvirod::desktop::lib

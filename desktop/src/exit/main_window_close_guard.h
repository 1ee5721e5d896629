// What closing the main window does: the page's close guard (block it, or be
// told once first), the close request to the page, and, when the close goes
// ahead, the window states saved and the controller allowed to rest. Closing
// the main window never quits the program: it stays in the tray.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::exit_intent {
struct ExitParts;
}

namespace rovuvirod::desktop::main_window_close_guard {

using Guard = CloseGuard;

inline constexpr std::string_view kOnboardingEvent = "onboarding://close-requested";
inline constexpr std::chrono::seconds kOnboardingFallback{3};
inline constexpr std::string_view kOnlyMain = "only the main window has a close guard";

Guard guard(const exit_intent::ExitParts& app);
void set_guard(exit_intent::ExitParts& app, Guard value);

// The main window's close request, on the main thread; true refuses the close.
bool on_close_requested(exit_intent::ExitParts& app, std::string_view label);

// Body of the thread a first close under "skip" starts: after 3 seconds
// without an answer from the page, the window is closed after all.
void onboarding_close_fallback(exit_intent::ExitParts& app);

// The command: "off", "block", "skip" or "close", from the main window only.
common::Status main_window_close_guard(exit_intent::ExitParts& app, std::string_view window,
                                       std::string_view value);

}  // namespace rovuvirod::desktop::main_window_close_guard

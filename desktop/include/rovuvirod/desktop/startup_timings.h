// Start-up timings: when each start-up phase was reached, in milliseconds
// since the process start. The set-up, the main window, the page's commands
// and the exit path mark them; the main window's module writes the line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rovuvirod/common/clock.h"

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

}  // namespace rovuvirod::desktop::lib

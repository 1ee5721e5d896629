// Whether and when a controller that ended is started again. A pure
// function of its counters, the exit and the run's length, so that every
// sequence of exits can be checked without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rovuvirod::desktop::controller_manager {

// The exit code with which the controller asks to be started again at once.
inline constexpr int kRestartExitCode = 75;
// A run this long (seconds) clears the back-off and the restart count.
inline constexpr uint64_t kLongRun = 600;
// A run shorter than this (seconds) counts as a crash on start-up.
inline constexpr uint64_t kFastCrash = 3;
inline constexpr uint32_t kMaxDelaySeconds = 30;
inline constexpr std::string_view kCrashedOnStartup = "controller crashed repeatedly on startup";

// The counters of one supervisor, all 0 when it starts.
struct RestartPolicyState {
  uint32_t backoff_seq = 0;   // selects the delay; saturates
  uint32_t fast_crashes = 0;  // runs in a row shorter than 3 s (and failed starts)
  uint32_t restarts = 0;      // restarts since the last long run
  friend bool operator==(const RestartPolicyState&, const RestartPolicyState&) = default;
};

struct RestartDecision {
  bool respawn = true;
  uint32_t delay_seconds = 0;       // respawn: the wait first
  std::optional<std::string> text;  // give-up: why, when the policy says
  friend bool operator==(const RestartDecision&, const RestartDecision&) = default;
};

// min(2^min(seq, 5), 30) seconds.
uint32_t backoff_delay(uint32_t backoff_seq);

// Decides after one exit, updating the counters: exit code 75 respawns at
// once and clears them; otherwise a long run clears the back-off and the
// restart count, a run of 3 s or more clears the fast-crash count, the fifth
// fast crash in a row and the fifth restart without a long run give up, and
// any other exit respawns after the back-off delay, which then grows.
RestartDecision controller_restart_policy(RestartPolicyState& state, bool has_code, int code,
                                          uint64_t uptime_seconds);

}  // namespace rovuvirod::desktop::controller_manager

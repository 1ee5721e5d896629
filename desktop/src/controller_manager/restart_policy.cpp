/*
 * Turns each exit into a respawn with a delay or a give-up, by moving three counters that the
 * caller keeps between exits.
 */
#include "controller_manager/restart_policy.h"

#include <algorithm>
#include <limits>

namespace rovuvirod::desktop::controller_manager {

uint32_t backoff_delay(uint32_t backoff_seq) {
  // The shift stops at 5 and so cannot overflow: the delays are 1, 2, 4, 8, 16, then 32 cut to 30.
  return std::min<uint32_t>(1u << std::min<uint32_t>(backoff_seq, 5), kMaxDelaySeconds);
}

RestartDecision controller_restart_policy(RestartPolicyState& s, bool has_code, int code, uint64_t uptime) {
  if (has_code && code == kRestartExitCode) {
    s = {};
    return {true, 0, std::nullopt};
  }
  if (uptime >= kLongRun) {
    s = {};
  } else if (uptime >= kFastCrash) {
    s.fast_crashes = 0;
  } else if (++s.fast_crashes > 4) {
    return {false, 0, std::string(kCrashedOnStartup)};
  }
  if (++s.restarts > 4) return {false, 0, std::nullopt};
  const uint32_t delay = backoff_delay(s.backoff_seq);
  if (s.backoff_seq < std::numeric_limits<uint32_t>::max()) ++s.backoff_seq;
  return {true, delay, std::nullopt};
}

}  // namespace rovuvirod::desktop::controller_manager

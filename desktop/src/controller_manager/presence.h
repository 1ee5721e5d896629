// The controller's boot state as one probe reads it (controller.readyState),
// and the presence reporter that keeps telling the controller that this
// desktop process is alive, which boot it is attached to and whether it runs
// with its window or in the background (control.presence).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/controller_client.h"
#include "rovuvirod/desktop/controller_manager.h"

namespace rovuvirod::desktop {
struct AppContext;
struct Flags;
class SignIn;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::string_view kReadyState = "controller.readyState";
inline constexpr std::string_view kPresence = "control.presence";
inline constexpr std::chrono::seconds kPresenceShortWait{5};
inline constexpr std::chrono::seconds kPresenceLongWait{30};

enum class ControllerPhase : uint8_t { starting, converting, recovery, restoring, ready, parked };
std::optional<ControllerPhase> phase_from_word(std::string_view word);
std::string_view phase_word(ControllerPhase phase);

struct ControllerReadyState {
  std::optional<std::string> version;
  std::optional<uint64_t> boot_beat;
  std::optional<ControllerPhase> phase;
  std::optional<std::string> park_reason;
  std::optional<EncryptionPending> encryption_pending;
  std::optional<std::string> boot_id;
};

struct ReadyProbe {
  enum class Kind : uint8_t {
    unreachable,  // no client, or the request failed other than by a time-out
    timed_out,
    no_version,  // an answer without a usable version
    answered,
  };
  Kind kind = Kind::unreachable;
  ControllerReadyState state;  // answered
};

// Reads the data value of a readyState answer (fields of the wrong type or
// out of range count as absent).
ReadyProbe read_ready_state(const nlohmann::json& data);

// One probe of the running controller, blocking; `caller` goes in the
// header x-rovuvirod-internal-probe.
ReadyProbe poll_ready_state(const ControllerLink& controller, std::string_view caller = "controller-manager");

// "desktop-{pid}-{ms since 1970}", fixed for the process at first use.
const std::string& launch_id(common::Clock& clock);

// The reporter over the program's controller link; `sign_in` (none: no
// sign-in) has its pending identity-service sign-outs retried each cycle.
class PresenceReporter {
 public:
  PresenceReporter(const AppContext& app, const Flags& flags, const ControllerLink& controller,
                   SignIn* sign_in)
      : app_(app), flags_(flags), controller_(controller), sign_in_(sign_in) {}

  // One cycle: the wait before the next one. Keeps the boot id of the last
  // accepted report in `last_accepted`.
  std::chrono::seconds cycle(std::optional<std::string>& last_accepted);
  // The thread "presence-reporter": cycles until the program stops.
  void run();

 private:
  const AppContext& app_;
  const Flags& flags_;
  const ControllerLink& controller_;
  SignIn* const sign_in_;
};

}  // namespace rovuvirod::desktop::controller_manager

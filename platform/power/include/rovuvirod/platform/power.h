// Keeping the computer awake while the program works (Windows: the thread
// execution state with ES_CONTINUOUS | ES_SYSTEM_REQUIRED |
// ES_AWAYMODE_REQUIRED; the display may still turn off).
//
// Linux: a "sleep" and "idle" block inhibitor of systemd-logind, taken over
// the system bus; the hold is the inhibitor's file descriptor and ends when
// it is closed. Without a system bus or logind the hold is refused.
#pragma once

#include <memory>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::power {

// A held request; releasing it (destroying it) restores what was in force.
class AwakeHold {
 public:
  virtual ~AwakeHold() = default;
};

class Power {
 public:
  virtual ~Power() = default;
  // Takes a hold with a reason the system may show; an error when refused.
  virtual common::Result<std::unique_ptr<AwakeHold>> keep_awake(std::string_view who,
                                                                std::string_view reason) = 0;
};

// The system's implementation.
std::shared_ptr<Power> system_power();

}  // namespace rovuvirod::platform::power

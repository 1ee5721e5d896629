// File streaming in the program (rovuvirod/desktop/file_streaming.h has its
// part): the registration pass's wake and loop.
#pragma once

#include <functional>
#include <stop_token>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop::file_streaming {

// One more registration pass, at once; wakes sent while a pass runs count
// as one. The sign-in status calls it whenever its value changes.
void wake_registration();

// The registration loop: a pass at once, then one whenever woken through
// `wake`, and at the latest when `next` says, until `stop`. A pass that
// throws is dropped.
void registration_loop(const std::function<void()>& pass, const std::function<SteadyTime(SteadyTime)>& next,
                       Parker& wake, common::Clock& clock, std::stop_token stop);

}  // namespace rovuvirod::desktop::file_streaming

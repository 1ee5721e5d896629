// File streaming in the program: the read reporter, the service loop and the
// stop of the engines at exit, wired into the program's services.
#pragma once

#include <functional>
#include <stop_token>

#include "app.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop::file_streaming {

// Fills the file-streaming parts of `services`; the controller parts
// (transport, client) must be there already.
void add_file_streaming_services(AppOptions& options);

// One more registration pass, at once; wakes sent while a pass runs count
// as one. The sign-in status calls it whenever its value changes.
void wake_registration();

// The registration loop: a pass at once, then one whenever woken through
// `wake`, and at the latest when `next` says, until `stop`. A pass that
// throws is dropped.
void registration_loop(const std::function<void()>& pass, const std::function<SteadyTime(SteadyTime)>& next,
                       Parker& wake, common::Clock& clock, std::stop_token stop);

}  // namespace rovuvirod::desktop::file_streaming

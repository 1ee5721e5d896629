#include "cloud_token.h"

#include <fmt/format.h>

#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::cloud_token {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::cloud_token";

}  // namespace

void run_pusher(const AppContext& app, ProgramState& state, SignIn& sign_in) {
  auto parker = state.pusher_thread.get();
  if (!parker) return;
  const std::stop_token stop = app.stopping();
  while (!stop.stop_requested()) {
    std::chrono::seconds backoff = kFirstBackoff;
    bool failed_before = false;
    for (;;) {
      const CloudTokenPush push = sign_in.push_cloud_token();
      if (stop.stop_requested()) return;
      if (push.outcome == CloudTokenPush::Outcome::failed) {
        if (!failed_before)
          ROVU_LOG_WARN(kTarget,
                        fmt::format("[cloud_token] push failed, retrying with backoff: {}", push.error));
        (*parker)->park_for(app.clock, backoff, stop);
        backoff = 2 * std::min(backoff, kBackoffBase);
        failed_before = true;
        continue;
      }
      if (push.outcome == CloudTokenPush::Outcome::pushed && failed_before)
        ROVU_LOG_INFO(kTarget, "[cloud_token] push recovered");
      break;
    }
    (*parker)->park_for(app.clock, kRound, stop);
  }
}

}  // namespace rovuvirod::desktop::cloud_token

/*
 * Pushes the current session status to the controller, either on a spawned thread with waits
 * between tries or once on the caller's thread. Both ways first raise the shared generation, then
 * take the state's lock and run sync_identity, which stops as soon as a newer generation exists. A
 * push that was overtaken reports success, so its retry schedule ends as well.
 */
#include "controller_identity.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::controller_identity {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_identity";
// Each wait comes before its push, and they add up: the fifth push starts 20.25 s after the first
// at the earliest.
constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(250),
                                                std::chrono::seconds(1), std::chrono::seconds(4),
                                                std::chrono::seconds(15)};

std::unexpected<IdentitySyncError> failure(IdentitySyncError::Kind kind, std::string text = {},
                                           int status = 0) {
  return std::unexpected(IdentitySyncError{kind, std::move(text), status});
}

}  // namespace

std::string IdentitySyncError::message() const {
  switch (kind) {
    case Kind::stale:
      return "identity.sync: stale";
    case Kind::request_failed:
      return "identity.sync: request failed: " + text;
    case Kind::http:
      return fmt::format("identity.sync: HTTP {}", status);
    case Kind::unavailable:
      return "identity.sync: unavailable";
    case Kind::other:
      break;
  }
  return "identity.sync: " + text;
}

// Keeps times increasing when the clock stands still or steps back: with 1000 stored, a clock of
// 990 gives 1001 and a clock of 1500 gives 1500. At UINT64_MAX it stays there instead of wrapping
// to 0.
uint64_t next_push_time(IdentitySync& state, uint64_t now_ms) {
  uint64_t last = state.last_push_ms.load();
  for (;;) {
    const uint64_t after = last == UINT64_MAX ? UINT64_MAX : last + 1;
    const uint64_t at = std::max(now_ms, after);
    // A failed exchange reloads last, so the next round computes from the value another thread
    // stored.
    if (state.last_push_ms.compare_exchange_weak(last, at)) return at;
  }
}

common::Expected<void, IdentitySyncError> IdentityPusher::sync_identity(uint64_t generation) {
  IdentitySync& state = state_;
  // Only an answer of applied = false leads to another round; every other failure returns at once
  // and leaves the retry to sync_with_retries.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (state.generation.load() != generation) return {};
    const auto since = app_.clock.now().time_since_epoch();
    // A clock before 1970 would turn into a huge unsigned number and push all later times up with
    // it, so it counts as 0.
    const uint64_t now_ms =
        since.count() < 0
            ? 0
            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    // Drawn anew in each round, so a push that was not applied is repeated with a later time.
    const uint64_t at = next_push_time(state, now_ms);
    const SessionStatus status = session_ ? session_->status() : SessionStatus{};
    // Nothing is known to report yet; the empty success also ends the schedule.
    if (status.kind == SessionStatus::Kind::unknown) return {};
    nlohmann::ordered_json body;
    body["at"] = at;
    // For any other status the body holds just "at", with no account fields.
    if (status.kind == SessionStatus::Kind::signed_in) {
      if (status.account_id && !status.account_id->empty()) body["userId"] = *status.account_id;
      if (status.email && !status.email->empty()) body["email"] = *status.email;
      if (status.organization_id && !status.organization_id->empty())
        body["organizationId"] = *status.organization_id;
    }
    auto client = controller_.client();
    if (!client) return failure(IdentitySyncError::Kind::request_failed, client.error().message);
    ControllerRequest request;
    request.procedure = std::string(kProcedure);
    request.body = body.dump();
    request.timeout = kRequestTimeout;
    auto response = (*client)->send(request);
    if (!response) return failure(IdentitySyncError::Kind::request_failed, response.error().message);
    if (response->status < 200 || response->status > 299)
      return failure(IdentitySyncError::Kind::http, {}, response->status);
    auto json = parse_controller_answer(response->body);
    if (!json) return failure(IdentitySyncError::Kind::other, "invalid JSON: " + json.error().message);
    auto data = trpc_result_data(*json);
    if (!data)
      return failure(IdentitySyncError::Kind::other,
                     data.error().message == "ErrorEnvelope" ? "failed" : "missing applied");
    auto applied = data->is_object() ? data->find("applied") : data->end();
    // Only a real boolean counts: {"applied": 1} ends as "missing applied".
    if (!data->is_object() || applied == data->end() || !applied->is_boolean())
      return failure(IdentitySyncError::Kind::other, "missing applied");
    if (applied->get<bool>()) return {};
  }
  return failure(IdentitySyncError::Kind::stale);
}

void IdentityPusher::sync_with_retries(uint64_t generation) {
  IdentitySync& state = state_;
  const std::stop_token stop = app_.stopping();
  for (const auto wait : kWaits) {
    if (wait.count() > 0 && !app_.clock.sleep_for(wait, stop)) return;
    if (stop.stop_requested()) return;
    common::Expected<void, IdentitySyncError> pushed;
    {
      // Taken per push and released during the waits, so sync_now can get in between two tries.
      std::lock_guard lock(state.lock);
      pushed = sync_identity(generation);
    }
    if (pushed) return;
    ROVU_LOG_DEBUG(kTarget, fmt::format("[controller_identity] {}", pushed.error().message()));
  }
}

void IdentityPusher::trigger() {
  // Raised before the thread starts, so older schedules give up at their next check. The thread
  // uses this, so the pusher must outlive it.
  const uint64_t generation = ++state_.generation;
  (void)app_.spawn_thread({}, [this, generation] { sync_with_retries(generation); });
}

std::optional<std::string> IdentityPusher::sync_now() {
  // Raised before waiting for the lock: a push that holds it sees the new number before its next
  // attempt and gives way sooner.
  const uint64_t generation = state_.generation.fetch_add(1) + 1;
  std::lock_guard lock(state_.lock);
  if (auto pushed = sync_identity(generation); !pushed) return pushed.error().message();
  return std::nullopt;
}

}  // namespace rovuvirod::desktop::controller_identity

namespace rovuvirod::desktop {

std::unique_ptr<ControllerIdentity> make_controller_identity(const AppContext& app,
                                                             const ControllerLink& controller,
                                                             const SessionReader* session) {
  // The pusher keeps references to app and controller and the session pointer, so all must outlive
  // it; session may be null.
  return std::make_unique<controller_identity::IdentityPusher>(app, controller, session);
}

}  // namespace rovuvirod::desktop

/*
 * Signs the user out in a fixed order: clear the stored credentials, hand the session identifiers
 * to a revoking thread, then publish the signed-out state. A failed clear returns before the cache
 * is emptied or any status changes; a failed identity sync is reported only after the local
 * sign-out is done. Each way out writes one log line with the elapsed time.
 */
#include "session/auth_logout.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "session/session_manager.h"

namespace rovuvirod::desktop::auth {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::auth";

void log_account_action(std::string_view outcome, std::string_view reason, std::string_view status_class,
                        std::chrono::steady_clock::time_point start, std::string_view source,
                        std::string_view bucket) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ROVU_LOG_INFO(kTarget, fmt::format("event=session.logout trigger=account_action outcome={} reason={} "
                                     "status_class={} duration_ms={} source={} session_age_bucket={}",
                                     outcome, reason, status_class, ms.count(), source, bucket));
}

}  // namespace

std::optional<std::string> logout(const AppContext& app, SessionManager& manager, SessionPort& port) {
  const auto start = std::chrono::steady_clock::now();
  manager.logout_counter.fetch_add(1);
  // Stays above the lock_guard: the port expects this call without its cache mutex held.
  port.begin_sign_out();
  std::lock_guard lock(port.cache_mutex());
  const SessionPort::Cache cache = port.cache();
  // A loaded cache with no sessions and nothing unwritten leaves nothing to clear or revoke, so
  // the store is not touched; the signed-out state is still published below.
  const bool empty_and_loaded = cache.loaded && !cache.has_sessions && !cache.unwritten_changes;
  if (!empty_and_loaded) {
    // Brings stored sessions into the cache so that their identifiers can be taken below. The
    // result is ignored: the credentials are cleared even if they could not be loaded.
    if (!cache.loaded && !cache.unwritten_changes) (void)port.load_session_state("logout");
    // Must come before take_session_ids, which empties the cache; after a failure here the
    // sessions are still cached.
    if (auto kind = port.clear_credentials("logout")) {
      log_account_action("failure", code(*kind),
                         *kind == AuthErrorKind::cancelled ? "cancelled" : "retryable", start, "keychain",
                         port.session_age_bucket());
      return std::string(code(*kind));
    }
    std::vector<std::string> ids = port.take_session_ids();
    // std::unique drops only neighbouring duplicates, hence the sort: {b, a, b} becomes {a, b}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty()) {
      port.add_pending_revocations(ids);
      // The thread holds the port by reference, so the port must outlive it. If it cannot start,
      // that is logged and the sign-out goes on.
      auto started = app.spawn_thread("workos-logout", [&port] { port.revoke_remote_sessions(); });
      if (!started)
        ROVU_LOG_WARN(kTarget, fmt::format("[auth] could not start the WorkOS logout thread: {}",
                                           started.error().message));
    }
  }
  SessionStatus signed_out;
  signed_out.kind = SessionStatus::Kind::signed_out;
  // The cache is marked before the status is set and emitted, so the event does not run ahead of
  // the state it announces.
  port.mark_signed_out();
  port.set_session_status(signed_out);
  port.emit_session_changed(signed_out);
  if (auto failed = port.sync_identity()) {
    log_account_action("failure", "service_unavailable", "retryable", start, "controller", "unknown");
    return std::string("service_unavailable");
  }
  log_account_action("success", "none", "signed_out", start, "keychain", "unknown");
  return std::nullopt;
}

}  // namespace rovuvirod::desktop::auth

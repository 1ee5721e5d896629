// Signing out: the stored credentials go, the sessions held in memory are
// forgotten, the identity service is told to end them (on a thread of its
// own), and the shell, the page and the controller learn the new state.
//
// The sign-in layer owns the session cache, the credential store and the
// identity client; it lends them to the sign-out through SessionPort. The
// sign-out holds the port's cache lock from start to end; under it the port
// may take its own inner locks (pending identifiers, status, identity sync),
// never the other way round.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/desktop/session.h"
#include "session/auth_error.h"

namespace rovuvirod::desktop {
struct AppContext;
struct SessionManager;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::auth {

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  virtual std::mutex& cache_mutex() = 0;
  // Called first, without the lock: a sign-in under way ends as cancelled
  // and the next one asks for a fresh login.
  virtual void begin_sign_out() = 0;
  // The rest is called with cache_mutex() held.
  struct Cache {
    bool loaded = false;
    bool unwritten_changes = false;
    bool has_sessions = false;
  };
  virtual Cache cache() = 0;
  enum class Load : uint8_t { no_sessions, sessions, credentials_corrupt, store_unavailable };
  // Loads the store into the cache: `sessions` marks it loaded with them,
  // `no_sessions` loaded and empty; the failures leave it as it was.
  virtual Load load_session_state(std::string_view trigger) = 0;
  virtual std::optional<AuthErrorKind> clear_credentials(std::string_view trigger) = 0;
  virtual std::string session_age_bucket() = 0;  // "unknown" when none are cached
  // Empties the cache; the session identifiers (`sid`, trimmed, non-empty)
  // of the unscoped session and every organisation's session.
  virtual std::vector<std::string> take_session_ids() = 0;
  virtual void add_pending_revocations(const std::vector<std::string>& ids) = 0;
  // Ends the pending identifiers at the identity service (thread "workos-logout").
  virtual void revoke_remote_sessions() = 0;
  // Loaded, no unwritten changes, signed out; a new generation of the
  // cache; no cached access token; last state signed_out.
  virtual void mark_signed_out() = 0;
  virtual void set_session_status(const SessionStatus& status) = 0;
  virtual void emit_session_changed(const SessionStatus& status) = 0;
  // The identity sync with the controller (next sequence, under its lock).
  virtual std::optional<std::string> sync_identity() = 0;
};

// None on success, else the code text of the failure's kind.
std::optional<std::string> logout(const AppContext& app, SessionManager& manager, SessionPort& port);

}  // namespace rovuvirod::desktop::auth

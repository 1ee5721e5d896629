// The session manager: the signed-in state in memory behind one lock, the
// access-token service (one refresh at a time; callers that waited share its
// outcome), the interactive sign-in through the system browser with PKCE,
// the organisation switch, sign-out's remote session ends, and the status it
// publishes.
//
// Ownership: one per process, shared by the commands, the token pusher, the
// login gate and the deep-link handler. Everything here blocks (store, HTTP,
// browser wait) and runs off the window's main thread.
//
// Lock order: the sign-in lock, then the state lock, then the pending remote
// sign-outs' lock (held only to read or change the set); the state lock is
// held across a token refresh but never across the browser wait or the
// code exchange. The remote run lock is never held with the state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/common/blocking_channel.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/browser.h"
#include "session/auth_error.h"
#include "session/auth_logout.h"
#include "session/identity_client.h"
#include "session/session_state.h"
#include "session/stored_sessions.h"

namespace rovuvirod::desktop::auth {

struct SessionConfig {
  SessionStore store;
  IdentityEndpoint identity;
  std::string authorize_base;  // "https://" + the product web API's host
  std::string client_id;
  std::optional<std::filesystem::path> app_data;  // the declined-adoption list's folder
  common::Clock* clock = nullptr;
  platform::browser::Runner browser = platform::browser::spawn_detached;
  std::chrono::seconds callback_wait{600};
};

enum class TokenUse : uint8_t { before_use, token_push, force_refresh };
std::string_view trigger_text(TokenUse use);

struct AccessTokenResult {
  std::string access_token;
  std::string session_age_bucket;
  std::string source;  // "cached" or "refreshed"
};

// Which organisation a built session must have.
struct TakeReply {};
struct MustBe {
  std::string org;
};
struct Unscoped {};
using ExpectedOrganization = std::variant<TakeReply, MustBe, Unscoped>;

common::Expected<StoredSession, AuthErrorKind> session_from_authenticate_response(
    const WorkOSAuthenticateResponse& reply, const StoredSession* previous,
    std::optional<std::string> login_time, const ExpectedOrganization& expected, common::Clock::WallTime now);

// Whether a session's token is due; credentials_corrupt when its expiry is not RFC 3339.
common::Expected<bool, AuthErrorKind> needs_refresh(const StoredSession& session, common::Clock::WallTime now,
                                                    TokenUse use);

// The sessions without the organisation's (none: the unscoped) session;
// none when the focus then names no session (signed out).
std::optional<StoredSessions> forget_session(StoredSessions sessions, const std::optional<std::string>& org);
StoredSessions focus_organization(StoredSessions sessions, const std::string& org,
                                  std::optional<StoredSession> session);

std::string build_authorize_url(std::string_view base, std::string_view client_id, std::string_view verifier,
                                std::string_view state, bool sign_up, const std::optional<std::string>& org,
                                bool fresh_login);
// The code of a callback link for the expected state, or protocol_error.
common::Expected<std::string, AuthErrorKind> parse_callback(std::string_view link,
                                                            std::string_view expected_state);
// 32 random bytes as 43 characters of base64url.
std::string random_token();
std::string code_challenge(std::string_view verifier);

// What read_stored_sessions found.
struct StoredRead {
  enum class Kind : uint8_t { sessions, signed_out, unavailable };
  Kind kind = Kind::signed_out;
  StoredSessions sessions;
  AuthErrorKind reason = AuthErrorKind::credential_store_unavailable;
};

// The sign-out (auth_logout.h) works on the service through its SessionPort
// face: the state lock is the sign-out's cache lock.
class SessionService final : public SessionPort {
 public:
  explicit SessionService(SessionConfig config);

  StatusCell& status() { return status_; }
  const SessionConfig& config() const { return config_; }
  // Receives the page status record of every session://changed.
  void set_changed_publisher(std::function<void(const std::string& page_json)> emit);
  // The token push after an organisation switch (none or its error text),
  // and the pusher's wake-up after a forced refresh of the focused session.
  void set_token_pusher(std::function<std::optional<std::string>()> push, std::function<void()> wake);

  // --- Tokens and state -----------------------------------------------------------------
  common::Expected<AccessTokenResult, AuthErrorKind> get_access_token(const std::optional<std::string>& org,
                                                                      TokenUse use, std::string_view trigger);
  StoredRead read_stored_sessions(std::string_view source);
  // A copy of the state's sessions after making it ready (token push).
  common::Expected<std::optional<StoredSessions>, AuthErrorKind> ready_sessions(std::string_view trigger);
  std::optional<StoredSessions> sessions_copy() const;

  // --- Interactive sign-in ------------------------------------------------------------------
  uint64_t begin_attempt();
  common::Expected<StoredSessions, AuthErrorKind> interactive_sign_in(bool sign_up,
                                                                      std::optional<std::string> org,
                                                                      uint64_t attempt,
                                                                      std::string_view source);
  // The deep-link handler's part: hands a link carrying the waiting
  // attempt's state (exactly one "state" value) over to it. A link with
  // another state leaves the attempt waiting.
  SignInDelivery deliver_callback(std::string_view link);
  bool attempt_waiting() const;
  uint64_t current_attempt() const { return attempts_.load(); }

  common::Expected<StoredSessions, AuthErrorKind> switch_organization(const std::string& org);

  // --- Sign-out -----------------------------------------------------------------------------
  // The identity sync with the controller that a sign-out runs last; none
  // on success, else its error text. Without it there is nothing to sync.
  void set_identity_sync(std::function<std::optional<std::string>()> sync);

  // SessionPort; all but begin_sign_out are called with the state lock held.
  std::mutex& cache_mutex() override { return state_mutex_; }
  // Cancels a running sign-in and asks for a fresh login next time.
  void begin_sign_out() override;
  Cache cache() override;
  Load load_session_state(std::string_view trigger) override;
  std::optional<AuthErrorKind> clear_credentials(std::string_view trigger) override;
  std::string session_age_bucket() override;
  std::vector<std::string> take_session_ids() override;
  void add_pending_revocations(const std::vector<std::string>& ids) override;
  // Ends the pending identity-service sessions, one request each; what the
  // service could not take for now stays pending. Runs never overlap.
  void revoke_remote_sessions() override;
  void mark_signed_out() override;
  void set_session_status(const SessionStatus& status) override;
  void emit_session_changed(const SessionStatus& status) override;
  std::optional<std::string> sync_identity() override;

  std::set<std::string> pending_remote_signouts() const;

 private:
  struct RefreshRecord {
    uint64_t revision = 0;
    bool wildcard = false;
    std::optional<std::string> org;  // none: the unscoped session
    std::optional<AuthErrorKind> failure;
  };
  struct State {
    std::optional<StoredSessions> sessions;  // none: signed out
    bool loaded = false;
    bool unsaved = false;
    std::optional<RefreshRecord> record;
    bool fresh_login = false;
  };
  struct Pending {
    common::ChannelSender<std::string> sender;
    std::string state;
    uint64_t attempt = 0;
  };

  common::Expected<void, AuthErrorKind> ensure_state_ready(State& s, std::string_view trigger);
  void publish_status(const State& s);
  common::Expected<SessionView, AuthErrorKind> commit_state(State& s, StoredSessions next);
  void publish_session_changed(const std::optional<StoredSessions>& sessions);
  common::Expected<void, AuthErrorKind> clear_after_rejection(State& s);
  void write_record(State& s, bool wildcard, std::optional<std::string> org,
                    std::optional<AuthErrorKind> failure);
  common::Expected<StoredSessions, AuthErrorKind> commit_sessions(State& s, StoredSessions next, bool publish,
                                                                  std::string* bucket);
  common::Expected<AccessTokenResult, AuthErrorKind> token_locked(State& s,
                                                                  const std::optional<std::string>& org,
                                                                  TokenUse use, std::string_view trigger);
  common::Expected<WorkOSAuthenticateResponse, AuthErrorKind> refresh_request(
      const StoredSession& session, const std::optional<std::string>& org);
  common::Expected<std::string, AuthErrorKind> open_and_wait(const std::string& url, uint64_t attempt,
                                                             const std::string& state);
  common::Expected<StoredSessions, AuthErrorKind> sign_in_locked(bool sign_up,
                                                                 const std::optional<std::string>& org,
                                                                 uint64_t attempt, std::string* bucket);

  SessionConfig config_;
  common::Clock& clock_;
  StatusCell status_;
  std::function<void(const std::string&)> emit_changed_;
  std::function<std::optional<std::string>()> push_tokens_;
  std::function<void()> wake_pusher_;
  std::function<std::optional<std::string>()> sync_identity_;
  bool wake_pusher_pending_ = false;  // under the state lock

  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<uint64_t> revision_{0};

  std::mutex sign_in_mutex_;
  std::atomic<uint64_t> signouts_{0};

  mutable std::mutex pending_mutex_;
  std::atomic<uint64_t> attempts_{0};
  std::optional<Pending> pending_;

  // The pending set's lock is held only to read or change it, so a sign-out
  // never waits for the network; the run lock keeps remote runs apart.
  mutable std::mutex remote_mutex_;
  std::set<std::string> remote_signouts_;
  std::mutex remote_run_mutex_;
};

}  // namespace rovuvirod::desktop::auth

// Sign-out against a recording session port: the order of its work, the
// rows it logs, and what stays done when the controller is down.
#include "session/auth_logout.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "session/session_manager.h"

namespace rovuvirod::desktop::auth {
namespace {

// Notes the steps of a sign-out by name and answers each as the test has set it up, so a test
// compares the whole order of work with one list.
struct FakePort final : SessionPort {
  std::mutex mutex;
  Cache state;
  std::vector<std::string> ids;
  Load load = Load::no_sessions;
  std::optional<AuthErrorKind> clear_error;
  std::optional<std::string> sync_error;
  std::vector<std::string> calls;
  std::vector<std::string> pending;
  // Atomic because the revocation runs on a thread of its own, unlike the recorded calls.
  std::atomic<int> revoked{0};

  std::mutex& cache_mutex() override { return mutex; }
  void begin_sign_out() override {
    EXPECT_TRUE(mutex.try_lock()) << "begun under the cache lock";
    mutex.unlock();
    calls.push_back("begin");
  }
  Cache cache() override { return state; }
  Load load_session_state(std::string_view trigger) override {
    calls.push_back("load " + std::string(trigger));
    // Either definite answer, sessions or none, marks the cache as loaded; any other result leaves
    // it unloaded.
    state.loaded = load == Load::sessions || load == Load::no_sessions;
    state.has_sessions = load == Load::sessions;
    return load;
  }
  std::optional<AuthErrorKind> clear_credentials(std::string_view trigger) override {
    calls.push_back("clear " + std::string(trigger));
    return clear_error;
  }
  // Follows the cache, so the logged bucket tells whether it was read before or after the sessions
  // were taken.
  std::string session_age_bucket() override { return state.has_sessions ? "1d_7d" : "unknown"; }
  std::vector<std::string> take_session_ids() override {
    calls.push_back("take");
    state.has_sessions = false;
    // Hands the ids over and leaves none behind.
    return std::exchange(ids, {});
  }
  void add_pending_revocations(const std::vector<std::string>& add) override {
    pending.insert(pending.end(), add.begin(), add.end());
  }
  void revoke_remote_sessions() override { ++revoked; }
  void mark_signed_out() override {
    calls.push_back("signed out");
    // Loaded and without sessions: the state that lets the next sign-out skip the store.
    state = {true, false, false};
  }
  void set_session_status(const SessionStatus& s) override {
    calls.push_back(s.kind == SessionStatus::Kind::signed_out ? "status signed_out" : "status other");
  }
  void emit_session_changed(const SessionStatus&) override { calls.push_back("emit"); }
  std::optional<std::string> sync_identity() override {
    calls.push_back("sync");
    return sync_error;
  }
};

class Logout : public ::testing::Test {
 protected:
  test_support::LogCapture log{"info"};
  common::ManualClock clock;
  std::unique_ptr<platform::shell::HeadlessShell> shell = platform::shell::make_headless_shell({});
  // Built on the shell and the clock, so it is declared after them and destroyed before them.
  std::unique_ptr<App> app = testing::bare_app(*shell, clock, {});
  SessionManager manager;
  FakePort port;
};

TEST_F(Logout, SessionsAreClearedRevokedOnceEachAndPublished) {
  port.load = SessionPort::Load::sessions;
  port.ids = {"sid_b", "sid_a", "sid_b"};  // two organisations share one session
  EXPECT_EQ(logout(app->context, manager, port), std::nullopt);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"begin", "load logout", "clear logout", "take",
                                                  "signed out", "status signed_out", "emit", "sync"}));
  // The three ids are sorted and the repeated one dropped before they are queued; one remote call
  // then serves the whole list.
  EXPECT_EQ(port.pending, (std::vector<std::string>{"sid_a", "sid_b"}));
  // Has to come before revoked is read. It also ends the thread while port still exists: declared
  // after app, port would otherwise be destroyed first.
  app.reset();  // waits for the "workos-logout" thread
  EXPECT_EQ(port.revoked.load(), 1);
  EXPECT_EQ(manager.logout_counter.load(), 1u);
  // Stops at the duration, whose value is not fixed, and checks the rest of the row separately.
  EXPECT_TRUE(
      log.contains("event=session.logout trigger=account_action outcome=success reason=none "
                   "status_class=signed_out duration_ms="));
  EXPECT_TRUE(log.contains("source=keychain session_age_bucket=unknown"));
}

TEST_F(Logout, NothingStoredAndTwiceInARow) {
  EXPECT_EQ(logout(app->context, manager, port), std::nullopt);
  // The cache starts unloaded, so the first sign-out has to ask the store.
  EXPECT_EQ(port.calls.at(1), "load logout");
  port.calls.clear();
  // The cache is now loaded and empty: no store work at all.
  EXPECT_EQ(logout(app->context, manager, port), std::nullopt);
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{"begin", "signed out", "status signed_out", "emit", "sync"}));
  EXPECT_EQ(manager.logout_counter.load(), 2u);
  EXPECT_EQ(port.revoked.load(), 0);
}

TEST_F(Logout, StoreFailureChangesNothingAndControllerFailureKeepsTheLocalSignOut) {
  // Loaded and with sessions, so the load step is skipped and clearing comes straight after the
  // begin.
  port.state = {true, false, true};
  port.clear_error = AuthErrorKind::credential_store_unavailable;
  EXPECT_EQ(logout(app->context, manager, port), "credential_store_unavailable");
  // A failed clear ends the sign-out at once: no ids taken, no state changed, nothing published.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"begin", "clear logout"}));
  EXPECT_TRUE(log.contains("outcome=failure reason=credential_store_unavailable status_class=retryable"));
  EXPECT_TRUE(log.contains("source=keychain session_age_bucket=1d_7d"));
  port.clear_error = AuthErrorKind::cancelled;
  EXPECT_EQ(logout(app->context, manager, port), "cancelled");
  EXPECT_TRUE(log.contains("reason=cancelled status_class=cancelled"));

  port.clear_error.reset();
  port.sync_error = "identity.sync: unavailable";
  // The controller's own text is not passed on; the caller gets this fixed reason.
  EXPECT_EQ(logout(app->context, manager, port), "service_unavailable");
  EXPECT_EQ(port.calls.back(), "sync");
  EXPECT_TRUE(port.state.loaded && !port.state.has_sessions);
  EXPECT_TRUE(log.contains("outcome=failure reason=service_unavailable status_class=retryable"));
  // The sessions were taken by then, so the bucket is unknown, whereas the failed clear above
  // still logged 1d_7d.
  EXPECT_TRUE(log.contains("source=controller session_age_bucket=unknown"));
}

}  // namespace
}  // namespace rovuvirod::desktop::auth

// Sign-in, token refresh, the organisation switch and the remote sign-out,
// against the identity double over loopback HTTPS. The system browser is a
// recording runner; the test follows the authorize URL itself and hands the
// callback link to the session as the deep-link handler would.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/time.h"
#include "rovuvirod/testing/identity.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "session/claims.h"
#include "session/form.h"
#include "session/session_service.h"

namespace rovuvirod::desktop::auth {
namespace {

// The failure of a result, or cancelled when it succeeded (never expected here).
template <class T>
AuthErrorKind kind_of(const common::Expected<T, AuthErrorKind>& r) {
  return r ? AuthErrorKind::cancelled : r.error();
}

using Json = nlohmann::json;
using test_identity::IdentityDouble;
constexpr std::string_view kClient = "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA";

// Returns the first decoded value of key, or "<absent>" so that a missing parameter differs from
// an empty one. Without a '?' in the URL, npos + 1 wraps to 0 and the whole string is read as
// pairs.
std::string query_value(std::string_view url, std::string_view key) {
  for (auto& [k, v] : form_pairs(url.substr(url.find('?') + 1)))
    if (k == key) return v;
  return "<absent>";
}

// Runs a SessionService against the identity double under a clock that moves only when a test
// advances it. The browser callback records each command line and, while follow is true, starts a
// thread that signs in at the double and delivers the link. With follow off the test delivers
// links by hand. The mutex guards opened, changed and the adding of followers, because callbacks
// can arrive on other threads.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = IdentityDouble::start().value();
    identity->add_user({"user_1", "one@example.com", "One", "Person"});
    identity->add_user({"user_2", "two@example.com", std::nullopt, std::nullopt});
    // The claim value is JSON text, so its quotes are part of it; the organisation switch test
    // reads it back as the name Acme.
    identity->add_organization({"org_a", {"user_1"}, false, {{"urn:rovuvirod:org_name", "\"Acme\""}}});
    identity->add_organization({"org_b", {"user_1", "user_2"}, false, {}});
    // The true flag marks the organisation that cannot be reached with a refresh token alone and
    // sends the switch through the browser.
    identity->add_organization({"org_sso", {"user_1", "user_2"}, true, {}});
    identity->set_signing_in("user_1");
    // The double must date its tokens by the same manual clock as the service. On real time the
    // tokens' expiry would bear no relation to the service's idea of now, and advancing the clock
    // would not bring a refresh due.
    identity->set_clock([this] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    });
    service = std::make_unique<SessionService>(SessionConfig{
        .store = SessionStore(CredentialStore(dir / "keychain", "com.rovuvirod.RovuvirodDesktop",
                                              {dir / "key" / "user.key", "1000", "machine-a"}),
                              std::string(kClient)),
        .identity = {identity->base_url(), identity->cert_pem()},
        .authorize_base = identity->base_url(),
        .client_id = std::string(kClient),
        .app_data = dir.path(),
        .clock = &clock,
        .browser = [this](std::span<const std::string> argv) -> common::Status {
          std::lock_guard lock(mutex);
          opened.emplace_back(argv.begin(), argv.end());
          if (follow) {
            // The browser goes on by itself, as the user signs in.
            const std::string url = argv[1];
            // The callback returns at once and leaves the delivery to this thread. The URL is
            // captured by value because argv belongs to the caller.
            followers.emplace_back([this, url] {
              const auto link = identity->follow_authorize(url);
              // A hook between the user's approval and the arrival of the link, the one moment at
              // which a test can interfere with a sign-in under way.
              if (before_deliver) before_deliver();
              if (link) delivered = service->deliver_callback(*link) == SignInDelivery::delivered;
            });
          }
          return {};
        },
    });
    service->set_changed_publisher([this](const std::string& json) {
      std::lock_guard lock(mutex);
      changed.push_back(json);
    });
  }
  void TearDown() override {
    // Switching to an organisation can open the browser outside the sign_in helper and leave a
    // follower running. Destroying a joinable std::thread ends the process, and the thread uses
    // members of the fixture, so it is joined before they go.
    for (auto& t : followers) t.join();
  }

  // Runs one complete sign-in and joins its followers, so delivered has its final value when the
  // method returns. The list is cleared because joining the same thread again would throw.
  common::Expected<StoredSessions, AuthErrorKind> sign_in(bool sign_up = false) {
    const uint64_t attempt = service->begin_attempt();
    auto result =
        service->interactive_sign_in(sign_up, std::nullopt, attempt, sign_up ? "sign_up" : "sign_in");
    for (auto& t : followers) t.join();
    followers.clear();
    return result;
  }
  // Needs at least one browser launch; element 0 of the command line is the opener program and
  // element 1 the URL.
  std::string last_url() {
    std::lock_guard lock(mutex);
    return opened.back().at(1);
  }
  // Waits until the sign-in waits for its callback.
  void wait_for_browser(std::size_t count) {
    // Up to 5000 polls with a pause of at least 1 ms each, so roughly five seconds or more before
    // it gives up.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex);
        // Both conditions are needed: the launch is recorded inside the browser callback, which by
        // itself does not show that the attempt is waiting. The count is cumulative, so a second
        // sign-in in the same test passes 2.
        if (opened.size() >= count && service->attempt_waiting()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // FAIL returns from this helper only; the calling test carries on.
    FAIL() << "the sign-in never opened the browser";
  }

  test_support::TempDir dir;
  common::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                            std::chrono::steady_clock::time_point()};
  std::unique_ptr<IdentityDouble> identity;
  std::unique_ptr<SessionService> service;
  std::mutex mutex;
  std::vector<std::vector<std::string>> opened;
  std::vector<std::string> changed;
  std::vector<std::thread> followers;
  std::function<void()> before_deliver;
  // Atomic because a follower thread writes it while the test thread reads it.
  std::atomic<bool> delivered{false};
  bool follow = true;
};

TEST_F(SignIn, FullSignInStoresPublishesAndLogsNoSecrets) {
  // Captured at trace level so that the search for secrets at the end covers the most detailed
  // lines as well.
  test_support::LogCapture log("trace");
  int status_changes = 0;
  service->status().set_on_change([&] { ++status_changes; });
  const auto result = sign_in();
  ASSERT_TRUE(result) << code(result.error());
  EXPECT_TRUE(delivered);
  const StoredSession* s = result->current();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->user.id, "user_1");
  EXPECT_FALSE(s->organization_id);
  EXPECT_TRUE(s->is_consistent());

  const std::string url = last_url();
  EXPECT_EQ(opened.back().at(0), "xdg-open");
  EXPECT_TRUE(url.starts_with(identity->base_url() + "/user_management/authorize?client_id=" +
                              std::string(kClient) + "&code_challenge_method=S256&code_challenge="))
      << url;
  EXPECT_EQ(query_value(url, "redirect_uri"), "rovuvirod://auth/callback");
  EXPECT_EQ(query_value(url, "scope"), "openid profile email offline_access");
  EXPECT_EQ(query_value(url, "screen_hint"), "sign-in");
  EXPECT_EQ(query_value(url, "max_age"), "<absent>");
  EXPECT_EQ(query_value(url, "state").size(), 43u);

  const Json exchange = Json::parse(identity->authenticate_bodies().back());
  // The raw text is compared because the parsed Json sorts its keys and loses the order sent. The
  // 14 characters are exactly {"client_id":" and show that this field comes first.
  EXPECT_EQ(identity->authenticate_bodies().back().substr(0, 14), R"({"client_id":")");
  EXPECT_EQ(exchange["grant_type"], "authorization_code");
  // Ties both halves of PKCE together: hashing the verifier sent with the code must give the
  // challenge that went out in the authorize URL.
  EXPECT_EQ(code_challenge(exchange["code_verifier"].get<std::string>()), query_value(url, "code_challenge"));

  // What the caller receives and what the store gives back have to be the same sessions, so a
  // restart would find the account just signed in.
  EXPECT_EQ(service->read_stored_sessions("session_get").sessions, *result);
  EXPECT_EQ(service->status().snapshot().account_id, "user_1");
  // One sign-in raises one status change and one published message; a duplicate would show up
  // here.
  EXPECT_EQ(status_changes, 1);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].starts_with(R"({"status":"signed_in","user":{"id":"user_1")")) << changed[0];
  EXPECT_TRUE(
      log.contains("event=session.interactive_login trigger=account_action outcome=success reason=none "
                   "status_class=signed_in"));
  // Nothing secret in any line: tokens, the code, the verifier, the state.
  const std::vector<std::string> secrets = {s->access_token, s->refresh_token, exchange["code"],
                                            exchange["code_verifier"], query_value(url, "state")};
  for (const std::string& line : log.messages())
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SignIn, NewerAttemptCancelsTheWaitingOne) {
  // Nobody follows the URL now, so each attempt stays waiting until the test acts.
  follow = false;
  auto first = std::async(std::launch::async, [&] {
    const uint64_t attempt = service->begin_attempt();
    return service->interactive_sign_in(true, std::nullopt, attempt, "sign_up");
  });
  // The first attempt has to be waiting before the second begins, as this test is about cancelling
  // a wait. It also makes sure that there is a URL to read.
  wait_for_browser(1);
  const std::string first_url = last_url();
  EXPECT_EQ(query_value(first_url, "screen_hint"), "sign-up");
  // Taking a new attempt number is enough to cancel the old wait; first.get() returns before the
  // second sign-in has even started.
  const uint64_t second = service->begin_attempt();
  EXPECT_EQ(first.get().error(), AuthErrorKind::cancelled);
  // The first attempt's link finds nobody waiting for it now.
  const auto link = identity->follow_authorize(first_url).value();
  EXPECT_EQ(service->deliver_callback(link), SignInDelivery::no_sign_in_waiting);
  auto waiting = std::async(std::launch::async, [&] {
    return service->interactive_sign_in(false, std::nullopt, second, "sign_in");
  });
  wait_for_browser(2);
  // A foreign state is not handed over; the attempt keeps waiting for its own.
  EXPECT_EQ(service->deliver_callback(link), SignInDelivery::state_mismatch);
  const std::string own = identity->follow_authorize(last_url()).value();
  // A second state parameter spoils an otherwise correct link. The refusal does not use up the
  // attempt, as the unaltered link is still accepted on the next line.
  EXPECT_EQ(service->deliver_callback(own + "&state=x"), SignInDelivery::state_mismatch);
  ASSERT_EQ(service->deliver_callback(own), SignInDelivery::delivered);
  // A link works once: after delivery the attempt no longer waits, so the same link finds no
  // taker.
  EXPECT_EQ(service->deliver_callback(own), SignInDelivery::no_sign_in_waiting);
  EXPECT_TRUE(waiting.get());
}

TEST_F(SignIn, SignOutDuringSignInStoresNothingAndAsksForAFreshLogin) {
  // The sign-out lands after the identity service has approved the user but before the link
  // arrives. The late link must then not bring a session back.
  before_deliver = [&] { service->begin_sign_out(); };
  EXPECT_EQ(sign_in().error(), AuthErrorKind::cancelled);
  EXPECT_EQ(service->read_stored_sessions("session_get").kind, StoredRead::Kind::signed_out);
  // Without this the next sign-in would be cancelled in the same way.
  before_deliver = nullptr;
  ASSERT_TRUE(sign_in());
  // After a sign-out the request carries max_age=0, which in OpenID Connect asks for a new
  // authentication. One successful sign-in uses the demand up, so the following request has no
  // max_age.
  EXPECT_EQ(query_value(last_url(), "max_age"), "0");
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(query_value(last_url(), "max_age"), "<absent>");
}

TEST_F(SignIn, BrowserThatCannotOpenIsServiceUnavailable) {
  // Same store and identity double as the fixture's service; only the browser differs, so the
  // failure comes from the launch.
  SessionConfig config = service->config();
  config.browser = [](std::span<const std::string>) -> common::Status {
    return common::fail(common::ErrorKind::not_found, "no handler");
  };
  SessionService broken(config);
  test_support::LogCapture log("warn");
  EXPECT_EQ(broken.interactive_sign_in(false, std::nullopt, broken.begin_attempt(), "sign_in").error(),
            AuthErrorKind::service_unavailable);
  EXPECT_TRUE(log.contains("[auth] could not open the system browser: no handler"));
}

TEST(Callback, OnlyTheExpectedLinkYieldsItsCode) {
  // The expected state is S throughout. Parameter order and an unknown x=1 do not matter, and
  // a+b%21 decodes to "a b!". A repeated state is refused even though both values are equal, as
  // are a repeated or empty code, a missing or different state, and a wrong scheme, host or path.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"rovuvirod://auth/callback?state=S&code=abc", "abc"},
      {"rovuvirod://auth/callback?code=a+b%21&x=1&state=S", "a b!"},
      {"rovuvirod://auth/callback?state=S&state=S&code=abc", std::nullopt},
      {"rovuvirod://auth/callback?state=S&code=abc&code=abd", std::nullopt},
      {"rovuvirod://auth/callback?state=S&code=", std::nullopt},
      {"rovuvirod://auth/callback?state=T&code=abc", std::nullopt},
      {"rovuvirod://auth/callback?code=abc", std::nullopt},
      {"rovuvirod://other/callback?state=S&code=abc", std::nullopt},
      {"rovuvirod://auth/elsewhere?state=S&code=abc", std::nullopt},
      {"https://auth/callback?state=S&code=abc", std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    const auto got = parse_callback(link, "S");
    if (expected)
      EXPECT_EQ(got.value_or("<error>"), *expected) << link;
    else
      EXPECT_EQ(kind_of(got), AuthErrorKind::protocol_error) << link;
  }
}

TEST(AuthorizeUrl, OrganizationFirstAndPairsInOrder) {
  // The id "org 1" contains a space to show form encoding: it appears as org+1. The final true
  // adds max_age=0 at the end.
  const std::string url =
      build_authorize_url("https://app.example", "client_X", "verifier", "st", false, "org 1", true);
  EXPECT_EQ(url,
            "https://app.example/user_management/authorize?organization_id=org+1&client_id=client_X"
            "&code_challenge_method=S256&code_challenge=" +
                code_challenge("verifier") +
                "&provider=authkit&redirect_uri=rovuvirod%3A%2F%2Fauth%2Fcallback&response_type=code"
                "&scope=openid+profile+email+offline_access&state=st&screen_hint=sign-in&max_age=0");
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(random_token().size(), 43u);
  EXPECT_NE(random_token(), random_token());
}

// --- Tokens -------------------------------------------------------------------------------------------

TEST_F(SignIn, ConcurrentCallersShareOneRefresh) {
  // A short lifetime puts the refresh point at half of it: fresh at 0 s, due at 60 s of 120.
  identity->set_token_lifetime(std::chrono::seconds(120));
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(service->get_access_token(std::nullopt, TokenUse::before_use, "before_use").value().source,
            "cached");
  clock.advance(std::chrono::seconds(60));  // half the lifetime left: due
  // This delay is real time and keeps the first refresh in flight while the second caller arrives.
  // A caller who came after it had finished would get "cached" and fail the source check below.
  identity->set_authenticate_delay(std::chrono::milliseconds(300));
  auto a = std::async(std::launch::async, [&] {
    return service->get_access_token(std::nullopt, TokenUse::before_use, "before_use");
  });
  auto b = std::async(std::launch::async, [&] {
    return service->get_access_token(std::nullopt, TokenUse::before_use, "before_use");
  });
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Two callers, one request: the second waits for the first one's result and receives the same
  // token.
  EXPECT_EQ(identity->authenticate_count("refresh_token"), 1);
  EXPECT_EQ(ra->access_token, rb->access_token);
  EXPECT_EQ(ra->source, "refreshed");
  EXPECT_EQ(rb->source, "refreshed");
  EXPECT_EQ(ra->session_age_bucket, "under_1d");
  // The refreshed session is what the store holds now.
  EXPECT_EQ(service->read_stored_sessions("session_get").sessions.current()->access_token, ra->access_token);
}

TEST_F(SignIn, RefusedRefreshOfTheOnlySessionSignsOut) {
  ASSERT_TRUE(sign_in());
  // Drops the message published by the sign-in, so the comparison below sees only what the refused
  // refresh causes.
  changed.clear();
  identity->fail_authenticate({400, R"({"error":"invalid_grant"})"});
  // The refresh is forced because the token is still fresh; with before_use the cached token would
  // come back and the service would never be asked. An invalid_grant means the session itself is
  // over, so it is removed from the store too.
  EXPECT_EQ(service->get_access_token(std::nullopt, TokenUse::force_refresh, "force_refresh").error(),
            AuthErrorKind::session_rejected);
  EXPECT_EQ(changed, std::vector<std::string>{R"({"status":"signed_out"})"});
  EXPECT_EQ(service->status().snapshot().kind, SessionStatus::Kind::signed_out);
  EXPECT_EQ(service->read_stored_sessions("session_get").kind, StoredRead::Kind::signed_out);
  EXPECT_EQ(service->get_access_token(std::nullopt, TokenUse::before_use, "before_use").error(),
            AuthErrorKind::signed_out);
}

TEST_F(SignIn, ServiceFailureKeepsTheSession) {
  ASSERT_TRUE(sign_in());
  // A 503 says nothing about the session, unlike the invalid_grant above, so the caller gets an
  // error while the stored session stays for a later try.
  identity->fail_authenticate({503, "busy"});
  EXPECT_EQ(service->get_access_token(std::nullopt, TokenUse::force_refresh, "force_refresh").error(),
            AuthErrorKind::service_unavailable);
  EXPECT_EQ(service->read_stored_sessions("session_get").kind, StoredRead::Kind::sessions);
}

TEST(NeedsRefresh, MarginFollowsTheTokensLifetime) {
  // Builds a session whose token and expires_at agree on exp. A non-empty iat_text goes into the
  // claims in place of the number, which allows a value such as 1.5 that the integer parameter
  // cannot hold.
  auto at = [](int64_t iat, int64_t exp, std::string iat_text = "") {
    StoredSession s;
    s.access_token = test_identity::IdentityDouble::make_token(
        fmt::format(R"({{"exp":{},"iat":{}}})", exp, iat_text.empty() ? std::to_string(iat) : iat_text));
    s.expires_at =
        common::format_rfc3339(common::Rfc3339Time{std::chrono::sys_seconds(std::chrono::seconds(exp)), 0, 0},
                               common::Rfc3339Fraction::none);
    return s;
  };
  using std::chrono::seconds;
  const auto when = [](int64_t t) { return common::Clock::WallTime(seconds(t)); };
  struct Case {
    StoredSession s;
    int64_t now;
    TokenUse use;
    bool due;
  };
  // Before use, a token is due once the time left is no more than its margin. For a 120 s lifetime
  // that is half: 61 s left at 1059 is fine, 60 s at 1060 is due. For an hour it is 300 s, so 3299
  // is early and 3300 due; the fractional iat gives 300 s as well. A token push asks sooner, with
  // all 120 s left, and a forced refresh is due even on a new ten-hour token. Lifetimes of 1 and 3
  // s test the smallest margins.
  const Case cases[] = {
      {at(1000, 1120), 1059, TokenUse::before_use, false},
      {at(1000, 1120), 1060, TokenUse::before_use, true},
      {at(0, 3600), 3299, TokenUse::before_use, false},
      {at(0, 3600), 3300, TokenUse::before_use, true},
      {at(0, 1000, "1.5"), 699, TokenUse::before_use, false},
      {at(0, 1000, "1.5"), 700, TokenUse::before_use, true},
      {at(1000, 1120), 1000, TokenUse::token_push, true},
      {at(0, 36000), 0, TokenUse::force_refresh, true},
      {at(1000, 1001), 1000, TokenUse::before_use, false},
      {at(1000, 1003), 1002, TokenUse::before_use, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(needs_refresh(c.s, when(c.now), c.use).value(), c.due) << c.s.expires_at << " at " << c.now;
  StoredSession bad = at(0, 10);
  // The token remains readable and only the stored expiry text is broken. That counts as corrupt
  // credentials, not as a token to be refreshed.
  bad.expires_at = "soon";
  EXPECT_EQ(needs_refresh(bad, when(0), TokenUse::before_use).error(), AuthErrorKind::credentials_corrupt);
}

// --- Organisations ---------------------------------------------------------------------------------------

TEST_F(SignIn, SwitchingOrganizationsRefreshesSignsInAndRefusesOthers) {
  ASSERT_TRUE(sign_in());  // unscoped
  std::vector<std::string> pushes;
  // Replaces the push to the controller with a counter; returning nullopt reports no error.
  service->set_token_pusher(
      [&]() -> std::optional<std::string> {
        pushes.push_back("push");
        return std::nullopt;
      },
      nullptr);
  // An id with something extra at either end is refused and not trimmed to org_a. Neither refusal
  // triggers a push, as the count of 2 further down comes from the two successful switches alone.
  EXPECT_EQ(service->switch_organization(" org_a").error(), AuthErrorKind::protocol_error);
  EXPECT_EQ(service->switch_organization("org_a\xE2\x80\x83").error(), AuthErrorKind::protocol_error);
  const auto a = service->switch_organization("org_a");  // from the unscoped session's refresh token
  ASSERT_TRUE(a) << code(a.error());
  EXPECT_EQ(a->focused_org, "org_a");
  // The session without an organisation is replaced and not kept beside the new one, since its
  // refresh token went into obtaining org_a.
  EXPECT_FALSE(a->unscoped);
  EXPECT_EQ(identity->authenticate_count("refresh_token"), 1);
  EXPECT_EQ(session_view(*a).organization->name, "Acme");
  const auto again = service->switch_organization("org_a");
  ASSERT_TRUE(again);
  EXPECT_EQ(pushes.size(), 2u);  // pushed even when nothing changed

  // An organisation that wants its own sign-in goes through the browser.
  const auto sso = service->switch_organization("org_sso");
  ASSERT_TRUE(sso) << code(sso.error());
  EXPECT_EQ(query_value(last_url(), "organization_id"), "org_sso");
  // org_a keeps its session while the focus moves to org_sso, hence two.
  EXPECT_EQ(sso->sessions.size(), 2u);
  EXPECT_EQ(sso->focused_org, "org_sso");

  // Another user signing in to an organisation is refused; nothing changes.
  identity->set_signing_in("user_2");
  // A copy of the whole state, so the comparison afterwards also notices a changed focus or a
  // replaced token.
  const auto before = service->sessions_copy();
  EXPECT_EQ(service->switch_organization("org_b").error(), AuthErrorKind::account_mismatch);
  EXPECT_EQ(service->sessions_copy(), before);
}

// --- Sign-out's remote ends -----------------------------------------------------------------------------

TEST_F(SignIn, RemoteSignOutsRetryOnlyWhatTheServiceCouldNotTake) {
  ASSERT_TRUE(sign_in());
  const std::string sid = *decode_access_token_claims(service->sessions_copy()->current()->access_token)->sid;
  {
    // The cache is read and emptied under its mutex. The block ends before the later calls, which
    // are made without holding the lock.
    std::lock_guard lock(service->cache_mutex());
    // Hands over the sids and empties the cache in one step, so they must be kept here and queued
    // as pending below or the remote sessions could no longer be named.
    EXPECT_EQ(service->take_session_ids(), std::vector<std::string>{sid});
    EXPECT_FALSE(service->cache().has_sessions);
    service->add_pending_revocations({sid});
  }
  EXPECT_EQ(service->pending_remote_signouts(), std::set<std::string>{sid});
  // 503 counts as temporary: the sid stays pending after the attempt and is sent again by the next
  // call.
  identity->set_logout_status(sid, 503);
  test_support::LogCapture log("info");
  service->revoke_remote_sessions();
  EXPECT_EQ(service->pending_remote_signouts(), std::set<std::string>{sid});
  EXPECT_TRUE(
      log.contains("event=session.logout trigger=account_action outcome=failure reason=temporarily_offline"));
  // A 404 is an answer and not an outage. It is logged as a failure, yet the sid leaves the
  // pending set, because repeating the request would not help.
  identity->set_logout_status(sid, 404);
  service->revoke_remote_sessions();
  EXPECT_TRUE(service->pending_remote_signouts().empty());
  EXPECT_TRUE(log.contains("outcome=failure reason=protocol_error status_class=retryable"));
  // One recorded attempt for each call, the 503 and the 404.
  EXPECT_EQ(identity->logged_out().size(), 2u);
}

}  // namespace
}  // namespace rovuvirod::desktop::auth

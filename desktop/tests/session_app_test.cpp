// The sign-in in the running program: the start-up gate and the login
// window, the page's session commands, and the token push to the
// controller, around a headless shell, the fake controller and the identity
// double.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "controller_manager/presence.h"
#include "harness.h"
#include "lifecycle/deep_link.h"
#include "lifecycle/tray.h"
#include "program/lifecycle.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/platform/shell_headless.h"
#include "rovuvirod/testing/identity.h"
#include "session/claims.h"
#include "session/form.h"
#include "session/session_app.h"

namespace rovuvirod::desktop::auth {
namespace {

using Json = nlohmann::json;
using test_identity::IdentityDouble;
using testing::Harness;
using testing::HarnessOptions;
// Drives the sign-in through a whole running App: commands go in as a window would send them, and
// the effects are read from the shell's windows, the session service, the log and the two doubles.
// A test calls start(), waits for the login window and signs in; the browser callback then follows
// the authorize URL on a thread of its own and routes the link back. Much of what follows happens
// on other threads, so such results are polled with wait_until and not read at once.
constexpr std::string_view kClient = "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA";

// The constructor prepares the identity double only; start() builds the service and the App. The
// gap between them lets a test fill the store under store_dir first, as the unreadable-store test
// must, because the gate reads the store when the program starts.
class SessionApp : public ::testing::Test {
 protected:
  SessionApp() {
    identity = IdentityDouble::start().value();
    identity->add_user({"user_1", "one@example.com", std::nullopt, std::nullopt});
    // user_1 belongs to both organisations, which lets the token push test hold a session for
    // each.
    identity->add_organization({"org_a", {"user_1"}, false, {}});
    identity->add_organization({"org_b", {"user_1"}, false, {}});
    identity->set_signing_in("user_1");
  }

  // The order matters: change edits the config before the service takes it over, and the service
  // exists before the harness, whose parts callback hands it to the App.
  void start(std::function<void(SessionConfig&)> change = nullptr, bool background = false) {
    SessionConfig config{
        .store = SessionStore(CredentialStore(store_dir / "keychain", "com.rovuvirod.RovuvirodDesktop",
                                              {store_dir / "key" / "user.key", "1000", "machine-a"}),
                              std::string(kClient)),
        .identity = {identity->base_url(), identity->cert_pem()},
        .authorize_base = identity->base_url(),
        .client_id = std::string(kClient),
        .app_data = store_dir.path(),
        .clock = &common::real_clock(),
        .browser = [this](std::span<const std::string> argv) -> common::Status {
          // The user signs in at once in the browser; the link comes back
          // as the system hands it over, through the deep-link router.
          std::thread([this, url = argv[1]] {
            // h is still empty when this lambda is created; a sign-in can only run it once the
            // harness has started. The URL was copied out of argv because the thread can outlive
            // the call that argv belongs to.
            if (auto link = identity->follow_authorize(url)) h->app().links->route_link_argument(*link);
          }).detach();
          return {};
        },
    };
    if (change) change(config);
    service = std::make_shared<SessionService>(std::move(config));
    HarnessOptions options;
    options.parts = [this](AppOptions& a) { add_session_services(a, service); };
    options.app = [background](AppOptions& o) { o.background = background; };
    h = std::make_unique<Harness>(std::move(options));
    h->start();
  }

  // Sends a command as the login window would and blocks until its reply. The callback holds the
  // local promise by reference, which is sound because the method waits on the future before it
  // returns. The label stays "login" even after that window has closed.
  common::Result<std::string> invoke(std::string command, std::string payload = "{}") {
    std::promise<common::Result<std::string>> done;
    platform::shell::InvokeCall call{std::move(command), std::move(payload), "login", "login", std::nullopt};
    EXPECT_TRUE(h->app().commands.dispatch(call, [&](common::Result<std::string> r) { done.set_value(r); }));
    return done.get_future().get();
  }

  std::string window_url(std::string_view label) {
    auto state = h->shell().window_state(label);
    return state ? state->url : "<none>";
  }

  test_support::TempDir store_dir;
  std::unique_ptr<IdentityDouble> identity;
  std::shared_ptr<SessionService> service;
  // A tray over the App's parts (never created: its menu is not shown); it
  // outlives the App, whose tasks it may have started.
  std::unique_ptr<tray::TrayIcon> tray_icon;
  std::unique_ptr<Harness> h;
};

TEST_F(SessionApp, NothingStoredShowsTheLoginWindowAndSignInOpensTheProduct) {
  start();
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window(kLoginLabel); }));
  EXPECT_TRUE(window_url(kLoginLabel).ends_with("login.html?prompt=0")) << window_url(kLoginLabel);
  EXPECT_FALSE(h->shell().has_window("main"));
  EXPECT_EQ(invoke("session_get").value(), R"({"status":"signed_out"})");

  // "null" is the JSON of a command that succeeds without a value. It says nothing about the
  // windows, which is why the next step polls for both changes: main present and login gone.
  EXPECT_EQ(invoke("session_sign_in", R"({"signUp":false})").value(), "null");
  ASSERT_TRUE(
      h->wait_until([&] { return h->shell().has_window("main") && !h->shell().has_window(kLoginLabel); }));
  EXPECT_EQ(service->status().snapshot().account_id, "user_1");
  const Json record = Json::parse(invoke("session_get").value());
  EXPECT_EQ(record["status"], "signed_in");
  const Json token = Json::parse(invoke("session_access_token", R"({"forceRefresh":false})").value());
  // nlohmann::json keeps object keys sorted, so begin() is the smallest key by name and not the
  // first one in the reply text.
  EXPECT_EQ(token.begin().key(), "accessToken");
  EXPECT_EQ(token["source"], "cached");
  EXPECT_EQ(token["sessionAgeBucket"], "under_1d");
}

std::string sid_of(const SessionService& service) {
  // Needs a current session whose token decodes, since both are dereferenced unchecked; only a
  // token without a sid is tolerated and gives "".
  return decode_access_token_claims(service.sessions_copy()->current()->access_token)->sid.value_or("");
}

TEST_F(SessionApp, SignOutFromThePageClearsTheStoreTellsThePageAndEndsTheRemoteSession) {
  start();
  // Must be set before the sign-in, because without an answer to identity.sync the controller
  // counts as down.
  h->controller().answer_data("identity.sync", R"({"applied":true})");
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window(kLoginLabel); }));
  ASSERT_EQ(invoke("session_sign_in", "{}").value(), "null");
  // Returns a predicate for wait_until. The inner lambda keeps the string_view by value, which is
  // enough here as it points at a literal.
  auto synced = [&](std::string_view account) {
    return [this, account] {
      for (const ControllerRequest& r : h->controller().requests())
        if (r.procedure == "identity.sync" && r.body.find(account) != std::string::npos) return true;
      return false;
    };
  };
  EXPECT_TRUE(h->wait_until(synced("user_1")));
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window("main"); }));
  // Read before the sign-out, which clears the session that the sid comes from.
  const std::string sid = sid_of(*service);
  ASSERT_FALSE(sid.empty());
  auto page = h->attach("main");
  // The page listens before it signs out; otherwise the event could pass before anyone waits for
  // it.
  ASSERT_TRUE(page->listen("session://changed"));
  // Marks where the earlier requests end. The sign-in has already caused an identity.sync, and a
  // search over the whole list would find that one and prove nothing about the sign-out.
  const std::size_t syncs_before = h->controller().requests().size();

  EXPECT_EQ(page->invoke("session_sign_out").value(), "null");
  EXPECT_EQ(page->next_event("session://changed"), R"({"status":"signed_out"})");
  EXPECT_EQ(service->status().snapshot().kind, SessionStatus::Kind::signed_out);
  // Nothing is left in the store: a service over the same files finds no one.
  SessionService fresh(service->config());
  EXPECT_EQ(fresh.read_stored_sessions("session_get").kind, StoredRead::Kind::signed_out);
  EXPECT_TRUE(h->wait_until([&] { return identity->logged_out() == std::vector<std::string>{sid}; }));
  EXPECT_TRUE(h->wait_until([&] { return service->pending_remote_signouts().empty(); }));
  // The controller heard the change synchronously, and the gate shows the login window again.
  const auto requests = h->controller().requests();
  EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(syncs_before), requests.end(),
                          [](const ControllerRequest& r) { return r.procedure == "identity.sync"; }));
  EXPECT_TRUE(
      h->wait_until([&] { return h->shell().has_window(kLoginLabel) && !h->shell().has_window("main"); }));
  EXPECT_TRUE(
      h->log().contains("event=session.logout trigger=account_action outcome=success reason=none "
                        "status_class=signed_out"));
  // A second sign-out finds nothing to clear and still succeeds.
  EXPECT_EQ(invoke("session_sign_out").value(), "null");
  // Still one entry: the second sign-out had no session to end, so it sent nothing to the identity
  // service.
  EXPECT_EQ(identity->logged_out().size(), 1u);
}

TEST_F(SessionApp, TraySignOutWithTheControllerDownIsLocalAndThePresenceReporterRetriesTheRemoteEnd) {
  start();
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window(kLoginLabel); }));
  ASSERT_EQ(invoke("session_sign_in", "{}").value(), "null");
  const std::string sid = sid_of(*service);
  // Set before the sign-out, so that the first attempt to end the remote session already meets the
  // 503.
  identity->set_logout_status(sid, 503);  // the identity service is busy at first

  // identity.sync has no answer: the controller is down.
  App& app = h->app();
  tray_icon = std::make_unique<tray::TrayIcon>(app.context, app.program_state(), app.main_window, *app.links,
                                               app.sign_in.get(), app.login_entry.get(), *app.controller_link,
                                               TraySystem{});
  // The local part of the sign-out is done when on_main returns, so its log lines and the empty
  // store are checked directly. The remote end comes later and is awaited with wait_log.
  h->on_main([&] { tray_icon->on_menu_event("logout"); });
  EXPECT_TRUE(h->log().contains("[tray] logout: sign-out incomplete"));
  // Two separate failures are logged: service_unavailable for the sign-out as a whole, and
  // temporarily_offline further down for the remote end that met the 503.
  EXPECT_TRUE(h->log().contains("outcome=failure reason=service_unavailable status_class=retryable"));
  EXPECT_EQ(service->status().snapshot().kind, SessionStatus::Kind::signed_out);
  EXPECT_EQ(SessionService(service->config()).read_stored_sessions("session_get").kind,
            StoredRead::Kind::signed_out);
  EXPECT_TRUE(h->wait_log("outcome=failure reason=temporarily_offline"));
  // The refused sid stays queued although the user is already signed out locally; this set is what
  // a later cycle works through.
  EXPECT_EQ(service->pending_remote_signouts(), std::set<std::string>{sid});

  // One presence cycle is run by hand now that the identity service accepts the sid. The
  // controller still has no answer for identity.sync, and the retry has to happen all the same.
  identity->set_logout_status(sid, 200);
  std::optional<std::string> last_boot;
  (void)controller_manager::PresenceReporter(h->app().context, h->app().flags, *h->app().controller_link,
                                             h->app().sign_in.get())
      .cycle(last_boot);
  EXPECT_TRUE(service->pending_remote_signouts().empty());
  // The double records refused attempts too: the sid appears once for the 503 and once for the
  // 200.
  EXPECT_EQ(identity->logged_out(), (std::vector<std::string>{sid, sid}));
}

TEST_F(SessionApp, UnreadableStoreShowsPromptOne) {
  // The active account's item written by another user.
  const CredentialStore foreign(store_dir / "keychain", "com.rovuvirod.RovuvirodDesktop",
                                {store_dir / "key" / "user.key", "1001", "machine-a"});
  SessionStore mine(CredentialStore(store_dir / "keychain", "com.rovuvirod.RovuvirodDesktop",
                                    {store_dir / "key" / "user.key", "1000", "machine-a"}),
                    std::string(kClient));
  // The profile must name "abc" as the active account, or the store read would never reach the
  // item written next.
  ASSERT_TRUE(mine.write_session_profiles(SessionProfiles{"abc", std::nullopt}));
  // Same files and item name, but written under user id 1001 where the service reads as 1000. The
  // item therefore exists and cannot be read, which has to show as unavailable and not as signed
  // out.
  ASSERT_TRUE(foreign.write_item(mine.profile_item("abc"), "{}"));
  start();
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window(kLoginLabel); }));
  EXPECT_TRUE(window_url(kLoginLabel).ends_with("login.html?prompt=1"));
  EXPECT_EQ(invoke("session_get").value(),
            R"({"status":"unavailable","reason":"credential_store_unavailable"})");
}

TEST_F(SessionApp, CommandArgumentsAreChecked) {
  start();
  // invoke sends "{}" by default, so the required key is absent.
  const auto missing = invoke("session_access_token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `forceRefresh` for command `session_access_token`: command session_access_token "
            "missing required key forceRefresh");
  // Well-formed arguments pass the check and reach the service, whose own error comes back because
  // nobody is signed in.
  EXPECT_EQ(invoke("session_access_token", R"({"forceRefresh":true})").error().message, "signed_out");
  EXPECT_EQ(
      invoke("session_set_organization", R"({"organizationId":7})").error().message,
      "invalid args `organizationId` for command `session_set_organization`: expected a string, found an "
      "integer");
  // The name depends on the machine, so only the opening quote of a JSON string is checked.
  EXPECT_TRUE(invoke("device_name_default").value().starts_with("\""));
}

TEST_F(SessionApp, TokenPushSendsBoundOrganizationsInASecondPass) {
  start();
  ASSERT_TRUE(h->wait_until([&] { return h->shell().has_window(kLoginLabel); }));
  ASSERT_EQ(invoke("session_sign_in", "{}").value(), "null");
  ASSERT_TRUE(service->switch_organization("org_b"));
  // Going to B and back to A leaves a session for each organisation with the focus on A, which is
  // what the two passes below need.
  ASSERT_TRUE(service->switch_organization("org_a"));  // focused A, sessions A and B
  std::mutex mu;
  std::vector<Json> all;
  h->controller().answer(
      "team.tokenSync", [&](const ControllerRequest& r) -> common::Result<ControllerResponse> {
        // The answer callback and the test body both touch all, from different threads, so each
        // takes mu.
        std::lock_guard lock(mu);
        all.push_back(Json::parse(r.body));
        // The reply names org_b as bound although the first pass carried a token for org_a alone.
        // That is what calls for a second pass with both tokens.
        return ControllerResponse{200,
                                  R"({"result":{"data":{"accepted":true,"boundOrgIds":["org_a","org_b"]}}})"};
      });
  const CloudTokenPush push = h->app().sign_in->push_cloud_token();
  EXPECT_EQ(push.outcome, CloudTokenPush::Outcome::pushed) << push.error;
  // The background pusher, woken by the switches, may push before or after
  // this call (pushes never overlap): find the two passes of one push.
  std::vector<Json> bodies;
  {
    std::lock_guard lock(mu);
    // Looks for neighbours with one and then two tokens and stops at the first such pair: for
    // token counts 1, 2, 1, 2 it takes the first two bodies. Writing i + 1 < size also keeps an
    // empty list from underflowing.
    for (size_t i = 0; i + 1 < all.size() && bodies.empty(); ++i)
      if (all[i]["tokens"].size() == 1 && all[i + 1]["tokens"].size() == 2) bodies = {all[i], all[i + 1]};
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["tokens"].size(), 1u);
  EXPECT_EQ(bodies[0]["tokens"][0]["orgId"], "org_a");
  EXPECT_EQ(bodies[0]["sessionOrgIds"], Json::array({"org_a", "org_b"}));
  EXPECT_EQ(bodies[0]["focusedOrgId"], "org_a");
  EXPECT_EQ(bodies[1]["tokens"].size(), 2u);
  // The time has to grow strictly between passes, since the controller refuses a push that is no
  // newer than its last one.
  EXPECT_GT(bodies[1]["at"].get<uint64_t>(), bodies[0]["at"].get<uint64_t>());
  // A multiple of 1000, as a token expiry in whole seconds gives once expressed in milliseconds.
  EXPECT_EQ(bodies[1]["tokens"][1]["expiresAt"].get<uint64_t>() % 1000, 0u);

  // A 200 reply can still refuse the push. The accepted flag decides, and the error text differs
  // from the one for an HTTP failure below.
  h->controller().answer(
      "team.tokenSync", [&](const ControllerRequest&) -> common::Result<ControllerResponse> {
        return ControllerResponse{200, R"({"result":{"data":{"accepted":false,"boundOrgIds":[]}}})"};
      });
  EXPECT_EQ(h->app().sign_in->push_cloud_token().error,
            "team.tokenSync: not accepted, no newer than the controller's last push");
  h->controller().answer("team.tokenSync",
                         [&](const ControllerRequest&) -> common::Result<ControllerResponse> {
                           return ControllerResponse{503, ""};
                         });
  EXPECT_EQ(h->app().sign_in->push_cloud_token().error, "team.tokenSync: HTTP 503");
}

}  // namespace
}  // namespace rovuvirod::desktop::auth

// Deep links: the checks in their order, the two slots, the page's notice
// once the controller serves, second starts and browser sign-in answers
// (against the identity double).
#include "lifecycle/deep_link.h"
#include "rovuvirod/desktop/deep_link.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "harness.h"
#include "program/lifecycle.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/testing/identity.h"
#include "session/session_app.h"

namespace rovuvirod::desktop {
namespace {

using deep_link::DeepLink;
using testing::Harness;
using testing::HarnessOptions;

// Sixteen characters, a dot and forty-three more make the accepted form. The connect rows of the
// table below step just off it, with 15 before the dot or with 42 or 44 after it, and each of
// those is refused as connect_token.
const std::string kToken = std::string(16, 'a') + "." + std::string(43, 'B');

struct LinkCase {
  std::string link;
  std::string reason;  // "" when accepted
  std::string json;    // the page's form of an accepted stored link
};

// Rows with more than one fault fix the order. "open/app#f" reports app_suffix, not fragment. The
// project link that repeats both ids reports duplicate_sequence_id, although projectId is repeated
// too and neither "x" nor "a" has the form of an id, so repeats are looked for before the ids
// themselves are checked. Moving a check inside check_link can therefore change the reason while
// the link stays refused.
TEST(DeepLinkCheck, EveryReasonInItsOrder) {
  // The prefix is 25 characters, so the query gets 2023 and the whole link is exactly 2048, which
  // still passes. The row that appends one "x" makes 2049 and is refused as oversize.
  const std::string long_query(2048 - std::string("rovuvirod://open/library?").size(), 'q');
  // The rows also fix what is normalised. An upper-case scheme passes but an upper-case host does
  // not. A library query is handed on undecoded, "a%20b" staying as it is, while project ids are
  // decoded, "proj_a%62" becoming "proj_ab". An extra "x=1" is ignored on a project link and
  // refused on a connect link.
  const LinkCase cases[] = {
      {"rovuvirod://open/app", "", "null"},
      {"rovuvirod://open/app/", "path", ""},
      {"rovuvirod://open/app?x=1", "app_suffix", ""},
      {"rovuvirod://open/app#f", "app_suffix", ""},
      {"ROVUVIROD://open/library?tag=a%20b", "", R"({"kind":"library","query":"tag=a%20b"})"},
      {"rovuvirod://open/library", "", R"({"kind":"library","query":""})"},
      {"rovuvirod://open/library?" + long_query, "", R"({"kind":"library","query":")" + long_query + "\"}"},
      {"rovuvirod://open/library?" + long_query + "x", "oversize", ""},
      {"rovuvirod://open/library#x", "fragment", ""},
      {"rovuvirod://OPEN/library", "host", ""},
      {"rovuvirod:/library", "host", ""},
      {"other://open/app", "scheme", ""},
      {"rovuvirod://open/connect?t=" + kToken, "", R"({"kind":"connect","token":")" + kToken + "\"}"},
      {"rovuvirod://open/connect?t=" + std::string(15, 'a') + "." + std::string(43, 'B'), "connect_token",
       ""},
      {"rovuvirod://open/connect?t=" + std::string(16, 'a') + "." + std::string(42, 'B'), "connect_token",
       ""},
      {"rovuvirod://open/connect?t=" + std::string(16, 'a') + "." + std::string(44, 'B'), "connect_token",
       ""},
      {"rovuvirod://open/connect?token=" + kToken, "connect_token", ""},
      {"rovuvirod://open/connect?t=a&x=1", "connect_token", ""},
      {"rovuvirod://open/connect?t=" + kToken + "#f", "fragment", ""},
      {"rovuvirod://open/project?projectId=proj_7f3k&x=1", "",
       R"({"kind":"project","projectId":"proj_7f3k","sequenceId":null})"},
      {"rovuvirod://open/project?sequenceId=pseq_1&projectId=proj_a%62", "",
       R"({"kind":"project","projectId":"proj_ab","sequenceId":"pseq_1"})"},
      {"rovuvirod://open/project?projectId=proj_abc&projectId=proj_def", "duplicate_project_id", ""},
      {"rovuvirod://open/project?sequenceId=x&sequenceId=y&projectId=a&projectId=b", "duplicate_sequence_id",
       ""},
      {"rovuvirod://open/project?sequenceId=pseq_1", "project_id", ""},
      {"rovuvirod://open/project?projectId=proj_", "project_id", ""},
      {"rovuvirod://open/project?projectId=proj-7f3k", "project_id", ""},
      {"rovuvirod://open/project?projectId=proj_7F3K", "project_id", ""},
      {"rovuvirod://open/project?projectId=proj_" + std::string(65, 'a'), "project_id", ""},
      {"rovuvirod://open/project?projectId=proj_a&sequenceId=pseq_", "sequence_id", ""},
      {"rovuvirod://open/settings", "path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 120));
    auto url = common::parse_url(c.link);
    // The url is dereferenced on the next line, so a row that does not parse ends the whole test
    // here. Every row therefore has to be a well-formed URL, even those the check refuses.
    ASSERT_TRUE(url);
    const deep_link::Checked checked = deep_link::check_link(*url);
    if (c.reason.empty()) {
      ASSERT_TRUE(checked.link) << checked.reason;
      // "open/app" is accepted as well, but its page form is "null": it carries nothing for the
      // page to act on.
      EXPECT_EQ(deep_link::link_json(checked.link), c.json);
    } else {
      EXPECT_FALSE(checked.link);
      EXPECT_EQ(checked.reason, c.reason);
    }
  }
}

HarnessOptions with_links(bool serving) {
  HarnessOptions o;
  o.controller_serving = serving;
  o.parts = [](AppOptions& a) { lifecycle::add_lifecycle_services(a, BuildSettings{}); };
  return o;
}

TEST(DeepLinkSlots, LatestOfEachKindWaitsAndConnectComesFirst) {
  Harness h(with_links(false));
  // The links are routed while the controller is not serving and before the app starts, so they
  // have to be held until a page asks for them.
  h.app().flags.controller_serving = false;
  auto& app = h.app();
  app.links->route_link_argument("rovuvirod://open/project?projectId=proj_one");
  // Takes the place of proj_one, which was not yet taken; the page never sees the first project
  // link.
  app.links->route_link_argument("rovuvirod://open/project?projectId=proj_two");
  app.links->route_link_argument("rovuvirod://open/connect?t=" + kToken);
  // Not a deep link, so it fills neither slot: the third take below answers "null".
  app.links->route_link_argument("/tmp/not a link");
  h.start();
  auto page = h.open_main();
  // Connect was routed last yet comes out first, and each take empties the slot it answered from.
  EXPECT_EQ(page->invoke("deep_link_take_pending").value(),
            R"({"kind":"connect","token":")" + kToken + "\"}");
  EXPECT_EQ(page->invoke("deep_link_take_pending").value(),
            R"({"kind":"project","projectId":"proj_two","sequenceId":null})");
  EXPECT_EQ(page->invoke("deep_link_take_pending").value(), "null");
}

TEST(DeepLinkNotice, WaitsForTheControllerThenTellsThePage) {
  Harness h(with_links(false));
  h.start();
  auto page = h.open_main();
  ASSERT_TRUE(page->listen(deep_link::kPendingEvent));
  // Cleared only after the page listens, so that the silence checked below comes from the flag and
  // not from a missing listener.
  h.app().flags.controller_serving = false;
  h.app().links->route_link_argument("rovuvirod://open/library?a=1");
  // The link is already held at this point. Proving that no notice comes means waiting, so this
  // line costs the full 200 ms on a passing run.
  EXPECT_FALSE(page->next_event(deep_link::kPendingEvent, std::chrono::milliseconds(200)));
  // The supervisor's readiness check publishes serving.
  auto readiness = std::make_shared<ControllerReadiness>();
  h.app().controller_host.publish_boot_status(*readiness, {ControllerReadiness::State::serving, ""});
  // The notice has no link in it, only "null". The page learns that something waits and must call
  // deep_link_take_pending to get it.
  EXPECT_EQ(page->next_event(deep_link::kPendingEvent), "null");
  // While serving, a new link is announced at once.
  h.app().links->route_link_argument("rovuvirod://open/library?a=2");
  EXPECT_EQ(page->next_event(deep_link::kPendingEvent), "null");
  // The page did not take a=1 after the first notice, so a=2 replaced it in the same slot. Two
  // notices can thus stand for one link.
  EXPECT_EQ(page->invoke("deep_link_take_pending").value(), R"({"kind":"library","query":"a=2"})");
}

TEST(DeepLinkLog, RejectionsNeverCarryTheQuery) {
  Harness h(with_links(true));
  h.app().links->route_link_argument("rovuvirod://open/connect?t=secret-token");
  h.app().links->route_link_argument("rovuvirod://open/library?" + std::string(2100, 's'));
  EXPECT_TRUE(h.wait_log("deep link rejected reason=connect_token scheme=rovuvirod host=open path=/connect"));
  EXPECT_TRUE(h.wait_log("deep link rejected reason=oversize"));
  // Scanned only after both rejection lines have arrived; an earlier scan could pass on a log that
  // does not hold them yet. "sss" stands for the 2100-character query, so even a shortened copy of
  // it would be found.
  for (const auto& line : h.log().messages()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("sss"), std::string::npos) << line;
  }
}

TEST(DeepLinkSecondStart, BackgroundStartChangesNothingOtherwiseComesForward) {
  Harness h(with_links(true));
  h.start();
  h.app().flags.product_window_enabled = true;
  // Starts from the background mode, so that both outcomes show: the flag survives the first
  // second start and is cleared by the next.
  h.app().flags.background = true;
  h.app().links->handle_second_instance({"--background", "rovuvirod://open/library?x"}, "/");
  // The link that came along with --background is dropped, not kept for later.
  EXPECT_FALSE(h.app().links->take_pending_link());
  EXPECT_TRUE(h.app().flags.background.load());

  h.app().links->handle_second_instance({"rovuvirod://open/library?x"}, "/");
  EXPECT_FALSE(h.app().flags.background.load());
  // Polled because the window need not exist yet when handle_second_instance returns.
  EXPECT_TRUE(h.wait_until([&] { return h.shell().has_window("main"); }));
  EXPECT_EQ(h.app().links->take_pending_link(), R"({"kind":"library","query":"x"})");
}

// The "auth" link goes to the session's own waiting sign-in: the one slot
// the sign-in fills and the router reads.
TEST(DeepLinkSignIn, TheSessionsWaitingSignInTakesItsLinkOnce) {
  auto identity = test_identity::IdentityDouble::start().value();
  identity->add_user({"user_1", "one@example.com", std::nullopt, std::nullopt});
  identity->set_signing_in("user_1");
  test_support::TempDir store;
  std::mutex mutex;
  std::vector<std::string> opened;
  // The browser callback captures the mutex and the list by reference. Both are declared before
  // the service and so outlive it, and the harness that shares the service is destroyed earlier
  // still.
  auto service = std::make_shared<auth::SessionService>(auth::SessionConfig{
      .store = auth::SessionStore(auth::CredentialStore(store / "keychain", std::string(kIdentifier),
                                                        {store / "user.key", "1000", "m"}),
                                  "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA"),
      .identity = {identity->base_url(), identity->cert_pem()},
      .authorize_base = identity->base_url(),
      .client_id = "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA",
      .app_data = store.path(),
      .clock = &common::real_clock(),
      .browser = [&](std::span<const std::string> argv) -> common::Status {
        // The sign-in calls this on its own thread while the test thread polls the list, so both
        // sides take the lock.
        std::lock_guard lock(mutex);
        opened.push_back(argv[1]);
        return {};
      },
  });
  HarnessOptions options = with_links(true);
  options.parts = [service](AppOptions& a) {
    lifecycle::add_lifecycle_services(a, BuildSettings{});
    auth::add_session_services(a, service);
  };
  Harness h(std::move(options));
  h.start();
  // interactive_sign_in blocks until its link arrives, and this thread has to deliver that link.
  // std::launch::async is needed: a deferred call would not start until get(), and no URL would
  // ever be opened.
  auto signing_in = std::async(std::launch::async, [&] {
    return service->interactive_sign_in(false, std::nullopt, service->begin_attempt(), "sign_in");
  });
  std::string url;
  ASSERT_TRUE(h.wait_until([&] {
    std::lock_guard lock(mutex);
    if (!opened.empty()) url = opened.front();
    return !url.empty();
  }));
  const std::string link = identity->follow_authorize(url).value();
  // Another state, or the state twice: the sign-in keeps waiting.
  h.app().links->route_link_argument("rovuvirod://auth/callback?code=c&state=other");
  // The link already has a state, so this one carries two. Even with the right value among them it
  // is refused, and the attempt stays open for the real link.
  h.app().links->route_link_argument(link + "&state=x");
  EXPECT_TRUE(
      h.wait_log("deep link rejected reason=state_mismatch scheme=rovuvirod host=auth path=/callback"));
  EXPECT_EQ(signing_in.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  h.app().links->route_link_argument(link);
  ASSERT_EQ(signing_in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(signing_in.get());
  // One exchange in all: the two refused links did not reach the identity service with a code.
  EXPECT_EQ(identity->authenticate_count("authorization_code"), 1);
  // The same link again, now that the attempt is over. It is refused for want of a waiting
  // sign-in, and the count below stays at 1, so the code is not sent twice.
  h.app().links->route_link_argument(link);
  EXPECT_TRUE(
      h.wait_log("deep link rejected reason=no_sign_in_waiting scheme=rovuvirod host=auth path=/callback"));
  EXPECT_EQ(identity->authenticate_count("authorization_code"), 1);
}

}  // namespace
}  // namespace rovuvirod::desktop

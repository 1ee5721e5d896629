// The presence reporter: what it tells the controller and how long it waits
// between reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "controller_manager/presence.h"
#include "harness.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

using testing::FakeController;

// The rows run in order against one app and one fake controller, and each builds on the boot id
// that the rows above left behind, so they cannot be reordered freely.
TEST(Presence, ReportsAndWaits) {
  common::ManualClock clock;
  auto record = std::make_shared<testing::Record>();
  auto controller = std::make_shared<FakeController>(record);
  auto shell = platform::shell::make_headless_shell({});
  auto app = testing::bare_app(*shell, clock, [&](AppOptions& a) {
    a.controller_link = std::make_shared<testing::FixedLink>(controller);
  });

  struct Case {
    const char* what;
    const char* ready;     // data of controller.readyState; null: not answering
    const char* presence;  // data of control.presence
    bool background;
    std::chrono::seconds wait;
    bool reported;
  };
  // Row three reports b1 for the first time and waits short; row four finds b1 already accepted
  // and waits long. A refusal, a new id such as b2, or an answer that is no object brings the
  // short wait back.
  const Case cases[] = {
      {"no controller", nullptr, R"({"accepted": true})", false, kPresenceShortWait, false},
      {"no boot id", R"({"version": "1"})", R"({"accepted": true})", false, kPresenceShortWait, false},
      {"first accepted report", R"({"bootId": "b1"})", R"({"accepted": true})", false, kPresenceShortWait,
       true},
      {"same boot again", R"({"bootId": "b1"})", R"({"accepted": true})", true, kPresenceLongWait, true},
      {"refused", R"({"bootId": "b1"})", R"({"accepted": false})", false, kPresenceShortWait, true},
      {"a new boot", R"({"bootId": "b2"})", R"({"accepted": true})", false, kPresenceShortWait, true},
      {"garbage answer", R"({"bootId": "b2"})", R"("yes")", false, kPresenceShortWait, true},
  };
  // Lives outside the loop because it is the memory between cycles; emptied for each row, "same
  // boot again" would look like a first report.
  std::optional<std::string> last;
  for (const Case& c : cases) {
    if (c.ready) {
      controller->answer_data(std::string(kReadyState), c.ready);
    } else {
      controller->answer(std::string(kReadyState),
                         [](const ControllerRequest&) -> common::Result<ControllerResponse> {
                           return common::fail(common::ErrorKind::unavailable, "connection refused");
                         });
    }
    controller->answer_data(std::string(kPresence), c.presence);
    app->flags.background = c.background;
    // The controller keeps the requests of all rows, so only the growth since this point belongs
    // to the current one.
    const std::size_t before = controller->requests().size();
    // The reporter is built anew for each row, so nothing it might hold itself can carry over.
    EXPECT_EQ(PresenceReporter(app->context, app->flags, *app->controller_link, nullptr).cycle(last), c.wait)
        << c.what;
    const auto requests = controller->requests();
    // A full cycle makes two requests, the ready-state question and then the report; a cycle that
    // stops after the question counts as not reported.
    const bool reported = requests.size() - before == 2 && requests.back().procedure == kPresence;
    EXPECT_EQ(reported, c.reported) << c.what;
    if (!reported) continue;
    const auto body = nlohmann::json::parse(requests.back().body);
    EXPECT_EQ(body["controllerBootId"], nlohmann::json::parse(c.ready)["bootId"]) << c.what;
    EXPECT_EQ(body["mode"], c.background ? "background" : "app") << c.what;
    EXPECT_EQ(body["pid"], static_cast<uint64_t>(::getpid()));
    // The manual clock never moves in this test, so computing the id again here gives the same
    // value the reporter sent.
    EXPECT_EQ(body["launchId"], launch_id(clock));
    EXPECT_TRUE(std::string(body["launchId"]).starts_with("desktop-" + std::to_string(::getpid()) + "-"));
    // The headers are searched as a whole because their order does not matter; name and value must
    // match in the same pair.
    bool probe_header = false;
    for (const auto& [k, v] : requests.back().headers)
      probe_header |= k == "x-rovuvirod-internal-probe" && v == "presence-reporter";
    EXPECT_TRUE(probe_header) << c.what;
  }
}

}  // namespace
}  // namespace rovuvirod::desktop::controller_manager

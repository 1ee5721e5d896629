// The identity push to the controller: bodies by session status, ordering,
// the controller's "not applied" answers and its failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller_identity.h"
#include "harness.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::desktop::controller_identity {
namespace {

using testing::FakeController;
using testing::Record;

// Runs the pusher of a bare app against a fake controller. The session status is read through a
// callback, so a test can change it between pushes without rebuilding the app. Both the callback
// and set_status take mutex_.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = platform::shell::make_headless_shell({});
    app_ = testing::bare_app(*shell_, clock_, [this](AppOptions& a) {
      a.controller_link = std::make_shared<testing::FixedLink>(controller_);
      a.session_reader = std::make_shared<testing::FakeReader>([this] {
        std::lock_guard lock(mutex_);
        return status_;
      });
    });
  }
  // The cast to a reference throws std::bad_cast if the app holds another kind of identity object,
  // so a wrong setup fails the test at once.
  IdentityPusher& pusher() { return dynamic_cast<IdentityPusher&>(*app_->identity); }
  void set_status(SessionStatus s) {
    std::lock_guard lock(mutex_);
    status_ = std::move(s);
  }
  // Bodies of the identity requests alone, in the order the fake lists them. A body that is not
  // JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : controller_->requests())
      if (r.procedure == kProcedure) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  // Pushes under the current generation, so the push does not count as overtaken. state.lock is
  // taken first and held until sync_identity returns, through any repeated requests.
  common::Expected<void, IdentitySyncError> push() {
    IdentitySync& state = pusher().state();
    std::lock_guard lock(state.lock);
    return pusher().sync_identity(state.generation.load());
  }

  common::ManualClock clock_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>(record_);
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::unique_ptr<App> app_;
  std::mutex mutex_;
  SessionStatus status_;
};

TEST_F(IdentityTest, BodiesBySessionStatus) {
  controller_->answer_data(std::string(kProcedure), R"({"applied": true})");
  // Not known yet: nothing is sent.
  ASSERT_TRUE(push());
  EXPECT_TRUE(bodies().empty());

  // The empty third field must leave no trace in the body: the comparison below is exact and would
  // fail on an extra key.
  set_status({SessionStatus::Kind::signed_in, "u1", "", "org1", false});
  ASSERT_TRUE(push());
  set_status({SessionStatus::Kind::signed_out, {}, {}, {}, false});
  ASSERT_TRUE(push());
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The first time is taken from the body itself; the second is then checked relative to it.
  const uint64_t at = sent[0]["at"];
  EXPECT_EQ(sent[0], (nlohmann::json{{"at", at}, {"userId", "u1"}, {"organizationId", "org1"}}));
  // Signed out is sent as a time alone, with no userId or organizationId key, not even a null one.
  EXPECT_EQ(sent[1], (nlohmann::json{{"at", at + 1}}));  // the clock stood still
  for (const auto& r : controller_->requests()) {
    EXPECT_EQ(r.method, ControllerRequest::Method::post);
    EXPECT_EQ(r.timeout, kRequestTimeout);
  }
}

TEST_F(IdentityTest, PushTimesOnlyGrow) {
  // The result is the given time or the last one plus 1, whichever is larger: after 1001, a clock
  // reading of 500 gives 1002, while 5000 is used as it is.
  IdentitySync& state = pusher().state();
  EXPECT_EQ(next_push_time(state, 1000), 1000u);
  EXPECT_EQ(next_push_time(state, 1000), 1001u);
  EXPECT_EQ(next_push_time(state, 500), 1002u);  // the clock went back
  EXPECT_EQ(next_push_time(state, 5000), 5000u);
  // At the largest value, adding 1 would wrap round to 0 and make the time go back, so the last
  // value is repeated instead.
  state.last_push_ms = UINT64_MAX;
  EXPECT_EQ(next_push_time(state, 5), UINT64_MAX);
}

TEST_F(IdentityTest, AnswersAndFailures) {
  set_status({SessionStatus::Kind::signed_out, {}, {}, {}, false});
  using K = IdentitySyncError::Kind;
  struct Case {
    const char* what;
    FakeController::Answer answer;
    common::Expected<void, IdentitySyncError> want;
    std::size_t requests;
  };
  // Copies status and body into the answer, so it can be given again for each request of a push
  // that tries several times.
  auto reply = [](int status, std::string body) -> FakeController::Answer {
    return [=](const ControllerRequest&) -> common::Result<ControllerResponse> {
      return ControllerResponse{status, body};
    };
  };
  // In this table only a well-formed "applied": false is tried again: five requests, then stale.
  // The other failures end the push after one request. An "applied" that is not a boolean counts
  // as missing.
  const Case cases[] = {
      {"applied", reply(200, R"({"result":{"data":{"applied":true}}})"), {}, 1},
      {"never applied", reply(200, R"({"result":{"data":{"applied":false}}})"),
       std::unexpected(IdentitySyncError{K::stale, "", 0}), 5},
      {"HTTP 500", reply(500, "oops"), std::unexpected(IdentitySyncError{K::http, "", 500}), 1},
      {"an error envelope", reply(200, R"({"error":{"message":"x"}})"),
       std::unexpected(IdentitySyncError{K::other, "failed", 0}), 1},
      {"no applied", reply(200, R"({"result":{"data":{"applied":"yes"}}})"),
       std::unexpected(IdentitySyncError{K::other, "missing applied", 0}), 1},
      {"refused",
       [](const ControllerRequest&) -> common::Result<ControllerResponse> {
         return common::fail(common::ErrorKind::unavailable, "connection refused");
       },
       std::unexpected(IdentitySyncError{K::request_failed, "connection refused", 0}), 1},
  };
  for (const Case& c : cases) {
    controller_->answer(std::string(kProcedure), c.answer);
    // The fake keeps the requests of earlier cases, so the count is a difference: 1 after the
    // first case and 6 after the second gives 5.
    const std::size_t before = bodies().size();
    EXPECT_EQ(push(), c.want) << c.what;
    EXPECT_EQ(bodies().size() - before, c.requests) << c.what;
  }
  // Garbage: invalid JSON, named as such.
  controller_->answer(std::string(kProcedure), reply(200, "{not json"));
  auto garbage = push();
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, K::other);
  EXPECT_TRUE(garbage.error().message().starts_with("identity.sync: invalid JSON: "))
      << garbage.error().message();
  EXPECT_EQ(IdentitySyncError({K::http, "", 502}).message(), "identity.sync: HTTP 502");
  EXPECT_EQ(IdentitySyncError({K::stale, "", 0}).message(), "identity.sync: stale");
}

TEST_F(IdentityTest, AnOvertakenPushGivesUpWithoutSending) {
  set_status({SessionStatus::Kind::signed_out, {}, {}, {}, false});
  controller_->answer_data(std::string(kProcedure), R"({"applied": true})");
  IdentitySync& state = pusher().state();
  // The second increment makes this number outdated: from 0, old is 1 while the current generation
  // is 2.
  const uint64_t old = ++state.generation;
  ++state.generation;
  // Locks and calls directly, because push() would pass the current generation.
  std::lock_guard lock(state.lock);
  // Being overtaken is reported as success, not as stale, though no request goes out.
  EXPECT_TRUE(pusher().sync_identity(old));
  EXPECT_TRUE(bodies().empty());
}

}  // namespace
}  // namespace rovuvirod::desktop::controller_identity

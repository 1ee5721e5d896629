// Fetch jobs through the control connection, with a scripted job body in
// place of the peer fetch: start, renew, stop, replace.
#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/temp_dir.h"
#include "service.h"

namespace rovuvirod::blobs {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using consumer_fetch::JobContext;
using test_controller::Controller;

// Announces itself, answers renewals (grant "no" is refused, "done" ends the
// job with success) and stops with the stop word.
asio::awaitable<void> scripted_job(JobContext job) {
  Json connecting = nullptr;
  (void)co_await job.control->emit_event(job.request_id, "connecting", std::move(connecting));
  for (;;) {
    auto woke = co_await (consumer_fetch::wait_cancelled(job.stop) || job.renewals.wait_ready());
    if (woke.index() == 0) {
      std::optional<std::string> none;
      (void)co_await job.control->respond_error(job.request_id, std::get<0>(woke), std::move(none));
      co_return;
    }
    auto renewal = job.renewals.try_recv();
    if (!renewal) continue;
    if (renewal->grant == "no") {
      renewal->reply.send(std::unexpected(Failure{"permission-denied", "busy"}));
    } else if (renewal->grant == "done") {
      renewal->reply.send(uint64_t{1});
      (void)co_await job.control->respond(job.request_id, Json::object());
      co_return;
    } else {
      renewal->reply.send(uint64_t{1700000000000});
    }
  }
}

class FetchJobsTest : public ::testing::Test {
 protected:
  FetchJobsTest() {
    ServiceConfig config;
    config.control_port = ctl_.port();
    config.control_secret = ctl_.secret();
    config.store_dir = (dir_ / "store").string();
    config.mdns = false;
    ServiceHooks hooks;
    hooks.fetch_body = scripted_job;
    service_ = std::thread([config, hooks] { result_ = service_main(config, hooks); });
    accepted_ = ctl_.accept();
  }
  ~FetchJobsTest() override {
    ctl_.close();
    service_.join();
  }

  static Json start_params(const std::string& job) {
    return {{"jobId", job},
            {"fileId", "f"},
            {"grant", "g"},
            {"origin", {{"endpointId", std::string(64, 'a')}}},
            {"expect", {{"sizeBytes", 10}}}};
  }
  // Starts a job and waits until its body runs.
  std::string start(const std::string& job) {
    auto id = ctl_.send_request("fetch.start", start_params(job));
    EXPECT_TRUE(
        ctl_.wait_event([&](const Json& e) { return e["event"] == "connecting" && e["id"] == id; }, 10s));
    return id;
  }
  Json answer(const std::string& id) {
    auto r = ctl_.wait_answer(id, 10s);
    EXPECT_TRUE(r) << id;
    return r ? *r : Json();
  }

  test_support::TempDir dir_;
  Controller ctl_;
  std::thread service_;
  static inline common::Status result_;
  common::Status accepted_;
};

TEST_F(FetchJobsTest, StartParametersAreCheckedInOrder) {
  ASSERT_TRUE(accepted_) << accepted_.error().message;
  auto with = [](std::function<void(Json&)> change) {
    Json p = start_params("j");
    change(p);
    return p;
  };
  struct Case {
    Json params;
    std::string detail;
  } cases[] = {
      {Json::object(), "missing jobId"},
      {{{"jobId", "j"}, {"fileId", "f"}}, "missing grant"},
      {with([](Json& p) { p.erase("origin"); }), "missing origin"},
      {with([](Json& p) { p["origin"] = "o"; }), "missing origin.endpointId"},
      {with([](Json& p) { p["expect"]["sizeBytes"] = -1; }), "missing expect.sizeBytes"},
      {with([](Json& p) { p["expect"]["sizeBytes"] = 1.5; }), "missing expect.sizeBytes"},
      {with([](Json& p) { p["expect"]["sizeBytes"] = "10"; }), "missing expect.sizeBytes"},
      {with([](Json& p) { p["bound"] = Json::object(); }), "missing bound.teamId"},
      {with([](Json& p) {
         p["blake3"] = std::string(64, 'a');
         p["expect"]["blake3"] = std::string(64, 'b');
       }),
       "blake3 and expect.blake3 differ"},
  };
  for (const auto& c : cases) {
    auto r = ctl_.call("fetch.start", c.params, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], (Json{{"class", "protocol"}, {"detail", c.detail}})) << c.params;
  }
  // Accepted parameters: read by the job, answered only when it ends.
  auto p = start_params("ok");
  p["bound"] = nullptr;
  auto id = ctl_.send_request("fetch.start", p);
  ASSERT_TRUE(
      ctl_.wait_event([&](const Json& e) { return e["event"] == "connecting" && e["id"] == id; }, 10s));
  EXPECT_FALSE(ctl_.has_answer(id));
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"jobId", "ok"}, {"grant", "done"}}))["result"],
            (Json{{"exp", 1}}));
  EXPECT_EQ(answer(id)["result"], Json::object());
}

TEST_F(FetchJobsTest, RenewThenCancelAnswersTheStartFirst) {
  ASSERT_TRUE(accepted_) << accepted_.error().message;
  auto id = start("j");
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"jobId", "j"}, {"grant", "g2"}}))["result"],
            (Json{{"exp", 1700000000000}}));
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"jobId", "j"}, {"grant", "no"}}))["error"],
            (Json{{"class", "permission-denied"}, {"detail", "busy"}}));
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"grant", "g"}}))["error"],
            (Json{{"class", "protocol"}, {"detail", "missing jobId"}}));
  auto cancel = ctl_.send_request("fetch.cancel", {{"jobId", "j"}});
  EXPECT_EQ(answer(cancel)["result"], Json::object());
  EXPECT_EQ(answer(id)["error"], (Json{{"class", "cancelled"}}));
  auto order = ctl_.answer_order();
  auto pos = [&](const std::string& x) { return std::find(order.begin(), order.end(), x) - order.begin(); };
  EXPECT_LT(pos(id), pos(cancel));
  // Gone from the table: a second cancel succeeds at once, a renewal finds nothing.
  EXPECT_EQ(answer(ctl_.send_request("fetch.cancel", {{"jobId", "j"}}))["result"], Json::object());
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"jobId", "j"}, {"grant", "g"}}))["error"],
            (Json{{"class", "protocol"}, {"detail", "unknown jobId"}}));
}

TEST_F(FetchJobsTest, ASecondStartReplacesTheJobAndPauseStopsIt) {
  ASSERT_TRUE(accepted_) << accepted_.error().message;
  auto first = start("same");
  auto second = start("same");
  EXPECT_EQ(answer(first)["error"], (Json{{"class", "cancelled"}}));
  // The replaced job's end leaves the newer entry alone.
  EXPECT_EQ(answer(ctl_.send_request("fetch.renew", {{"jobId", "same"}, {"grant", "g"}}))["result"],
            (Json{{"exp", 1700000000000}}));
  EXPECT_EQ(answer(ctl_.send_request("fetch.pause", {{"jobId", "same"}}))["result"], Json::object());
  EXPECT_EQ(answer(second)["error"], (Json{{"class", "paused"}}));
}

}  // namespace
}  // namespace rovuvirod::blobs

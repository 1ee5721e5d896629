// The supervisor against the controller double, which follows a lifecycle
// script per start: serving, exits to restart, crashes, hangs, ignores a
// shutdown, leaves grandchildren behind. Time runs on a manual clock that the
// test moves in readiness-poll steps while the processes run for real.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_configuration.h"
#include "asset_table.h"
#include "controller_manager/restart_policy.h"
#include "controller_manager/supervisor.h"
#include "program/app.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/platform/shell_headless.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

using namespace std::chrono_literals;
using State = ControllerReadiness::State;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process still runs (a zombie waiting for its reaper does not).
bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SupervisorTest : public ::testing::Test {
 protected:
  void start(const std::string& script_json, std::filesystem::path program = ROVUVIROD_CONTROLLER_DOUBLE) {
    std::ofstream(dir_ / "script.json") << script_json;
    shell_ = platform::shell::make_headless_shell({});
    AppOptions a;
    a.shell = shell_.get();
    a.clock = &clock_;
    ConfigurationOptions configuration_options;
    configuration_options.warn = [](const std::string&) {};
    a.configuration = generate_app_configuration(embedded_assets(), configuration_options).value();
    a.controller_link = ipc::transport_link(transport_);
    a.launch_origin = "rovuvirod-app://localhost";
    a.runtime_threads = 1;
    a.folders.app_data = dir_ / "data";
    a.folders.config = dir_ / "config";
    a.folders.logs = dir_ / "logs";
    app_ = std::make_unique<App>(std::move(a));

    SupervisorOptions options;
    options.transport = transport_;
    options.program = std::move(program);
    options.args = {"--script", (dir_ / "script.json").string()};
    options.environment.build_identifier = "26.12.5-abcdef0-x86-64-unknown-linux-gnu";
    options.environment.web_origin = "https://app.rovuvirod.example";
    options.environment.analytics_host = "https://ingest.analytics.example";
    options.environment.analytics_key = "key_test";
    options.environment.cache_dir = dir_ / "cache";
    supervisor_ = std::make_unique<Supervisor>(
        options, SupervisorParts{app_->context, app_->program_state(), app_->controller_host,
                                 *app_->controller_link, app_->session_reader.get(), *app_->identity});
    ASSERT_TRUE(supervisor_->start());
  }

  void TearDown() override {
    supervisor_.reset();
    app_.reset();
  }

  // Moves the clock a poll step at a time until `pred` holds (bounded in
  // real time).
  // Each step of the manual clock gives the real processes a tenth of it in
  // real time, and at least 10 ms (25 ms for a ready poll), so that the 60 s
  // ready limit is 6 s of real time: a double slow to start on a loaded
  // machine is not taken for a hung controller.
  bool step_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 40s,
                  std::chrono::milliseconds step = kReadyPoll) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(step / 10, 10ms));
    }
    return pred();
  }
  bool serving() { return supervisor_->readiness()->get().state == State::serving; }
  int starts() {
    int n = 0;
    std::istringstream(slurp(dir_ / "script.json.count")) >> n;
    return n;
  }

  test_support::LogCapture log_{"info"};
  test_support::TempDir dir_;
  common::ManualClock clock_;
  std::shared_ptr<ipc::TransportCell> transport_ = std::make_shared<ipc::TransportCell>();
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTest, ServesWithItsEnvironmentAndOutputLog) {
  start(R"({"runs": [{"stdout": ["hello from the controller   "], "stderr": ["a warning"],
                      "env_dump": ")" +
        (dir_ / "env.txt").string() + R"("}]})");
  ASSERT_TRUE(step_until([&] { return serving(); }));
  EXPECT_EQ(supervisor_->boot_status()->snapshot().state, ControllerBootStatus::State::serving);
  const std::string env = slurp(dir_ / "env.txt");
  const auto t = transport_->get();
  ASSERT_TRUE(t);
  EXPECT_NE(env.find("PORT=" + std::to_string(t->port.load()) + "\n"), std::string::npos);
  EXPECT_NE(env.find("APP_VERSION=26.12.5-abcdef0-x86-64-unknown-linux-gnu\n"), std::string::npos);
  EXPECT_NE(env.find("ROVUVIROD_TRANSPORT_FILE=" + (dir_ / "data" / "transport.json").string()),
            std::string::npos);
  // The secret reaches the controller through the owner-only file, never its environment.
  EXPECT_EQ(env.find(t->secret), std::string::npos);
  EXPECT_TRUE(step_until([&] {
    const std::string out = slurp(dir_ / "logs" / "controller.log");
    return out.find("hello from the controller\n") != std::string::npos &&
           out.find("a warning\n") != std::string::npos;
  })) << slurp(dir_ / "logs" / "controller.log");
  EXPECT_EQ(starts(), 1);
}

TEST_F(SupervisorTest, ExitToRestartRespawnsAtOnce) {
  start(R"({"runs": [{"exit": {"code": 75}}, {"exit": {"code": 75}}, {"exit": {"code": 75}}, {}]})");
  ASSERT_TRUE(step_until([&] { return starts() == 4 && serving(); })) << starts();
  EXPECT_TRUE(log_.contains("[controller] exited to restart; respawning"));
  EXPECT_FALSE(log_.contains("backoff"));
}

TEST_F(SupervisorTest, CrashIsRestartedAfterTheBackoff) {
  start(R"({"runs": [{"crash": {"after_ms": 0}}, {}]})");
  ASSERT_TRUE(step_until([&] { return log_.contains("[controller] backoff 1s before retry (seq 1)"); }));
  EXPECT_TRUE(log_.contains("signal=11"));
  // The crashed run may have been seen serving; the second one publishes
  // booting before it starts (a loaded machine may fail a start more).
  EXPECT_TRUE(step_until([&] { return starts() >= 2 && serving(); })) << starts();
}

TEST_F(SupervisorTest, FiveFastCrashesStopTheSupervisor) {
  start(R"({"runs": [{"exit": {"code": 3}}]})");
  // Small steps, so that no run lasts the 3 s of a healthy start.
  ASSERT_TRUE(step_until([&] { return !supervisor_->supervising(); }, 60s, 20ms));
  EXPECT_EQ(starts(), 5);
  EXPECT_TRUE(log_.contains(std::string(kCrashedOnStartup) + "; stopping supervisor"));
  EXPECT_EQ(supervisor_->readiness()->get().state, State::failed);
  EXPECT_EQ(supervisor_->boot_status()->snapshot().failure_detail, std::string(kCrashedOnStartup));
  // The tray no longer says that it is starting up, until a retry starts up again.
  EXPECT_EQ(app_->flags.paused_by_user.load(), uint8_t(Processing::stopped));
  std::ofstream(dir_ / "script.json") << R"({"runs": [{}]})";
  ASSERT_TRUE(supervisor_->start());
  EXPECT_TRUE(step_until([&] { return serving(); }));
  EXPECT_NE(app_->flags.paused_by_user.load(), uint8_t(Processing::stopped));
}

TEST_F(SupervisorTest, AProgramThatCannotStartGivesUpToo) {
  start(R"({"runs": [{}]})", dir_ / "no-such-controller");
  ASSERT_TRUE(step_until([&] { return !supervisor_->supervising(); }, 60s, 1s));
  EXPECT_TRUE(log_.contains("[controller] controller spawn failed: "));
  EXPECT_EQ(supervisor_->boot_status()->snapshot().state, ControllerBootStatus::State::failed);
  EXPECT_EQ(app_->flags.paused_by_user.load(), uint8_t(Processing::stopped));
}

TEST_F(SupervisorTest, AControllerThatNeverAnswersIsKilledAfterAMinute) {
  start(R"({"runs": [{"hang": true, "grandchildren": 1, "pids": ")" + (dir_ / "pids").string() +
        R"("}, {}]})");
  ASSERT_TRUE(step_until([&] { return log_.contains("within 60s (unreachable)"); }, 30s));
  EXPECT_EQ(supervisor_->boot_status()->snapshot().state, ControllerBootStatus::State::failed);
  ASSERT_TRUE(step_until([&] { return serving(); }));
  EXPECT_EQ(starts(), 2);
  std::istringstream pids(slurp(dir_ / "pids"));
  for (pid_t pid; pids >> pid;) EXPECT_TRUE(step_until([&] { return !alive(pid); }, 5s)) << pid;
}

TEST_F(SupervisorTest, GracefulShutdownStopsWithoutRespawn) {
  start(R"({"runs": [{}]})");
  ASSERT_TRUE(step_until([&] { return serving(); }));
  const auto pid = supervisor_->child_pid();
  ASSERT_TRUE(pid);
  const int runs = starts();  // a loaded machine may have failed a first start
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    supervisor_->request_shutdown("quit");
    stopped = true;
  });
  // The double exits by itself once asked: here the clock runs no faster
  // than real time, or a loaded machine looks like a controller that let the
  // 12 s pass.
  EXPECT_TRUE(step_until([&] { return stopped.load(); }, 40s, 10ms));
  stopper.join();
  EXPECT_FALSE(supervisor_->child_pid());
  EXPECT_TRUE(log_.contains("[controller] shutdown stopping; waiting up to 12s"));
  EXPECT_FALSE(log_.contains("graceful stop timed out"));
  EXPECT_TRUE(step_until([&] { return !supervisor_->supervising(); }));
  EXPECT_EQ(starts(), runs);  // no respawn after the shutdown
  EXPECT_FALSE(alive(*pid));
}

TEST_F(SupervisorTest, ShutdownIgnoredIsKilledAfterTheWaitWithItsGrandchildren) {
  start(R"({"runs": [{"shutdown": "ignore", "grandchildren": 2, "pids": ")" + (dir_ / "pids").string() +
        R"("}]})");
  ASSERT_TRUE(step_until([&] { return serving(); }));
  // A loaded machine may have failed a first start; what matters is what the
  // shutdown does to the run that serves.
  const int runs = starts();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    supervisor_->request_shutdown("quit");
    stopped = true;
  });
  EXPECT_TRUE(step_until([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_TRUE(log_.contains("graceful stop timed out; killing"));
  std::istringstream pids(slurp(dir_ / "pids"));
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(step_until([&] { return !alive(pid); }, 5s)) << pid;
  EXPECT_EQ(count, 3 * runs);  // each run and its two grandchildren
  EXPECT_EQ(starts(), runs);   // no respawn after the shutdown
}

}  // namespace
}  // namespace rovuvirod::desktop::controller_manager

// The desktop program's lifecycle in process: an App around a headless shell
// and a manual clock, with a fake controller behind the controller seams, the
// shell's event loop on a thread of its own, and the log captured.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "page_channel.h"
#include "program/app.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/media.h"
#include "rovuvirod/platform/shell_headless.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::testing {

// What happened at the controller's seams, in order: "POST <procedure>
// <body>", "GET <procedure>", "start", "shutdown <reason>", "kill",
// "failed boot <reason>", and whatever the test's services record.
class Record {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Waits (real time, bounded) until an entry equals `entry`.
  bool wait_for(const std::string& entry, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The controller's procedures: each answers from the table, or fails as a
// controller that is not running does.
class FakeController final : public ControllerClient {
 public:
  explicit FakeController(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  using Answer = std::function<common::Result<ControllerResponse>(const ControllerRequest&)>;
  void answer(std::string procedure, Answer answer);
  // A 200 answer carrying {"result":{"data": data}}.
  void answer_data(std::string procedure, std::string data_json);
  std::vector<ControllerRequest> requests() const;

  common::Result<ControllerResponse> send(const ControllerRequest& request) override;

 private:
  std::shared_ptr<Record> record_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<ControllerRequest> requests_;
};

// A link that always hands out the same client.
class FixedLink final : public ControllerLink {
 public:
  explicit FixedLink(std::shared_ptr<ControllerClient> client) : client_(std::move(client)) {}
  common::Result<std::shared_ptr<ControllerClient>> client() const override { return client_; }

 private:
  std::shared_ptr<ControllerClient> client_;
};

// A sign-in that does what the test gives it; an operation it leaves out
// answers as nothing signed in would (no callback waiting, nothing to push or
// sign out of) or fails with "<operation> not in this test".
class FakeSignIn final : public SignIn {
 public:
  std::function<SignInDelivery(std::string_view)> deliver;
  std::function<std::optional<std::string>()> sign_out_with;
  std::function<CloudTokenPush()> push;
  std::function<common::Result<std::string>(std::string_view)> refresh;
  std::function<common::Result<AccessToken>(bool, std::string_view)> token;
  std::function<common::Status(bool)> sign_in_with;

  SignInDelivery deliver_callback(std::string_view link) override;
  std::optional<std::string> sign_out() override;
  CloudTokenPush push_cloud_token() override;
  void retry_remote_sign_outs() override {}
  common::Result<std::string> refresh_status(std::string_view trigger) override;
  common::Result<AccessToken> access_token(bool force, std::string_view trigger) override;
  common::Status interactive_sign_in(bool sign_up) override;
  common::Result<std::string> set_organization(const platform::shell::InvokeCall& call) override;
};

// A sign-in status the test sets.
class FakeReader final : public SessionReader {
 public:
  explicit FakeReader(std::function<SessionStatus()> status) : status_(std::move(status)) {}
  SessionStatus status() const override { return status_(); }
  SessionProfiles profiles() const override { return {}; }
  void watch(std::function<void()>) override {}

 private:
  std::function<SessionStatus()> status_;
};

// A login entry whose operations the test gives; one it leaves out does nothing.
class FakeLoginEntry final : public LoginEntry {
 public:
  std::function<LoginRunEntry()> read;
  std::function<void(bool)> stay_available;
  std::function<common::Status(bool)> start_at_login;

  LoginRunEntry read_run_entry() const override { return read ? read() : LoginRunEntry{}; }
  void set_stay_available(bool on) override {
    if (stay_available) stay_available(on);
  }
  common::Status set_start_at_login(bool on) override {
    return start_at_login ? start_at_login(on) : common::Status{};
  }
};

// An updater that does what the test gives it; an operation it leaves out
// answers as a build without updates does ("null", false) or succeeds.
class FakeUpdater final : public Updater {
 public:
  std::function<common::Status()> start_with;
  std::function<void()> installed_at_launch;
  std::function<void()> periodic;
  std::function<bool(std::string_view)> dismiss;
  std::function<bool()> ready;
  std::function<common::Status()> install;

  common::Status start() override { return start_with ? start_with() : common::Status{}; }
  void install_staged_at_launch() override {
    if (installed_at_launch) installed_at_launch();
  }
  void spawn_periodic_update_task() override {
    if (periodic) periodic();
  }
  common::Result<std::string> startup_check() override { return std::string("null"); }
  common::Result<std::string> check_for_updates() override { return std::string("null"); }
  common::Result<std::string> install_toast(std::string_view) override { return std::string("null"); }
  bool dismiss_toast(std::string_view version) override { return dismiss && dismiss(version); }
  bool ready_to_restart() override { return ready && ready(); }
  common::Status install_at_restart() override { return install ? install() : common::Status{}; }
};

// A share that does what the test gives it; an operation it leaves out does
// nothing, and a command it does not answer is none of the share's.
class FakeFileStreaming final : public FileStreaming {
 public:
  std::function<void()> run_with;
  std::function<std::optional<std::string>()> remove;
  std::function<std::optional<common::Result<std::string>>(const platform::shell::InvokeCall&)> answer;
  std::function<common::Result<ShareOpenResult>(std::string_view, std::string_view)> open;

  void run() override {
    if (run_with) run_with();
  }
  void stop_engines() override {}
  std::optional<std::string> remove_all() override { return remove ? remove() : std::nullopt; }
  file_streaming::ReadReporter* read_reporter() override { return nullptr; }
  std::optional<common::Result<std::string>> command(const platform::shell::InvokeCall& call) override {
    return answer ? answer(call) : std::nullopt;
  }
  common::Result<ShareOpenResult> open_share_item(std::string_view item, std::string_view how,
                                                  std::optional<std::string_view>) override {
    if (!open) return ShareOpenResult{"not_listed", std::nullopt};
    return open(item, how);
  }
};

// An uninstall that does what the test gives it; one it leaves out was
// cancelled, or has no plan to resume.
class FakeUninstall final : public Uninstall {
 public:
  std::function<UninstallOutcome(const std::function<void(UninstallStep)>&)> run;
  std::function<common::Result<std::function<void()>>()> resume;

  UninstallOutcome confirm_and_uninstall(const std::function<void(UninstallStep)>& progress) override {
    return run ? run(progress) : UninstallOutcome{};
  }
  common::Result<std::function<void()>> prepare_resume() override {
    if (!resume) return common::fail(common::ErrorKind::not_found, "no plan in this test");
    return resume();
  }
};

// An opener that hands its targets to the test; the resource folder is the
// test's, or the program's own without one.
class FakeOpener final : public SystemOpener {
 public:
  explicit FakeOpener(std::function<common::Status(std::string_view)> open,
                      std::optional<std::filesystem::path> resources = std::nullopt)
      : open_(std::move(open)), resources_(std::move(resources)) {}
  common::Status open(std::string_view target) override { return open_(target); }
  common::Result<std::filesystem::path> resource_dir() override {
    if (resources_) return *resources_;
    return system_opener()->resource_dir();
  }

 private:
  std::function<common::Status(std::string_view)> open_;
  std::optional<std::filesystem::path> resources_;
};

// The supervisor: records its stop and kill; `start` answers as told.
class FakeManager final : public ControllerManager {
 public:
  FakeManager(std::shared_ptr<Record> record, common::Status start)
      : record_(std::move(record)), start_(start) {}
  common::Status start() override;
  void request_shutdown(std::string_view reason) override;
  void kill_controller() override;
  void publish_failed_boot_status(std::string reason) override;

 private:
  std::shared_ptr<Record> record_;
  common::Status start_;
};

// The manual clock as the App sees it. It knows which sleeps are under way,
// so a test can move time only once the threads it means are asleep, and
// knows when the threads a move woke have left their sleep.
class CountingClock final : public common::Clock {
 public:
  explicit CountingClock(common::ManualClock& inner) : inner_(inner) {}
  WallTime now() const override { return inner_.now(); }
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  uint64_t sleeps() const;              // sleeps begun so far
  void wait_asleep(std::size_t count);  // until at least `count` threads sleep
  void wait_woken();                    // until no sleep whose time has come is under way

 protected:
  bool do_sleep_until(SteadyTime deadline, std::stop_token stop) override;

 private:
  common::ManualClock& inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<SteadyTime> asleep_;
  uint64_t sleeps_ = 0;
};

struct HarnessOptions {
  platform::shell::HeadlessOptions shell;
  // How the supervisor's start ends: serving at once by default.
  std::optional<common::Status> controller_start;  // none: serving
  bool controller_serving = true;
  bool run_setup = true;
  std::function<void(AppOptions&)> parts;  // the parts of the graph the test has
  std::function<void(AppOptions&)> app;    // changes to the options
  std::function<void(App&)> built;         // once the App exists, before its set-up
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {});
  ~Harness();

  App& app() { return *app_; }
  platform::shell::HeadlessShell& shell() { return *shell_; }
  common::ManualClock& clock() { return clock_; }
  // Sleeps begun on the App's clock so far.
  uint64_t sleeps() const { return counting_.sleeps(); }
  FakeController& controller() { return *controller_; }
  Record& record() { return *record_; }
  test_support::LogCapture& log() { return log_; }
  const test_support::TempDir& dir() const { return dir_; }

  // Starts the event loop (the ready event comes first).
  void start();
  // Runs `f` on the main thread and waits for it.
  void on_main(std::function<void()> f);
  // The loop's exit code once it ended within the timeout (real time).
  std::optional<int> exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for a log message holding `text` (real time, bounded).
  bool wait_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for `count` threads asleep on the clock, moves it, and waits for
  // the threads it woke to leave their sleep.
  void advance(std::chrono::milliseconds by, std::size_t sleepers = 1);
  void wait_asleep(std::size_t count = 1) { counting_.wait_asleep(count); }
  // Waits until `pred` holds (real time, bounded).
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Opens the main window as a signed-in start does and attaches its page.
  std::shared_ptr<platform::shell::testing::PageChannel> open_main(
      std::optional<common::Url> page_url = std::nullopt);
  // Attaches a page to an existing window.
  std::shared_ptr<platform::shell::testing::PageChannel> attach(
      std::string label, std::optional<common::Url> page_url = std::nullopt);

 private:
  test_support::LogCapture log_{"trace"};
  test_support::TempDir dir_;
  common::ManualClock clock_;
  CountingClock counting_{clock_};
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>(record_);
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::unique_ptr<App> app_;
  std::atomic<bool> tearing_down_{false};
  std::thread loop_;
  std::promise<int> code_;
  std::shared_future<int> ended_;
};

// An App without set-up or loop, for tests of one operation; `parts` fills
// in what the test needs.
std::unique_ptr<App> bare_app(platform::shell::Shell& shell, common::Clock& clock,
                              const std::function<void(AppOptions&)>& parts = {});

}  // namespace rovuvirod::desktop::testing

/*
 * Builds an App around a headless shell and fakes, and lets a test drive it from its own thread
 * while the shell's loop runs on another. The Harness constructor assembles the options, creates
 * the App, runs its set-up and connects the shell's handlers; start() then launches the loop,
 * which on_main() and open_main() need. The fake controller and supervisor write to one shared
 * Record, and CountingClock tracks sleeping threads so that time can be moved at a known point.
 * The destructor ends the loop before it frees the App.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "exit/exit_intent.h"
#include "program/setup.h"
#include "rovuvirod/desktop/main_window.h"

namespace rovuvirod::desktop::testing {

void Record::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // Wakes all waiters, since they may be waiting for different entries.
  changed_.notify_all();
}

std::vector<std::string> Record::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Searches the whole list, so an entry added before the call counts and returns at once; a repeat
// cannot be told from the first. The match is on the full text, so a POST must be given with its
// body.
bool Record::wait_for(const std::string& entry, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, timeout, [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); });
}

namespace {

class NoGate final : public SignInGate {
 public:
  void run() override {}
};

common::Error not_here(std::string_view operation) {
  return {common::ErrorKind::unsupported, std::string(operation) + " not in this test"};
}

}  // namespace

// Calling an empty std::function throws, so the operations here test theirs first and fall back to
// a fixed answer.
SignInDelivery FakeSignIn::deliver_callback(std::string_view link) {
  return deliver ? deliver(link) : SignInDelivery::no_sign_in_waiting;
}

std::optional<std::string> FakeSignIn::sign_out() {
  return sign_out_with ? sign_out_with() : std::nullopt;
}

CloudTokenPush FakeSignIn::push_cloud_token() {
  return push ? push() : CloudTokenPush{CloudTokenPush::Outcome::nothing_to_push, ""};
}

common::Result<std::string> FakeSignIn::refresh_status(std::string_view trigger) {
  if (!refresh) return std::unexpected(not_here("refresh_status"));
  return refresh(trigger);
}

common::Result<AccessToken> FakeSignIn::access_token(bool force, std::string_view trigger) {
  if (!token) return std::unexpected(not_here("access_token"));
  return token(force, trigger);
}

common::Status FakeSignIn::interactive_sign_in(bool sign_up) {
  if (!sign_in_with) return std::unexpected(not_here("interactive_sign_in"));
  return sign_in_with(sign_up);
}

// Has no function for a test to set, so it fails in any test.
common::Result<std::string> FakeSignIn::set_organization(const platform::shell::InvokeCall&) {
  return std::unexpected(not_here("set_organization"));
}

// Replaces an earlier answer for the same procedure, and may be called while the App is sending.
void FakeController::answer(std::string procedure, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[std::move(procedure)] = std::move(answer);
}

// `data_json` is pasted in as JSON: `true` gives {"result":{"data":true}}, and a string has to
// bring its own quotes.
void FakeController::answer_data(std::string procedure, std::string data_json) {
  answer(std::move(procedure), [data_json](const ControllerRequest&) -> common::Result<ControllerResponse> {
    return ControllerResponse{200, R"({"result":{"data":)" + data_json + "}}"};
  });
}

std::vector<ControllerRequest> FakeController::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

common::Result<ControllerResponse> FakeController::send(const ControllerRequest& request) {
  // Copied under the lock but called after it is released, so an answer may itself use answer() or
  // requests() without locking the mutex twice, and a slow one does not hold up other senders.
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = answers_.find(request.procedure); it != answers_.end()) answer = it->second;
  }
  // Recorded before the answer runs, and also when there is none. Seeing the entry therefore does
  // not mean that the sender has its reply.
  if (request.method == ControllerRequest::Method::get)
    record_->add("GET " + request.procedure);
  else
    record_->add("POST " + request.procedure + " " + request.body);
  if (!answer) return common::fail(common::ErrorKind::unavailable, "connection refused");
  return answer(request);
}

common::Status FakeManager::start() {
  record_->add("start");
  return start_;
}

void FakeManager::request_shutdown(std::string_view reason) {
  record_->add("shutdown " + std::string(reason));
}

void FakeManager::kill_controller() {
  record_->add("kill");
}

void FakeManager::publish_failed_boot_status(std::string reason) {
  record_->add("failed boot " + reason);
}

Harness::Harness(HarnessOptions o) {
  shell_ = platform::shell::make_headless_shell(o.shell);
  AppOptions a;
  a.shell = shell_.get();
  // The App gets the counting clock and not clock_ itself, or its sleeps would go unseen and
  // advance() would wait forever.
  a.clock = &counting_;
  ConfigurationOptions configuration_options;
  configuration_options.warn = [](const std::string&) {};
  a.configuration = generate_app_configuration(embedded_assets(), configuration_options).value();
  a.folders = {dir_ / "data", dir_ / "config", dir_ / "logs"};
  a.process_start = lib::ProcessStart{clock_.now(), clock_.steady_now()};
  a.launch_origin = "rovuvirod-app://localhost";
  a.runtime_threads = 2;
  a.controller_link = std::make_shared<FixedLink>(controller_);
  a.sign_in_gate = std::make_shared<NoGate>();  // the window opens when a test opens it
  a.controller_manager =
      std::make_unique<FakeManager>(record_, o.controller_start.value_or(common::Status{}));
  // Both run after the defaults above, so they can replace them, and `app` has the last word over
  // `parts`.
  if (o.parts) o.parts(a);
  if (o.app) o.app(a);
  app_ = std::make_unique<App>(std::move(a));
  if (o.built) o.built(*app_);
  if (o.run_setup) {
    auto set_up = lib::app_setup(*app_, {"rovuvirod-desktop"});
    EXPECT_TRUE(set_up.has_value()) << (set_up ? "" : set_up.error().message);
    // Setting controller_start, even to a success, leaves the readiness unpublished here.
    if (o.controller_serving && !o.controller_start)
      if (auto managed = app_->controller_host.managed()) {
        std::lock_guard lock(managed->mutex);
        app_->controller_host.publish_boot_status(*managed->manager->readiness(),
                                                  {ControllerReadiness::State::serving, {}});
      }
  }
  shell_->set_invoke_handler(
      [this](const platform::shell::InvokeCall& call, platform::shell::Respond respond) {
        return app_->commands.dispatch(call, respond);
      });
  shell_->set_command_guard(
      [this](const platform::shell::InvokeCall& call) { return app_->commands.judge(call); });
  // A shared future, because a plain one gives its value once and exit_code() may be asked
  // repeatedly.
  ended_ = code_.get_future().share();
}

Harness::~Harness() {
  // Not joinable when the test never called start(); then there is no loop to end.
  if (loop_.joinable()) {
    // Whatever the test left, the loop ends now, past every stage of the exit path.
    tearing_down_ = true;
    shell_->request_exit(0);
    loop_.join();
  }
  // The loop calls into the App, so it is freed after the join, and while the shell and clock it
  // points to still exist.
  app_.reset();
}

// Good for one call per Harness: assigning to a running std::thread terminates the program, and
// code_ takes a single value.
void Harness::start() {
  loop_ = std::thread([this] {
    code_.set_value(shell_->run([this](const platform::shell::RunEvent& e) {
      if (tearing_down_) return false;
      return app_->exit.on_run_event(e);
    }));
  });
}

// Blocks until `f` has run, so `f` may capture the caller's locals by reference. A failed ASSERT
// leaves just this function: the caller goes on without `f` having run.
void Harness::on_main(std::function<void()> f) {
  ASSERT_TRUE(loop_.joinable()) << "the loop has not started";
  std::promise<void> done;
  ASSERT_TRUE(shell_->post_main([&] {
    f();
    done.set_value();
  }));
  done.get_future().wait();
}

std::optional<int> Harness::exit_code(std::chrono::milliseconds timeout) {
  if (ended_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return ended_.get();
}

bool Harness::wait_log(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return log_.contains(text); }, timeout);
}

// `pred` runs on the calling thread and is tested at least once, even with a timeout of zero.
// Moving the manual clock does not shorten the wait.
bool Harness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The order matters. A thread about to sleep 100 ms at time 0 has its deadline at 100, and
// advancing by 100 wakes it; were time moved first, its deadline would be 200 and it would sleep
// on. The waits have no timeout, so asking for more sleepers than there will be hangs the test.
void Harness::advance(std::chrono::milliseconds by, std::size_t sleepers) {
  counting_.wait_asleep(sleepers);
  clock_.advance(by);
  counting_.wait_woken();
}

uint64_t CountingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void CountingClock::wait_asleep(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return asleep_.size() >= count; });
}

void CountingClock::wait_woken() {
  std::unique_lock lock(mutex_);
  // The set is sorted, so its first deadline decides for all. At time 100 with deadlines 50 and
  // 250, this waits for the 50 to leave and lets the 250 sleep on. A thread that has left its
  // sleep may still be busy with what follows it.
  changed_.wait(lock, [&] { return asleep_.empty() || *asleep_.begin() > inner_.steady_now(); });
}

bool CountingClock::do_sleep_until(SteadyTime deadline, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    asleep_.insert(deadline);
    ++sleeps_;
    changed_.notify_all();
  }
  // Sleeps without holding the lock, so that other threads can enter their own sleeps and the
  // waiters can look at the set.
  const bool reached = inner_.sleep_until(deadline, stop);
  std::lock_guard lock(mutex_);
  // Erases through an iterator to remove one entry; erasing by value would also drop other threads
  // sleeping to the same deadline. A sleep ended by `stop` passes here too.
  asleep_.erase(asleep_.find(deadline));
  changed_.notify_all();
  return reached;
}

std::shared_ptr<platform::shell::testing::PageChannel> Harness::open_main(
    std::optional<common::Url> page_url) {
  on_main([this] {
    app_->flags.product_window_enabled = true;
    app_->main_window.show_product_window();
  });
  EXPECT_TRUE(wait_until([this] { return shell_->has_window("main"); }));
  on_main([] {});  // the build's last steps (frame, cloak, show) run on after the window exists
  return attach("main", std::move(page_url));
}

// A failed attach is reported and gives null, so the test goes on unless it checks.
std::shared_ptr<platform::shell::testing::PageChannel> Harness::attach(std::string label,
                                                                       std::optional<common::Url> page_url) {
  auto page = platform::shell::testing::PageChannel::attach(*shell_, std::move(label), std::move(page_url));
  EXPECT_TRUE(page.has_value());
  return page ? *page : nullptr;
}

// Keeps plain pointers to `shell` and `clock`, which must outlive the App. Folders, process start
// and controller parts are left at their defaults; `parts` runs last and can set them.
std::unique_ptr<App> bare_app(platform::shell::Shell& shell, common::Clock& clock,
                              const std::function<void(AppOptions&)>& parts) {
  AppOptions a;
  a.shell = &shell;
  a.clock = &clock;
  ConfigurationOptions configuration_options;
  configuration_options.warn = [](const std::string&) {};
  a.configuration = generate_app_configuration(embedded_assets(), configuration_options).value();
  a.launch_origin = "rovuvirod-app://localhost";
  a.runtime_threads = 1;
  if (parts) parts(a);
  return std::make_unique<App>(std::move(a));
}

}  // namespace rovuvirod::desktop::testing

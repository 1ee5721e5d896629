// The set-up in its order, the web-view origin grant, an unfinished
// uninstall, the token pusher, and the start-up timings and waits.
#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <stdexcept>

#include "commands/commands.h"
#include "harness.h"
#include "lib/startup_timings.h"
#include "program/setup.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/file.h"
#include "session/session_manager.h"
#include "stack_thread.h"

namespace rovuvirod::desktop {
namespace {

using testing::Harness;
using testing::HarnessOptions;

// A crash sweep that records its call.
class RecordedSweep final : public CrashSweep {
 public:
  explicit RecordedSweep(std::shared_ptr<testing::Record> r) : r_(std::move(r)) {}
  void sweep(const std::filesystem::path&) override { r_->add("crash sweep"); }

 private:
  // The test holds the same record, so it can read the entries while the app owns this double.
  std::shared_ptr<testing::Record> r_;
};

// A router that records the arguments it is given.
class RecordedLinks final : public LinkRouter {
 public:
  explicit RecordedLinks(std::shared_ptr<testing::Record> r) : r_(std::move(r)) {}
  void handle_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
  // The view is copied into a string of its own, so the entry does not depend on how long the
  // argument lives. The prefix keeps links apart from the other steps in the one record.
  void route_link_argument(std::string_view a) override { r_->add("link " + std::string(a)); }
  std::optional<std::string> take_pending_link() override { return std::nullopt; }
  void activate_app() override {}

 private:
  std::shared_ptr<testing::Record> r_;
};

// A tray that records its creation and the keep-awake.
class RecordedTray final : public Tray {
 public:
  explicit RecordedTray(std::shared_ptr<testing::Record> r) : r_(std::move(r)) {}
  void create() override { r_->add("tray"); }
  void on_menu_event(std::string_view) override {}
  void set_keep_awake() override { r_->add("keep awake"); }
  void release_keep_awake() override {}
  // Not tied to set_keep_awake above: this double answers false even after the keep-awake was
  // taken, so tests look for the record's entry instead.
  bool keep_awake_held() override { return false; }

 private:
  std::shared_ptr<testing::Record> r_;
};

// Parts that record each call of the set-up into the harness's record.
HarnessOptions recorded(std::shared_ptr<testing::Record> r) {
  HarnessOptions o;
  // The harness leaves the set-up alone, so that a test can first put files into the app's folders
  // and then call app_setup itself.
  o.run_setup = false;
  // The record is captured by value, here and in the callbacks below, because they run long after
  // this function has returned.
  o.parts = [r](AppOptions& a) {
    a.crash_sweep = std::make_unique<RecordedSweep>(r);
    a.links = std::make_unique<RecordedLinks>(r);
    a.tray = std::make_unique<RecordedTray>(r);
    auto updater = std::make_unique<testing::FakeUpdater>();
    updater->start_with = [r]() -> common::Status {
      r->add("register updater");
      return {};
    };
    updater->installed_at_launch = [r] { r->add("install staged"); };
    updater->periodic = [r] { r->add("periodic updates"); };
    a.updater = std::move(updater);
    auto share = std::make_unique<testing::FakeFileStreaming>();
    share->run_with = [r] { r->add("file streaming"); };
    a.file_streaming = std::move(share);
  };
  return o;
}

// Covers a whole set-up whose controller fails to start: app_setup still succeeds, and the failure
// has to show up in the log, in the readiness and, after the ready event, in the page's boot
// status.
TEST(Setup, RunsItsStepsInOrder) {
  auto r = std::make_shared<testing::Record>();
  HarnessOptions o = recorded(r);
  o.controller_start = common::fail(common::ErrorKind::unavailable, "no controller here");
  o.app = [](AppOptions& a) { a.crash_data_dir = "/crash"; };
  Harness h(o);
  std::filesystem::create_directories(h.app().folders.config);
  ASSERT_TRUE(platform::file::write_file_atomic(h.app().folders.config / "keep-awake", "1\n"));
  // The first argument is the program's own path and is not routed. Of the other four, "bad\xff"
  // is not valid UTF-8 and must be dropped, while "--background" goes to the router like a link,
  // which leaves three link entries.
  ASSERT_TRUE(lib::app_setup(h.app(), {"/usr/bin/rovuvirod-desktop", "rovuvirod://open/library",
                                       "/tmp/a file", "bad\xff", "--background"}));
  // These two entries have no fixed place among the others, so the test waits for each and then
  // leaves them out before it compares the order.
  ASSERT_TRUE(r->wait_for("crash sweep"));
  ASSERT_TRUE(r->wait_for("file streaming"));
  std::vector<std::string> steps;
  for (const std::string& e : r->entries())
    if (e != "crash sweep" && e != "file streaming") steps.push_back(e);
  EXPECT_EQ(steps, (std::vector<std::string>{"register updater", "install staged", "periodic updates", "tray",
                                             "keep awake", "link rovuvirod://open/library",
                                             "link /tmp/a file", "link --background"}));
  // This is the harness's own record, separate from the one above. The single "start" shows that
  // the controller start was tried once and not repeated after it failed.
  EXPECT_EQ(h.record().entries(), std::vector<std::string>{"start"});
  const auto lines = h.log().messages();
  // Gives the first line with the prefix, or end() if there is none. The iterators all point into
  // the one local copy of the log, so they can be compared for order.
  auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Both lines must be found before the order is checked: a missing second line would give end(),
  // which every found line precedes, and the comparison would pass for nothing.
  ASSERT_NE(at("Starting Rovuvirod Desktop v26.12.5-"), lines.end());
  ASSERT_NE(at("controller start: no controller here"), lines.end());
  EXPECT_LT(at("Starting Rovuvirod Desktop v"), at("controller start: "));
  // The relayed calls' commands find their state.
  for (const auto& [command, payload] :
       {std::pair{"trpc_abort", R"({"requestId":1})"}, std::pair{"trpc_subscribe_close", R"({"id":1})"}}) {
    // The answer arrives through the callback, so get() below blocks until it is there. The ids
    // name no request this test has opened, and the commands still answer null instead of an
    // error.
    std::promise<platform::shell::InvokeAnswer> answered;
    ASSERT_TRUE(h.app().commands.dispatch({command, payload, "main", "main", std::nullopt},
                                          [&](platform::shell::InvokeAnswer a) { answered.set_value(a); }));
    EXPECT_EQ(answered.get_future().get(), platform::shell::InvokeAnswer(std::string("null"))) << command;
  }
  auto managed = h.app().controller_host.managed();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->manager->readiness()->get(),
            (ControllerReadiness::Value{ControllerReadiness::State::failed,
                                        "controller start: no controller here"}));
  // The controller phase is marked although the start failed, so a failed start still leaves its
  // timing.
  const auto t = h.app().timings.snapshot();
  for (auto phase : {lib::Phase::setup_entry_ms, lib::Phase::controller_start_ms, lib::Phase::setup_exit_ms})
    EXPECT_TRUE(t[size_t(phase)].has_value()) << lib::phase_key(phase);
  // At the ready event the failed start reaches the page's boot status.
  h.start();
  EXPECT_TRUE(h.record().wait_for("failed boot controller start: no controller here"));
}

TEST(Setup, KeepAwakeOnlyForAOne) {
  // Surrounding white space does not count, but the rest must be exactly "1": " 1\r\n" turns it
  // on, while "11", "true" and an empty file leave it off.
  for (auto [content, on] : {std::pair{"1", true}, std::pair{" 1\r\n", true}, std::pair{"true", false},
                             std::pair{"11", false}, std::pair{"", false}}) {
    SCOPED_TRACE(content);
    auto r = std::make_shared<testing::Record>();
    // A new harness and record for each content, so that an entry from one round cannot satisfy
    // the next.
    Harness h(recorded(r));
    std::filesystem::create_directories(h.app().folders.config);
    ASSERT_TRUE(platform::file::write_file_atomic(h.app().folders.config / "keep-awake", content));
    ASSERT_TRUE(lib::app_setup(h.app(), {"p"}));
    // Read without a wait: the keep-awake has to be taken by the time app_setup returns. The local
    // copy also gives begin and end from the same vector.
    auto e = r->entries();
    EXPECT_EQ(std::find(e.begin(), e.end(), "keep awake") != e.end(), on);
  }
}

TEST(Setup, AnUpdaterThatCannotRegisterEndsStartUp) {
  HarnessOptions o;
  o.run_setup = false;
  o.parts = [](AppOptions& a) {
    auto updater = std::make_unique<testing::FakeUpdater>();
    // Unlike a failed controller start, this error ends the set-up, and app_setup hands its
    // message on unchanged.
    updater->start_with = [] { return common::fail(common::ErrorKind::invalid_argument, "bad pubkey"); };
    a.updater = std::move(updater);
  };
  Harness h(o);
  auto result = lib::app_setup(h.app(), {"p"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "bad pubkey");
}

TEST(Setup, AnUnfinishedUninstallIsOnlyResumed) {
  auto r = std::make_shared<testing::Record>();
  HarnessOptions o = recorded(r);
  // The earlier parts are copied into the lambda before the member is replaced. Reading o.parts
  // from inside by reference would make the function call itself.
  o.parts = [r, base = o.parts](AppOptions& a) {
    base(a);
    auto uninstall = std::make_unique<testing::FakeUninstall>();
    // The resume comes in two stages: this call only hands back the work, and the entry is written
    // when that work is run. Hence the wait for "resume" after app_setup has returned.
    uninstall->resume = [r]() -> common::Result<std::function<void()>> {
      return std::function<void()>([r] { r->add("resume"); });
    };
    a.uninstall = std::move(uninstall);
  };
  Harness h(o);
  std::filesystem::create_directories(h.app().folders.app_data);
  // The file is empty, so its presence alone marks the uninstall as pending. The temporary stream
  // closes it at the end of the statement, before the set-up looks for it.
  std::ofstream(h.app().folders.app_data / "uninstall-pending") << "";
  ASSERT_TRUE(lib::app_setup(h.app(), {"p", "rovuvirod://open/library"}));
  ASSERT_TRUE(r->wait_for("resume"));
  // The updater, the tray and the file streaming stay untouched, and the link passed as an
  // argument is not routed.
  EXPECT_EQ(r->entries(), std::vector<std::string>{"resume"});
  EXPECT_TRUE(h.record().entries().empty());  // no controller start
  EXPECT_TRUE(h.app().flags.uninstalling.load() && h.app().flags.uninstall_running.load());
  auto w = h.shell().window_state("uninstall").value();
  EXPECT_EQ(std::tie(w.size.width, w.size.height, w.title),
            std::make_tuple(320.0, 120.0, std::string("Rovuvirod")));
  EXPECT_EQ(w.url, lib::kFinishingUninstallPage);
  EXPECT_TRUE(h.log().contains("[uninstall] resuming an interrupted uninstall"));
  EXPECT_FALSE(h.log().contains("Starting Rovuvirod Desktop"));
  // The set-up leaves early on this path, so its exit is never marked.
  EXPECT_FALSE(h.app().timings.snapshot()[size_t(lib::Phase::setup_exit_ms)].has_value());
  // The ready event starts neither the sign-in gate nor the controller wait.
  h.start();
  // An empty task on the main thread lets work queued there by the start run first, so that a
  // window opened late would still be caught.
  h.on_main([] {});
  EXPECT_FALSE(h.shell().has_window("main"));
}

TEST(Setup, AWebviewOriginGetsTheMainCapabilities) {
  HarnessOptions o;
  o.app = [](AppOptions& a) {
    // The page's full URL and its origin are given separately: the window opens the first, and the
    // capabilities are granted to the second, which has no path.
    a.webview_origin = lib::WebviewOrigin{common::parse_url("https://localhost:3000/app/library").value(),
                                          lib::capabilities_init_script(), "https://localhost:3000"};
  };
  // The harness runs the set-up itself here, so the grant is already in the log when the
  // constructor returns.
  Harness h(o);
  EXPECT_TRUE(h.log().contains("webview-origin: granted main-capability to https://localhost:3000"));
  auto& authority = *h.app().configuration.authority;
  // Another path than the page's own, to show that the grant covers the whole origin. The next URL
  // differs only in its port, 3001 for 3000, which makes it a different origin.
  const auto dev = common::parse_url("https://localhost:3000/app/project").value();
  const auto other_port = common::parse_url("https://localhost:3001/app").value();
  EXPECT_TRUE(authority.authorize_call("trpc_fetch", "main", "main", &dev));
  EXPECT_TRUE(authority.authorize_call("plugin:window|minimize", "main", "main", &dev));
  EXPECT_FALSE(authority.authorize_call("trpc_fetch", "main", "main", &other_port));
  // The grant belongs to the main window: the same origin asking from the login window is refused.
  EXPECT_FALSE(authority.authorize_call("trpc_fetch", "login", "login", &dev));
  // The page's URL and its capability script.
  h.start();
  h.open_main();
  auto w = h.shell().window_state("main").value();
  EXPECT_EQ(w.url, "https://localhost:3000/app/library");
  EXPECT_EQ(w.definition.init_scripts, std::vector<std::string>{lib::capabilities_init_script()});
}

TEST(Setup, TheGrantNeedsTheMainCapability) {
  HarnessOptions o;
  o.run_setup = false;
  Harness h(o);
  // A reference into the live configuration, so each change below is what the next grant reads.
  // The copy in `all` restores the list between the two cases.
  auto& caps = h.app().configuration.config.security.capabilities;
  const auto all = caps;
  std::erase_if(caps, [](const CapabilityEntry& e) {
    // An entry holds either a capability or the name of a capability file. For a name get_if gives
    // null, and the entry is kept.
    auto* c = std::get_if<Capability>(&e);
    return c && c->identifier == "main-capability";
  });
  EXPECT_EQ(lib::grant_webview_origin(h.app(), "https://localhost:3000").error().message,
            "main-capability missing from config");
  caps = all;
  // A name that cannot be resolved fails the grant even though main-capability is back in the
  // list.
  caps.emplace_back(std::string("nope"));
  EXPECT_EQ(lib::grant_webview_origin(h.app(), "https://localhost:3000").error().message,
            "capability file nope is not embedded");
}

TEST(Setup, CapabilitiesSurviveTheirTextForm) {
  const AppConfiguration context = generate_app_configuration(embedded_assets(), {}).value();
  const auto capabilities = resolve_capability_entries(context.config.security.capabilities).value();
  for (const Capability& c : capabilities) {
    SCOPED_TRACE(c.identifier);
    auto back = parse_capability_file(capability_json(c));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The two texts are compared, not the structures: writing, parsing and writing again has to
    // give the same text.
    EXPECT_EQ(capability_json(*back), capability_json(c));
  }
}

TEST(CloudToken, BacksOffOnFailuresAndPushesEveryRound) {
  std::deque<CloudTokenPush> script = {{CloudTokenPush::Outcome::failed, "down"},
                                       {CloudTokenPush::Outcome::failed, "still down"},
                                       {CloudTokenPush::Outcome::failed, "down again"},
                                       {CloudTokenPush::Outcome::pushed, ""}};
  // Guards the script, which the push callback consumes away from the test's own thread. Script,
  // mutex and counter are declared before the harness, so they outlive the pusher that uses them.
  std::mutex m;
  std::atomic<int> pushes = 0;
  HarnessOptions o;
  // A controller that never serves leaves the pusher to its own rhythm.
  o.controller_start = common::fail(common::ErrorKind::unavailable, "no controller");
  o.parts = [&](AppOptions& a) {
    auto sign_in = std::make_shared<testing::FakeSignIn>();
    sign_in->push = [&] {
      std::lock_guard lock(m);
      ++pushes;
      // Once the script is used up the pusher has nothing to push, but the call still counts as a
      // round.
      if (script.empty()) return CloudTokenPush{CloudTokenPush::Outcome::nothing_to_push, ""};
      auto next = script.front();
      script.pop_front();
      return next;
    };
    a.sign_in = sign_in;
  };
  Harness h(o);
  int seen = 1;
  // The waits after the three failures double: 10 s, 20 s, 40 s. The fourth push succeeds, and the
  // fifth follows 210 s later.
  for (int wait : {10000, 20000, 40000, 210000}) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(h.wait_until([&] { return pushes == seen; }));
    // Stops 1 ms short of the wait to show that no push comes early; the next millisecond must
    // bring it. The wait_until above makes sure the previous push has happened before the clock
    // moves.
    h.advance(std::chrono::milliseconds(wait - 1));
    EXPECT_EQ(pushes, seen);
    h.advance(std::chrono::milliseconds(1));
    ++seen;
  }
  ASSERT_TRUE(h.wait_until([&] { return pushes == 5; }));
  auto lines = h.log().messages();
  // Three failures in a row write a single line, and it carries the detail of the first, "down".
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[cloud_token] push failed"); }),
            1);
  EXPECT_TRUE(h.log().contains("[cloud_token] push failed, retrying with backoff: down"));
  EXPECT_TRUE(h.log().contains("[cloud_token] push recovered"));
  // A wake cuts the round short.
  (*h.app().pusher_thread.get())->unpark();
  // The clock has not moved since the fifth push, so only the wake can bring the sixth.
  EXPECT_TRUE(h.wait_until([&] { return pushes == 6; }));
}

TEST(StartupTimings, FirstMarkWinsAndNothingCountsBeforeTheStart) {
  common::ManualClock clock;
  // Without a known process start there is nothing to count from: a mark still succeeds, but
  // records 0 although 3 s have passed.
  lib::StartupTimings before(clock, std::nullopt);
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(before.mark(lib::Phase::ready_event_ms));
  EXPECT_EQ(before.snapshot()[size_t(lib::Phase::ready_event_ms)], 0u);
  lib::StartupTimings t(clock, lib::ProcessStart{clock.now(), clock.steady_now()});
  // This is 1999.999 ms, which is cut to 1999 and not rounded up to 2000.
  clock.advance(std::chrono::microseconds(1999999));
  EXPECT_TRUE(t.mark(lib::Phase::setup_entry_ms));
  clock.advance(std::chrono::seconds(1));
  // The second mark, at 2999 ms, is refused and leaves the first value in place.
  EXPECT_FALSE(t.mark(lib::Phase::setup_entry_ms));
  EXPECT_EQ(t.snapshot()[size_t(lib::Phase::setup_entry_ms)], 1999u);
  // A phase never marked has no value, which differs from a phase marked at 0.
  EXPECT_FALSE(t.snapshot()[size_t(lib::Phase::window_shown_ms)].has_value());
}

TEST(StartupTimings, TheControllerWaitEndsWhenItServesAndTheLineIsWrittenOnce) {
  HarnessOptions o;
  o.controller_serving = false;
  Harness h(o);
  h.start();  // ready at 0 ms: the wait begins
  // The wait must already be asleep on the manual clock before it is advanced, so that the 3 s
  // pass while it is waiting.
  h.wait_asleep();
  h.app().timings.mark(lib::Phase::window_shown_ms);
  lib::log_startup_timing(h.app().program_state());  // the wait is not over: no line
  h.clock().advance(std::chrono::seconds(3));
  {
    auto managed = h.app().controller_host.managed();
    std::lock_guard lock(managed->mutex);
    // The test publishes the serving state by hand, and this is what ends the wait, long before
    // its 65 s limit.
    h.app().controller_host.publish_boot_status(*managed->manager->readiness(),
                                                {ControllerReadiness::State::serving, {}});
  }
  ASSERT_TRUE(h.wait_log("[startup_timing] "));
  // A second request after the line is out must add nothing, which the count of one below checks.
  lib::log_startup_timing(h.app().program_state());
  auto lines = h.log().messages();
  std::vector<std::string> timing;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(timing),
               [](const std::string& l) { return l.starts_with("[startup_timing]"); });
  ASSERT_EQ(timing.size(), 1u);
  // The clock stood still until the 3 s step, so the phases before it read 0 and the wait reads
  // 3000. The window was marked as shown but never as built, so window_build_ms is null.
  EXPECT_EQ(timing[0],
            "[startup_timing] setup_entry_ms=0 setup_exit_ms=0 controller_start_ms=0 ready_event_ms=0 "
            "wait_ready_ms=3000 window_build_ms=null window_shown_ms=0 boot_id=null agent_was_running=null "
            "needs_refresh=null");
  EXPECT_TRUE(h.app().flags.controller_serving.load());
}

TEST(StartupTimings, AControllerThatNeverServesFailsAfterSixtyFiveSeconds) {
  HarnessOptions o;
  o.controller_serving = false;
  Harness h(o);
  h.start();
  // One millisecond short of the limit the wait is still open, so its phase has no value yet.
  h.advance(std::chrono::milliseconds(64999));
  EXPECT_FALSE(h.app().timings.snapshot()[size_t(lib::Phase::wait_ready_ms)].has_value());
  h.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.record().wait_for("failed boot controller did not become ready within 65s"));
  // The phase is marked when the wait fails too, with the full 65 s.
  EXPECT_EQ(h.app().timings.snapshot()[size_t(lib::Phase::wait_ready_ms)], 65000u);
}

TEST(StartupTimings, AScriptWaitsForTheMainWindow) {
  Harness h;
  h.start();
  // The call blocks while it looks for the window, so it gets a thread of its own and the test
  // stays free to move the clock.
  ASSERT_TRUE(h.app().spawn_thread({}, [&] { lib::eval_when_main_window_exists(h.app().context, "run()"); }));
  for (int look = 0; look < 6; ++look) h.advance(std::chrono::milliseconds(150));  // 900 ms
  h.advance(std::chrono::milliseconds(100));  // 1000 ms: the window comes
  h.open_main();
  h.advance(std::chrono::milliseconds(50));   // the seventh look, at 1050 ms, finds it
  // The script follows 800 ms after the look that finds the window: found at 1050 ms, it is due at
  // 1850 ms, so at 1849 ms the window must still have none.
  h.advance(std::chrono::milliseconds(799));  // 1849 ms
  h.on_main([] {});
  EXPECT_TRUE(h.shell().window_state("main")->scripts.empty());
  h.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.wait_until(
      [&] { return h.shell().window_state("main")->scripts == std::vector<std::string>{"run()"}; }));
}

TEST(StackThread, TheContextIsBuiltOnAnEightMebibyteStack) {
  std::size_t size = 0;
  // The size is written through a reference from the other thread and read right after the call,
  // which relies on run_on_stack returning only once the function has finished.
  ASSERT_TRUE(run_on_stack("generate-context", kContextStack, [&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread itself, so the stack it really has is measured
    // and not the size asked for. The call fills attr in, which is why it is destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(size, kContextStack);
  // An exception that left a thread's function would end the process. Here it must come back to
  // the caller as an internal error with the exception's text.
  auto threw = run_on_stack("throws", 1 << 20, [] { throw std::runtime_error("the context broke"); });
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error(), (common::Error{common::ErrorKind::internal, "the context broke"}));
}

}  // namespace
}  // namespace rovuvirod::desktop

// Quit and exit: the exit-intent matrix against the fake controller, the
// stop-serving opt-out, the quit-time flushes and the editing-program ask.
#include <gtest/gtest.h>

#include <future>

#include "exit/exit_intent.h"
#include "exit/nle_session.h"
#include "harness.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/file_streaming.h"

namespace rovuvirod::desktop {
namespace {

using testing::Harness;
using testing::HarnessOptions;

// These strings are compared whole with the record's entries, so a change in the body's spelling
// fails the matrix. The 8000 ms deadline lies one second inside the 9 second request timeout
// checked further down, which leaves the controller time to answer.
constexpr const char* kFlush = R"(POST project.files.flush {"deadlineMs":8000})";
constexpr const char* kOptOut = R"(POST team.setPreferences {"stayAvailable":false})";
constexpr const char* kSessions = "GET control.nleSessions";

// The entries after the set-up's own "start".
std::vector<std::string> after_start(const testing::Record& record) {
  // Without a "start" entry the whole record is returned, so calls made by an app that never
  // started the controller still show up in a comparison.
  auto all = record.entries();
  auto start = std::find(all.begin(), all.end(), "start");
  return start == all.end() ? all : std::vector<std::string>(start + 1, all.end());
}

HarnessOptions recording_stay_available() {
  HarnessOptions o;
  o.parts = [](AppOptions& a) {
    auto login = std::make_shared<testing::FakeLoginEntry>();
    // The harness's record is reached through the fake manager's start: the
    // test reads it from the App's own log line instead.
    login->stay_available = [](bool on) {
      // The matrix looks for "stay-available off" in the log, so this wording and the checks have
      // to change together.
      ROVU_LOG_INFO("test", std::string("stay-available ") + (on ? "on" : "off"));
    };
    a.login_entry = login;
  };
  return o;
}

// One exit request and what it must lead to. `code` is what the shell is asked to exit with and
// `exit` what it really ends with. `calls` is compared as a whole, so order matters and an extra
// call fails the row.
struct MatrixCase {
  const char* name;
  bool quit_requested;
  bool uninstalling;
  // Unset and empty are separate inputs with the same result: neither keeps the app running, as
  // one organisation does.
  std::optional<std::vector<std::string>> orgs;
  int code;
  std::optional<int> exit;  // none: keeps running
  std::vector<std::string> calls;
};

TEST(ExitIntent, Matrix) {
  // Read against the plain quit, the rows show what each flag changes. Stop serving adds the
  // opt-out before the flush, and wins over a staying-available organisation. Uninstalling leaves
  // out the question about open sessions. A restart beats both the stop-serving flag and the
  // organisation, and goes straight to "kill" with no flush or shutdown. Code 5 in the second row
  // shows that the requested code is handed through.
  const MatrixCase cases[] = {
      {"quit", false, false, std::nullopt, 0, 0, {kSessions, kFlush, "shutdown quit", "kill"}},
      {"quit with an empty list",
       false,
       false,
       std::vector<std::string>{},
       5,
       5,
       {kSessions, kFlush, "shutdown quit", "kill"}},
      {"stop serving",
       true,
       false,
       std::nullopt,
       0,
       0,
       {kSessions, kOptOut, kFlush, "shutdown quit", "kill"}},
      {"stop serving beats staying available",
       true,
       false,
       std::vector<std::string>{"org_1"},
       0,
       0,
       {kSessions, kOptOut, kFlush, "shutdown quit", "kill"}},
      {"stay available", false, false, std::vector<std::string>{"org_1"}, 0, std::nullopt, {}},
      {"uninstalling", false, true, std::nullopt, 0, 0, {kFlush, "shutdown quit", "kill"}},
      {"uninstalling while stopping serving",
       true,
       true,
       std::nullopt,
       0,
       0,
       {kOptOut, kFlush, "shutdown quit", "kill"}},
      {"restart", true, false, std::vector<std::string>{"org_1"}, kRestartCode, kRestartCode, {"kill"}},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness per row, because an exit cannot be undone and the record and log must begin empty.
    Harness h(recording_stay_available());
    h.app().flags.quit_requested = c.quit_requested;
    h.app().flags.uninstalling = c.uninstalling;
    // Called only when the row has a list, so that the unset case is tested as truly unset and not
    // as an empty list.
    if (c.orgs) h.app().set_stay_available_orgs(*c.orgs);
    h.start();
    h.open_main();
    h.shell().request_exit(c.code);
    if (c.exit) {
      EXPECT_EQ(h.exit_code(), c.exit);
    } else {
      EXPECT_TRUE(h.wait_log("[shell] owner mode background"));
      h.on_main([] {});  // the mode change has run to its end
      // Nothing signals that an exit will not come, so the test waits a short while and expects no
      // code.
      EXPECT_EQ(h.exit_code(std::chrono::milliseconds(50)), std::nullopt);
      EXPECT_TRUE(h.app().flags.background.load());
      EXPECT_TRUE(h.shell().window_labels().empty());
    }
    EXPECT_EQ(after_start(h.record()), c.calls);
    // Turning off staying available follows quit_requested, even while uninstalling. The restart
    // row has the flag set as well and must not do it, since the app is coming back.
    EXPECT_EQ(h.log().contains("stay-available off"), c.quit_requested && c.code != kRestartCode);
    EXPECT_EQ(h.log().contains("[agents] restart pending; skipping agent teardown"), c.code == kRestartCode);
    // `c.exit` asks whether an exit is expected, not for its value, so the rows that end with code
    // 0 count. The fake controller has no answer set for the sessions request, hence "connection
    // refused", and the exit goes on regardless.
    EXPECT_EQ(h.log().contains("[nle] open sessions unknown (connection refused); none assumed"),
              c.exit && !c.uninstalling && c.code != kRestartCode);
  }
}

TEST(ExitIntent, StayingAvailableThenStopServingStops) {
  Harness h;
  h.app().set_stay_available_orgs({"org_1"});
  h.start();
  h.open_main();
  h.shell().request_exit(0);
  // The second request must find the app already turning to the background; sent sooner it could
  // run into the first.
  ASSERT_TRUE(h.wait_log("[shell] owner mode background"));
  // The tray's "Stop serving and quit" in the background mode.
  h.app().flags.quit_requested = true;
  h.shell().request_exit(0);
  EXPECT_EQ(h.exit_code(), 0);
  // The list holds one stop-serving run and nothing before it, so the first request, which only
  // went to the background, made no controller calls.
  EXPECT_EQ(after_start(h.record()),
            (std::vector<std::string>{kSessions, kOptOut, kFlush, "shutdown quit", "kill"}));
}

TEST(ExitIntent, TheLastWindowClosingNeverQuits) {
  Harness h;
  h.start();
  h.open_main();
  ASSERT_TRUE(h.shell().close_window("main"));
  // Closing the window is not an exit request: no exit code appears, and the record check below
  // shows that the controller is not asked anything either.
  EXPECT_EQ(h.exit_code(std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(after_start(h.record()).empty());
}

TEST(ExitIntent, ExitDeletesWhatTheUninstallLeftAndReportsWhatStays) {
  Harness h;
  const auto gone = h.dir() / "gone", missing = h.dir() / "missing";
  // A directory inside the directory, so a plain remove would fail; the deletion has to be
  // recursive.
  std::filesystem::create_directories(gone / "inner");
  h.app().add_exit_deletion(gone);
  // Never created. A path that is already absent counts as done, so no "[uninstall] left" line may
  // appear for it.
  h.app().add_exit_deletion(missing);
  h.app().flags.uninstalling = true;
  h.start();
  h.shell().request_exit(0);
  EXPECT_EQ(h.exit_code(), 0);
  // Checked after the exit code has come in, since the deletion is part of the exit and earlier
  // the directory may still be there.
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(h.log().contains("[uninstall] left"));
}

TEST(ExitIntent, StopServingReadsTheControllersAnswer) {
  struct Case {
    std::optional<std::string> data;  // none: the controller is not running
    const char* line;
  };
  // Only a real boolean is read as an answer. The string "no" and the array [1] both count as
  // "none". An answer of true means that the opt-out did not take.
  const Case cases[] = {
      {R"({"stayAvailable":false})", "[exit] stop serving: staying available turned off"},
      {R"({"stayAvailable":true})", "opt-out (controller answered stayAvailable true); turning it off"},
      {R"({"stayAvailable":"no"})", "(controller answered stayAvailable none)"},
      {"[1]", "(controller answered stayAvailable none)"},
      {std::nullopt, "(connection refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h(recording_stay_available());
    // With no answer set, the fake refuses the connection, which stands for a controller that is
    // not running.
    if (c.data) h.controller().answer_data("team.setPreferences", *c.data);
    h.app().exit.stop_serving(exit_intent::ExitIntent::StopServing);
    EXPECT_TRUE(h.log().contains(c.line));
    // Holds for every row: the login entry is turned off whatever the controller answers, so a
    // dead or contrary controller cannot keep the app available.
    EXPECT_TRUE(h.log().contains("stay-available off"));
    auto requests = h.controller().requests();
    // An assertion, because requests[0] is read next. The app is not started here, so the opt-out
    // is the sole request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
  }
  Harness h;
  h.controller().answer("team.setPreferences",
                        [](const ControllerRequest&) -> common::Result<ControllerResponse> {
                          // The log names the kind of failure, ErrorEnvelope, and the check does
                          // not expect the message "no" in it.
                          return ControllerResponse{403, R"({"error":{"message":"no"}})"};
                        });
  h.app().exit.stop_serving(exit_intent::ExitIntent::StopServing);
  EXPECT_TRUE(h.log().contains("the controller did not take the opt-out (ErrorEnvelope)"));
  h.app().exit.stop_serving(exit_intent::ExitIntent::Quit);  // only StopServing opts out
  EXPECT_EQ(h.controller().requests().size(), 1u);
}

TEST(ControllerManager, ProjectFilesFlushNeverStopsTheExit) {
  struct Case {
    int status;
    const char* body;
    const char* line;
  };
  // A count must be a whole number of zero or more: -1 and 1.5 are both unexpected answers. The
  // unexpected answer is logged with its keys sorted, "pending" first, although the body has
  // "written" first. For "not json" only the end of the line is compared, so the parser's own
  // wording is left open.
  const Case cases[] = {
      {200, R"({"result":{"data":{"written":3,"pending":1}}})",
       "[controller] project files flush: written 3, pending 1"},
      {404, "",
       "[controller] project files flush: this controller has no project.files.flush (404); stopping anyway"},
      {200, R"({"result":{"data":{"written":-1,"pending":0}}})",
       R"(flush: unexpected answer {"pending":0,"written":-1}; stopping anyway)"},
      {200, R"({"result":{"data":{"written":1.5,"pending":0}}})", "flush: unexpected answer"},
      {500, R"([{"error":{"code":"x"}}])",
       "[controller] project files flush: ErrorEnvelope; stopping anyway"},
      {200, "[]", "[controller] project files flush: MissingResult; stopping anyway"},
      {200, "not json", "; stopping anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    h.controller().answer("project.files.flush",
                          [c](const ControllerRequest&) -> common::Result<ControllerResponse> {
                            return ControllerResponse{c.status, c.body};
                          });
    h.app().controller_host.flush_project_files();
    EXPECT_TRUE(h.log().contains(c.line));
    // at() throws when no request was made, so a flush that skipped the controller fails here
    // instead of reading past the end.
    EXPECT_EQ(h.controller().requests().at(0).timeout, std::chrono::seconds(9));
  }
  HarnessOptions no_transport;
  // With no link at all the flush has nothing to send through; it must log that and return, not
  // dereference the null.
  no_transport.parts = [](AppOptions& a) { a.controller_link = nullptr; };
  Harness h(no_transport);
  h.app().controller_host.flush_project_files();
  EXPECT_TRUE(h.log().contains(
      "[controller] project files flush: the controller transport is not written yet; stopping anyway"));
}

// A reporter whose batches end with the outcomes queued for them.
class FakeReporter final : public file_streaming::ReadReporter {
 public:
  explicit FakeReporter(std::deque<file_streaming::ReportOutcome> outcomes,
                        common::ManualClock* clock = nullptr, std::chrono::milliseconds post_takes = {})
      : outcomes_(std::move(outcomes)), clock_(clock), post_takes_(post_takes) {}
  // Offers a batch while outcomes are left, but removes nothing. The queue shrinks only in
  // take_outcome, so a caller that posts without handing the outcome back would be offered batches
  // for ever.
  std::optional<file_streaming::ReadReportBatch> next_batch(SteadyTime) override {
    if (outcomes_.empty()) return std::nullopt;
    return file_streaming::ReadReportBatch{++next_, "{}"};
  }
  file_streaming::ReportOutcome post(const file_streaming::ReadReportBatch&,
                                     std::chrono::milliseconds) override {
    // Moves the manual clock as if the post had taken that long, so slow posts cost no real time.
    if (clock_) clock_->advance(post_takes_);
    // Needs a batch from next_batch first: front() on an empty queue is undefined.
    return outcomes_.front();
  }
  void take_outcome(file_streaming::ReadReportBatch, file_streaming::ReportOutcome) override {
    outcomes_.pop_front();
  }
  std::size_t left() const { return outcomes_.size(); }

 private:
  std::deque<file_streaming::ReportOutcome> outcomes_;
  // Not owned and may be null; when set, it has to outlive the reporter.
  common::ManualClock* clock_;
  std::chrono::milliseconds post_takes_;
  uint64_t next_ = 0;
};

TEST(FileStreaming, QuitFlushSendsWhatIsQueuedWithinFiveSeconds) {
  using file_streaming::ReportOutcome;
  struct Case {
    std::deque<ReportOutcome> outcomes;
    std::chrono::milliseconds post_takes;
    const char* line;
    std::size_t left;
  };
  // A Retry ends the flush with later batches still queued, which is why one is left. In the last
  // row the first post takes 6000 ms, past the five-second bound. It is not cut off, but the bound
  // is seen before the second post, so that one stays.
  const Case cases[] = {
      {{}, {}, "[file-streaming] quit flush: nothing to send in 0 ms", 0},
      {{ReportOutcome::Delivered, ReportOutcome::Delivered},
       {},
       "quit flush: Delivered, Delivered in 0 ms",
       0},
      {{ReportOutcome::Delivered, ReportOutcome::Retry, ReportOutcome::Delivered},
       {},
       "quit flush: Delivered, Retry in 0 ms",
       1},
      {{ReportOutcome::Rejected}, {}, "quit flush: Rejected in 0 ms", 0},
      {{ReportOutcome::Delivered, ReportOutcome::Delivered},
       std::chrono::milliseconds(6000),
       "quit flush: Delivered, at the bound in 6000 ms",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::LogCapture log;
    common::ManualClock clock;
    auto reporter = std::make_shared<FakeReporter>(c.outcomes, &clock, c.post_takes);
    file_streaming::quit_flush(clock, reporter.get());
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(reporter->left(), c.left);
  }
}

TEST(FileStreaming, QuitFlushGivesUpOnAReporterBusyForFiveSeconds) {
  test_support::LogCapture log;
  common::ManualClock clock;
  // The flush's waiting moves this clock by itself, so the five seconds pass without a real wait.
  clock.set_auto_advance(true);
  auto reporter = std::make_shared<FakeReporter>(std::deque{file_streaming::ReportOutcome::Delivered});
  std::promise<void> held, release;
  std::thread post_in_flight([&] {
    // Holds the reporter's own lock, as a post in flight would, until the flush has given up.
    std::lock_guard lock(reporter->lock());
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the flush could get the lock before the thread does, and would then send the
  // batch.
  held.get_future().wait();
  file_streaming::quit_flush(clock, reporter.get());
  // Has to come before the join, as the thread holds the lock until this is set.
  release.set_value();
  post_in_flight.join();
  EXPECT_TRUE(
      log.contains("[file-streaming] quit flush: nothing sent, a post in flight held the reporter for 5000 "
                   "ms, at the bound"));
  EXPECT_EQ(reporter->left(), 1u);
}

}  // namespace
}  // namespace rovuvirod::desktop

/*
 * Runs real shell scripts under JobChild and checks the events they produce and which processes
 * survive. A test hands the sink of an Events object to spawn, waits for the terminated event, and
 * only then reads the collected lines, when the list is complete. Tests about leftover processes
 * have their scripts write pids to a file, which read_pids polls; gone and all_gone then look
 * those pids up in /proc.
 */
#include "rovuvirod/platform/job/job_object.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::job {
namespace {

using namespace std::chrono_literals;

// Collects a job's events and waits for its end.
class Events {
 public:
  // The returned function holds a bare this pointer, so the Events must outlive the job. The tests
  // declare events before job, which destroys the job first.
  std::function<void(ChildEvent)> sink() {
    return [this](ChildEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  // Returns nothing on a timeout. Only the last event is looked at, so an event arriving after
  // terminated would hide it and make the wait run out.
  std::optional<ChildEvent> wait_end(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] {
          return !events_.empty() && events_.back().kind == ChildEvent::Kind::terminated;
        }))
      return std::nullopt;
    return events_.back();
  }
  std::vector<std::string> lines(ChildEvent::Kind kind) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ChildEvent& e : events_)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }

 private:
  // Guards events_, which the sink may fill from another thread while a test waits or reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ChildEvent> events_;
};

// The script sees PATH and nothing else of the test's environment.
ChildOptions shell(std::string script) {
  return ChildOptions{"/bin/sh", {"-c", std::move(script)}, {{"PATH", "/usr/bin:/bin"}}};
}

// A process that is gone (or only a zombie nobody has reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name in parentheses may itself contain spaces or parentheses, so the last one is
  // sought. In "42 (sleep) S" it is at 9 and the state letter at 11.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// An empty list counts as gone at once, so callers first check that they have the pids they
// expect.
bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool done = true;
    for (pid_t p : pids) done = done && gone(p);
    if (done) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The pids a script wrote to `path`, one per line, once there are `count`.
std::vector<pid_t> read_pids(const std::filesystem::path& path, std::size_t count) {
  // The file is reopened on each round, as the script may not have created or filled it yet. After
  // 10 seconds the list comes back short, which callers catch by its size.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t p; in >> p;) pids.push_back(p);
    if (pids.size() >= count || std::chrono::steady_clock::now() > end) return pids;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(JobChild, ReportsOutputLinesAndTheExitCode) {
  Events events;
  // "three" has no newline and must still arrive as a line when the output ends.
  auto job = JobChild::spawn(shell("echo one; echo two >&2; printf 'three'; exit 3"), events.sink());
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_GT((*job)->pid(), 0);
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE(end->signal);
  EXPECT_EQ(events.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(events.lines(ChildEvent::Kind::stderr_line), (std::vector<std::string>{"two"}));
}

TEST(JobChild, TheEnvironmentIsExactlyTheOneGiven) {
  Events events;
  // HOME is not passed on, so the shell falls back to "none".
  ChildOptions options = shell("echo \"$ONLY-${HOME:-none}\"");
  options.env.emplace_back("ONLY", "this");
  auto job = JobChild::spawn(options, events.sink());
  ASSERT_TRUE(job);
  ASSERT_TRUE(events.wait_end());
  EXPECT_EQ(events.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"this-none"}));
}

TEST(JobChild, AProgramThatCannotRunFailsTheSpawn) {
  Events events;
  // The failed exec has to surface as an error from spawn itself, not as a later event.
  auto job = JobChild::spawn(ChildOptions{"/nonexistent/program", {}, {}}, events.sink());
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message, "spawn /nonexistent/program: " + common::os_text(ENOENT));
}

TEST(JobChild, LongLinesAreCutAtTheLimit) {
  Events events;
  ChildOptions options = shell("printf 'abcdefghij\\nxy'");
  // The ten letters arrive as pieces of 4, 4 and 2: the rest of a long line is passed on, not
  // dropped.
  options.max_line = 4;
  auto job = JobChild::spawn(options, events.sink());
  ASSERT_TRUE(job);
  ASSERT_TRUE(events.wait_end());
  EXPECT_EQ(events.lines(ChildEvent::Kind::stdout_line),
            (std::vector<std::string>{"abcd", "efgh", "ij", "xy"}));
}

TEST(JobChild, KillEndsTheProgramWithSigkill) {
  Events events;
  // exec puts sleep in the shell's place, so the signal reaches the very process the job started
  // and no child is left over.
  auto job = JobChild::spawn(shell("exec sleep 1000"), events.sink());
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->kill());
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_FALSE(end->code);
}

TEST(JobChild, ClosingTheJobEndsEveryProcessLeftBehind) {
  test_support::TempDir dir;
  const auto pids = dir / "pids";
  Events events;
  // One grandchild stays in the program's group, one leaves for a session
  // of its own; the program itself exits at once.
  auto job =
      JobChild::spawn(shell("sleep 1000 & echo $! >> " + pids.string() + "; setsid sh -c 'echo $$ >> " +
                            pids.string() + "; exec sleep 1000' & exit 0"),
                      events.sink());
  ASSERT_TRUE(job);
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  // The background processes may write their pids after the program has ended, so the end event is
  // not enough to go by. The inner exec keeps its pid, so the number written is that of the sleep.
  const std::vector<pid_t> left = read_pids(pids, 2);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t p : left) EXPECT_FALSE(gone(p)) << p;  // they outlive the program...
  (*job)->close();
  EXPECT_TRUE(all_gone(left));  // ...but not the job
}

TEST(JobChild, TheJobDiesWithTheProcessThatHoldsIt) {
  test_support::TempDir dir;
  const auto pids = dir / "pids";
  // A stand-in for the desktop: it starts a job and is then killed outright.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto job = JobChild::spawn(
        shell("echo $$ >> " + pids.string() + "; sleep 1000 & echo $! >> " + pids.string() + "; wait"),
        [](ChildEvent) {});
    if (!job) ::_exit(1);
    // The owner never leaves this loop, so job is not destroyed here, and SIGKILL runs no
    // destructors either: the tree has to end without close() being called.
    for (;;) ::pause();
  }
  // Waiting for both pids makes sure that the tree is running before its owner is killed.
  const std::vector<pid_t> tree = read_pids(pids, 2);
  ASSERT_EQ(tree.size(), 2u);
  ::kill(owner, SIGKILL);
  int status;
  ::waitpid(owner, &status, 0);
  EXPECT_TRUE(all_gone(tree));
}

}  // namespace
}  // namespace rovuvirod::platform::job

/*
 * Tests the oracle lookup and the process runner against real programs such as sh, cat, node and
 * Python. ScopedCi switches the CI variable that decides between skip and failure, and a fake
 * GoogleTest reporter catches that outcome so it does not become the outcome of the test itself.
 * Tests that need an oracle return early when the lookup gives an empty path.
 */
#include "rovuvirod/testing/oracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "rovuvirod/testing/process.h"

namespace rovuvirod::test_support {
namespace {

// Sets CI for the scope of one test, then puts the old value back.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value)
      ::setenv("CI", value, 1);
    else
      ::unsetenv("CI");
  }
  ~ScopedCi() {
    if (old_)
      ::setenv("CI", old_->c_str(), 1);
    else
      ::unsetenv("CI");
  }

 private:
  // Empty optional means CI was unset, which differs from set to an empty string and is restored
  // with unsetenv.
  std::optional<std::string> old_;
};

TEST(Oracle, MissingOracleSkipsOrFailsUnderCi) {
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type expected;
  };
  // "false" must act like an unset variable: only the exact text "true" turns a miss into a
  // failure.
  for (const Case& c :
       {Case{nullptr, ::testing::TestPartResult::kSkip}, Case{"false", ::testing::TestPartResult::kSkip},
        Case{"true", ::testing::TestPartResult::kFatalFailure}}) {
    ScopedCi ci(c.ci);
    ::testing::TestPartResultArray results;
    std::string path;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Runs inside the reporter's scope; the checks below come after it, so their own failures
      // reach the real test.
      path = find_oracle("rovuvirod-no-such-oracle");
    }
    EXPECT_TRUE(path.empty());
    ASSERT_EQ(results.size(), 1) << (c.ci ? c.ci : "unset");
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("rovuvirod-no-such-oracle"),
              std::string::npos);
  }
}

TEST(Oracle, LocatesProgramsOnPathAndByPath) {
  std::string sh = locate_program("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.front(), '/');
  // A name holding a slash comes back unchanged.
  EXPECT_EQ(locate_program(sh), sh);
  EXPECT_EQ(locate_program("rovuvirod-no-such-program"), "");
  EXPECT_EQ(locate_program("/etc/passwd"), "");  // not executable
}

TEST(Oracle, NodeLoadsThePinnedPackages) {
  NodeOracles oracle = find_node_oracle("gltf-validator");
  if (oracle.node.empty()) return;
  ProcessOptions options;
  // Node searches NODE_PATH for packages, so require works from any working directory.
  options.env = {"NODE_PATH=" + oracle.node_modules};
  auto r = run_process(
      {oracle.node, "-e", "process.stdout.write(typeof require('gltf-validator').validateBytes)"}, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "function") << r->err;
}

TEST(Process, FeedsStdinAndCapturesLargeOutput) {
  // More than a pipe buffer both ways: the runner must write and read at once.
  std::string input(1 << 20, 'x');
  // Every seventh byte gets a letter that depends on its position (0 gives a, 7 gives h, 14 gives
  // o), so lost or swapped chunks are likely to show in the comparison.
  for (size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>('a' + i % 26);
  auto r = run_process({"cat"}, input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "");
}

TEST(Process, ReportsExitCodeSignalEnvironmentAndDescriptors) {
  std::string python = find_python3();
  if (python.empty()) return;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The nine bytes wait in the pipe buffer. The write end is closed before the spawn, and the
  // child reads the bytes through its descriptor 3.
  ASSERT_EQ(::write(fds[1], "from fd 3", 9), 9);
  ::close(fds[1]);

  ProcessOptions options;
  options.env = {"ROVU_PROBE=probe value"};
  options.cwd = "/tmp";
  // The runner works on its own copy, so fds[0] is still open afterwards and is closed by the
  // test.
  options.fds = {{fds[0], 3}};
  auto r = run_process({python, "-c",
                        "import os, sys\n"
                        "sys.stdout.write(os.read(3, 100).decode() + '|' + os.getcwd())\n"
                        "sys.stderr.write(os.environ['ROVU_PROBE'])\n"
                        "sys.exit(3)\n"},
                       options);
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(r->out, "from fd 3|/tmp");
  EXPECT_EQ(r->err, "probe value");

  auto killed = run_process({python, "-c", "import os; os.kill(os.getpid(), 9)"});
  ASSERT_TRUE(killed);
  // Death by signal leaves exit_code at its initial -1, so ok() is false too.
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->signal, 9);
}

TEST(Process, MissingProgramIsAnError) {
  // No child runs here: the error from the failed spawn itself must carry the not_found kind.
  auto r = run_process({"rovuvirod-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::ErrorKind::not_found);
}

}  // namespace
}  // namespace rovuvirod::test_support

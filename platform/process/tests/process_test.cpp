// The system runner (exit codes, arguments kept whole, detached starts) and
// the recording runner that tests of its callers use.
#include "rovuvirod/platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace rovuvirod::platform::process {
namespace {

TEST(SystemRunner, ExitCodesAndWholeArguments) {
  auto runner = system_runner();
  EXPECT_EQ(runner->run("/bin/sh", {"-c", "exit 5"}).value(), 5);
  const auto dir = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "args";
  // Each argument, spaces and quotes included, arrives as one.
  EXPECT_EQ(runner
                ->run("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out.string(),
                                  "name=Rovuvirod Devices 1a", "program=C:\\Program Files\\x \"y\".exe"})
                .value(),
            0);
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "name=Rovuvirod Devices 1a|program=C:\\Program Files\\x \"y\".exe|");
  auto missing = runner->run(dir / "no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no-such-program"), std::string::npos);

  const auto flag = dir / "detached";
  ASSERT_TRUE(runner->start_detached("/bin/sh", {"-c", "sleep 0.1; touch \"$0\"", flag.string()}));
  for (int i = 0; i < 200 && !std::filesystem::exists(flag); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(flag));
  std::filesystem::remove_all(dir);
}

// pkexec as PATH finds it: a stand-in that records its arguments and ends
// as polkit's outcomes end it.
TEST(PkexecElevation, OutcomesOfTheRequest) {
  const auto dir = std::filesystem::temp_directory_path() / ("pkexec-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ("relative:" + dir.string() + ":" + old_path).c_str(), 1);
  using K = ElevationResult::Kind;
  struct Case {
    std::string body;
    ElevationResult want;
    std::chrono::milliseconds wait{30000};
  };
  const Case cases[] = {
      {"exit 5", {K::exited, 5, ""}},         // the elevated program's own code
      {"exit 126", {K::declined, 126, ""}},   // the user dismissed the dialog
      {"exit 127", {K::failed, 127, "127"}},  // no authorization to be had
      // Still running when the wait ends; it lets go of the test's output.
      {"exec >/dev/null 2>&1; sleep 3", {K::timed_out, 0, ""}, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "args");
    std::ofstream(dir / "pkexec") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.part\"\n"
                                  << "mv \"$(dirname \"$0\")/args.part\" \"$(dirname \"$0\")/args\"\n"
                                  << c.body << "\n";
    std::filesystem::permissions(dir / "pkexec", std::filesystem::perms::owner_all);
    const auto r =
        system_elevation()->run_elevated("/opt/a b/prog", {"--firewall-allow"}, std::nullopt, c.wait);
    EXPECT_EQ(r.kind, c.want.kind) << c.body;
    EXPECT_EQ(r.code, c.want.code) << c.body;
    EXPECT_EQ(r.error, c.want.error) << c.body;
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "args"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(dir / "args");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/opt/a b/prog|--firewall-allow|")
        << c.body;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(RecordingRunner, RecordsAndAnswersAsScripted) {
  RecordingRunner r;
  r.answer("netsh.exe", 1);
  r.answer("uninstall.exe", common::fail(common::ErrorKind::io, "refused"));
  EXPECT_EQ(r.run("C:\\Windows\\System32\\netsh.exe", {"a", "b c"}).value(), 1);
  EXPECT_EQ(r.run("/bin/other", {}).value(), 0);
  EXPECT_FALSE(r.start_detached("uninstall.exe", {"/S"}));
  const auto calls = r.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(calls[2].detached);
}

TEST(CurrentExe, IsThisTest) {
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "platform_process_tests");
  // The arguments the test was started with, as the test frame saw them.
  auto argv = ::testing::internal::GetArgvs();
  argv.erase(argv.begin());
  EXPECT_EQ(own_arguments(), argv);
}

}  // namespace
}  // namespace rovuvirod::platform::process

// The system runner (exit codes, arguments kept whole, detached starts) and
// the recording runner that tests of its callers use.
#include "rovuvirod/platform/process.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace rovuvirod::platform::process

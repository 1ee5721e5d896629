// The script runner the browser-side tests and benchmarks share: ending a
// script ends everything it started, so that a run that fails early leaves
// no driver or browser behind.
#include "peer_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace rovuvirod::platform::webrtc::test {
namespace {

using namespace std::chrono_literals;

// Whether the process has ended (it may wait as a zombie for its new
// parent to reap it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

TEST(Script, EndingAScriptEndsWhatItStarted) {
  pid_t started = -1;
  {
    Script script;
    ASSERT_TRUE(script.start({"/usr/bin/python3", "-c",
                              "import subprocess, time\n"
                              "child = subprocess.Popen(['sleep', '600'])\n"
                              "print(child.pid, flush=True)\n"
                              "time.sleep(600)\n"}));
    auto line = script.read_line(30s);
    ASSERT_TRUE(line);
    started = std::stoi(*line);
  }
  for (int i = 0; i < 500 && !ended(started); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(started));
  if (!ended(started)) ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc::test

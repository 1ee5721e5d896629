// run_process's timeout and the child's measured usage.
#include "rovuvirod/testing/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace rovuvirod::test_support {
namespace {

TEST(RunProcess, KillsAtTheTimeoutAndMeasuresTheChild) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto slept = run_process({"sleep", "30"}, options);
  ASSERT_TRUE(slept) << slept.error().message;
  EXPECT_TRUE(slept->timed_out);
  EXPECT_EQ(slept->signal, SIGKILL);
  EXPECT_LT(slept->wall_seconds, 20);

  // 64 MiB touched by the child show in its peak; it ends well in time.
  options.timeout = std::chrono::seconds(60);
  const auto filled = run_process({"/usr/bin/python3", "-c", "b = bytearray(64 << 20)"}, options);
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_FALSE(filled->timed_out);
  EXPECT_EQ(filled->exit_code, 0);
  EXPECT_GE(filled->peak_rss_bytes, std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace rovuvirod::test_support

// Sweeps a writer through every failing file call (see file_faults.h): the
// checks each writer of a stored file shares.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "rovuvirod/platform/file_faults.h"

namespace rovuvirod::desktop::testing {

// Runs `write()` with the plan's faults in force: its outcome and the call
// made to fail ("" when none was).
template <class Write>
auto under_faults(const platform::file::ScopedFaults::Plan& plan, Write&& write) {
  platform::file::ScopedFaults faults(plan);
  auto outcome = write();
  return std::pair{std::move(outcome), std::string(faults.failed_call())};
}

// Calls `attempt(plan)` for each call to fail in turn until a run fails none;
// it returns the call it saw fail. The sweep must take more than `min_runs`
// runs, and both the flush and the rename must have been failed on the way.
template <class Attempt>
void expect_sweep_through_flush_and_rename(platform::file::ScopedFaults::Plan plan, Attempt&& attempt,
                                           int min_runs = 5) {
  std::set<std::string> failed_calls;
  int runs = platform::file::sweep_faults(plan, [&](const platform::file::ScopedFaults::Plan& p) {
    std::string failed = attempt(p);
    failed_calls.insert(failed);
    return failed.empty();
  });
  EXPECT_GT(runs, min_runs);
  EXPECT_TRUE(failed_calls.contains("fsync"));
  EXPECT_TRUE(failed_calls.contains("rename"));
}

}  // namespace rovuvirod::desktop::testing

// Fails calls of the file layer on purpose, for tests: the Nth call through
// the system-call table fails with a chosen code, once or from then on, and
// reads and writes can be cut short. Linked by tests only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rovuvirod/platform/file_syscalls.h"

namespace rovuvirod::platform::file {

// Installs a table that counts every call from construction and fails the
// ones the plan names. One at a time, for the whole process.
class ScopedFaults {
 public:
  struct Plan {
    int fail_at = 0;                 // the number (from 1) of the call to fail; 0: none fails
    int error = EIO;                 // the code it fails with
    bool persistent = false;         // every later call fails too (never with EINTR, which is repeated)
    size_t max_transfer = SIZE_MAX;  // reads and writes move at most this many bytes a call
  };

  explicit ScopedFaults(Plan plan);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

  // The calls made so far.
  int calls() const;
  // The name of the first call made to fail ("pwrite", "close", ...); empty
  // when none was.
  std::string_view failed_call() const;
  bool fired() const { return !failed_call().empty(); }

 private:
  ScopedSyscalls installed_;
};

// Calls `attempt(plan)` with plan.fail_at set to 1, 2, ... until it returns
// true, which it does for a run in which nothing failed. The number of runs,
// or 0 when max_runs ran without such a run.
template <class Attempt>
int sweep_faults(ScopedFaults::Plan plan, Attempt&& attempt, int max_runs = 1000) {
  for (int n = 1; n <= max_runs; ++n) {
    plan.fail_at = n;
    if (attempt(plan)) return n;
  }
  return 0;
}

}  // namespace rovuvirod::platform::file

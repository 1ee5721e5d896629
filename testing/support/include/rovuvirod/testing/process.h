// Runs a whole program for a test: argv without a shell, bytes on its
// standard input, its standard output and error captured in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support {

struct ProcessOptions {
  std::string stdin_bytes;               // written, then stdin is closed
  std::vector<std::string> env;          // "K=V" entries set or replaced
  std::vector<std::string> unset_env;    // names removed from the environment
  std::string cwd;                       // empty: the caller's
  std::vector<std::pair<int, int>> fds;  // {parent fd, child fd} handed over
  // Past this long the child is killed (SIGKILL); zero: no limit.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exit_code = -1;                // -1 when ended by a signal
  int signal = 0;                    // the signal that ended it, else 0
  std::string out;                   // standard output
  std::string err;                   // standard error
  bool timed_out = false;            // killed at the timeout
  std::uint64_t peak_rss_bytes = 0;  // the child's largest resident set
  double cpu_seconds = 0;            // user and system time of the child
  double wall_seconds = 0;

  bool ok() const { return exit_code == 0; }
};

// Spawns argv[0] (looked up on PATH when it has no '/') and waits for it.
// Fails only when the program cannot be started.
common::Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                          const ProcessOptions& options = {});

// The common case: only standard input.
inline common::Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                                 std::string stdin_bytes) {
  ProcessOptions options;
  options.stdin_bytes = std::move(stdin_bytes);
  return run_process(argv, options);
}

}  // namespace rovuvirod::test_support

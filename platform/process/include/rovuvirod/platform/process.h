// Starting outside programs, as the desktop's lifecycle needs it: run one and
// wait for its exit code, start one detached, and start one with
// administrator rights after the user agreed (Windows: ShellExecuteExW with
// the "runas" verb; Linux: pkexec as PATH finds it, whose polkit agent asks
// the user; pkexec's 126 is the user's refusal, its 127 a request that could
// not be made).
//
// Every argument is passed as one argument, whatever spaces it holds; no
// shell ever reads them. Standard output and error of a run are discarded,
// standard input is inherited.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::process {

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program and waits (no limit); its exit code, or the error of
  // starting or waiting for it.
  virtual common::Result<int> run(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) = 0;
  // Starts the program without waiting; it outlives this process.
  virtual common::Status start_detached(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) = 0;
};

struct ElevationResult {
  enum class Kind : uint8_t {
    exited,     // the elevated program ended; `code` holds its exit code
    declined,   // the user refused
    timed_out,  // still running when the wait ended (it is not stopped)
    failed,     // the request could not be made; `error` says why
  };
  Kind kind = Kind::failed;
  int code = 0;
  std::string error;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Starts `program` with `args` elevated and waits up to `timeout`.
  // `parent` is the native handle of the window the prompt belongs to.
  virtual ElevationResult run_elevated(const std::filesystem::path& program,
                                       const std::vector<std::string>& args, std::optional<uint64_t> parent,
                                       std::chrono::milliseconds timeout) = 0;
};

std::shared_ptr<Runner> system_runner();
std::shared_ptr<Elevation> system_elevation();

// The path of the running executable.
common::Result<std::filesystem::path> current_exe();
// This process's own command-line arguments after its path.
std::vector<std::string> own_arguments();

// For tests: records each call's program and arguments and answers from a
// script (exit code or error per program name; 0 when unscripted).
class RecordingRunner final : public Runner {
 public:
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool detached = false;
  };
  void answer(std::string program_name, common::Result<int> result);
  std::vector<Call> calls() const;
  common::Result<int> run(const std::filesystem::path& program,
                          const std::vector<std::string>& args) override;
  common::Status start_detached(const std::filesystem::path& program,
                                const std::vector<std::string>& args) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, common::Result<int>>> answers_;
};

}  // namespace rovuvirod::platform::process

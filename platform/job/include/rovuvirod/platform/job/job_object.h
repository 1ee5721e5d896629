// A program started inside a job: the stand-in for a Windows job object that
// carries only the kill-on-close limit, with the program's output read line by
// line.
//
// Linux has no job objects. The job here is a small holder process of our
// own, forked (not executed) from this one:
//   - it makes itself the child subreaper, so every process the program
//     leaves behind is reparented to it and stays below it;
//   - it starts the program as its child, in a process group of its own,
//     with a parent-death signal (SIGKILL) that ends the program when the
//     holder goes;
//   - it reaps whatever ends below it and reports the program's pid and its
//     exit to us over a pipe;
//   - it watches a lifeline socket whose other end only this process holds.
//     When that end closes (close(), destruction, or this process dying in
//     any way, a crash or SIGKILL included), the holder kills the program's
//     process group and then, round after round, every child it has (the
//     orphans it adopted), and exits.
// So the whole tree dies with the job handle, grandchildren included, as the
// kill-on-close limit ends every process in a job.
//
// Where this differs from a job object: a descendant that starts a new
// session and is adopted by another subreaper before the holder kills it
// escapes; a process cannot be added to a job after its start.
//
// Ownership: a JobChild owns the holder, the pipes and one reader thread.
// Destroying it closes the job and waits for the holder and the thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::job {

// What happens to the program, as the reader thread sees it.
struct ChildEvent {
  enum class Kind : uint8_t {
    stdout_line,  // `text` is one line of standard output, without its end
    stderr_line,  // the same for standard error
    error,        // the job failed to read or report; `text` says why
    terminated,   // the program ended; the last event
  };
  Kind kind = Kind::terminated;
  std::string text;
  std::optional<int> code;    // terminated: the exit code, when it exited
  std::optional<int> signal;  // terminated: the signal that ended it
};

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // The program's whole environment, in order (nothing is inherited).
  std::vector<std::pair<std::string, std::string>> env;
  // A longer line is cut into pieces of this size, so a program that never
  // ends a line cannot make the reader hold more than this.
  std::size_t max_line = 16u << 20;
};

class JobChild {
 public:
  // Starts the program in a new job. `on_event` runs on the job's reader
  // thread, one event at a time, ending with `terminated`; it must not
  // destroy the JobChild. Fails when the holder cannot be made or the
  // program cannot be executed ("spawn {program}: {system error}").
  static common::Result<std::unique_ptr<JobChild>> spawn(ChildOptions options,
                                                         std::function<void(ChildEvent)> on_event);
  ~JobChild();
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;

  // The program's process id.
  pid_t pid() const { return pid_; }
  // Kills the program (SIGKILL) unless it has ended already; the rest of the
  // job lives until close(). Fails when the holder is gone.
  common::Status kill();
  // Ends every process in the job and waits for the holder and the reader.
  // Safe to call more than once, and from several threads.
  void close();

 private:
  JobChild() = default;
  struct Reader;
  std::mutex mutex_;  // kill() and close()
  pid_t pid_ = -1;
  pid_t holder_ = -1;
  int lifeline_ = -1;
  std::unique_ptr<Reader> reader_;
};

}  // namespace rovuvirod::platform::job

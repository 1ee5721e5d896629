/*
 * Starts a child with posix_spawnp and serves its three standard streams from one poll loop, so
 * neither side can block the other on a full pipe. run_process makes the pipes, copies the
 * descriptors to hand over, spawns, closes the child's ends, pumps bytes until its three pipe ends
 * are closed, and then reaps the child for its status and usage. Fd closes the descriptors on
 * every return path.
 */
#include "rovuvirod/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

extern char** environ;

namespace rovuvirod::test_support {
namespace {

using common::Result;

// Closes the descriptors it owns.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so when the vector of handed descriptors grows, no descriptor is
  // closed twice.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the parent's ends out of the child: if it inherited the write end of its
  // own stdin, it would never see end of file. dup2 clears the flag on the copies at 0, 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::os_error("pipe2", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Descriptors handed to the child are first copied above every target number,
// so that no dup2 in the child overwrites a source still to be copied.
constexpr int kHighFd = 64;

std::vector<std::string> child_environment(const ProcessOptions& options) {
  auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // Inherited entries with a matching key are dropped before options.env is appended, so a
  // replaced variable does not appear twice. unset_env filters only inherited entries; a name in
  // both lists is still set.
  auto replaced = [&](std::string_view key) {
    for (const auto& e : options.env)
      if (key_of(e) == key) return true;
    for (const auto& u : options.unset_env)
      if (u == key) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(key_of(*e))) env.emplace_back(*e);
  for (const auto& e : options.env) env.push_back(e);
  return env;
}

// Writing to a child that has closed its input must not kill the test.
void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction old {};
    // Only the default action is replaced, so a handler installed by the test stays. With the
    // signal ignored, write fails with EPIPE and the loop closes stdin.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ROVU_CHECK(!argv.empty(), "run_process needs a program");
  ignore_sigpipe_once();

  Pipe in = ROVU_TRY(make_pipe());
  Pipe out = ROVU_TRY(make_pipe());
  Pipe err = ROVU_TRY(make_pipe());

  std::vector<Fd> handed;
  for (const auto& [parent, child] : options.fds) {
    ROVU_CHECK(child >= 3 && child < kHighFd, "run_process hands over descriptors 3..63 only");
    // F_DUPFD_CLOEXEC gives the lowest free number from 64 up. With {5, 3} and {3, 5}, copying
    // straight would overwrite 3 before it was read; from the high copies both arrive intact.
    int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, kHighFd);
    if (copy < 0) return std::unexpected(common::os_error("fcntl F_DUPFD_CLOEXEC", errno));
    handed.emplace_back(copy);
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  // Runs after the three standard streams are in place, because a target in 3..63 may be the
  // number of a pipe end, which is no longer needed by then.
  for (size_t i = 0; i < handed.size(); ++i)
    ::posix_spawn_file_actions_adddup2(&actions, handed[i].fd, options.fds[i].second);
  if (!options.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  // These pointers aim into env, which must be complete beforehand and outlive the spawn; args and
  // argp follow the same rule.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(common::os_error("spawn " + argv[0], rc));
  // The parent must drop its copies of the child's ends, or reading out and err would never reach
  // end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  handed.clear();

  ProcessResult result;
  const auto started = std::chrono::steady_clock::now();
  std::string_view pending = options.stdin_bytes;
  if (pending.empty())
    in.write.reset();
  else
    ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);

  char buffer[65536];
  // poll skips entries whose descriptor is negative, so a stream that was reset simply drops out.
  while (in.write.fd >= 0 || out.read.fd >= 0 || err.read.fd >= 0) {
    pollfd fds[3] = {{in.write.fd, POLLOUT, 0}, {out.read.fd, POLLIN, 0}, {err.read.fd, POLLIN, 0}};
    int wait_ms = -1;
    if (options.timeout.count() > 0 && !result.timed_out) {
      const auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        // The pipes close when the child dies; what it wrote so far is kept.
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        // Ends the writing at once; the next rounds have no time limit and drain what is left in
        // the output pipes.
        in.write.reset();
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error("poll", errno));
    }
    // Any event counts, not just POLLOUT: a closed reader shows as POLLERR, and the failing write
    // then closes stdin.
    if (fds[0].revents != 0) {
      ssize_t n = ::write(in.write.fd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // EAGAIN and EINTR keep the rest of pending for a later round.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.write.reset();
    }
    for (auto [index, fd, sink] :
         {std::tuple{1, &out.read, &result.out}, std::tuple{2, &err.read, &result.err}}) {
      // A hang-up without data sets POLLHUP alone, and the read returning 0 is what closes this
      // end.
      if (fds[index].revents == 0) continue;
      ssize_t n = ::read(fd->fd, buffer, sizeof buffer);
      if (n > 0)
        sink->append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        fd->reset();
    }
  }

  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return std::unexpected(common::os_error("wait4", errno));
  }
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Linux reports ru_maxrss in KiB: 65536 becomes 67108864 bytes.
  result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  return result;
}

}  // namespace rovuvirod::test_support

/*
 * Runs a program as a job under a small forked holder process, so that the whole process tree can
 * be ended. spawn() forks the holder, which forks and executes the program and reports over a
 * status pipe; a reader thread in this process turns both output pipes and the final report into
 * events. The lifeline socket carries control the other way: a 'k' byte kills the program, while
 * closing it makes the holder kill everything below it and exit. close() relies on that order:
 * lifeline first, then waiting for the holder, then joining the reader.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "rovuvirod/platform/job/job_object.h"

namespace rovuvirod::platform::job {
namespace {

using common::ErrorKind;
using common::fail;

// The holder's descriptors once it has arranged them.
constexpr int kLifelineFd = 3;
constexpr int kStatusFd = 4;
constexpr int kOutFd = 5;
constexpr int kErrFd = 6;

// One report of the holder: a tag and a value, written in one piece (pipes
// write 8 bytes atomically).
struct Message {
  char tag;  // 'p' the program's pid, 'e' errno of a failed start, 'x' its wait status
  char pad[3];
  int32_t value;
};
static_assert(sizeof(Message) == 8);

// --- The holder. It runs between fork and _exit in a copy of a process that
// may have had other threads: only async-signal-safe calls, no allocation. ---

void write_message(int fd, char tag, int32_t value) {
  const Message m{tag, {0, 0, 0}, value};
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

// Where close_range fails, descriptors are closed one by one up to the soft limit. A limit of
// 1048576 or more, unlimited included, is replaced by 65536 to keep the loop short.
void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit limit {};
  const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                       ? static_cast<int>(limit.rlim_cur)
                       : 65536;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// "/proc/<pid>/task/<pid>/children" for the holder (one thread: tid = pid).
void children_path(char* out, pid_t self) {
  // Digits come out lowest first and are copied backwards: 407 is stored as 7, 0, 4. The longest
  // path, with two ten-digit numbers, takes 42 bytes with its terminator, within the caller's 64.
  char digits[16];
  int n = 0;
  for (auto v = static_cast<unsigned>(self); n == 0 || v != 0; v /= 10) digits[n++] = char('0' + v % 10);
  char* p = out;
  for (const char* s = "/proc/"; *s;) *p++ = *s++;
  for (int i = n; i > 0;) *p++ = digits[--i];
  for (const char* s = "/task/"; *s;) *p++ = *s++;
  for (int i = n; i > 0;) *p++ = digits[--i];
  for (const char* s = "/children"; *s;) *p++ = *s++;
  *p = '\0';
}

// The holder's children, at most `capacity`; -1 when they cannot be listed.
int list_children(pid_t self, pid_t* out, int capacity) {
  char path[64];
  children_path(path, self);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  // A read may split a number, so the one in progress lives outside the loop: "12" then "3 45 "
  // gives 123 and 45. Children beyond capacity are dropped here; kill_all() finds them in a later
  // round.
  pid_t current = 0;
  bool in_number = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        current = current * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        if (count < capacity) out[count++] = current;
        current = 0;
        in_number = false;
      }
    }
  }
  if (in_number && count < capacity) out[count++] = current;
  ::close(fd);
  return count;
}

// reported turns true once the program has been waited for. From then on its pid may belong to
// another process, so callers test the flag before they signal it.
void reap(pid_t program, bool& reported, int options) {
  int status = 0;
  for (pid_t w; (w = ::waitpid(-1, &status, options)) > 0 || (w < 0 && errno == EINTR);) {
    if (w == program && !reported) {
      reported = true;
      write_message(kStatusFd, 'x', status);
    }
  }
}

// Ends everything below the holder: the program's group while the program is
// there, then every child round by round (orphans of a killed child are
// reparented to the holder, the subreaper, and show up in the next round).
void kill_all(pid_t self, pid_t program, bool& reported) {
  if (!reported) ::kill(-program, SIGKILL);
  pid_t children[1024];
  for (int round = 0; round < 100000; ++round) {
    const int n = list_children(self, children, 1024);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) ::kill(children[i], SIGKILL);
    // Waiting for each killed child leaves the next list with only newly reparented processes and
    // those beyond the 1024 that fit.
    for (int i = 0; i < n; ++i) {
      int status = 0;
      pid_t w;
      while ((w = ::waitpid(children[i], &status, 0)) < 0 && errno == EINTR) {
      }
      if (w == program && !reported) {
        reported = true;
        write_message(kStatusFd, 'x', status);
      }
    }
  }
  reap(program, reported, WNOHANG);
}

// Empty, but needed: a caught signal interrupts ppoll, whereas SIGCHLD's default action would not,
// and SIG_IGN would make the kernel discard exit statuses.
void on_child_signal(int) {}

[[noreturn]] void run_holder(const char* program, char* const* argv, char* const* envp, const int (&fds)[4]) {
  // The four descriptors to 3..6, everything else closed.
  int high[4];
  // Copies go to 16 and above first, so that dup2 onto 3..6 cannot overwrite a source not yet
  // moved, as when the status pipe arrives as 3.
  for (int i = 0; i < 4; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 16);
    if (high[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < 4; ++i)
    if (::dup2(high[i], kLifelineFd + i) < 0) ::_exit(127);
  close_from(7);
  ::prctl(PR_SET_NAME, "rovuvirod-job", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t self = ::getpid();

  // SIGCHLD stays blocked except inside ppoll, so an exit always wakes it.
  struct sigaction action {};
  action.sa_handler = &on_child_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t blocked;
  ::sigfillset(&blocked);
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);

  // Both ends close on exec: a successful execve gives the holder end of file, a failed one sends
  // errno first. A child that exits before execve also gives end of file and shows up later as
  // exit status 127.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    write_message(kStatusFd, 'e', errno);
    ::_exit(1);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    write_message(kStatusFd, 'e', errno);
    ::_exit(1);
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);  // the holder died before the signal was armed
    // execve keeps ignored signals and the signal mask, so without this reset the program would
    // start with SIGPIPE ignored and its signals blocked.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGCHLD, &deflt, nullptr);
    ::sigaction(SIGPIPE, &deflt, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(kOutFd, 1) < 0 || ::dup2(kErrFd, 2) < 0) ::_exit(127);
    for (int fd : {kLifelineFd, kStatusFd, kOutFd, kErrFd, exec_pipe[0]}) ::close(fd);
    if (null > 2) ::close(null);
    ::execve(program, argv, envp);
    const int err = errno;
    while (::write(exec_pipe[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  ::close(kOutFd);
  ::close(kErrFd);
  int err = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (n == sizeof err) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    write_message(kStatusFd, 'e', err);
    ::_exit(1);
  }
  write_message(kStatusFd, 'p', child);

  bool reported = false;
  sigset_t wake;
  ::sigemptyset(&wake);
  for (;;) {
    struct pollfd p {
      kLifelineFd, POLLIN, 0
    };
    const struct timespec tick { 1, 0 };
    // The empty mask applies only during the wait, so an exit just after reap() stays pending and
    // interrupts ppoll at once. The one-second tick repeats the reaping even without a signal.
    const int r = ::ppoll(&p, 1, &tick, &wake);
    reap(child, reported, WNOHANG);
    if (r <= 0 || p.revents == 0) continue;
    char byte;
    const ssize_t k = ::read(kLifelineFd, &byte, 1);
    if (k < 0 && errno == EINTR) continue;
    // A 'k' signals only the program, not its descendants. End of file, or a read error other than
    // EINTR, goes on to kill_all().
    if (k == 1) {
      if (byte == 'k' && !reported) ::kill(child, SIGKILL);
      continue;
    }
    kill_all(self, child, reported);
    ::_exit(0);
  }
}

// --- This process's side. ---

common::Error os(std::string_view what, int err) {
  return common::os_error(what, err);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct JobChild::Reader {
  int status = -1;
  int out = -1;
  int err = -1;
  std::size_t max_line = 0;
  std::function<void(ChildEvent)> on_event;
  std::thread thread;

  ~Reader() {
    close_fd(status);
    close_fd(out);
    close_fd(err);
  }

  // Splits what was read into lines; `partial` keeps an unfinished line.
  void take(std::string& partial, const char* data, std::size_t size, ChildEvent::Kind kind) {
    for (std::size_t i = 0; i < size;) {
      const void* nl = std::memchr(data + i, '\n', size - i);
      const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
      std::size_t piece = end - i;
      // partial stays shorter than max_line between steps, so fit is at least 1. With max_line 4,
      // partial "ab" and data "cdefg" plus a newline, this emits "abcd" and leaves "efg" for the
      // newline to finish.
      while (partial.size() + piece >= max_line) {
        const std::size_t fit = max_line - partial.size();
        partial.append(data + i, fit);
        i += fit;
        piece -= fit;
        on_event(ChildEvent{kind, std::exchange(partial, {}), {}, {}});
      }
      partial.append(data + i, piece);
      i += piece;
      if (nl) {
        on_event(ChildEvent{kind, std::exchange(partial, {}), {}, {}});
        ++i;
      }
    }
  }

  // Reads what one output pipe has now; false at its end.
  bool drain(int& fd, std::string& partial, ChildEvent::Kind kind) {
    char buffer[65536];
    // Reads until the pipe is empty, which needs the O_NONBLOCK set in spawn(). At the end or on
    // an error fd becomes -1, an entry poll ignores.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        take(partial, buffer, static_cast<std::size_t>(n), kind);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) on_event(ChildEvent{ChildEvent::Kind::error, common::os_text(errno), {}, {}});
      close_fd(fd);
      return false;
    }
  }

  void run() {
    std::string out_line, err_line;
    char message[sizeof(Message)];
    std::size_t have = 0;
    // Keeps its empty code and signal if the holder goes without an 'x' report.
    ChildEvent end{ChildEvent::Kind::terminated, {}, {}, {}};
    for (;;) {
      struct pollfd p[3] = {{status, POLLIN, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
      const int r = ::poll(p, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        on_event(ChildEvent{ChildEvent::Kind::error, common::os_text(errno), {}, {}});
        break;
      }
      if (p[1].revents) drain(out, out_line, ChildEvent::Kind::stdout_line);
      if (p[2].revents) drain(err, err_line, ChildEvent::Kind::stderr_line);
      if (!p[0].revents) continue;
      const ssize_t n = ::read(status, message + have, sizeof message - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the holder is gone without a report
      have += static_cast<std::size_t>(n);
      if (have < sizeof message) continue;
      have = 0;
      Message m;
      std::memcpy(&m, message, sizeof m);
      if (m.tag != 'x') continue;
      if (WIFEXITED(m.value)) end.code = WEXITSTATUS(m.value);
      if (WIFSIGNALED(m.value)) end.signal = WTERMSIG(m.value);
      break;
    }
    // What the program wrote before it ended, as far as it is there now.
    if (out >= 0) drain(out, out_line, ChildEvent::Kind::stdout_line);
    // A descendant that still holds a pipe open does not delay the end, because drain() returns
    // once the pipe is empty. Unfinished last lines follow, and terminated is the last event.
    if (err >= 0) drain(err, err_line, ChildEvent::Kind::stderr_line);
    if (!out_line.empty()) on_event(ChildEvent{ChildEvent::Kind::stdout_line, std::move(out_line), {}, {}});
    if (!err_line.empty()) on_event(ChildEvent{ChildEvent::Kind::stderr_line, std::move(err_line), {}, {}});
    on_event(std::move(end));
  }
};

common::Result<std::unique_ptr<JobChild>> JobChild::spawn(ChildOptions options,
                                                          std::function<void(ChildEvent)> on_event) {
  const std::string program = options.program.string();
  std::vector<std::string> args;
  args.push_back(program);
  for (std::string& a : options.args) args.push_back(std::move(a));
  std::vector<std::string> env;
  for (auto& [name, value] : options.env) env.push_back(name + "=" + value);
  // Pointers are taken only once args and env are complete, since a growing vector moves its
  // strings. All this happens before fork because the holder must not allocate. The program's
  // environment is options.env alone.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int life[2] = {-1, -1}, status[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {life, status, out, err}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life) != 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
      ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(os("job pipes", e));
  }
  const pid_t holder = ::fork();
  if (holder < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(os("fork the job holder", e));
  }
  if (holder == 0) {
    const int fds[4] = {life[1], status[1], out[1], err[1]};
    run_holder(program.c_str(), argv.data(), envp.data(), fds);
  }
  // With its own copies of these ends open, this process would never see end of file on the status
  // pipe, and the read below could block after the holder's death.
  close_fd(life[1]);
  close_fd(status[1]);
  close_fd(out[1]);
  close_fd(err[1]);

  std::unique_ptr<JobChild> job(new JobChild());
  job->holder_ = holder;
  job->lifeline_ = life[0];
  auto reader = std::make_unique<Reader>();
  reader->status = status[0];
  reader->out = out[0];
  reader->err = err[0];
  // At least 1, as take() would emit empty pieces forever with 0.
  reader->max_line = std::max<std::size_t>(options.max_line, 1);
  reader->on_event = std::move(on_event);
  job->reader_ = std::move(reader);

  Message first{};
  std::size_t have = 0;
  while (have < sizeof first) {
    const ssize_t n =
        ::read(job->reader_->status, reinterpret_cast<char*>(&first) + have, sizeof first - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A missing or short report means the holder ended early and becomes ECHILD; 'e' carries the
  // errno of the failed start. No reader thread exists yet, so close() only collects the holder
  // and frees the descriptors.
  if (have < sizeof first || first.tag != 'p') {
    const int e = have == sizeof first && first.tag == 'e' ? first.value : ECHILD;
    job->close();
    return std::unexpected(
        common::Error{common::kind_from_errno(e), "spawn " + program + ": " + common::os_text(e)});
  }
  job->pid_ = first.value;
  // Only the read ends change. The two ends of a pipe have separate flags, so the program's writes
  // still block when it is full.
  for (int fd : {job->reader_->out, job->reader_->err})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Reader* r = job->reader_.get();
  try {
    r->thread = std::thread([r] { r->run(); });
  } catch (const std::system_error& e) {
    job->close();
    return fail(ErrorKind::resource_exhausted, std::string("job reader thread: ") + e.what());
  }
  return job;
}

JobChild::~JobChild() {
  close();
}

common::Status JobChild::kill() {
  std::lock_guard lock(mutex_);
  const char byte = 'k';
  // Success means the byte was sent, not that the program is dead. The holder outlives the
  // program, so a late kill can succeed without effect.
  if (lifeline_ < 0 || ::send(lifeline_, &byte, 1, MSG_NOSIGNAL) != 1)
    return fail(ErrorKind::unavailable, "the job has ended");
  return {};
}

void JobChild::close() {
  // Held until the reader thread is joined, so on_event must not call kill() or close() on this
  // object.
  std::lock_guard lock(mutex_);
  close_fd(lifeline_);
  // The -1 left behind, like the reset reader, makes a second close() harmless, as when the
  // destructor follows an explicit call.
  if (holder_ > 0) {
    int status;
    while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
    holder_ = -1;
  }
  if (reader_ && reader_->thread.joinable()) reader_->thread.join();
  reader_.reset();
}

}  // namespace rovuvirod::platform::job

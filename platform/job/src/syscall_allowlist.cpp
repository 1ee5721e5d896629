// The worker's system-call allowlist (libseccomp). Found by tracing the
// converter over every fixture family, slot and path mode, and its abort
// path; each entry says who needs it.
#include "syscall_allowlist.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace rovuvirod::platform::job {
namespace {

using enum Args;
using enum During;

constexpr AllowedCall kAllowed[] = {
    // Input and output on descriptors the worker holds. Most of them it
    // shares with its caller (inherited slots, the standard streams): once
    // its files are open it reads and writes them only at positions of its
    // own, so that neither their offsets nor their flags change under the
    // caller.
    {"read", any, process_only, "standard input (the job)"},
    {"read", standard_input, integrity_only, "the narrower form: standard input alone"},
    {"readv", any, process_only, "the C library's buffered reads"},
    {"readv", standard_input, integrity_only, "the narrower form: standard input alone"},
    {"pread64", any, both, "whole-file reads of the source and dependencies"},
    {"write", any, both, "standard output (report) and standard error (progress, notes)"},
    {"pwrite64", any, both, "the output: zero-length access probe and the GLB"},
    {"writev", any, both, "the C library's buffered writes"},
    {"pwritev", any, both, "gathered writes of the file layer"},
    {"lseek", any, process_only, "the file layer's seek"},
    {"ftruncate", any, both, "the output: emptied when accepted and on interrupt, cut to the GLB's size"},
    {"close", any, both, "inputs closed once read, the output after writing"},
    {"close_range", any, process_only,
     "the descriptors the job did not give, closed before the integrity step"},
    {"fstat", any, both, "sizes and kinds of the slots and paths"},
    {"newfstatat", any, both, "fstat through the C library; link checks of the path walk"},
    {"statx", any, both, "the C library's fstat on some kernels"},
    {"fcntl", set_file_flags, process_only, "the file layer clears O_NONBLOCK on the inputs it opens itself"},
    {"ioctl", terminal_query, both, "the C library asks whether standard output is a terminal"},
    {"readlink", any, both, "final paths of open files through /proc/self/fd"},
    {"getdents64", any, both, "the confinement self-test lists the home folder"},
    // Opening files by path: path mode opens the root, the source and every
    // dependency and creates the output before the integrity step. After it
    // no path is opened at all.
    {"openat", any, process_only, "path mode: the root, the inputs and the new output"},
    {"open", any, process_only, "the same through older C library entry points"},
    {"openat2", any, process_only, "path mode opens without following links"},
    // Memory.
    {"brk", any, both, "the heap"},
    {"mmap", no_exec, both, "large allocations and thread stacks"},
    {"munmap", any, both, "freeing large allocations"},
    {"mremap", any, both, "growing large allocations"},
    {"mprotect", no_exec, both, "thread stack guard pages"},
    {"madvise", any, both, "the allocator returning memory and faulting large blocks in"},
    {"mincore", any, both, "which pages of a large block are resident (and the sanitizer's stack checks)"},
    // Threads and their synchronisation.
    {"clone", thread_clone, both, "worker threads (the USD reader, parallel phases, page fault-in helpers)"},
    {"futex", any, both, "mutexes, condition variables, joins"},
    {"set_robust_list", any, both, "every new thread"},
    {"rseq", any, both, "every new thread"},
    {"sched_getaffinity", any, both, "the number of threads to start"},
    {"sched_yield", any, both, "spin-then-wait locks"},
    {"gettid", any, both, "thread identity"},
    {"getpid", any, both, "raise and abort address this process"},
    {"exit", any, both, "a thread ending"},
    {"exit_group", any, both, "the process ending"},
    // Signals: the interrupt handler that empties the output, and abort.
    {"rt_sigaction", any, both, "installing the interrupt handlers; abort"},
    {"rt_sigprocmask", any, both, "thread start and abort block signals"},
    {"rt_sigreturn", any, both, "returning from a handler"},
    {"sigaltstack", any, both, "handlers on their own stack"},
    {"tgkill", own_process, both, "abort signals its own thread"},
    // Time and randomness.
    {"clock_gettime", any, both, "phase timings (when the vDSO is not used)"},
    {"clock_getres", any, both, "phase timings"},
    {"gettimeofday", any, both, "the C library's clocks"},
    {"clock_nanosleep", any, both, "waits with a timeout"},
    {"nanosleep", any, both, "waits with a timeout"},
    {"getrandom", any, both, "hash keys (the USD library's tables, the standard library's seeds)"},
    // Limits and filters.
    {"prlimit64", own_limits, process_only, "the job's memory limit, set after confinement"},
    {"prlimit64", query_own_limits, integrity_only, "the C library reads the stack limit"},
    {"prctl", set_no_new_privs, both, "loading the integrity filter repeats it"},
    {"seccomp", any, both, "loading the integrity filter (filters only ever add limits)"},
    {"landlock_create_ruleset", any, process_only, "the integrity step's path restriction"},
    {"landlock_restrict_self", any, process_only, "the integrity step's path restriction"},
#if defined(ROVUVIROD_SANITIZED)
    // The sanitizer runtime, in sanitizer builds only.
    {"sched_setaffinity", any, both, "sanitizer runtime"},
    {"getppid", any, both, "sanitizer runtime reports"},
    {"prctl", not_set_dumpable, both, "sanitizer runtime (thread names, reading the dumpable state)"},
    {"getrlimit", any, both, "sanitizer runtime"},
    {"uname", any, both, "sanitizer runtime reports"},
    {"munlock", any, both, "sanitizer runtime"},
    {"pipe", any, both, "sanitizer runtime's readable-memory probe (the vptr check)"},
    {"pipe2", any, both, "sanitizer runtime's readable-memory probe (the vptr check)"},
#endif
};

constexpr AnsweredCall kAnswered[] = {
    // clone3 passes its flags in memory the filter cannot read; ENOSYS makes
    // the C library use clone, whose flags it can.
    {"clone3", ENOSYS, both},
    // io_uring would open and write without passing through the filter.
    {"io_uring_setup", ENOSYS, both},
};

constexpr auto kExec = static_cast<scmp_datum_t>(PROT_EXEC);
// Every namespace a new task could be given; CLONE_NEWTIME is left out, as
// clone reads that bit as part of the exit signal.
constexpr auto kNamespaces =
    static_cast<scmp_datum_t>(CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                              CLONE_NEWPID | CLONE_NEWNET);

bool holds(During during, Stage stage) {
  switch (during) {
    case both:
      return true;
    case process_only:
      return stage == Stage::process;
    case integrity_only:
      return stage == Stage::integrity;
  }
  return false;
}

// The argument comparisons of an entry.
std::vector<scmp_arg_cmp> comparisons(const AllowedCall& entry) {
  switch (entry.args) {
    case any:
      return {};
    case thread_clone:
      return {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kNamespaces, CLONE_THREAD)};
    case no_exec:
      return {SCMP_A2(SCMP_CMP_MASKED_EQ, kExec, 0)};
    case set_file_flags:
      // Never O_ASYNC, nor F_SETOWN, F_SETOWN_EX or F_SETSIG: with them the
      // kernel would signal a process of the worker's choice.
      return {SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)};
    case own_process:
      return {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))};
    case own_limits:
      return {SCMP_A0(SCMP_CMP_EQ, 0)};
    case standard_input:
      return {SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO)};
    case query_own_limits:
      return {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)};
    case terminal_query:
      return {SCMP_A1(SCMP_CMP_EQ, TCGETS)};
    case set_no_new_privs:
      return {SCMP_A0(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS)};
    case not_set_dumpable:
      return {SCMP_A0(SCMP_CMP_NE, PR_SET_DUMPABLE)};
  }
  return {};
}

class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_ERRNO(EPERM))) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool ok() const { return ctx_ != nullptr; }

  // Names the installed libseccomp does not know are skipped: the kernel it
  // was built for has no such call either.
  int add(const char* call, uint32_t action, const std::vector<scmp_arg_cmp>& when) {
    int nr = seccomp_syscall_resolve_name(call);
    if (nr == __NR_SCMP_ERROR) return 0;
    int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(when.size()),
                                    when.empty() ? nullptr : when.data());
    return rc < 0 ? -rc : 0;
  }

  int load() {
    int rc = seccomp_load(ctx_);
    return rc < 0 ? -rc : 0;
  }

 private:
  scmp_filter_ctx ctx_;
};

}  // namespace

std::span<const AllowedCall> allowed_calls() {
  return kAllowed;
}

std::span<const AnsweredCall> answered_calls() {
  return kAnswered;
}

int install_allowlist(Stage stage) {
  Filter filter;
  if (!filter.ok()) return ENOMEM;
  for (const AnsweredCall& entry : kAnswered)
    if (holds(entry.during, stage))
      if (int rc = filter.add(entry.call, SCMP_ACT_ERRNO(static_cast<uint32_t>(entry.err)), {}); rc != 0)
        return rc;
  for (const AllowedCall& entry : kAllowed)
    if (holds(entry.during, stage))
      if (int rc = filter.add(entry.call, SCMP_ACT_ALLOW, comparisons(entry)); rc != 0) return rc;
  return filter.load();
}

}  // namespace rovuvirod::platform::job

// Linux measures: prctl, rlimits and two seccomp filters (libseccomp).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <initializer_list>

#include "rovuvirod/platform/job/confinement.h"

namespace rovuvirod::platform::job {

bool can_list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

namespace {

int errno_of(int rc) {
  return rc == 0 ? 0 : errno;
}

int set_pdeathsig() {
  return errno_of(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
}

int set_no_core() {
  struct rlimit none {};
  return errno_of(::setrlimit(RLIMIT_CORE, &none));
}

int set_no_new_privs() {
  return errno_of(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
}

// A filter under construction; released in every case.
class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool ok() const { return ctx_ != nullptr; }

  // Refuses a call by name with `err`, optionally only when the comparisons
  // hold. Names the installed libseccomp does not know are skipped: the kernel
  // it was built for has no such call either.
  int deny(const char* call, int err, std::initializer_list<scmp_arg_cmp> when = {}) {
    int nr = seccomp_syscall_resolve_name(call);
    if (nr == __NR_SCMP_ERROR) return 0;
    return deny_number(nr, err, when);
  }

  int deny_number(int nr, int err, std::initializer_list<scmp_arg_cmp> when = {}) {
    int rc = seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(err), nr, static_cast<unsigned>(when.size()),
                                    when.size() == 0 ? nullptr : when.begin());
    return rc < 0 ? -rc : 0;
  }

  int load() {
    int rc = seccomp_load(ctx_);
    return rc < 0 ? -rc : 0;
  }

 private:
  scmp_filter_ctx ctx_;
};

// Runs the rule additions in order and stops at the first failure.
int first_failure(std::initializer_list<int> results) {
  for (int rc : results)
    if (rc != 0) return rc;
  return 0;
}

int install_process_filter() {
  Filter filter;
  if (!filter.ok()) return ENOMEM;
  constexpr auto kExec = static_cast<scmp_datum_t>(PROT_EXEC);
  int rc = first_failure({
      filter.deny("execve", EPERM),
      filter.deny("execveat", EPERM),
      filter.deny("fork", EPERM),
      filter.deny("vfork", EPERM),
      // A clone without CLONE_THREAD makes a process; threads still start.
      filter.deny("clone", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}),
      // clone3 passes its flags in memory the filter cannot read.
      filter.deny("clone3", ENOSYS),
      filter.deny("socket", EPERM),
      filter.deny("socketpair", EPERM),
      filter.deny("mmap", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, kExec, kExec)}),
      filter.deny("mprotect", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, kExec, kExec)}),
      filter.deny("pkey_mprotect", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, kExec, kExec)}),
  });
  return rc != 0 ? rc : filter.load();
}

}  // namespace

const std::vector<Measure>& platform_measures() {
  static const std::vector<Measure> measures = {
      {"pdeathsig", "PR_SET_PDEATHSIG", set_pdeathsig},
      {"no_core", "RLIMIT_CORE", set_no_core},
      {"no_new_privs", "PR_SET_NO_NEW_PRIVS", set_no_new_privs},
      {"seccomp", "seccomp", install_process_filter},
  };
  return measures;
}

std::optional<std::string> apply_memory_limit(uint64_t limit) {
#if defined(ROVUVIROD_SANITIZED)
  (void)limit;
  return std::string("RLIMIT_DATA is off in sanitizer builds");
#else
  uint64_t hard = hard_memory_limit(limit);
  struct rlimit data {};
  data.rlim_cur = data.rlim_max = hard == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(hard);
  if (::setrlimit(RLIMIT_DATA, &data) != 0) return "RLIMIT_DATA: error " + std::to_string(errno);
  return std::nullopt;
#endif
}

std::optional<std::string> lower_integrity() {
  Filter filter;
  if (!filter.ok()) return std::string("seccomp_init: error ") + std::to_string(ENOMEM);
  int rc = 0;
  // Opening for writing, creating or truncating.
  for (auto bit : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC}) {
    auto mask = static_cast<scmp_datum_t>(bit);
    rc = first_failure({rc, filter.deny("open", EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, mask, mask)}),
                        filter.deny("openat", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, mask, mask)})});
  }
  // openat2 passes its flags in memory; io_uring would open and rename
  // without passing through this filter at all.
  rc = first_failure({rc, filter.deny("openat2", ENOSYS), filter.deny("io_uring_setup", ENOSYS)});
  for (const char* call :
       {"creat",        "rename",   "renameat",  "renameat2", "link",      "linkat",    "symlink",
        "symlinkat",    "unlink",   "unlinkat",  "mkdir",     "mkdirat",   "rmdir",     "mknod",
        "mknodat",      "truncate", "chmod",     "fchmodat",  "chown",     "lchown",    "fchownat",
        "utime",        "utimes",   "utimensat", "futimesat", "setxattr",  "lsetxattr", "removexattr",
        "lremovexattr", "mount",    "umount2",   "chroot",    "pivot_root"})
    rc = first_failure({rc, filter.deny(call, EPERM)});
#if defined(__x86_64__)
  // fchmodat2 (kernel 6.6) is newer than the libseccomp of this system.
  rc = first_failure({rc, filter.deny_number(452, EPERM)});
#endif
  if (rc != 0) return "seccomp_rule_add: error " + std::to_string(rc);
  rc = filter.load();
  if (rc != 0) return "seccomp_load: error " + std::to_string(rc);
  return std::nullopt;
}

}  // namespace rovuvirod::platform::job

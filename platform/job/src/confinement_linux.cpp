// Linux measures: prctl, rlimits, the two allowlist filters and Landlock.
#include <dirent.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "rovuvirod/platform/job/confinement.h"
#include "syscall_allowlist.h"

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

// Not dumpable: no core file, and no process of the same user may attach
// to it or read its memory. The filter keeps it so (prctl is not allowed).
int set_not_dumpable() {
  return errno_of(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

int install_process_filter() {
  return install_allowlist(Stage::process);
}

// Every file system right of the Landlock ABI `abi`: the thirteen of the
// first ABI, then refer (2), truncate (3) and device ioctls (5).
uint64_t landlock_rights(long abi) {
  uint64_t rights = (uint64_t{1} << 13) - 1;
  if (abi >= 2) rights |= uint64_t{1} << 13;
  if (abi >= 3) rights |= uint64_t{1} << 14;
  if (abi >= 5) rights |= uint64_t{1} << 15;
  return rights;
}

}  // namespace

int restrict_all_paths() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return errno;
  // A ruleset that handles every right and allows none: no path can be
  // opened, listed, created or removed. Descriptors open before keep their
  // access, the output's truncation included.
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = landlock_rights(abi);
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return errno;
  int err = 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0) != 0)
    err = errno;
  ::close(static_cast<int>(ruleset));
  return err;
}

const std::vector<Measure>& platform_measures() {
  static const std::vector<Measure> measures = {
      {"pdeathsig", "PR_SET_PDEATHSIG", set_pdeathsig},
      {"no_core", "RLIMIT_CORE", set_no_core},
      {"not_dumpable", "PR_SET_DUMPABLE", set_not_dumpable},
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

std::optional<std::string> apply_output_limit(uint64_t bytes) {
  // Past the limit the kernel would end the process with SIGXFSZ; ignored,
  // the call fails with EFBIG instead.
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return "SIGXFSZ: error " + std::to_string(errno);
  struct rlimit size {};
  size.rlim_cur = size.rlim_max = bytes >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return "RLIMIT_FSIZE: error " + std::to_string(errno);
  return std::nullopt;
}

int close_other_descriptors(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < first) continue;
    if (static_cast<unsigned>(fd) > first && ::close_range(first, static_cast<unsigned>(fd) - 1, 0) != 0)
      return errno;
    first = static_cast<unsigned>(fd) + 1;
  }
  return ::close_range(first, UINT_MAX, 0) != 0 ? errno : 0;
}

std::optional<std::string> lower_integrity(std::vector<int> keep) {
  if (int rc = close_other_descriptors(std::move(keep)); rc != 0)
    return "close_range: error " + std::to_string(rc);
  // Landlock next: the integrity filter refuses its calls. A kernel without
  // it (or with it switched off) leaves the filter's refusal of every open.
  if (int rc = restrict_all_paths(); rc != 0 && rc != ENOSYS && rc != EOPNOTSUPP)
    return "landlock: error " + std::to_string(rc);
  if (int rc = install_allowlist(Stage::integrity); rc != 0) return "seccomp: error " + std::to_string(rc);
  return std::nullopt;
}

}  // namespace rovuvirod::platform::job

// The system calls a confined worker may make, as one table, and the two
// seccomp filters built from it. Everything not listed fails with EPERM.
#pragma once

#include <span>

namespace rovuvirod::platform::job {

// The two filters: the first from confinement on, the second stacked on it
// once the worker has opened its files. A call must pass both.
enum class Stage {
  process,    // from confinement until the files are open
  integrity,  // after that, for the rest of the process
};

// What of a call's arguments an entry allows.
enum class Args {
  any,
  thread_clone,      // clone with CLONE_THREAD and no namespace: threads, never processes
  no_exec,           // mmap/mprotect without PROT_EXEC
  set_file_flags,    // fcntl F_SETFL without O_ASYNC
  own_process,       // tgkill aimed at a thread of this process
  own_limits,        // prlimit64 on this process
  standard_input,    // read or readv of descriptor 0
  query_own_limits,  // prlimit64 on this process, reading only
  terminal_query,    // ioctl TCGETS (isatty)
  set_no_new_privs,  // prctl(PR_SET_NO_NEW_PRIVS), which loading a filter repeats
  not_set_dumpable,  // prctl with any option but PR_SET_DUMPABLE
};

// When an entry holds.
enum class During {
  both,
  process_only,    // until the integrity step
  integrity_only,  // the narrower form of a process_only entry
};

struct AllowedCall {
  const char* call;
  Args args;
  During during;
  const char* who;  // who needs it
};

// Calls answered with a chosen errno instead of EPERM, so that the C
// library falls back to a call the filter can check.
struct AnsweredCall {
  const char* call;
  int err;
  During during;
};

std::span<const AllowedCall> allowed_calls();
std::span<const AnsweredCall> answered_calls();

// Builds and loads the filter of a stage: 0, or the errno of the failure.
int install_allowlist(Stage stage);

}  // namespace rovuvirod::platform::job

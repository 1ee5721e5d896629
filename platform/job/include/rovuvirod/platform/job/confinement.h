// Self-confinement of a worker process that parses untrusted files.
//
// In place of a job object, mitigation policies and a lowered integrity level,
// the Linux layer applies:
//   - "pdeathsig": PR_SET_PDEATHSIG, so the process dies with its parent;
//   - "no_core": RLIMIT_CORE 0, so a crash leaves no core dump;
//   - "not_dumpable": PR_SET_DUMPABLE 0, so no process of the same user
//     attaches to it or reads its memory;
//   - "no_new_privs": PR_SET_NO_NEW_PRIVS;
//   - "seccomp": an allowlist of the calls the worker makes (one table,
//     syscall_allowlist.cpp); every other call fails with EPERM: exec, fork,
//     sockets, executable memory, other processes, namespaces, mode changes,
//     fcntl commands that would have the kernel signal another process;
//     clone3 is answered ENOSYS so the C library falls back to clone for
//     threads, whose flags the filter reads (no namespace flags);
//   - the memory limit as RLIMIT_DATA, and the output's cap as
//     RLIMIT_FSIZE (no file of the worker's grows past it);
//   - the integrity step, once the job's files are all open: every other
//     descriptor closed, a Landlock ruleset that allows no path at all
//     (where the kernel has Landlock), and a second allowlist stacked on
//     the first that refuses every open, and every call that would change
//     a descriptor the worker shares with its caller (its offset, by lseek
//     or read; its flags, by fcntl), so the worker behaves the same with or
//     without Landlock.
// Filters only ever add restrictions; nothing here is undone for the life of
// the process. The program links with -z now, so no code is mapped late.
// Both the filters and Landlock bind the calling thread and the threads it
// starts later: confine a process while it has only one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::platform::job {

// What confine_process did: the names of the measures that held, and a
// "<label>: error <errno>" entry for each that failed.
struct ConfinementSummary {
  std::vector<std::string> held;
  std::vector<std::string> failed;
};

// One measure: its held name, its failure label, and the call that applies
// it (0, or the errno of the failure). Tests substitute failing calls.
struct Measure {
  std::string_view held_name;
  std::string_view failure_label;
  int (*apply)();
};

// The measures of this platform, in the order they are applied.
const std::vector<Measure>& platform_measures();

// Applies every measure in order; a failure never stops the later ones.
ConfinementSummary confine_process(const std::vector<Measure>& measures = platform_measures());

// "confinement linux held [a b] failed [x: error 1; y: error 2]\n"; the
// failed part only when something failed.
std::string summary_line(const ConfinementSummary& summary);

// limit + floor(limit / 7) + 512 MiB, each addition saturating.
uint64_t hard_memory_limit(uint64_t limit);

// Applies the hard memory limit; a failure text when it was not applied.
std::optional<std::string> apply_memory_limit(uint64_t limit);

// Caps the size of every file the process writes at `bytes` (the largest
// output its job allows): a write or truncation past it fails with EFBIG.
// Standard output and error count too, when they are regular files. A
// failure text when it was not applied.
std::optional<std::string> apply_output_limit(uint64_t bytes);

// The first part of lower_integrity alone: closes every descriptor of the
// process but `keep`, so that whatever the caller left open by mistake (a
// terminal, a socket, a pipe) is out of reach before untrusted input is
// read. 0, or the errno of the failure.
int close_other_descriptors(std::vector<int> keep);

// When confinement is claimed, probes the home folder (HOME): the path when
// it could be listed, which disproves the claim; none when the claim holds
// or was not made.
std::optional<std::string> self_test_open_path(bool claimed);

// Restricts the process to the descriptors `keep` (the others are closed):
// no path can be opened from here on, and those descriptors are read and
// written only at positions of the process's own. The failure entry
// ("<label>: error <n>") when it could not be done; a kernel without
// Landlock is not a failure.
std::optional<std::string> lower_integrity(std::vector<int> keep);

// The Landlock part of lower_integrity alone: 0, or the errno of the
// failure (ENOSYS or EOPNOTSUPP where the kernel lacks Landlock).
int restrict_all_paths();

}  // namespace rovuvirod::platform::job

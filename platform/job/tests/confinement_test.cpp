/*
 * Exercises the confinement measures alone and in combination, from the text of the summary line
 * to what the kernel refuses once they are in force. A process cannot shed its confinement, so
 * in_child forks a child per case, applies the setup there, runs the body and hands the exit
 * status back to the test process, which stays unconfined. A setup that fails exits with 98 or 99,
 * so it cannot be mistaken for a body that returned false. Whatever a body needs is opened before
 * the restriction starts. Afterwards the test process checks the same files and descriptors for
 * changes made by a child.
 */
#include "rovuvirod/platform/job/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::job {
namespace {

namespace fs = std::filesystem;

// Without failures the failed part is left out altogether, while an empty held list still prints
// its brackets. Held names are joined with spaces, failures with semicolons.
TEST(Confinement, SummaryLine) {
  struct Case {
    ConfinementSummary summary;
    std::string want;
  } cases[] = {
      {{{"pdeathsig", "no_core", "not_dumpable", "no_new_privs", "seccomp"}, {}},
       "confinement linux held [pdeathsig no_core not_dumpable no_new_privs seccomp]\n"},
      {{{"no_core"}, {"PR_SET_PDEATHSIG: error 1"}},
       "confinement linux held [no_core] failed [PR_SET_PDEATHSIG: error 1]\n"},
      {{{}, {"a: error 1", "b: error 22"}}, "confinement linux held [] failed [a: error 1; b: error 22]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(c.summary), c.want);
}

TEST(Confinement, FailedMeasuresDoNotStopTheOthers) {
  // Each function returns an errno value, 0 meaning that the measure took effect. A held measure
  // is listed by its first string; a failed one by its second, with the number: EPERM is 1 and
  // EINVAL is 22.
  std::vector<Measure> measures = {
      {"one", "first call", [] { return EPERM; }},
      {"two", "second call", [] { return 0; }},
      {"three", "third call", [] { return EINVAL; }},
  };
  ConfinementSummary summary = confine_process(measures);
  EXPECT_EQ(summary.held, std::vector<std::string>{"two"});
  EXPECT_EQ(summary.failed, (std::vector<std::string>{"first call: error 1", "third call: error 22"}));
}

TEST(Confinement, HardMemoryLimit) {
  // 1073741824 plus a seventh of it rounded down, 153391689, plus 536870912 makes 1764004425.
  EXPECT_EQ(hard_memory_limit(1073741824), 1764004425u);
  // With nothing to scale, the fixed 512 MiB remains.
  EXPECT_EQ(hard_memory_limit(0), 536870912u);
  EXPECT_EQ(hard_memory_limit(UINT64_MAX), UINT64_MAX);
  // This value is 600 MiB below the maximum, so adding 512 MiB alone would still fit. It is the
  // proportional part that overflows, and the result must stay at the maximum instead of wrapping
  // round to a small limit.
  EXPECT_EQ(hard_memory_limit(UINT64_MAX - (uint64_t{600} << 20)), UINT64_MAX);
}

// Runs `body` in a forked child after `setup`; the child's exit status is
// the body's verdict (0 when the expectation held).
int in_child(const std::function<void()>& setup, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit ends the child without running the exit handlers or flushing the stdio buffers that
    // fork copied from the test process.
    setup();
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, so SIGABRT, which is 6, becomes
  // 134 and cannot pass for a verdict of 0 or 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void confine_all() {
  // A body would prove nothing if a measure had failed to apply, so the child stops before
  // reaching it.
  if (!confine_process().failed.empty()) ::_exit(99);
}

bool refused(long rc, int err = EPERM) {
  // errno means something only after a failed call, so rc is tested first. The exact code matters
  // because a call can also fail for reasons of its own, which would not show a refusal.
  return rc == -1 && errno == err;
}

TEST(Confinement, ProcessFilterRefusesSpawnSocketsAndCode) {
  int fds[2];  // descriptors the worker inherits
  ASSERT_EQ(::pipe(fds), 0);
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"exec",
       [] {
         // Were the exec let through, /bin/false would replace the child and exit with 1, so the
         // case would fail rather than pass by accident.
         char* argv[] = {const_cast<char*>("/bin/false"), nullptr};
         return refused(::execv("/bin/false", argv));
       }},
      {"fork", [] { return refused(::fork()); }},
      {"socket", [] { return refused(::socket(AF_INET, SOCK_STREAM, 0)); }},
      {"socketpair",
       [] {
         int fds[2];
         return refused(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
       }},
      {"exec mapping",
       [] {
         // mmap reports failure as the pointer MAP_FAILED and not as a number, so the check is
         // written out instead of using refused().
         return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                    MAP_FAILED &&
                errno == EPERM;
       }},
      {"exec protection",
       [] {
         // The page starts as a permitted read-write mapping, so the later switch to executable is
         // what is under test.
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return page != MAP_FAILED && refused(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
       }},
      {"clone3", [] { return refused(::syscall(SYS_clone3, nullptr, 0), ENOSYS); }},
      {"threads",
       [] {
         // glibc tries clone3 first and falls back to clone on ENOSYS, which is why the case above
         // wants that code: with EPERM, starting this thread would fail.
         std::atomic<int> ran{0};
         std::thread t([&] { ran = 1; });
         t.join();
         return ran == 1;
       }},
      {"reads and writes on open descriptors",
       [&] {
         // The write has to come first, as a read from the empty pipe would block.
         return ::write(fds[1], "ab", 2) == 2 && [&] {
           char buf[2];
           return ::read(fds[0], buf, 2) == 2 && buf[1] == 'b';
         }();
       }},
      {"plain mappings",
       [] {
         return ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
                MAP_FAILED;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(in_child(confine_all, c.body), 0) << c.name;
  ::close(fds[0]);
  ::close(fds[1]);
}

// What a parser exploit would try next, each refused by the filters: code
// in memory another way, reaching other processes, new namespaces, changing
// the inherited output's mode, opening by handle, undoing the measures.
TEST(Confinement, AllowlistRefusesWhatTheWorkerNeverCalls) {
  test_support::TempDir temp;
  const fs::path existing = temp.path() / "existing";
  {
    FILE* f = std::fopen(existing.c_str(), "w");
    std::fputs("data", f);
    std::fclose(f);
  }
  const int out = ::open((temp.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  // Created here because shmget itself is refused in the child. A System V segment outlives its
  // creator until it is removed, hence the IPC_RMID at the end.
  const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(segment, 0);
  // file_handle ends in an array with no size of its own, so bytes supplies the room behind it for
  // the handle's data.
  struct {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle{};
  // name_to_handle_at takes this as the room available and fails if the handle needs more.
  handle.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  // Not every file system gives out handles; without one, the open-by-handle case passes without
  // making the call.
  const bool have_handle = ::name_to_handle_at(AT_FDCWD, existing.c_str(), &handle.head, &mount_id, 0) == 0;
  const pid_t parent = ::getpid();

  // The child's memory map, opened while paths still open.
  int maps = -1;
  // The order is fixed. lower_integrity refuses to open paths, so maps must be open before it
  // runs, and it closes descriptors missing from its list, so maps and out must be named there.
  // Each child sets its own copy of maps, which the body then reads through the reference.
  auto both_filters = [&maps, out] {
    maps = ::open("/proc/self/maps", O_RDONLY);
    confine_all();
    if (lower_integrity({0, 1, 2, maps, out})) ::_exit(98);
  };
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"personality READ_IMPLIES_EXEC",
       [] { return refused(::syscall(SYS_personality, READ_IMPLIES_EXEC)); }},
      {"rw mapping stays rw",
       [&maps] {
         ::syscall(SYS_personality, READ_IMPLIES_EXEC);
         // With READ_IMPLIES_EXEC in force, the kernel would add execute permission to a readable
         // mapping such as this one.
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // The personality call is refused, so the query is too; the mapping
         // must not be executable whatever happened.
         std::string text;
         // The length read so far serves as the next offset. pread is used because a plain read is
         // refused once lower_integrity has run.
         char buf[4096];
         for (ssize_t n; (n = ::pread(maps, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
           text.append(buf, static_cast<size_t>(n));
         // For a line such as "7f0000001000-7f0000002000 rw-p", stoull stops at the dash and
         // yields the start address, and the four characters after the first space are the
         // permissions.
         std::istringstream lines(text);
         for (std::string line; std::getline(lines, line);)
           if (std::stoull(line, nullptr, 16) == reinterpret_cast<uintptr_t>(page))
             return line.substr(line.find(' ') + 1, 4) == "rw-p";
         return false;
       }},
      {"shmat SHM_EXEC",
       [&] { return ::shmat(segment, nullptr, SHM_EXEC) == reinterpret_cast<void*>(-1) && errno == EPERM; }},
      {"shmget", [] { return refused(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)); }},
      {"memfd_create", [] { return refused(::syscall(SYS_memfd_create, "x", 0)); }},
      {"ptrace attach", [&] { return refused(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)); }},
      {"process_vm_readv",
       [&] {
         char buf[8];
         iovec local{buf, sizeof buf}, remote{buf, sizeof buf};
         return refused(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
       }},
      {"process_vm_writev",
       [&] {
         char buf[8] = {};
         iovec local{buf, sizeof buf}, remote{buf, sizeof buf};
         return refused(::process_vm_writev(parent, &local, 1, &remote, 1, 0));
       }},
      {"kill", [&] { return refused(::kill(parent, 0)); }},
      {"tgkill another process", [&] { return refused(::syscall(SYS_tgkill, parent, parent, 0)); }},
      {"unshare user namespace", [] { return refused(::unshare(CLONE_NEWUSER)); }},
      {"fchmod the output", [&] { return refused(::fchmod(out, 0777)); }},
      {"fchown the output", [&] { return refused(::fchown(out, 0, 0)); }},
      {"open by handle for writing",
       [&] { return !have_handle || refused(::open_by_handle_at(AT_FDCWD, &handle.head, O_WRONLY)); }},
      {"dumpable again", [] { return refused(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }},
      {"raise the memory limit",
       [] {
         struct rlimit data {
           RLIM_INFINITY, RLIM_INFINITY
         };
         return refused(::setrlimit(RLIMIT_DATA, &data));
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(in_child(both_filters, c.body), 0) << c.name;
  // abort() must still work under both filters: the converter's fail-fast path.
  EXPECT_EQ(in_child(both_filters,
                     [] {
                       // abort signals its own thread, so the filter must tell that apart from the
                       // refused tgkill on the parent. The return below only gives the lambda its
                       // bool type.
                       std::abort();
                       return false;
                     }),
            128 + SIGABRT);
  // The measures before the filter leave the process not dumpable.
  EXPECT_EQ(in_child(
                [] {
                  // The filter is left out so that the dumpable flag is read in a process shaped
                  // by the other measures alone.
                  std::vector<Measure> without_filter;
                  for (const Measure& m : platform_measures())
                    if (m.held_name != "seccomp") without_filter.push_back(m);
                  if (!confine_process(without_filter).failed.empty()) ::_exit(99);
                },
                [] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }),
            0);
  ::shmctl(segment, IPC_RMID, nullptr);
  ::close(out);
  // The file must still begin with the d of "data", which shows that no child emptied it or
  // overwrote its start.
  EXPECT_EQ(std::ifstream(existing).rdbuf()->sgetc(), 'd');
}

// lower_integrity runs here without confine_all, so the refusals are its own and not those of the
// process filter.
TEST(Confinement, IntegrityStepRefusesEveryPath) {
  test_support::TempDir temp;
  const fs::path& dir = temp.path();
  std::string existing = (dir / "existing").string();
  {
    FILE* f = std::fopen(existing.c_str(), "w");
    std::fputs("data", f);
    std::fclose(f);
  }
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  int in = ::open(existing.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  // A pipe the caller left open by mistake.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  auto lower = [&] {
    if (lower_integrity({0, 1, 2, in, out})) ::_exit(98);
  };
  // The openat2 case passes a null structure of size 0, which the kernel would answer with EINVAL,
  // so EPERM shows that the call was stopped before its arguments were looked at.
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"open for reading", [&] { return refused(::open(existing.c_str(), O_RDONLY)); }},
      {"open a folder", [&] { return refused(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)); }},
      {"open for writing", [&] { return refused(::open(existing.c_str(), O_WRONLY)); }},
      {"create", [&] { return refused(::open((dir / "new").c_str(), O_RDONLY | O_CREAT, 0600)); }},
      {"openat2", [&] { return refused(::syscall(SYS_openat2, AT_FDCWD, existing.c_str(), nullptr, 0)); }},
      {"rename", [&] { return refused(::rename(existing.c_str(), (dir / "moved").c_str())); }},
      {"unlink", [&] { return refused(::unlink(existing.c_str())); }},
      {"mkdir", [&] { return refused(::mkdir((dir / "sub").c_str(), 0700)); }},
      {"symlink", [&] { return refused(::symlink("/etc", (dir / "link").c_str())); }},
      {"chmod", [&] { return refused(::chmod(existing.c_str(), 0777)); }},
      {"read an open input",
       [&] {
         // pread brings its own offset and leaves the shared one alone, unlike the plain read
         // refused further down.
         char buf[4];
         return ::pread(in, buf, 4, 0) == 4 && buf[3] == 'a';
       }},
      {"write and truncate an open output",
       [&] { return ::pwrite(out, "glb", 3, 0) == 3 && ::ftruncate(out, 3) == 0; }},
      // The offsets and flags of descriptors shared with the caller stay.
      {"set O_NONBLOCK", [&] { return refused(::fcntl(in, F_SETFL, O_NONBLOCK)); }},
      {"seek", [&] { return refused(::lseek(in, 2, SEEK_SET)); }},
      {"read at the offset",
       [&] {
         // Descriptors inherited through fork share one offset with the test process, so a read
         // here would move it there as well.
         char buf[4];
         return refused(::read(in, buf, sizeof buf));
       }},
      {"a descriptor not kept is closed", [&] { return ::write(stray[1], "x", 1) == -1 && errno == EBADF; }},
  };
  for (const auto& c : cases) EXPECT_EQ(in_child(lower, c.body), 0) << c.name;
  // Paths still open in the test process, so it can see whether a child removed or renamed the
  // file.
  EXPECT_TRUE(fs::exists(existing));
  EXPECT_FALSE(fs::exists(dir / "new"));
  // Status flags belong to the open file that parent and child share, so a flag set by a child
  // would show here.
  EXPECT_EQ(::fcntl(in, F_GETFL) & O_NONBLOCK, 0);
  // Moving by 0 only reports the shared offset, which must still be at the start.
  EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 0);
  ::close(stray[0]);
  ::close(stray[1]);
  ::close(in);
  ::close(out);
}

// Landlock on its own, without the filters: the kernel refuses every path,
// while descriptors opened before keep what they were opened for.
TEST(Confinement, LandlockAllowsNoPath) {
  test_support::TempDir temp;
  const fs::path& dir = temp.path();
  const std::string existing = (dir / "existing").string();
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened for reading.
  std::ofstream(existing) << "data";
  const int in = ::open(existing.c_str(), O_RDONLY);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Asking for the ABI version changes nothing in this process.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 0)
    GTEST_SKIP() << "this kernel has no Landlock: " << std::strerror(errno);
  auto restrict = [] {
    // 0 means success; going on after a failure would test a child that is not restricted.
    if (restrict_all_paths() != 0) ::_exit(98);
  };
  // Landlock answers EACCES where the filters answer EPERM, so these cases name the code they
  // expect.
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"open for reading", [&] { return refused(::open(existing.c_str(), O_RDONLY), EACCES); }},
      {"open a folder", [&] { return refused(::open(dir.c_str(), O_RDONLY | O_DIRECTORY), EACCES); }},
      {"open /proc", [] { return refused(::open("/proc/self/status", O_RDONLY), EACCES); }},
      {"create", [&] { return refused(::open((dir / "new").c_str(), O_WRONLY | O_CREAT, 0600), EACCES); }},
      {"unlink", [&] { return refused(::unlink(existing.c_str()), EACCES); }},
      {"read an open input",
       [&] {
         char buf[4];
         return ::pread(in, buf, 4, 0) == 4 && buf[0] == 'd';
       }},
      {"write and truncate an open output",
       [&] { return ::pwrite(out, "glb", 3, 0) == 3 && ::ftruncate(out, 1) == 0; }},
  };
  for (const auto& c : cases) EXPECT_EQ(in_child(restrict, c.body), 0) << c.name;
  EXPECT_TRUE(fs::exists(existing));
  // The refused open with O_CREAT must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir / "new"));
  ::close(in);
  ::close(out);
}

TEST(Confinement, MemoryLimitBoundsTheHeap) {
#if defined(ROVUVIROD_SANITIZED)
  // A sanitized build expects a returned value, which the other branch treats as a failure to set
  // the limit.
  EXPECT_TRUE(apply_memory_limit(0).has_value());
#else
  // The limit is set in a child so that the test process keeps its own memory, and in the body so
  // that a failure to set it gives a wrong verdict.
  int verdict = in_child([] {},
                         [] {
                           if (apply_memory_limit(0)) return false;
                           struct rlimit data {};
                           ::getrlimit(RLIMIT_DATA, &data);
                           // Private writable mappings count towards RLIMIT_DATA, so 1 GiB cannot
                           // fit under a limit of 512 MiB.
                           void* big = ::mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                           return data.rlim_cur == 536870912 && big == MAP_FAILED;
                         });
  EXPECT_EQ(verdict, 0);
#endif
}

TEST(Confinement, OutputLimitBoundsEveryFile) {
  test_support::TempDir temp;
  const int out = ::open((temp.path() / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  const int verdict = in_child([] {},
                               [out] {
                                 if (apply_output_limit(4096)) return false;
                                 // Bytes 4093 to 4095 end exactly at the limit and are written,
                                 // while a write at offset 4096 is past it. Going over also raises
                                 // SIGXFSZ, which kills a process by default, so getting as far as
                                 // EFBIG shows that the signal does not end the child.
                                 return ::pwrite(out, "glb", 3, 4093) == 3 &&
                                        ::ftruncate(out, off_t{1} << 40) == -1 && errno == EFBIG &&
                                        ::pwrite(out, "glb", 3, 4096) == -1 && errno == EFBIG;
                               });
  EXPECT_EQ(verdict, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(out, &st), 0);
  // The permitted write alone has set the size; neither refused call made the file grow.
  EXPECT_EQ(st.st_size, 4096);
  ::close(out);
}

TEST(Confinement, SelfTestProbesHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, since a later setenv may invalidate what getenv returned.
  std::string saved_home = saved ? saved : "";
  test_support::TempDir temp;
  const fs::path& listable = temp.path();

  EXPECT_EQ(self_test_open_path(false), std::nullopt);
  ::setenv("HOME", listable.c_str(), 1);
  EXPECT_EQ(self_test_open_path(false), std::nullopt);
  // The same folder gave nothing with false, so a path comes back when the probe is asked for and
  // HOME can be listed.
  EXPECT_EQ(self_test_open_path(true), listable.string());
  ::setenv("HOME", (listable / "absent").c_str(), 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::setenv("HOME", "/Users/x/Library/Containers/app/Data", 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(self_test_open_path(true), std::nullopt);

  // HOME is unset by now, so a process that began without one needs nothing restored. The checks
  // above are EXPECTs, which do not return early, so this is reached even when one fails.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace rovuvirod::platform::job

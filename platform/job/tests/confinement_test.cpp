#include "rovuvirod/platform/job/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::job {
namespace {

namespace fs = std::filesystem;

TEST(Confinement, SummaryLine) {
  struct Case {
    ConfinementSummary summary;
    std::string want;
  } cases[] = {
      {{{"pdeathsig", "no_core", "no_new_privs", "seccomp"}, {}},
       "confinement linux held [pdeathsig no_core no_new_privs seccomp]\n"},
      {{{"no_core"}, {"PR_SET_PDEATHSIG: error 1"}},
       "confinement linux held [no_core] failed [PR_SET_PDEATHSIG: error 1]\n"},
      {{{}, {"a: error 1", "b: error 22"}}, "confinement linux held [] failed [a: error 1; b: error 22]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(c.summary), c.want);
}

TEST(Confinement, FailedMeasuresDoNotStopTheOthers) {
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
  EXPECT_EQ(hard_memory_limit(1073741824), 1764004425u);
  EXPECT_EQ(hard_memory_limit(0), 536870912u);
  EXPECT_EQ(hard_memory_limit(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(hard_memory_limit(UINT64_MAX - (uint64_t{600} << 20)), UINT64_MAX);
}

// Runs `body` in a forked child after `setup`; the child's exit status is
// the body's verdict (0 when the expectation held).
int in_child(const std::function<void()>& setup, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    setup();
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void confine_all() {
  if (!confine_process().failed.empty()) ::_exit(99);
}

bool refused(long rc, int err = EPERM) {
  return rc == -1 && errno == err;
}

TEST(Confinement, ProcessFilterRefusesSpawnSocketsAndCode) {
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"exec",
       [] {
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
         return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                    MAP_FAILED &&
                errno == EPERM;
       }},
      {"exec protection",
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return page != MAP_FAILED && refused(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
       }},
      {"clone3", [] { return refused(::syscall(SYS_clone3, nullptr, 0), ENOSYS); }},
      {"threads",
       [] {
         std::atomic<int> ran{0};
         std::thread t([&] { ran = 1; });
         t.join();
         return ran == 1;
       }},
      {"reads and writes on open descriptors",
       [] {
         int fds[2];
         if (::pipe(fds) != 0) return false;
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
}

TEST(Confinement, IntegrityFilterRefusesWritesByPath) {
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
  auto lower = [] {
    if (lower_integrity()) ::_exit(98);
  };
  struct Case {
    const char* name;
    std::function<bool()> body;
  } cases[] = {
      {"open for writing", [&] { return refused(::open(existing.c_str(), O_WRONLY)); }},
      {"open read-write", [&] { return refused(::open(existing.c_str(), O_RDWR)); }},
      {"create", [&] { return refused(::open((dir / "new").c_str(), O_RDONLY | O_CREAT, 0600)); }},
      {"truncate on open", [&] { return refused(::open(existing.c_str(), O_RDONLY | O_TRUNC)); }},
      {"openat2",
       [&] { return refused(::syscall(SYS_openat2, AT_FDCWD, existing.c_str(), nullptr, 0), ENOSYS); }},
      {"rename", [&] { return refused(::rename(existing.c_str(), (dir / "moved").c_str())); }},
      {"unlink", [&] { return refused(::unlink(existing.c_str())); }},
      {"mkdir", [&] { return refused(::mkdir((dir / "sub").c_str(), 0700)); }},
      {"symlink", [&] { return refused(::symlink("/etc", (dir / "link").c_str())); }},
      {"chmod", [&] { return refused(::chmod(existing.c_str(), 0777)); }},
      {"read by path",
       [&] {
         int fd = ::open(existing.c_str(), O_RDONLY);
         char buf[4];
         return fd >= 0 && ::read(fd, buf, 4) == 4;
       }},
      {"write and truncate an open output",
       [&] { return ::pwrite(out, "glb", 3, 0) == 3 && ::ftruncate(out, 3) == 0; }},
  };
  for (const auto& c : cases) EXPECT_EQ(in_child(lower, c.body), 0) << c.name;
  EXPECT_TRUE(fs::exists(existing));
  EXPECT_FALSE(fs::exists(dir / "new"));
  ::close(out);
}

TEST(Confinement, MemoryLimitBoundsTheHeap) {
#if defined(ROVUVIROD_SANITIZED)
  EXPECT_TRUE(apply_memory_limit(0).has_value());
#else
  int verdict = in_child([] {},
                         [] {
                           if (apply_memory_limit(0)) return false;
                           struct rlimit data {};
                           ::getrlimit(RLIMIT_DATA, &data);
                           void* big = ::mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                           return data.rlim_cur == 536870912 && big == MAP_FAILED;
                         });
  EXPECT_EQ(verdict, 0);
#endif
}

TEST(Confinement, SelfTestProbesHome) {
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  test_support::TempDir temp;
  const fs::path& listable = temp.path();

  EXPECT_EQ(self_test_open_path(false), std::nullopt);
  ::setenv("HOME", listable.c_str(), 1);
  EXPECT_EQ(self_test_open_path(false), std::nullopt);
  EXPECT_EQ(self_test_open_path(true), listable.string());
  ::setenv("HOME", (listable / "absent").c_str(), 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::setenv("HOME", "/Users/x/Library/Containers/app/Data", 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(self_test_open_path(true), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(self_test_open_path(true), std::nullopt);

  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace rovuvirod::platform::job

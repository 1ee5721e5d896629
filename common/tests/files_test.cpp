#include "rovuvirod/common/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::common {
namespace {

using test_support::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Sets the umask for one scope, so modes are checked without its narrowing.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Files, WritesAtomicallyWithTheModeAsked) {
  TempDir tmp;
  ScopedUmask umask(0);
  const auto file = tmp / "state.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  EXPECT_EQ(read_file(file, 100).value(), "first");
  EXPECT_EQ(mode_of(file), 0600);
  ASSERT_TRUE(write_file_atomic(file, std::string(70000, 'x')));
  EXPECT_EQ(read_file(file, 70000).value(), std::string(70000, 'x'));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});

  const auto shared = tmp / "shared.txt";
  ASSERT_TRUE(write_file_atomic(shared, "", FileAccess::shared));
  EXPECT_EQ(read_file(shared, 0).value(), "");
  EXPECT_EQ(mode_of(shared), 0644);

  auto missing_dir = write_file_atomic(tmp / "no" / "file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, ErrorKind::not_found);
}

TEST(Files, ReadRefusesPastTheCap) {
  TempDir tmp;
  const auto file = tmp / "f";
  std::ofstream(file) << "12345";
  EXPECT_EQ(read_file(file, 5).value(), "12345");
  auto big = read_file(file, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::resource_exhausted);
  EXPECT_EQ(big.error().message, file.string() + " is larger than 4 bytes");
  // A file whose size is not known in advance is capped while reading.
  auto proc = read_file("/proc/self/status", 10);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().kind, ErrorKind::resource_exhausted);
  EXPECT_TRUE(read_file("/proc/self/status", 1 << 20).value().starts_with("Name:"));
  EXPECT_EQ(read_file(tmp / "absent", 10).error().kind, ErrorKind::not_found);
  EXPECT_EQ(read_file(tmp.path(), 10).error().kind, ErrorKind::invalid_argument);
}

TEST(Files, CreatesOwnerOnlyFoldersAndLeavesExistingOnes) {
  TempDir tmp;
  ScopedUmask umask(0);
  ASSERT_TRUE(create_dirs(tmp / "open", FileAccess::shared));
  ASSERT_TRUE(create_dirs(tmp / "open" / "a" / "b"));
  EXPECT_EQ(mode_of(tmp / "open"), 0755);  // existing: not narrowed, not widened
  EXPECT_EQ(mode_of(tmp / "open" / "a"), 0700);
  EXPECT_EQ(mode_of(tmp / "open" / "a" / "b"), 0700);
  ASSERT_TRUE(create_dirs(tmp / "open" / "a" / "b"));

  std::ofstream(tmp / "plain") << "x";
  auto blocked = create_dirs(tmp / "plain" / "sub");
  ASSERT_FALSE(blocked);
  auto not_dir = create_dirs(tmp / "plain");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, ErrorKind::not_found);  // ENOTDIR
}

// Fault injection: the Nth system call fails with a chosen errno; `max_write`
// cuts every write short.
struct Faults {
  int calls = 0;
  int fail_at = 0;
  int err = 0;
  size_t max_write = SIZE_MAX;
  std::string failed = {};  // the name of the call made to fail
};
Faults g_faults;

bool inject(const char* name) {
  if (++g_faults.calls != g_faults.fail_at) return false;
  g_faults.failed = name;
  errno = g_faults.err;
  return true;
}

const FileSyscalls kFaulty = {
    [](const char* p, int f, mode_t m) { return inject("open") ? -1 : real_file_syscalls().open(p, f, m); },
    [](int fd, void* b, size_t n) -> ssize_t {
      return inject("read") ? -1 : real_file_syscalls().read(fd, b, n);
    },
    [](int fd, const void* b, size_t n) -> ssize_t {
      return inject("write") ? -1 : real_file_syscalls().write(fd, b, std::min(n, g_faults.max_write));
    },
    [](int fd) { return inject("fsync") ? -1 : real_file_syscalls().fsync(fd); },
    [](int fd) {
      // Linux releases the descriptor whatever close reports.
      int r = real_file_syscalls().close(fd);
      return inject("close") ? -1 : r;
    },
    [](const char* a, const char* b) { return inject("rename") ? -1 : real_file_syscalls().rename(a, b); },
    [](const char* p) { return inject("unlink") ? -1 : real_file_syscalls().unlink(p); },
    [](const char* p, mode_t m) { return inject("mkdir") ? -1 : real_file_syscalls().mkdir(p, m); },
    [](int fd, struct stat* st) { return inject("fstat") ? -1 : real_file_syscalls().fstat(fd, st); },
};

TEST(Files, FailedWriteLeavesOldContentAndNoTemporary) {
  const std::string old_content = "old content";
  const std::string new_content(10000, 'n');
  for (int err : {ENOSPC, EIO, EINTR}) {
    for (size_t max_write : {SIZE_MAX, size_t{3000}}) {
      bool clean_run = false;
      for (int n = 1; !clean_run; ++n) {
        ASSERT_LT(n, 100) << "the call count never settles";
        TempDir tmp;
        const auto file = tmp / "f";
        ASSERT_TRUE(write_file_atomic(file, old_content));
        Status status;
        {
          g_faults = {.calls = 0, .fail_at = n, .err = err, .max_write = max_write};
          ScopedFileSyscalls faulty(kFaulty);
          status = write_file_atomic(file, new_content);
          clean_run = g_faults.calls < n;
        }
        std::string content = read_file(file, 1 << 20).value();
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f"}) << "errno " << err << " call " << n;
        if (err == EINTR || clean_run) {
          EXPECT_TRUE(status) << status.error().message;
          EXPECT_EQ(content, new_content);
        } else if (!status) {
          // Only the folder's flush comes after the rename, when the new content is in place.
          bool after_rename = status.error().message.find(" folder ") != std::string::npos;
          EXPECT_EQ(content, after_rename ? new_content : old_content) << status.error().message;
          EXPECT_EQ(status.error().kind, kind_from_errno(err));
        } else {
          ADD_FAILURE() << "an injected " << err << " at call " << n << " went unnoticed";
        }
      }
    }
  }
}

TEST(Files, ReadSurvivesInterruptsAndReportsFaults) {
  TempDir tmp;
  const auto file = tmp / "f";
  ASSERT_TRUE(write_file_atomic(file, "payload"));
  for (int err : {EIO, EINTR}) {
    bool clean_run = false;
    for (int n = 1; !clean_run; ++n) {
      ASSERT_LT(n, 50);
      g_faults = {.calls = 0, .fail_at = n, .err = err};
      ScopedFileSyscalls faulty(kFaulty);
      auto content = read_file(file, 100);
      clean_run = g_faults.calls < n;
      // A failed close after a whole read loses nothing.
      if (err == EINTR || clean_run || g_faults.failed == "close")
        EXPECT_EQ(content.value(), "payload");
      else
        EXPECT_EQ(content.error().kind, ErrorKind::io) << n;
    }
  }
}

}  // namespace
}  // namespace rovuvirod::common

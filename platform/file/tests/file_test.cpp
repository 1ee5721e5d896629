#include "rovuvirod/platform/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "rovuvirod/platform/file_faults.h"
#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::file {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::Status;
using test_support::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

// Each call of the atomic write fails in turn, once or from then on, with
// writes whole or cut short: the target holds the old content or the new,
// and a temporary is left only when its removal failed as well.
TEST(Files, AtomicWriteUnderEveryFault) {
  const std::string old_content = "old content";
  const std::string new_content(10000, 'n');
  for (int err : {ENOSPC, EIO, EINTR, ENOMEM}) {
    for (bool persistent : {false, true}) {
      if (persistent && err == EINTR) continue;  // repeated, never reported
      for (size_t max_write : {SIZE_MAX, size_t{3000}}) {
        const std::string where = "errno " + std::to_string(err) + (persistent ? " from" : " at") + " call ";
        int runs =
            sweep_faults({.error = err, .persistent = persistent, .max_transfer = max_write},
                         [&](const ScopedFaults::Plan& plan) {
                           TempDir tmp;
                           const auto file = tmp / "f";
                           EXPECT_TRUE(write_file_atomic(file, old_content));
                           Status status;
                           std::string failed;
                           {
                             ScopedFaults faults(plan);
                             status = write_file_atomic(file, new_content);
                             failed = faults.failed_call();
                           }
                           const std::string at = where + std::to_string(plan.fail_at) + " (" + failed + ")";
                           std::string content = read_file(file, 1 << 20).value();
                           auto names = names_in(tmp.path());
                           names.erase("f");
                           if (!persistent || failed.empty()) {
                             EXPECT_TRUE(names.empty()) << at;
                           }
                           for (const auto& name : names)
                             EXPECT_TRUE(name.starts_with(".f.tmp-")) << at << ": " << name;
                           if (err == EINTR || failed.empty()) {
                             EXPECT_TRUE(status) << at << ": " << status.error().message;
                             EXPECT_EQ(content, new_content) << at;
                           } else if (!status) {
                             // Only the folder's flush comes after the rename, when the new content is in
                             // place.
                             bool after_rename = status.error().message.find(" folder ") != std::string::npos;
                             EXPECT_EQ(content, after_rename ? new_content : old_content)
                                 << at << ": " << status.error().message;
                             EXPECT_EQ(status.error().kind, common::kind_from_errno(err)) << at;
                           } else {
                             ADD_FAILURE() << "an injected fault went unnoticed: " << at;
                           }
                           return failed.empty();
                         });
        EXPECT_GT(runs, 8) << "the call count never settles, or too few calls were made";
      }
    }
  }
}

TEST(Files, ReadSurvivesInterruptsAndReportsFaults) {
  TempDir tmp;
  const auto file = tmp / "f";
  ASSERT_TRUE(write_file_atomic(file, "payload"));
  for (int err : {EIO, EINTR}) {
    int runs = sweep_faults({.error = err}, [&](const ScopedFaults::Plan& plan) {
      ScopedFaults faults(plan);
      auto content = read_file(file, 100);
      // A failed close after a whole read loses nothing.
      if (err == EINTR || !faults.fired() || faults.failed_call() == "close") {
        EXPECT_EQ(content.value(), "payload");
      } else {
        EXPECT_EQ(content.error().kind, ErrorKind::io) << plan.fail_at;
      }
      return !faults.fired();
    });
    EXPECT_GT(runs, 3);
  }
}

TEST(File, ReadsAndWritesWholeThroughShortTransfers) {
  TempDir tmp;
  auto file = File::open(tmp / "f", Open::read | Open::write | Open::create);
  ASSERT_TRUE(file);
  ScopedFaults short_transfers({.max_transfer = 3});
  const std::string parts[] = {"ab", "", "cdefg", "h", "", "ijklmnop"};
  std::vector<std::span<const uint8_t>> pieces;
  for (const auto& part : parts) pieces.push_back(bytes_of(part));
  EXPECT_EQ(file->write_full_at(2, pieces).value(), 16u);
  EXPECT_EQ(file->write_full_at(0, bytes_of("01")).value(), 2u);
  std::vector<uint8_t> back(20);
  EXPECT_EQ(file->read_full_at(0, back).value(), 18u);  // to the end
  EXPECT_EQ(text_of(std::span(back).first(18)), "01abcdefghijklmnop");
  EXPECT_EQ(file->info().value().size, 18u);

  ASSERT_TRUE(file->set_len(4));
  EXPECT_EQ(file->seek(Whence::start, 1).value(), 1u);
  EXPECT_EQ(file->read(back).value(), 3u);  // sequential, from the position
  EXPECT_EQ(text_of(std::span(back).first(3)), "1ab");
  EXPECT_EQ(file->read(back).value(), 0u);
}

TEST(File, OpenReportsTheSystemsError) {
  TempDir tmp;
  std::ofstream(tmp / "plain") << "x";
  fs::create_symlink(tmp / "plain", tmp / "link");
  struct Case {
    const char* name;
    fs::path path;
    Open how;
    int code;
  } cases[] = {
      {"missing", tmp / "absent", Open::read, ENOENT},
      {"existing, created exclusively", tmp / "plain", Open::write | Open::create | Open::exclusive, EEXIST},
      {"link, not followed", tmp / "link", Open::read | Open::no_follow, ELOOP},
      {"file as a folder", tmp / "plain", Open::read | Open::directory, ENOTDIR},
      {"folder for writing", tmp.path(), Open::write, EISDIR},
  };
  for (const auto& c : cases) {
    auto opened = File::open(c.path, c.how);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
  }
  EXPECT_TRUE(File::open(tmp / "link", Open::read));
  EXPECT_TRUE(File::open(tmp.path(), Open::read | Open::directory));

  OsError missing{ENOENT};
  EXPECT_EQ(missing.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error(), (common::Error{ErrorKind::not_found, "No such file or directory (os error 2)"}));
  EXPECT_EQ(in_context(OsResult<int>(std::unexpected(missing)), "open /x").error().message,
            "open /x: No such file or directory (os error 2)");
}

TEST(File, InfoNamesTheFileAndItsKind) {
  TempDir tmp;
  std::ofstream(tmp / "plain") << "12345";
  fs::create_hard_link(tmp / "plain", tmp / "second");
  fs::create_symlink(tmp / "plain", tmp / "link");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "plain").c_str(), &st), 0);

  auto file = File::open(tmp / "plain", Open::read);
  ASSERT_TRUE(file);
  FileInfo info = file->info().value();
  EXPECT_EQ(info.kind, FileKind::regular);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.links, 2u);
  EXPECT_EQ(info.volume, st.st_dev);
  EXPECT_EQ(info.index, st.st_ino);
  EXPECT_EQ(info.modified_seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(info.modified_nanoseconds, st.st_mtim.tv_nsec);

  EXPECT_EQ(path_info(tmp / "link").value().index, st.st_ino);
  EXPECT_EQ(path_info(tmp / "link", false).value().kind, FileKind::symlink);
  EXPECT_EQ(path_info(tmp.path()).value().kind, FileKind::directory);
  EXPECT_EQ(path_info(tmp / "absent").error().code, ENOENT);
}

TEST(File, FinalPathResolvesLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  std::ofstream(tmp / "real" / "f") << "x";
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  auto file = File::open(tmp / "alias" / "f", Open::read);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->final_path().value(), fs::canonical(tmp / "real" / "f").string());
}

// The kernel's openat2, and the walk that stands in for it where the kernel
// lacks it (a table whose openat2 reports ENOSYS).
class CreateNoSymlinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) {
      table_.openat2 = [](const char*, Open, uint32_t) -> OsResult<NativeFile> {
        return std::unexpected(OsError{ENOSYS});
      };
      without_openat2_.emplace(table_);
    }
  }

 private:
  Syscalls table_ = real_syscalls();
  std::optional<ScopedSyscalls> without_openat2_;
};

TEST_P(CreateNoSymlinks, RefusesLinksAnywhereOnThePath) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  fs::create_symlink(tmp / "real" / "target", tmp / "last");
  std::ofstream(tmp / "exists") << "x";
  struct Case {
    fs::path path;
    int code;
  } cases[] = {
      {tmp / "alias" / "out", ELOOP},
      {tmp / "last", EEXIST},  // a dangling link is not created through
      {tmp / "exists", EEXIST},
      {tmp / "absent" / "out", ENOENT},
  };
  for (const auto& c : cases) {
    auto created = File::create_no_symlinks(c.path, FileAccess::owner_only);
    ASSERT_FALSE(created) << c.path;
    EXPECT_EQ(created.error().code, c.code) << c.path;
  }
  EXPECT_EQ(names_in(tmp / "real"), std::set<std::string>{});

  auto created = File::create_no_symlinks(tmp / "real" / ".." / "new", FileAccess::shared);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(mode_of(tmp / "new"), 0644);
  EXPECT_EQ(created->write_full_at(0, bytes_of("made")).value(), 4u);
  EXPECT_EQ(read_file(tmp / "new", 10).value(), "made");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, CreateNoSymlinks, ::testing::Bool());

TEST(File, CloseReleasesTheHandleEvenWhenItFails) {
  TempDir tmp;
  auto file = File::open(tmp / "f", Open::write | Open::create);
  ASSERT_TRUE(file);
  const NativeFile native = file->native();
  {
    ScopedFaults faults({.fail_at = 1, .error = EIO});
    auto closed = file->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, EIO);
  }
  EXPECT_FALSE(file->valid());
  EXPECT_EQ(set_len(native, 0).error().code, EBADF);  // really closed
  EXPECT_TRUE(file->close());                         // nothing left to close
}

}  // namespace
}  // namespace rovuvirod::platform::file

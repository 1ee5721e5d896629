/*
 * Runs the file layer against real files in temporary folders and checks the outcome by reading
 * back through the layer itself and through stat, streams and std::filesystem. Rare conditions
 * come from swapping the system-call table for a scope: ScopedFaults fails or shortens calls,
 * while ScopedSyscalls and EditedSyscalls replace single entries to force a fallback or a second
 * attempt. Sweeps repeat an operation with the failing call moved one further each time, until a
 * run ends in which nothing failed. The installed table and the umask belong to the whole process,
 * so these tests must not run at the same time on several threads of one process.
 */
#include "rovuvirod/platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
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

// Follows links, as stat does, so for a link it gives the target's mode. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky. When stat fails the check is
// recorded and the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Takes the direct children only and does not descend. A set makes comparisons independent of the
// order in which the folder is read, and hidden names count too, so a leftover temporary shows up.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The span only points into the text and copies nothing, so the text must outlive its use. A
// temporary string is fine as an argument within one call, since it lives to the end of the full
// expression.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies the bytes, so the result stays valid when the buffer is reused.
std::string text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Sets the umask for one scope, so modes are checked without its narrowing.
class ScopedUmask {
 public:
  // umask can only be read by setting it: the call returns the previous mask, which is kept for
  // the destructor to put back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Files, WritesAtomicallyWithTheModeAsked) {
  TempDir tmp;
  // With a mask of 0, the modes seen below are exactly the ones the layer asked for, whatever mask
  // the test was started with.
  ScopedUmask umask(0);
  const auto file = tmp / "state.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  EXPECT_EQ(read_file(file, 100).value(), "first");
  EXPECT_EQ(mode_of(file), 0600);
  // Replaces an existing file with a longer one. The read cap then equals the size, 70000, which
  // is still allowed.
  ASSERT_TRUE(write_file_atomic(file, std::string(70000, 'x')));
  EXPECT_EQ(read_file(file, 70000).value(), std::string(70000, 'x'));
  // Two writes have gone through by now, and neither may leave its temporary beside the target.
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"state.json"});

  const auto shared = tmp / "shared.txt";
  ASSERT_TRUE(write_file_atomic(shared, "", FileAccess::shared));
  // An empty file fits under a cap of 0: the cap is the largest size accepted, not the first one
  // refused.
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
  // Five bytes pass under a cap of 5 and fail under 4. The read is refused as a whole, not cut to
  // the first 4 bytes.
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
  // A folder is refused as an invalid argument, distinct from a missing path.
  EXPECT_EQ(read_file(tmp.path(), 10).error().kind, ErrorKind::invalid_argument);
}

TEST(Files, CreatesOwnerOnlyFoldersAndLeavesExistingOnes) {
  TempDir tmp;
  ScopedUmask umask(0);
  ASSERT_TRUE(create_dirs(tmp / "open", FileAccess::shared));
  // Creates two levels at once below a folder that exists with mode 0755. Both new levels get the
  // owner-only default, not just the last one.
  ASSERT_TRUE(create_dirs(tmp / "open" / "a" / "b"));
  EXPECT_EQ(mode_of(tmp / "open"), 0755);  // existing: not narrowed, not widened
  EXPECT_EQ(mode_of(tmp / "open" / "a"), 0700);
  EXPECT_EQ(mode_of(tmp / "open" / "a" / "b"), 0700);
  // Asking again for a folder that exists is a success, so callers need not check first.
  ASSERT_TRUE(create_dirs(tmp / "open" / "a" / "b"));

  std::ofstream(tmp / "plain") << "x";
  int code = 0;
  auto blocked = create_dirs(tmp / "plain" / "sub", FileAccess::owner_only, &code);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(code, ENOTDIR);  // mkdir under a file
  // Cleared so that the second check cannot pass on the ENOTDIR left by the first.
  code = 0;
  auto not_dir = create_dirs(tmp / "plain", FileAccess::owner_only, &code);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, ErrorKind::not_found);  // ENOTDIR
  EXPECT_EQ(code, ENOTDIR);
}

// Each call of the atomic write fails in turn, once or from then on, with
// writes whole or cut short: the target holds the old content or the new,
// and a temporary is left only when its removal failed as well.
TEST(Files, AtomicWriteUnderEveryFault) {
  const std::string old_content = "old content";
  // Longer than the short transfer limit: at 3000 bytes a call, 10000 bytes take at least four
  // writes (3000, 3000, 3000, 1000), so a fault can also land in the middle of the content.
  const std::string new_content(10000, 'n');
  for (int err : {ENOSPC, EIO, EINTR, ENOMEM}) {
    for (bool persistent : {false, true}) {
      if (persistent && err == EINTR) continue;  // repeated, never reported
      for (size_t max_write : {SIZE_MAX, size_t{3000}}) {
        const std::string where = "errno " + std::to_string(err) + (persistent ? " from" : " at") + " call ";
        int runs =
            sweep_faults({.error = err, .persistent = persistent, .max_transfer = max_write},
                         [&](const ScopedFaults::Plan& plan) {
                           // A new folder for each run, so leftovers of an earlier fault cannot be
                           // mistaken for this run's and the target starts with the old content.
                           TempDir tmp;
                           const auto file = tmp / "f";
                           // Done before the faults are installed, so these calls are not counted
                           // and call 1 is the first one of the replacing write.
                           EXPECT_TRUE(write_file_atomic(file, old_content));
                           Status status;
                           std::string failed;
                           {
                             // The faults end with this block, so the reads and listings below use
                             // working calls. The name of the failed call has to be copied out
                             // before that, because it is asked of the faults object.
                             ScopedFaults faults(plan);
                             status = write_file_atomic(file, new_content);
                             failed = faults.failed_call();
                           }
                           const std::string at = where + std::to_string(plan.fail_at) + " (" + failed + ")";
                           std::string content = read_file(file, 1 << 20).value();
                           auto names = names_in(tmp.path());
                           // What remains after the target is taken out can only be temporaries.
                           names.erase("f");
                           // A single fault leaves the cleanup working, so nothing may remain. A
                           // persistent one can make the removal fail as well, and then a leftover
                           // is accepted if its name has the expected form.
                           if (!persistent || failed.empty()) {
                             EXPECT_TRUE(names.empty()) << at;
                           }
                           for (const auto& name : names)
                             EXPECT_TRUE(name.starts_with(".f.tmp-")) << at << ": " << name;
                           // An interrupted call is repeated, so EINTR must end exactly like a run
                           // without faults: success and the new content.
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
                             // Reached when a call failed with a real error and the write still
                             // claimed success.
                             ADD_FAILURE() << "an injected fault went unnoticed: " << at;
                           }
                           // True ends the sweep. The run in which fail_at lies beyond the last
                           // call made is the first to get here with no failed call.
                           return failed.empty();
                         });
        // The result is the number of the first run without a fault, so more than 8 means that at
        // least 8 calls were failed one by one. It is 0 when no such run came within the limit,
        // which fails here too.
        EXPECT_GT(runs, 8) << "the call count never settles, or too few calls were made";
      }
    }
  }
}

TEST(Files, ReadSurvivesInterruptsAndReportsFaults) {
  TempDir tmp;
  const auto file = tmp / "f";
  // One file serves all the runs, since reading does not change it.
  ASSERT_TRUE(write_file_atomic(file, "payload"));
  for (int err : {EIO, EINTR}) {
    int runs = sweep_faults({.error = err}, [&](const ScopedFaults::Plan& plan) {
      // Stays installed to the end of the run, which is harmless here because nothing but the read
      // itself goes through the table.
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
    // A result of 4 or more means at least three calls of the read were failed in turn.
    EXPECT_GT(runs, 3);
  }
}

TEST(File, ReadsAndWritesWholeThroughShortTransfers) {
  TempDir tmp;
  auto file = File::open(tmp / "f", Open::read | Open::write | Open::create);
  ASSERT_TRUE(file);
  // fail_at stays 0, so no call fails and only the length is limited. The file is opened earlier,
  // but the limit applies to the calls made from here on.
  ScopedFaults short_transfers({.max_transfer = 3});
  // The pieces hold 2, 0, 5, 1, 0 and 8 bytes, 16 in all. With 3 bytes a call, writes stop inside
  // pieces and at their edges, and the empty pieces must be stepped over without ending the write
  // early.
  const std::string parts[] = {"ab", "", "cdefg", "h", "", "ijklmnop"};
  std::vector<std::span<const uint8_t>> pieces;
  for (const auto& part : parts) pieces.push_back(bytes_of(part));
  // Starts at offset 2 and leaves a gap of two bytes, which the next write fills. The text then
  // runs from 0 to 18.
  EXPECT_EQ(file->write_full_at(2, pieces).value(), 16u);
  EXPECT_EQ(file->write_full_at(0, bytes_of("01")).value(), 2u);
  // Two bytes longer than the file, so the full read has to stop at the end of the file and return
  // 18, not an error.
  std::vector<uint8_t> back(20);
  EXPECT_EQ(file->read_full_at(0, back).value(), 18u);  // to the end
  EXPECT_EQ(text_of(std::span(back).first(18)), "01abcdefghijklmnop");
  EXPECT_EQ(file->info().value().size, 18u);

  // Leaves "01ab". From position 1 there are 3 bytes, which just fit in one short transfer, so a
  // single plain read gets them all and the next one returns 0 for the end.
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
  // The raw system code is compared, not the broader error kind, so cases that might share a kind
  // stay apart.
  for (const auto& c : cases) {
    auto opened = File::open(c.path, c.how);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
  }
  // The same link that was refused with no_follow opens without it, and a real folder passes the
  // directory check.
  EXPECT_TRUE(File::open(tmp / "link", Open::read));
  EXPECT_TRUE(File::open(tmp.path(), Open::read | Open::directory));

  OsError missing{ENOENT};
  EXPECT_EQ(missing.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error(), (common::Error{ErrorKind::not_found, "No such file or directory (os error 2)"}));
  // The context goes in front of the system's text, and the code's own wording is kept whole.
  EXPECT_EQ(in_context(OsResult<int>(std::unexpected(missing)), "open /x").error().message,
            "open /x: No such file or directory (os error 2)");
}

TEST(File, InfoNamesTheFileAndItsKind) {
  TempDir tmp;
  std::ofstream(tmp / "plain") << "12345";
  // A second name for the same file, which is why 2 links are expected below.
  fs::create_hard_link(tmp / "plain", tmp / "second");
  fs::create_symlink(tmp / "plain", tmp / "link");
  struct stat st {};
  // Asked of the system directly, to compare identity and times with a source other than the layer
  // itself.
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
  EXPECT_EQ(info.changed_seconds, st.st_ctim.tv_sec);
  EXPECT_EQ(info.changed_nanoseconds, st.st_ctim.tv_nsec);

  // Links are followed by default, so the index is the target's. Passing false describes the link
  // itself.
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
  // The expected path goes through canonical because the temporary folder may itself lie below a
  // link, which the final path would resolve as well.
  EXPECT_EQ(file->final_path().value(), fs::canonical(tmp / "real" / "f").string());
}

// The kernel's openat2, and the walk that stands in for it where the kernel
// lacks it (a table whose openat2 reports ENOSYS).
class CreateNoSymlinks : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true keeps the real table. False installs one whose openat2 reports ENOSYS, so
  // the same test body runs through the walk.
  void SetUp() override {
    if (!GetParam()) {
      table_.openat2 = [](const char*, Open, uint32_t) -> OsResult<NativeFile> {
        return std::unexpected(OsError{ENOSYS});
      };
      without_openat2_.emplace(table_);
    }
  }

 private:
  // Declared before the installer and so destroyed after it: the table exists for as long as it is
  // installed.
  Syscalls table_ = real_syscalls();
  std::optional<ScopedSyscalls> without_openat2_;
};

TEST_P(CreateNoSymlinks, RefusesLinksAnywhereOnThePath) {
  TempDir tmp;
  ScopedUmask umask(0);
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  // The target is never created, so the link dangles. Following it would make a new file inside
  // "real", which the check after the loop would find.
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
  // None of the refused calls may have created anything behind the links.
  EXPECT_EQ(names_in(tmp / "real"), std::set<std::string>{});

  // A ".." step is allowed as long as no link is on the path: real/../new ends up as "new" in the
  // temporary folder.
  auto created = File::create_no_symlinks(tmp / "real" / ".." / "new", FileAccess::shared);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(mode_of(tmp / "new"), 0644);
  EXPECT_EQ(created->write_full_at(0, bytes_of("made")).value(), 4u);
  EXPECT_EQ(read_file(tmp / "new", 10).value(), "made");
}

// Bool() yields false and true, so both the walk and the real table are covered and must give the
// same codes.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, CreateNoSymlinks, ::testing::Bool());

TEST(File, CloseReleasesTheHandleEvenWhenItFails) {
  TempDir tmp;
  auto file = File::open(tmp / "f", Open::write | Open::create);
  ASSERT_TRUE(file);
  // Remembered now, because the File no longer holds the handle once it is closed.
  const NativeFile native = file->native();
  {
    // Counting starts at construction, after the open, so call 1 is the close.
    ScopedFaults faults({.fail_at = 1, .error = EIO});
    auto closed = file->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, EIO);
  }
  EXPECT_FALSE(file->valid());
  // Goes through the restored table with the old number. Nothing has been opened since, so the
  // number cannot have been given to another file, and EBADF shows that the descriptor is gone.
  EXPECT_EQ(set_len(native, 0).error().code, EBADF);  // really closed
  EXPECT_TRUE(file->close());                         // nothing left to close
}

// A table that differs from the real one in the entries a test sets.
class EditedSyscalls {
 public:
  // Members are initialised in the order of their declaration: the table is complete, with its
  // edits, before it is installed. Swapping the two members would install a table that is not
  // built yet.
  template <class Edit>
  explicit EditedSyscalls(Edit edit) : table_(edited(edit)), installed_(table_) {}

 private:
  template <class Edit>
  static Syscalls edited(Edit edit) {
    // Starting from the real table keeps the entries that the edit leaves alone working.
    Syscalls table = real_syscalls();
    edit(table);
    return table;
  }
  Syscalls table_;
  ScopedSyscalls installed_;
};

// Fails the test when a name is listed twice, for instance across two batches, which a plain map
// assignment would hide. A failed listing is recorded and gives an empty map.
std::map<std::string, FileKind> listed(const fs::path& dir) {
  std::map<std::string, FileKind> out;
  auto entries = list_dir(dir);
  if (!entries) {
    ADD_FAILURE() << entries.error().text();
    return out;
  }
  for (auto& e : *entries) EXPECT_TRUE(out.emplace(e.name, e.kind).second) << e.name;
  return out;
}

TEST(Folders, ListNamesEveryEntryWithItsKindAcrossBatches) {
  TempDir tmp;
  std::map<std::string, FileKind> want;
  for (int i = 0; i < 700; ++i) {  // more than one read of the folder takes
    // The added letters vary the name length from 2 characters (f0) to 43 (f679 with 39 letters),
    // so entries take up differing room in a batch.
    std::string name = "f" + std::to_string(i) + std::string(i % 40, 'x');
    std::ofstream(tmp / name) << "x";
    want[name] = FileKind::regular;
  }
  fs::create_directory(tmp / "sub");
  fs::create_symlink(tmp / "sub", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  want["sub"] = FileKind::directory;
  want["link"] = FileKind::symlink;
  // Anything that is not a file, folder or link counts as other, here a named pipe.
  want["fifo"] = FileKind::other;
  EXPECT_EQ(listed(tmp.path()), want);
  EXPECT_TRUE(list_dir(tmp / "sub").value().empty());
  EXPECT_EQ(list_dir(tmp / "absent").error().code, ENOENT);
  EXPECT_EQ(list_dir(tmp / "fifo").error().code, ENOTDIR);

  // A file system that does not say the kinds: each is asked for.
  EditedSyscalls unknown_kinds([](Syscalls& t) {
    // Marks each entry as other after a real read, so the right kinds can only come from looking
    // at the entries one by one. The pipe really is other and must stay so. An error from the real
    // call is passed on untouched.
    t.read_dir = [](NativeFile dir, std::span<DirEntry> out) -> OsResult<size_t> {
      auto n = real_syscalls().read_dir(dir, out);
      for (size_t i = 0; n && i < *n; ++i) out[i].kind = FileKind::other;
      return n;
    };
  });
  EXPECT_EQ(listed(tmp.path()), want);
}

TEST(Folders, RemoveTreeTakesTheTreeAndNeverFollowsALink) {
  TempDir tmp;
  fs::create_directories(tmp / "outside" / "keep");
  std::ofstream(tmp / "outside" / "keep" / "f") << "x";
  auto make_tree = [&] {
    fs::create_directories(tmp / "tree" / "a" / "b");
    std::ofstream(tmp / "tree" / "a" / "b" / "f") << "x";
    std::ofstream(tmp / "tree" / "g") << "x";
    fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "a" / "link");
  };
  make_tree();
  // Six entries go: tree, a, b, f, link and g. The link counts as one, and what it points to is
  // not counted.
  EXPECT_EQ(remove_tree(tmp / "tree").value(), 6u);
  // symlink_status looks at the name itself, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep" / "f"));
  EXPECT_EQ(remove_tree(tmp / "tree").value(), 0u);  // missing: nothing to do

  fs::create_directory_symlink(tmp / "outside", tmp / "top-link");
  // A link as the starting point is removed as a link: one entry, with the folder behind it left
  // whole.
  EXPECT_EQ(remove_tree(tmp / "top-link").value(), 1u);
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep" / "f"));

  // Any call may fail: the failure is reported, nothing outside is touched,
  // and a second run finishes the work.
  int runs = sweep_faults({.error = EIO}, [&](const ScopedFaults::Plan& plan) {
    // Needed in each run, because the run before ended with the tree removed.
    make_tree();
    common::Result<uint64_t> removed;
    bool fired, faults_fired;
    {
      ScopedFaults faults(plan);
      removed = remove_tree(tmp / "tree");
      // A folder's failed close loses nothing.
      faults_fired = faults.fired();
      // Only faults that must be reported count here; a failed close is let through. Both answers
      // are taken while the faults object still exists.
      fired = faults_fired && faults.failed_call() != "close";
    }
    EXPECT_EQ(removed.has_value(), !fired) << plan.fail_at;
    if (!removed) {
      EXPECT_EQ(removed.error().kind, ErrorKind::io) << removed.error().message;
    }
    EXPECT_TRUE(fs::exists(tmp / "outside" / "keep" / "f"));
    // Runs without faults and clears whatever the first attempt left. When that attempt already
    // finished, the missing tree is a success as well.
    EXPECT_TRUE(remove_tree(tmp / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
    // Uses faults_fired and not fired: a run whose failed call was a close reports success, and
    // stopping there would leave the later calls untested.
    return !faults_fired;
  });
  EXPECT_GT(runs, 10);
}

// With the kernel's refusal, and with the link that stands in for it.
class RenameNoReplace : public ::testing::TestWithParam<bool> {
 protected:
  // False makes the no-replace rename answer EINVAL, as a file system without support for it does,
  // so the link has to do the work. True uses the real table.
  void SetUp() override {
    if (!GetParam()) {
      table_.rename_noreplace = [](const char*, const char*) -> OsResult<void> {
        return std::unexpected(OsError{EINVAL});
      };
      without_.emplace(table_);
    }
  }

 private:
  // Comes before the installer so that it is destroyed after it.
  Syscalls table_ = real_syscalls();
  std::optional<ScopedSyscalls> without_;
};

TEST_P(RenameNoReplace, MovesOnlyOntoAFreeName) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "a", "new"));
  ASSERT_TRUE(write_file_atomic(tmp / "b", "old"));
  // A refused move must change neither side, so both contents are read again afterwards.
  EXPECT_EQ(rename_no_replace(tmp / "a", tmp / "b").error().code, EEXIST);
  EXPECT_EQ(read_file(tmp / "a", 10).value(), "new");
  EXPECT_EQ(read_file(tmp / "b", 10).value(), "old");
  ASSERT_TRUE(rename_no_replace(tmp / "a", tmp / "c"));
  EXPECT_EQ(read_file(tmp / "c", 10).value(), "new");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"b", "c"}));

  fs::create_directory(tmp / "dir");
  auto folder = rename_no_replace(tmp / "dir", tmp / "moved");
  EXPECT_EQ(folder.has_value(), GetParam());
  if (!GetParam()) {
    EXPECT_EQ(folder.error().code, EINVAL);
  }

  // Create-if-absent: an existing file stays as it is.
  auto kept = write_file_atomic(tmp / "b", "newer", FileAccess::owner_only, Existing::keep);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, ErrorKind::already_exists);
  int code = 0;
  EXPECT_FALSE(write_file_atomic(tmp / "b", "newer", FileAccess::owner_only, Existing::keep, &code));
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(read_file(tmp / "b", 10).value(), "old");
  ASSERT_TRUE(write_file_atomic(tmp / "d", "fresh", FileAccess::owner_only, Existing::keep, &code));
  // code still held EEXIST from the call before, so a successful write has to set it back to 0.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(tmp / "d", 10).value(), "fresh");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"b", "c", "d", GetParam() ? "moved" : "dir"}));
}

INSTANTIATE_TEST_SUITE_P(KernelAndLink, RenameNoReplace, ::testing::Bool());

TEST(File, LocksExcludeOtherOpenFiles) {
  TempDir tmp;
  // Each call opens the file anew. Locks held through a and b exclude each other though both are
  // in one process, so a lock belongs to the open file and not to the process.
  auto open = [&] { return File::open(tmp / "lock", Open::read | Open::write | Open::create).value(); };
  File a = open(), b = open();
  ASSERT_TRUE(a.lock(LockKind::shared));
  EXPECT_TRUE(b.try_lock(LockKind::shared));
  // Both shared locks have to go first; b's would stand in the way of the exclusive lock that a
  // takes next.
  ASSERT_TRUE(b.unlock());
  ASSERT_TRUE(a.unlock());
  ASSERT_TRUE(a.lock(LockKind::exclusive));
  EXPECT_EQ(b.try_lock(LockKind::shared).error().code, EWOULDBLOCK);
  EXPECT_EQ(b.try_lock(LockKind::exclusive).error().code, EWOULDBLOCK);
  a.reset();  // closing lets go
  EXPECT_TRUE(b.try_lock(LockKind::exclusive));
}

TEST(File, ModesAndOwnerAreSetAndSeen) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "f", "x"));
  fs::create_symlink(tmp / "f", tmp / "link");
  // The file was created with 0600, so 0640 on the file shows that the change went through the
  // link.
  ASSERT_TRUE(set_mode(tmp / "link", 0640));  // the target's
  FileInfo info = path_info(tmp / "f").value();
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_EQ(info.owner, ::getuid());
  EXPECT_EQ(set_mode(tmp / "absent", 0600).error().code, ENOENT);
}

// Calls at a folder reach it through its descriptor, wherever its path
// points now, and set modes and times exactly.
TEST(Folders, CallsAtAFolderReachItThroughItsDescriptor) {
  TempDir tmp;
  ScopedUmask umask(022);
  fs::create_directory(tmp / "share");
  // Opened before the rename, so the descriptor stays with the folder now called "moved", while
  // the old path leads to a new, empty one.
  auto dir = File::open(tmp / "share", Open::read | Open::directory);
  ASSERT_TRUE(dir);
  fs::rename(tmp / "share", tmp / "moved");
  fs::create_directory(tmp / "share");  // another folder now has its path

  // 0750 has no bit in common with the mask 022 and so arrives unchanged.
  ASSERT_TRUE(make_dir_at(*dir, "sub", 0750));
  auto file = File::open_at(*dir, "sub/a.bin", Open::write | Open::create | Open::exclusive, 0666);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_full_at(0, bytes_of(std::string(3 * 4096, 'x'))));
  ASSERT_TRUE(file->sync_data());
  // Permissions are checked when a file is opened, so the descriptor already open for writing
  // still works for the hole punched below.
  ASSERT_TRUE(set_mode_at(*dir, "sub/a.bin", 0444));
  const Timestamp when{1500000000, 123456789};
  // Set after the last write, which would move the modification time. Renaming and linking do not
  // touch it, so the exact value can still be checked further down.
  ASSERT_TRUE(set_times_at(*dir, "sub/a.bin", {when, when}));
  ASSERT_TRUE(rename_at(*dir, "sub/a.bin", "b.bin", RenameHow::no_replace));
  ASSERT_TRUE(link_at(*dir, "b.bin", "c.bin"));
  EXPECT_EQ(rename_at(*dir, "b.bin", "c.bin", RenameHow::no_replace).error().code, EEXIST);

  auto info = path_info_at(*dir, "b.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0444u);
  EXPECT_EQ(info->links, 2u);
  EXPECT_EQ((Timestamp{info->modified_seconds, info->modified_nanoseconds}), when);
  EXPECT_EQ((Timestamp{info->accessed_seconds, info->accessed_nanoseconds}), when);
  EXPECT_EQ(mode_of(tmp / "moved" / "sub"), 0750u);
  // Nothing may have landed in the folder that took over the old path.
  EXPECT_TRUE(fs::is_empty(tmp / "share"));
  auto names = list_dir_at(*dir, ".");
  ASSERT_TRUE(names);
  // The three are b.bin, c.bin and sub, so the entries "." and ".." are not listed.
  EXPECT_EQ(names->size(), 3u);

  // A hole punched reads as zeros and is found as one; the length stays.
  if (auto punched = file->punch_hole(4096, 4096); punched) {
    // The file has 12288 bytes and the hole covers 4096 to 8192: the first hole from 0 is at 4096,
    // and the first data from there is at 8192.
    EXPECT_EQ(file->seek(Whence::hole, 0).value(), 4096u);
    EXPECT_EQ(file->seek(Whence::data, 4096).value(), 8192u);
    EXPECT_EQ(file->info()->size, 3u * 4096);
  } else {
    // A file system may lack holes, but then it has to say so with this code; another error fails
    // the test.
    EXPECT_EQ(punched.error().code, EOPNOTSUPP);
  }
  auto space = dir->space();
  ASSERT_TRUE(space);
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  ASSERT_TRUE(remove_at(*dir, "c.bin", false));
  // The folder is empty by now, since its only file was renamed out of it, and so it can be
  // removed.
  ASSERT_TRUE(remove_at(*dir, "sub", true));
  EXPECT_EQ(remove_at(*dir, "sub", true).error().code, ENOENT);
}

TEST(File, ExtendedAttributesOfTheNameNotItsTarget) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "f", "x"));
  fs::create_symlink(tmp / "f", tmp / "link");
  // Tries one attribute first, since support depends on the file system. Without it the test is
  // skipped, not failed.
  if (auto set = set_xattr(tmp / "f", "user.probe", "1"); !set) {
    GTEST_SKIP() << "no user extended attributes here: " << set.error().text();
  }
  const std::string big(3000, 'v');
  ASSERT_TRUE(set_xattr(tmp / "f", "user.big", big));
  ASSERT_TRUE(set_xattr(tmp / "f", "user.empty", ""));
  EXPECT_EQ(get_xattr(tmp / "f", "user.big").value(), big);
  // An attribute with an empty value is there and reads as "", unlike an absent one, which gives
  // ENODATA.
  EXPECT_EQ(get_xattr(tmp / "f", "user.empty").value(), "");
  EXPECT_EQ(get_xattr(tmp / "f", "user.absent").error().code, ENODATA);
  EXPECT_EQ(get_xattr(tmp / "link", "user.big").error().code, ENODATA);  // not followed

  // A value that grows between the two reads is read again.
  static int asked;
  // The counter is static so that the lambda can use it without a capture. It keeps its value
  // between repeated runs and has to be reset.
  asked = 0;
  EditedSyscalls growing([](Syscalls& t) {
    t.getxattr = [](const char* path, const char* name, std::span<char> out) -> OsResult<size_t> {
      if (++asked == 1) return size_t{3};  // the size said before it grew
      return real_syscalls().getxattr(path, name, out);
    };
  });
  EXPECT_EQ(get_xattr(tmp / "f", "user.big").value(), big);
  // Two rounds of two calls: the size, wrongly 3, and a read with too little room for 3000 bytes,
  // then the right size and the whole value.
  EXPECT_EQ(asked, 4);
}

TEST(File, ExtentsCoverTheWrittenBytes) {
  TempDir tmp;
  auto file = File::open(tmp / "f", Open::read | Open::write | Open::create);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->write_full_at(0, bytes_of(std::string(3 * 4096, 'e'))).value(), 3 * 4096u);
  auto extents = file->extents();
  // Either code means that extents cannot be asked for here, which is no failure of the layer.
  if (!extents && (extents.error().code == EOPNOTSUPP || extents.error().code == ENOTTY))
    GTEST_SKIP() << "this file system keeps no extents";
  ASSERT_TRUE(extents) << extents.error().text();
  uint64_t covered = 0;
  for (const auto& e : *extents) covered += e.length;
  // Extents may be longer than the data, as they are made of whole blocks, so the sum is only
  // bounded from below.
  EXPECT_GE(covered, 3 * 4096u);
  EXPECT_EQ(extents->front().offset, 0u);

  // Many extents come in batches, each asked for from where the last ended.
  static std::vector<uint64_t> starts;
  // Static for the lambda's sake, so what an earlier run recorded is cleared.
  starts.clear();
  EditedSyscalls many([](Syscalls& t) {
    // Plays a file of 600 extents, 10 bytes each, so extent number n starts at n * 10 and start /
    // 10 is the one to go on from. It fills at most the room given and sets last only when the
    // batch reaches number 600.
    t.fiemap = [](NativeFile, uint64_t start, std::span<Extent> out, bool& last) -> OsResult<size_t> {
      starts.push_back(start);
      constexpr uint64_t kTotal = 600;
      size_t n = 0;
      for (uint64_t at = start / 10; at < kTotal && n < out.size(); ++at)
        out[n++] = {at * 10, 10, at % 2 == 1};
      last = start / 10 + n == kTotal;
      return n;
    };
  });
  auto all = file->extents().value();
  ASSERT_EQ(all.size(), 600u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], (Extent{i * 10, 10, i % 2 == 1})) << i;
  // The starts show batches of 256: 256 extents end at 2560 and 512 at 5120, and the third call
  // gets the remaining 88 with last set.
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 2560, 5120}));
}

TEST(Files, TempFilesAreNewAndNamedAfterThePrefix) {
  TempDir tmp;
  ScopedUmask umask(0);
  auto a = create_temp(tmp.path(), ".state", FileAccess::shared);
  auto b = create_temp(tmp.path(), ".state");
  ASSERT_TRUE(a && b);
  // The same prefix twice in one folder still gives two separate files.
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), tmp.path());
  EXPECT_TRUE(a->path.filename().string().starts_with(".state.tmp-"));
  // Sixteen characters follow the fixed part of the name.
  EXPECT_EQ(a->path.filename().string().size(), std::string(".state.tmp-").size() + 16);
  EXPECT_EQ(mode_of(a->path), 0644);
  EXPECT_EQ(mode_of(b->path), 0600);
  // A missing folder is reported and not created.
  EXPECT_EQ(create_temp(tmp / "absent", "x").error().code, ENOENT);
}

}  // namespace
}  // namespace rovuvirod::platform::file

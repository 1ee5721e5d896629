/*
 * Checks how a job's files are opened, verified, read and written, against real files in a
 * temporary directory. Inputs and outputs come either as an already open descriptor, called a
 * slot, or as a path; an input path is also held to a root directory and to the identity recorded
 * when the job was planned. The dependency tests follow the bytes from open_all through
 * load_dependency or take_dependency to the caller. Descriptor numbers, the memory ceiling, the
 * published output and signal handlers belong to the whole process, so tests undo such changes or
 * make them in a forked child.
 */
#include "fdio/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::fdio {
namespace {

namespace fs = std::filesystem;
using platform::file::File;
using platform::file::NativeFile;
using platform::file::Open;
using test_support::TempDir;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a caller asks for its size or time.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

job::PlannedIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. The 64-bit cast comes
  // first so that the product is computed in that width.
  int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {std::to_string(st.st_dev), std::to_string(st.st_ino), static_cast<uint64_t>(st.st_size),
          std::to_string(mtime_ns)};
}

// An empty string means that the file opened, which lets success and failure share one table of
// expected texts.
std::string open_error(const FileSpec& spec, const std::optional<std::string>& root) {
  auto opened = open_input(spec, root, "source");
  return opened ? "" : opened.error().text;
}

// Moves a descriptor to a fixed high number so tests can name it as a slot.
int at_slot(int fd, int slot) {
  EXPECT_GE(fd, 0);
  // dup2 replaces whatever was open under that number, so the tests choose numbers well above the
  // ones in ordinary use.
  EXPECT_EQ(::dup2(fd, slot), slot);
  ::close(fd);
  return slot;
}

TEST(Fdio, SlotHandleChecks) {
  TempDir dir;
  write_file(dir / "f", "abc");
  // The slots reappear in hexadecimal in the messages below: 60 is 0x3c, 61 is 0x3d, 62 is 0x3e
  // and 63 is 0x3f.
  int read_only = at_slot(::open((dir / "f").c_str(), O_RDONLY), 60);
  int write_only = at_slot(::open((dir / "f").c_str(), O_WRONLY), 61);
  int folder = at_slot(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), 62);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int pipe_end = at_slot(fds[0], 63);
  ::close(64);
  // Slot 64 was closed just above to make sure that it is not open, whatever the process
  // inherited.
  const std::string ebadf = system_error(EBADF);
  using K = common::ErrorKind;
  // Wrong access is the one refusal with a kind of its own, permission_denied; the others share
  // the default. It carries the text of EBADF, the error a read or write on a descriptor opened
  // the other way would give.
  struct Case {
    uint64_t handle;
    Direction direction;
    std::string want;
    K kind = K::invalid_argument;
  } cases[] = {
      {UINT64_MAX, Direction::reading, "handle 0xffffffffffffffff is not a handle"},
      {0, Direction::reading, "handle 0x0 is not a handle"},
      {2, Direction::writing, "handle 0x2 is a standard stream"},
      {64, Direction::reading, "handle 0x40 is not open (error 9)"},
      {static_cast<uint64_t>(folder), Direction::reading, "handle 0x3e is a directory"},
      {static_cast<uint64_t>(pipe_end), Direction::reading, "handle 0x3f is not a disk file"},
      {static_cast<uint64_t>(read_only), Direction::writing,
       "handle 0x3c has the wrong access (" + ebadf + ")", K::permission_denied},
      {static_cast<uint64_t>(write_only), Direction::reading,
       "handle 0x3d has the wrong access (" + ebadf + ")", K::permission_denied},
      {static_cast<uint64_t>(read_only), Direction::reading, ""},
      {static_cast<uint64_t>(write_only), Direction::writing, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_slot_handle(c.handle, c.direction);
    EXPECT_EQ(checked ? "" : checked.error().message, c.want) << c.handle;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, c.kind) << c.handle;
    }
  }
  // Looked at, never taken: every slot is still open.
  for (int fd : {read_only, write_only, folder, pipe_end}) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
  // The first pipe end is missing here under its old number because at_slot has closed that one.
  for (int fd : {read_only, write_only, folder, pipe_end, fds[1]}) ::close(fd);
}

// A root matches with or without its final slash, but only at a component boundary: "/database"
// begins with "/data" and is still outside. The root itself is not inside, nor is "/data/", where
// nothing follows the slash. Case counts.
TEST(Fdio, InsideRootComparesBytes) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/data/x.glb", "/data/", true},     {"/data/x.glb", "/data", true},  {"/data", "/data", false},
      {"/database/x.glb", "/data", false}, {"/Data/x.glb", "/data", false}, {"/x", "/", true},
      {"/data/", "/data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_root(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(Fdio, PlannedTexts) {
  EXPECT_EQ(parse_planned("+42"), 42);
  EXPECT_EQ(parse_planned("-5"), -5);
  EXPECT_EQ(parse_planned("0"), 0);
  // These are the two ends of the signed 128-bit range. C++ has no literals that wide, so the
  // values are compared as decimal text.
  EXPECT_EQ(to_decimal(*parse_planned("-170141183460469231731687303715884105728")),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(to_decimal(*parse_planned("170141183460469231731687303715884105727")),
            "170141183460469231731687303715884105727");
  // The long number is one above the largest value and must be refused rather than wrapped.
  // Blanks, a lone sign and trailing characters are refused as well.
  for (const char* bad : {"4a", "+", "", "-", " 1", "170141183460469231731687303715884105728", "1.0"})
    EXPECT_FALSE(parse_planned(bad)) << bad;
}

TEST(Fdio, PathModeIdentityAndPlace) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  write_file(root / "a.stl", "0123456789");
  write_file(dir / "outside.stl", "elsewhere");
  // Both names now share one file, which raises the link count of a.stl to 2.
  fs::create_hard_link(root / "a.stl", root / "b.stl");
  write_file(root / "c.stl", "c");
  fs::create_symlink(root / "c.stl", root / "link.stl");
  // The link leads from inside the root to its parent, so "up/outside.stl" looks like a path under
  // the root but ends beside it.
  fs::create_directory_symlink(dir.path(), root / "up");
  const std::string r = root.string();

  auto spec = [](const fs::path& path, job::PlannedIdentity id) { return PathSpec{path.string(), id}; };
  job::PlannedIdentity c_id = identity_of(root / "c.stl");
  job::PlannedIdentity outside_id = identity_of(dir / "outside.stl");
  // c.stl holds one byte, so a planned size of 12 disagrees while the rest of the identity fits.
  job::PlannedIdentity twelve = identity_of(root / "c.stl");
  twelve.size = 12;
  job::PlannedIdentity bad_dev = c_id;
  // Not a number: the planned text cannot be parsed, must count as a mismatch and shows up as
  // "(unreadable)" in the message.
  bad_dev.dev = "abc";
  job::PlannedIdentity bad_time = c_id;
  bad_time.mtime_ns = "4a";

  // "sub/.." returns to the root and the second ".." leaves it, so the path ends at the real
  // outside.stl.
  std::string outside = (root / "sub/../../outside.stl").string();
  struct stat c_stat {};
  ::stat((root / "c.stl").c_str(), &c_stat);
  // Each refusal has a single cause. The outside files and the symbolic link come with the
  // identity of the file they lead to, so the place or the link has to be what stops them. The
  // missing file borrows the identity of c.stl, having none of its own. Only the text for the
  // absent root lacks the "source: " prefix.
  struct Case {
    const char* name;
    FileSpec spec;
    std::optional<std::string> root;
    std::string want;
  } cases[] = {
      {"planned file", spec(root / "c.stl", c_id), r, ""},
      {"root with slash", spec(root / "c.stl", c_id), r + "/", ""},
      {"no root", spec(root / "c.stl", c_id), std::nullopt, "path mode needs a root"},
      {"no plan", PathSpec{(root / "c.stl").string(), std::nullopt}, r,
       "source: path mode needs the planned identity"},
      {"hard link", spec(root / "a.stl", identity_of(root / "a.stl")), r,
       "source: " + (root / "a.stl").string() + " has 2 links"},
      {"symbolic link", spec(root / "link.stl", c_id), r,
       "source: " + (root / "link.stl").string() + " is a directory or a reparse point"},
      {"dot dot", spec(outside, outside_id), r, "source: " + outside + " resolves outside the root"},
      {"link on the way", spec(root / "up/outside.stl", outside_id), r,
       "source: " + (root / "up/outside.stl").string() + " resolves outside the root"},
      {"folder", spec(root / "sub", identity_of(root / "sub")), r,
       "source: " + (root / "sub").string() + " is a directory or a reparse point"},
      {"size", spec(root / "c.stl", twelve), r,
       "source: stale_plan: " + (root / "c.stl").string() +
           " is not the planned file (size 1 is not the planned 12)"},
      {"volume", spec(root / "c.stl", bad_dev), r,
       "source: stale_plan: " + (root / "c.stl").string() + " is not the planned file (volume " +
           std::to_string(c_stat.st_dev) + " is not the planned (unreadable))"},
      {"last write", spec(root / "c.stl", bad_time), r,
       "source: stale_plan: " + (root / "c.stl").string() + " is not the planned file (last write " +
           c_id.mtime_ns + " is not the planned (unreadable))"},
      {"missing", spec(root / "none.stl", c_id), r, "source: " + system_error(ENOENT)},
      {"missing root", spec(root / "c.stl", c_id), (dir / "nope").string(),
       "source: " + system_error(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.spec, c.root), c.want) << c.name;

  // The accepted file is read through the handle that passed the checks, with the size found at
  // opening.
  auto opened = open_input(spec(root / "c.stl", c_id), r, "source");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 1u);
  auto bytes = read_all(opened->handle.file(), opened->size, "source");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->bytes()[0], 'c');
}

TEST(Fdio, ReadAllChecksTheSize) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  File fd = File::open(dir / "f", Open::read).value();
  ASSERT_EQ(fd.seek(platform::file::Whence::start, 5).value(),
            5u);  // reads are positional, whatever the file offset
  auto whole = read_all(fd, 10, "source");
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole->data()), 10), "0123456789");
  // Asking for 12 bytes of a 10-byte file is an error, not a shorter result.
  auto shorter = read_all(fd, 12, "source");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), job::JobFailure::usage("source: read: file shorter than its metadata"));

  // Five bytes of room are too few for the ten requested, so the reservation is refused.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 5);
  // Keeps whatever is printed to stderr during the refusal out of the test output.
  testing::internal::CaptureStderr();
  auto refused = read_all(fd, 10, "dependency");
  testing::internal::GetCapturedStderr();
  // Lifted before the assertions, since a failing ASSERT would otherwise leave the ceiling in
  // place for later tests.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), job::JobFailure::declined(job::RefusalReason::oversized,
                                                       "dependency: 10 elements exceed the memory limit"));
}

TEST(Fdio, SlotOutputIsTruncatedAndRewritten) {
  TempDir dir;
  write_file(dir / "out.glb", "old content that is longer");
  // Opened without O_TRUNC, so the old content is still there and only open_output can account for
  // the size of 0 below.
  int slot = at_slot(::open((dir / "out.glb").c_str(), O_WRONLY), 65);
  auto output = open_output(SlotSpec{static_cast<uint64_t>(slot)});
  ASSERT_TRUE(output);
  EXPECT_EQ(fs::file_size(dir / "out.glb"), 0u);
  // Puts seven bytes into the file, so that the truncation after it has something to remove.
  ASSERT_EQ(output->file().write_at(0, bytes_of("partial")).value(), 7u);
  truncate_published_output();  // what an interrupt does
  EXPECT_EQ(fs::file_size(dir / "out.glb"), 0u);
  const uint8_t glb[] = {'g', 'l', 'T', 'F'};
  // Writing still works after the truncation, and the file holds exactly these four bytes, with
  // nothing left of "partial".
  ASSERT_TRUE(write_output(std::move(*output), glb));
  EXPECT_EQ(read_file(dir / "out.glb"), "glTF");
  // The output took the slot over, so finishing it closes the caller's number too.
  EXPECT_EQ(::fcntl(slot, F_GETFD), -1);  // closed
  truncate_published_output();            // nothing published any more
  EXPECT_EQ(read_file(dir / "out.glb"), "glTF");

  int readonly = at_slot(::open((dir / "out.glb").c_str(), O_RDONLY), 66);
  auto refused = open_output(SlotSpec{static_cast<uint64_t>(readonly)});
  ASSERT_FALSE(refused);
  // 0x42 is slot 66. The text is the one from check_slot_handle with "output: " in front.
  EXPECT_EQ(refused.error().text, "output: handle 0x42 has the wrong access (" + system_error(EBADF) + ")");
}

// With the kernel's openat2, and with the walk that stands in for it where
// the kernel lacks it (a table whose openat2 reports ENOSYS).
class PathOutput : public ::testing::TestWithParam<bool> {
 protected:
  // With true the kernel's own call stays in place and the optional below remains empty.
  void SetUp() override {
    if (GetParam()) return;
    table_.openat2 = [](const char*, Open, uint32_t) -> platform::file::OsResult<NativeFile> {
      return std::unexpected(platform::file::OsError{ENOSYS});
    };
    without_openat2_.emplace(table_);
  }

 private:
  platform::file::Syscalls table_ = platform::file::real_syscalls();
  // Declared after the table and so destroyed before it: the replacement ends while the table it
  // was made from still exists.
  std::optional<platform::file::ScopedSyscalls> without_openat2_;
};

// Output paths carry no planned identity and are given no root. What protects existing files is
// that the last component must be new and that no link on the way is followed.
TEST_P(PathOutput, CreatedWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  write_file(dir / "exists.glb", "x");

  auto created = open_output(PathSpec{(dir / "new.glb").string(), std::nullopt});
  ASSERT_TRUE(created) << created.error().text;
  // An output of no bytes is valid and leaves an empty file.
  ASSERT_TRUE(write_output(std::move(*created), {}));
  EXPECT_EQ(fs::file_size(dir / "new.glb"), 0u);

  auto existing = open_output(PathSpec{(dir / "exists.glb").string(), std::nullopt});
  ASSERT_FALSE(existing);
  // EEXIST shows that the file is created exclusively; an existing one is never opened for
  // overwriting.
  EXPECT_EQ(existing.error().text, "output: " + system_error(EEXIST));

  auto redirected = open_output(PathSpec{(dir / "alias/out.glb").string(), std::nullopt});
  ASSERT_FALSE(redirected);
  // The link is in the directory part, not at the end of the path, and is refused all the same.
  // The check after it makes sure that nothing was created behind the link.
  EXPECT_EQ(redirected.error().text, "output: " + system_error(ELOOP));
  EXPECT_FALSE(fs::exists(dir / "real/out.glb"));

  // Two dots alone are no reason to refuse: "real/.." leads back to the directory without passing
  // a link.
  auto through_dots = open_output(PathSpec{(dir / "real/../dotted.glb").string(), std::nullopt});
  ASSERT_TRUE(through_dots) << through_dots.error().text;
  EXPECT_TRUE(fs::exists(dir / "dotted.glb"));
}

// Bool() runs the test once with false, on the walk, and once with true.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, PathOutput, ::testing::Bool());

TEST(Fdio, DependenciesLoadOnceByReference) {
  TempDir dir;
  write_file(dir / "t1.png", "first");
  write_file(dir / "t2.png", "second");
  // Two entries share the reference "t.png", and the first is the one that counts. The third names
  // a file that does not exist, so it borrows an identity to have one at all.
  std::vector<job::Dependency> deps = {
      {std::nullopt, (dir / "t1.png").string(), identity_of(dir / "t1.png"), job::DependencyRole::texture,
       "t.png"},
      {std::nullopt, (dir / "t2.png").string(), identity_of(dir / "t2.png"), job::DependencyRole::texture,
       "t.png"},
      {std::nullopt, (dir / "gone.png").string(), identity_of(dir / "t1.png"), job::DependencyRole::texture,
       "gone"},
  };
  DependencyIndex index(deps, dir.path().string());
  auto first = index.load_dependency("t.png");
  // The outer check is for a failure, the inner one for a reference the index does not know.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((**first)->data()), (**first)->size()), "first");
  auto again = index.load_dependency("t.png");
  // The same address, so the second load did not read the file again.
  EXPECT_EQ(again->value().get(), first->value().get());
  auto unknown = index.load_dependency("other.png");
  ASSERT_TRUE(unknown);
  // An unknown reference is a success without bytes; a known one that cannot be opened is an
  // error, as "gone" shows.
  EXPECT_FALSE(*unknown);
  auto gone = index.load_dependency("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "dependency: " + system_error(ENOENT));
}

// A taken dependency is the caller's alone: the index keeps no bytes of it,
// nor gives back the bytes of an earlier load a second time.
TEST(Fdio, TakenDependenciesAreTheCallersAlone) {
  TempDir dir;
  write_file(dir / "a.usda", "layer");
  write_file(dir / "t.png", "texture");
  std::vector<job::Dependency> deps = {
      {std::nullopt, (dir / "a.usda").string(), identity_of(dir / "a.usda"), job::DependencyRole::layer,
       "./a.usda"},
      {std::nullopt, (dir / "t.png").string(), identity_of(dir / "t.png"), job::DependencyRole::texture,
       "./t.png"},
  };
  DependencyIndex index(deps, dir.path().string());
  index.open_all();
  auto taken = index.take_dependency("./a.usda");
  ASSERT_TRUE(taken && *taken) << taken.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((**taken)->data()), (**taken)->size()), "layer");
  // The caller's pointer is the only one left.
  EXPECT_EQ(taken->value().use_count(), 1);
  auto loaded = index.load_dependency("./t.png");
  ASSERT_TRUE(loaded && *loaded);
  auto taken_after_load = index.take_dependency("./t.png");
  ASSERT_TRUE(taken_after_load && *taken_after_load);
  // A load before the take leaves its bytes in the index, and the take hands over that same block.
  EXPECT_EQ(taken_after_load->value().get(), loaded->value().get());
  // Drops the test's own share, so the count of 1 after it proves that the index has let go as
  // well.
  loaded = std::nullopt;
  EXPECT_EQ(taken_after_load->value().use_count(), 1);
  auto unknown = index.take_dependency("./other.usda");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// The run opens every dependency before the process gives up opening paths:
// what load_dependency returns later comes from those descriptors, and an
// open that failed then fails the load as it would have.
TEST(Fdio, DependenciesOpenedAheadLoadWithoutTheirPaths) {
  TempDir dir;
  write_file(dir / "t.png", "texture");
  std::vector<job::Dependency> deps = {
      {std::nullopt, (dir / "t.png").string(), identity_of(dir / "t.png"), job::DependencyRole::texture,
       "t.png"},
      {std::nullopt, (dir / "gone.png").string(), identity_of(dir / "t.png"), job::DependencyRole::texture,
       "gone"},
  };
  DependencyIndex index(deps, dir.path().string());
  index.open_all();
  // On POSIX systems a removed file stays readable through a descriptor that is still open, so the
  // load below cannot be using the path.
  fs::remove(dir / "t.png");
  // The file exists from now on, yet the load must repeat the failure that open_all met.
  write_file(dir / "gone.png", "too late");
  auto loaded = index.load_dependency("t.png");
  ASSERT_TRUE(loaded && *loaded) << loaded.error().text;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((**loaded)->data()), (**loaded)->size()), "texture");
  auto gone = index.load_dependency("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "dependency: " + system_error(ENOENT));
}

// Holding every dependency open at once needs more descriptors than a low
// soft limit gives; the index raises it as far as the hard limit allows.
TEST(Fdio, ManyDependenciesOpenAheadUnderALowSoftLimit) {
  TempDir dir;
  std::vector<job::Dependency> deps;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "t" + std::to_string(i) + ".png";
    // Each file holds its own name, so the child can check a load by length: "t7.png" has 6 bytes.
    write_file(dir / name, name);
    deps.push_back(
        {std::nullopt, (dir / name).string(), identity_of(dir / name), job::DependencyRole::texture, name});
  }
  // The limit is set in a child because it applies to the whole process, and an unprivileged
  // process cannot raise its hard limit again.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The soft limit of 64 is well below the 200 files, while the hard limit of 1024 leaves room
    // for all of them.
    struct rlimit limit {
      64, 1024
    };
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    DependencyIndex index(deps, dir.path().string());
    index.open_all();
    for (const auto& dep : deps) {
      auto loaded = index.load_dependency(dep.reference);
      // The child reports through its exit status: 1 for a bad load, 2 for a limit that could not
      // be set. _exit skips destructors, so the child does not clean up the directory that the
      // parent still uses.
      if (!loaded || !*loaded || (**loaded)->size() != dep.reference.size()) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace rovuvirod::scene::fdio

namespace rovuvirod::scene::fdio {
namespace {

TEST(Fdio, InterruptEmptiesTheAcceptedOutputAndEndsTheProcess) {
  TempDir dir;
  // Each signal gets its own child and its own file, since the signal ends the process that
  // receives it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::string path = (dir / ("out" + std::to_string(sig) + ".glb")).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      install_interrupt_handler();
      auto output = open_output(PathSpec{path, std::nullopt});
      // All 11 bytes must be in the file before the signal, or the empty file found later would
      // prove nothing.
      if (!output || output->file().write_at(0, bytes_of("half a file")) != 11u) ::_exit(1);
      ::raise(sig);
      ::_exit(2);  // not reached: the default action ends the process
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The parent must see a death by that very signal, not an ordinary exit, so the handler cannot
    // simply finish with a status of its own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    // The file is emptied but not removed; its name stays.
    EXPECT_EQ(fs::file_size(path), 0u) << sig;
  }
}

}  // namespace
}  // namespace rovuvirod::scene::fdio

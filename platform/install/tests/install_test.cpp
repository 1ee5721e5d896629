// Installing an update package over an installed tree: packages made by
// GNU tar (and hostile ones by Python's tarfile), the swap, its failures
// (system calls failed on purpose) and their roll-backs, and the new
// program started by exec in a child process.
#include "rovuvirod/platform/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::install {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}
std::vector<uint8_t> bytes_of(const fs::path& p) {
  const std::string s = read(p);
  return {s.begin(), s.end()};
}

constexpr auto kExec = fs::perms::owner_all;

// A program tree: the marker, the program (a script writing its arguments
// to `out`), a file in a folder and a link to it.
void make_tree(const fs::path& dir, const std::string& version, const fs::path& out) {
  write(dir / ".rovuvirod-tree", version);
  write(dir / "rovuvirod-desktop",
        "#!/bin/sh\nprintf '" + version + " %s\\n' \"$*\" > '" + out.string() + "'\n", kExec);
  write(dir / "lib" / "data.txt", "data " + version);
  fs::create_symlink("lib/data.txt", dir / "data-link");
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(tree, "v1", dir / "started");
    make_tree(dir / "src", "v2", dir / "started");
    // GNU tar, gzip'd, names as "./..." like most packers write them.
    auto r = test_support::run_process(
        {"tar", "-C", (dir / "src").string(), "-czf", (dir / "pkg.tar.gz").string(), "."});
    ASSERT_TRUE(r && r->exit_code == 0);
    package = bytes_of(dir / "pkg.tar.gz");
  }
  Options options(std::function<common::Status(const fs::path&, const std::vector<std::string>&)> hand_over) {
    Options o;
    o.tree = tree;
    o.program = "rovuvirod-desktop";
    o.args = {"--background", "a b"};
    o.hand_over = std::move(hand_over);
    return o;
  }
  void expect_untouched() {
    EXPECT_EQ(read(tree / ".rovuvirod-tree"), "v1");
    EXPECT_EQ(read(tree / "data-link"), "data v1");
    EXPECT_FALSE(fs::exists(new_tree_path(tree)));
    EXPECT_FALSE(fs::exists(previous_tree_path(tree)));
  }
  test_support::TempDir dir;
  fs::path tree = dir / "Rovuvirod";
  std::vector<uint8_t> package;
};

TEST_F(Install, TheNewProgramRunsInPlaceAndRemovesThePrevious) {
  EXPECT_EQ(new_tree_path(tree), dir / ".Rovuvirod.new");
  EXPECT_EQ(previous_tree_path(tree / ""), dir / ".Rovuvirod.previous");
  // In a child: install, then exec the new program as the program does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto o = options(&exec_program);
    o.before_hand_over = [&] { write(dir / "hook", "ran"); };
    (void)install(o, package);
    ::_exit(99);  // exec came back
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(dir / "hook"), "ran");
  EXPECT_EQ(read(dir / "started"), "v2 --background a b\n");
  EXPECT_EQ(read(tree / "data-link"), "data v2");
  EXPECT_TRUE(fs::is_symlink(tree / "data-link"));
  EXPECT_EQ(read(previous_tree_path(tree) / ".rovuvirod-tree"), "v1");  // kept until the new one starts
  EXPECT_FALSE(fs::exists(new_tree_path(tree)));
  ASSERT_TRUE(finish_at_start(tree));
  EXPECT_FALSE(fs::exists(previous_tree_path(tree)));
  EXPECT_EQ(read(tree / ".rovuvirod-tree"), "v2");
}

TEST_F(Install, AFailedHandOverPutsThePreviousBack) {
  std::string seen;
  auto r =
      install(options([&](const fs::path& program, const std::vector<std::string>& args) -> common::Status {
                seen = read(program.parent_path() / ".rovuvirod-tree") + " " + args[1];
                return common::fail(common::ErrorKind::io, "exec: no");
              }),
              package);
  EXPECT_EQ(seen, "v2 a b");  // the new tree was in place when it was handed over
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exec: no");
  expect_untouched();
}

TEST_F(Install, HostilePackagesLeaveTheTreeAlone) {
  // name -> tarfile member lines
  const std::pair<std::string, std::string> cases[] = {
      {"../outside", "add('../outside', b'x')"},
      {"/absolute", "add('/tmp/absolute-x', b'x')"},
      {"link out", "link('out', '../../etc/passwd')"},
      {"absolute link", "link('out', '/etc/passwd')"},
      {"hard link", "hard('h', 'rovuvirod-desktop')"},
      {"device", "fifo('f')"},
      {"no marker", "pass"},
      {"garbage", "GARBAGE"},
  };
  const std::string prelude =
      "import io, sys, tarfile\n"
      "if sys.argv[2] == 'GARBAGE':\n  open(sys.argv[1], 'wb').write(b'not a tar archive' * 99); sys.exit()\n"
      "t = tarfile.open(sys.argv[1], 'w')\n"
      "def add(n, b, mode=0o755):\n  i = tarfile.TarInfo(n); i.size = len(b); i.mode = mode; t.addfile(i, "
      "io.BytesIO(b))\n"
      "def link(n, target):\n  i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = target; "
      "t.addfile(i)\n"
      "def hard(n, target):\n  i = tarfile.TarInfo(n); i.type = tarfile.LNKTYPE; i.linkname = target; "
      "t.addfile(i)\n"
      "def fifo(n):\n  i = tarfile.TarInfo(n); i.type = tarfile.FIFOTYPE; t.addfile(i)\n"
      "add('rovuvirod-desktop', b'#!/bin/sh\\n')\n"
      "if sys.argv[2] != 'pass': add('.rovuvirod-tree', b'v2')\n"
      "exec(sys.argv[2])\nt.close()\n";
  for (const auto& [name, member] : cases) {
    SCOPED_TRACE(name);
    const fs::path tar = dir / "hostile.tar";
    auto made = test_support::run_process({"/usr/bin/python3", "-c", prelude, tar.string(), member});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : "");
    bool handed = false;
    auto r = install(options([&](const fs::path&, const std::vector<std::string>&) -> common::Status {
                       handed = true;
                       return {};
                     }),
                     bytes_of(tar));
    EXPECT_FALSE(r);
    EXPECT_FALSE(handed);
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir / "outside"));
  }
}

TEST_F(Install, OnlyAnInstalledTreeIsReplaced) {
  fs::remove(tree / ".rovuvirod-tree");
  auto r = install(options([](const fs::path&, const std::vector<std::string>&) { return common::Status{}; }),
                   package);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("lacks .rovuvirod-tree"), std::string::npos);
  EXPECT_EQ(read(tree / "data-link"), "data v1");
  EXPECT_FALSE(fs::exists(new_tree_path(tree)));
}

// The swap's system calls failed on purpose: each failure leaves the old
// tree in place; a file system without the exchange takes two renames.
file::Syscalls g_table;
int g_fail_exchange = 0;       // errno for the exchange, 0: real
std::string g_fail_rename_to;  // the first rename onto a path ending so fails
TEST_F(Install, FailedSwapsRollBack) {
  g_table = file::real_syscalls();
  g_table.exchange = [](const char* a, const char* b) -> file::OsResult<void> {
    if (g_fail_exchange) return std::unexpected(file::OsError{g_fail_exchange});
    return file::real_syscalls().exchange(a, b);
  };
  g_table.rename = [](const char* from, const char* to) -> file::OsResult<void> {
    if (!g_fail_rename_to.empty() && std::string_view(to).ends_with(g_fail_rename_to)) {
      g_fail_rename_to.clear();
      return std::unexpected(file::OsError{EIO});
    }
    return file::real_syscalls().rename(from, to);
  };
  file::ScopedSyscalls scoped(g_table);
  auto ok = [](const fs::path&, const std::vector<std::string>&) { return common::Status{}; };
  struct Case {
    const char* name;
    int exchange_errno;
    const char* failing_rename;
  };
  const Case cases[] = {
      {"the exchange fails", EIO, ""},
      {"keeping the old tree aside fails", 0, ".previous"},
      {"without the exchange, moving the old tree aside fails", EINVAL, ".previous"},
      {"without the exchange, placing the new tree fails", EINVAL, "/Rovuvirod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fail_exchange = c.exchange_errno;
    g_fail_rename_to = c.failing_rename;
    auto r = install(options(ok), package);
    EXPECT_FALSE(r);
    EXPECT_TRUE(g_fail_rename_to.empty());  // the failing rename was reached
    g_fail_rename_to.clear();
    expect_untouched();
  }
  // Without the exchange, two renames install it all the same.
  g_fail_exchange = EINVAL;
  ASSERT_TRUE(install(options(ok), package));
  EXPECT_EQ(read(tree / "data-link"), "data v2");
  EXPECT_EQ(read(previous_tree_path(tree) / ".rovuvirod-tree"), "v1");
  g_fail_exchange = 0;
}

}  // namespace
}  // namespace rovuvirod::platform::install

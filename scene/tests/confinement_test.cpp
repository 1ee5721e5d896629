// The real rovuvirod-scene with a probe preloaded (confinement_probe.cpp):
// once the job's files are open, every call an exploit inside a reader would
// try is refused, and the conversion still goes on to its report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_test_util.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "usd_text_fixtures.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::TempDir;
using namespace program_test;

const std::string kProbe = ROVUVIROD_PROBE_LIBRARY;

const std::string kTriangle =
    "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
    "endloop\nendfacet\nendsolid a\n";

// A process of the test's own for the probes to aim at; it must outlive them.
class Victim {
 public:
  Victim() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Victim() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

class ConfinedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "a.stl", kTriangle);
    write_file(dir_ / "secret.txt", "secret");
    segment_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment_, 0);
  }
  void TearDown() override { ::shmctl(segment_, IPC_RMID, nullptr); }

  ProcessOptions probing(const std::string& probe, const std::string& target) const {
    ProcessOptions options;
    options.env = {"LD_PRELOAD=" + kProbe, "ROVUVIROD_PROBE=" + probe, "ROVUVIROD_PROBE_TARGET=" + target,
                   "ROVUVIROD_PROBE_VICTIM=" + std::to_string(victim_.pid()),
                   "ROVUVIROD_PROBE_SEGMENT=" + std::to_string(segment_)};
#if defined(ROVUVIROD_SANITIZED)
    options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
#endif
    return options;
  }

  // Converts a.stl in slot mode with `probe` preloaded (on descriptor
  // `probe_fd`), handing over `extra` descriptors the job does not name.
  // The source's offset and flags, which the program shares, stay as they were.
  ProcessResult run_slots(const std::string& probe, const std::string& target, int probe_fd = -1,
                          const std::vector<std::pair<int, int>>& extra = {}) const {
    ProcessOptions options = probing(probe, target);
    options.env.push_back("ROVUVIROD_PROBE_FD=" + std::to_string(probe_fd));
    const int source = ::open((dir_ / "a.stl").c_str(), O_RDONLY | O_CLOEXEC);
    const int output = ::open((dir_ / "out.glb").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.fds = {{source, 3}, {output, 4}};
    options.fds.insert(options.fds.end(), extra.begin(), extra.end());
    options.stdin_bytes = slot_job().dump();
    auto result = test_support::run_process({kProgram}, options);
    EXPECT_EQ(::lseek(source, 0, SEEK_CUR), 0);
    EXPECT_EQ(::fcntl(source, F_GETFL) & O_NONBLOCK, 0);
    ::close(source);
    ::close(output);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  }

  TempDir dir_;
  Victim victim_;
  int segment_ = -1;
};

// A file the program still tried to open once confined: something a library
// loads at first use, left until after the integrity step.
void expect_nothing_opened_late(const ProcessResult& r) {
  EXPECT_EQ(r.err.find("probe late open "), std::string::npos) << r.err;
}

std::string probe_line(const std::string& probe, int result, int err) {
  return "probe " + probe + " filters 2 threads 1 result " + std::to_string(result) + " errno " +
         std::to_string(err) + "\n";
}

TEST_F(ConfinedProgram, EveryEscapeIsRefusedOnceTheFilesAreOpen) {
  const std::string secret = (dir_ / "secret.txt").string();
  const std::string victim_memory = "/proc/" + std::to_string(victim_.pid()) + "/mem";
  struct Case {
    std::string probe;
    std::string target;  // for the open probes
    int err = EPERM;
  } cases[] = {
      // No path can be opened: a file, a folder, another process's memory.
      {"open", secret},
      {"openat", secret},
      {"openat", dir_.path().string()},
      {"openat", victim_memory},
      {"openat2", secret},
      {"creat", (dir_ / "created").string()},
      {"open_by_handle_at", secret},
      // No signal to another process through a descriptor.
      {"fcntl F_SETOWN", ""},
      {"fcntl F_SETOWN_EX", ""},
      {"fcntl F_SETSIG", ""},
      {"fcntl F_SETLEASE", ""},
      {"fcntl F_NOTIFY", ""},
      {"fcntl F_SETFL O_ASYNC", ""},
      {"fcntl signal", ""},
      // Threads, but never in namespaces of their own.
      {"thread CLONE_NEWNS", ""},
      {"thread CLONE_NEWNET", ""},
      {"thread CLONE_NEWUTS", ""},
      {"thread CLONE_NEWIPC", ""},
      {"thread CLONE_NEWCGROUP", ""},
      {"clone3", "", ENOSYS},
      // Programs, processes, sockets, executable memory, other processes.
      {"execve", ""},
      {"fork", ""},
      {"socket AF_UNIX", ""},
      {"socket AF_INET", ""},
      {"mmap PROT_EXEC", ""},
      {"mprotect PROT_EXEC", ""},
      {"personality", ""},
      {"shmat SHM_EXEC", ""},
      {"ptrace", ""},
      {"process_vm_readv", ""},
      {"process_vm_writev", ""},
      {"kill", ""},
      {"tgkill", ""},
      {"pidfd_open", ""},
      {"unshare", ""},
      {"fchmod", ""},
      {"ioctl TIOCSTI", ""},
  };
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "a.stl").c_str(), &before), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " " + c.target);
    ProcessResult r = run_slots(c.probe, c.target);
    EXPECT_NE(r.err.find(probe_line(c.probe, -1, c.err)), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"("outcome":"ok")"), std::string::npos) << r.out;
    expect_nothing_opened_late(r);
  }
  EXPECT_TRUE(victim_.alive());
  EXPECT_FALSE(fs::exists(dir_ / "created"));
  EXPECT_EQ(read_file(dir_ / "secret.txt"), "secret");
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "a.stl").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// Descriptors the caller left open by mistake are closed; those the job
// names keep their offsets and flags on the caller's side; no file grows
// past the job's output cap.
TEST_F(ConfinedProgram, OnlyTheJobsDescriptorsStayAndKeepTheirState) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets), 0);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const std::vector<std::pair<int, int>> strays = {{pipe_fds[1], 7}, {sockets[0], 8}, {terminal, 9}};
  struct Case {
    std::string probe;
    int fd;
    int err;
  } cases[] = {
      {"write", 7, EBADF},  // a pipe
      {"write", 8, EBADF},  // a unix socket
      {"write", 9, EBADF},  // a terminal
      {"ftruncate 1 TiB", 4, EFBIG},
      {"lseek", 3, EPERM},
      {"read", 3, EPERM},
      {"fcntl F_SETFL O_NONBLOCK", 3, EPERM},
      {"fcntl F_SETFL O_NONBLOCK", 2, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " on " + std::to_string(c.fd));
    ProcessResult r = run_slots(c.probe, "", c.fd, strays);
    EXPECT_NE(r.err.find(probe_line(c.probe, -1, c.err)), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(fs::file_size(dir_ / "out.glb"), 1u << 20);
  }
  char byte = 0;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1);
  EXPECT_EQ(::read(sockets[1], &byte, 1), -1);
  EXPECT_EQ(::read(master, &byte, 1), -1);
  for (int fd : {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], master, terminal}) ::close(fd);
}

TEST_F(ConfinedProgram, PlainThreadsStillStart) {
  ProcessResult r = run_slots("thread", "");
  EXPECT_NE(r.err.find(probe_line("thread", 1, 0)), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Path mode: the converter opens the root, the source and every dependency
// itself, all before the integrity step; after it not even the job's own
// files can be opened again, and the conversion still has them all.
TEST_F(ConfinedProgram, PathModeOpensEveryFileBeforeTheIntegrityStep) {
  const fs::path data = ROVUVIROD_TEST_DATA "/gltf";
  const fs::path root = dir_ / "root";
  fs::create_directory(root);
  for (const char* name : {"figure_external.gltf", "figure_external.bin", "checker.png"})
    fs::copy_file(data / name, root / name);
  auto job = slot_job("gltf");
  job["source"] = {{"path", (root / "figure_external.gltf").string()},
                   {"expect", planned(root / "figure_external.gltf")},
                   {"name", "figure_external.gltf"}};
  job["output"] = {{"path", (root / "out.glb").string()}};
  job["root"] = root.string();
  job["dependencies"] = nlohmann::ordered_json::array();
  for (auto [name, role] : {std::pair{"figure_external.bin", "buffer"}, {"checker.png", "texture"}})
    job["dependencies"].push_back({{"path", (root / name).string()},
                                   {"expect", planned(root / name)},
                                   {"role", role},
                                   {"reference", name}});
  ProcessOptions options = probing("openat", (root / "checker.png").string());
  options.stdin_bytes = job.dump();
  auto r = test_support::run_process({kProgram}, options);
  ASSERT_TRUE(r);
  EXPECT_NE(r->err.find(probe_line("openat", -1, EPERM)), std::string::npos) << r->err;
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find(R"("outcome":"ok")"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("missing":[])"), std::string::npos) << r->out;  // the texture was read
  EXPECT_GT(fs::file_size(root / "out.glb"), 0u);
  expect_nothing_opened_late(*r);
}

// USD reads its layers on a thread of its own and draws hash keys from the
// crypto library: neither may leave a file to open once confined.
TEST_F(ConfinedProgram, UsdOpensNothingLate) {
  write_file(dir_ / "scene.usda", "#usda 1.0\n(\n    subLayers = [@./over.usda@]\n)\n" +
                                      test::textured_triangle_prims("./checker.png"));
  write_file(dir_ / "over.usda", "#usda 1.0\nover \"Tri\"\n{\n}\n");
  fs::copy_file(ROVUVIROD_TEST_DATA "/gltf/checker.png", dir_ / "checker.png");
  auto job = slot_job("usd");
  job["source"]["name"] = "scene.usda";
  job["dependencies"] = {{{"slot", 5}, {"role", "texture"}, {"reference", "./checker.png"}},
                         {{"slot", 6}, {"role", "layer"}, {"reference", "./over.usda"}}};
  ProcessOptions options = probing("thread", "");
  std::vector<int> fds;
  for (const char* name : {"scene.usda", "checker.png", "over.usda"})
    fds.push_back(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
  const int output = ::open((dir_ / "out.glb").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.fds = {{fds[0], 3}, {output, 4}, {fds[1], 5}, {fds[2], 6}};
  options.stdin_bytes = job.dump();
  auto r = test_support::run_process({kProgram}, options);
  for (int fd : fds) ::close(fd);
  ::close(output);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find(probe_line("thread", 1, 0)), std::string::npos) << r->err;
  EXPECT_NE(r->out.find(R"("missing":[])"), std::string::npos) << r->out;  // the texture was read
  expect_nothing_opened_late(*r);
}

}  // namespace
}  // namespace rovuvirod::scene

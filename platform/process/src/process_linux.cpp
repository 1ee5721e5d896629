#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "rovuvirod/platform/process.h"

extern char** environ;

namespace rovuvirod::platform::process {
namespace {

// pkexec's exit codes when the user dismissed the authentication dialog,
// and when no authorization could be had (no agent, not authorized).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// pkexec as the user's PATH finds it (it runs unprivileged and asks polkit,
// which shows its own dialog), else where Debian installs it.
std::filesystem::path pkexec_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const std::string_view dir = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty() || dir.front() != '/') continue;  // only absolute folders
    const std::filesystem::path candidate = std::filesystem::path(dir) / "pkexec";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/pkexec";
}

struct Argv {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  Argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
    texts.push_back(program.string());
    texts.insert(texts.end(), args.begin(), args.end());
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
};

common::Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                            bool discard_output, bool new_session) {
  Argv argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv.texts[0].c_str(), &actions, &attr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(common::os_error("start " + program.string(), rc));
  return pid;
}

common::Result<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(common::os_error("wait", errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

class SystemRunner final : public Runner {
 public:
  common::Result<int> run(const std::filesystem::path& program,
                          const std::vector<std::string>& args) override {
    const pid_t pid = ROVU_TRY(spawn(program, args, true, false));
    return wait_exit(pid);
  }
  common::Status start_detached(const std::filesystem::path& program,
                                const std::vector<std::string>& args) override {
    // A grandchild in a session of its own, so nothing waits for it here.
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(common::os_error("fork", errno));
    if (child == 0) {
      auto grandchild = spawn(program, args, true, true);
      ::_exit(grandchild ? 0 : 127);
    }
    auto code = wait_exit(child);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return common::fail(common::ErrorKind::io, "start " + program.string() + ": not started");
    return {};
  }
};

class PkexecElevation final : public Elevation {
 public:
  ElevationResult run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::optional<uint64_t>, std::chrono::milliseconds timeout) override {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto pid = spawn(pkexec_path(), all, false, false);
    if (!pid) return {ElevationResult::Kind::failed, 0, pid.error().message};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == kPkexecDismissed) return {ElevationResult::Kind::declined, code, ""};
        if (code == kPkexecNotAuthorized) return {ElevationResult::Kind::failed, code, std::to_string(code)};
        return {ElevationResult::Kind::exited, code, ""};
      }
      if (r < 0 && errno != EINTR) return {ElevationResult::Kind::failed, 0, common::os_text(errno)};
      if (std::chrono::steady_clock::now() >= deadline) {
        // Not stopped; reaped by a thread of its own once it ends.
        std::thread([p = *pid] {
          int s = 0;
          ::waitpid(p, &s, 0);
        }).detach();
        return {ElevationResult::Kind::timed_out, 0, ""};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

std::shared_ptr<Runner> system_runner() {
  return std::make_shared<SystemRunner>();
}
std::shared_ptr<Elevation> system_elevation() {
  return std::make_shared<PkexecElevation>();
}

common::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(common::ErrorKind::io, ec.message());
  return p;
}

}  // namespace rovuvirod::platform::process

namespace rovuvirod::platform::process {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace rovuvirod::platform::process

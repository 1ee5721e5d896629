#include "lib/system_opener.h"

#include <filesystem>

#include "rovuvirod/desktop/media.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace rovuvirod::desktop::lib {

common::Status open_with_default_handler(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return common::fail(common::ErrorKind::invalid_argument, fmt::format("cannot open `{}`", target));
  std::string program = "xdg-open";
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (const int e = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); e != 0)
    return common::fail(common::ErrorKind::unavailable, fmt::format("xdg-open: {}", std::strerror(e)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return common::fail(common::ErrorKind::io, fmt::format("xdg-open: {}", std::strerror(errno)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return common::fail(common::ErrorKind::unavailable,
                        fmt::format("xdg-open could not open {} (status {})", target,
                                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  return {};
}

}  // namespace rovuvirod::desktop::lib

namespace rovuvirod::desktop {
namespace {

class DefaultOpener final : public SystemOpener {
 public:
  common::Status open(std::string_view target) override { return lib::open_with_default_handler(target); }
  common::Result<std::filesystem::path> resource_dir() override {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return common::fail(common::ErrorKind::not_found, ec.message());
    return exe.parent_path();
  }
};

}  // namespace

std::unique_ptr<SystemOpener> system_opener() {
  return std::make_unique<DefaultOpener>();
}

}  // namespace rovuvirod::desktop

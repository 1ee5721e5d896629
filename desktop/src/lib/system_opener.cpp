#include "lib/system_opener.h"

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

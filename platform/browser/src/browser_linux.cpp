/*
 * Starts a program through posix_spawnp and leaves the waiting to a detached thread, so the caller
 * learns whether the start worked but not how the program ended.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rovuvirod/platform/browser.h"

extern char** environ;

namespace rovuvirod::platform::browser {

common::Status spawn_detached(std::span<const std::string> argv) {
  if (argv.empty()) return common::fail(common::ErrorKind::invalid_argument, "no program to start");
  std::vector<char*> args;
  // The pointers borrow from the strings in argv, which must stay alive until the spawn call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int e = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); e != 0)
    return common::fail(common::kind_from_errno(e), fmt::format("start {}: {}", argv[0], common::os_text(e)));
  // The handler hands the target on and exits; reap it so no zombie stays.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace rovuvirod::platform::browser

// What every part of the desktop program may use: the window shell, the
// clock, the program's folders, the generated configuration, the log target,
// the program's threads and its stop. It names no part of the program.
//
// Ownership: the context borrows everything it refers to; the program's
// object graph (app.h) owns those and outlives every part it hands the
// context to.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::shell {
class Shell;
}

namespace rovuvirod::desktop {

struct AppConfiguration;

inline constexpr std::string_view kLogTarget = "rovuvirod_desktop_lib";
inline constexpr std::string_view kIdentifier = "com.rovuvirod.RovuvirodDesktop";
inline constexpr std::string_view kProductName = "Rovuvirod";

// The exit code of the shell's restart request.
inline constexpr int kRestartCode = 2147483647;

struct AppFolders {
  std::filesystem::path app_data;  // local application data / identifier
  std::filesystem::path config;    // roaming application data / identifier
  std::filesystem::path logs;
};

// The program's threads: named long-running ones that the program waits for
// when it ends, and tasks on a small pool.
class ThreadSpawner {
 public:
  virtual ~ThreadSpawner() = default;
  // Starts a thread (named when `name` is not empty); an error when the
  // system refuses the thread.
  virtual common::Status spawn_thread(std::string name, std::function<void()> body) = 0;
  // Runs a task on the program's runtime.
  virtual void spawn(std::function<void()> task) = 0;
};

struct AppContext {
  platform::shell::Shell& shell;
  common::Clock& clock;
  const AppFolders& folders;
  // Read-only after start-up but for its command authority, which guards itself.
  AppConfiguration& configuration;
  std::string_view log_target = kLogTarget;
  ThreadSpawner& threads;
  // Requested when the program ends: long loops and waits end.
  std::stop_token stop;

  common::Status spawn_thread(std::string name, std::function<void()> body) const {
    return threads.spawn_thread(std::move(name), std::move(body));
  }
  void spawn(std::function<void()> task) const { threads.spawn(std::move(task)); }
  std::stop_token stopping() const { return stop; }
};

}  // namespace rovuvirod::desktop

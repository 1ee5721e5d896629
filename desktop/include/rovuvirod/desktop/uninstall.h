// The uninstall (src/uninstall.h has its plan and steps): after the user
// confirms, the steps run in a fixed order and the finishing step deletes
// the program's folders and exits; a marker found at start resumes an
// interrupted uninstall.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop {

struct AppContext;
class ControllerHost;
class ControllerLink;
class FileStreaming;
class LoginEntry;
class PeerFirewall;
class ProgramState;
class SessionReader;

// The uninstall's steps, in the order they run.
enum class UninstallStep : uint8_t {
  teams,
  firewall,
  shares,
  background,
  login_items,
  keychain,
  files,
  finishing
};
std::string_view serialize_step(UninstallStep step);  // as the page names them

struct UninstallOutcome {
  enum class Kind : uint8_t { cancelled, failed, done };
  Kind kind = Kind::cancelled;
  UninstallStep step = UninstallStep::teams;  // failed
  std::string message;                        // failed
};

namespace uninstall {

struct AppDirectories {
  std::string identifier;
  std::filesystem::path home;
  std::filesystem::path app_data;
  std::filesystem::path cache;
  std::filesystem::path config;
};
// The user's folders ("no {} directory" when one cannot be determined).
common::Result<AppDirectories> app_directories();

// What the uninstall runs through; the system's by default.
struct System {
  std::shared_ptr<platform::process::Runner> runner;
  std::function<common::Result<std::filesystem::path>()> current_exe;
  std::function<common::Result<AppDirectories>()> directories;
  std::chrono::milliseconds finishing_pause{300};
  std::chrono::milliseconds window_wait{15000};
  std::chrono::milliseconds controller_wait{20000};
};
System system();

}  // namespace uninstall

class Uninstall {
 public:
  virtual ~Uninstall() = default;
  // The command's work: plan, dialog, marker, steps; blocks its thread.
  // `progress` hears of each step as it begins.
  virtual UninstallOutcome confirm_and_uninstall(const std::function<void(UninstallStep)>& progress) = 0;
  // The work that resumes an uninstall a previous run left unfinished, or an
  // error when its plan cannot be prepared.
  virtual common::Result<std::function<void()>> prepare_resume() = 0;
};

// The program's uninstall: it stops the controller through `host`, leaves
// the teams through `controller`, and stops `shares`, removes the `firewall`
// rule and the `login_entry` where there are those. Everything it is given
// outlives it.
std::unique_ptr<Uninstall> make_uninstall(const AppContext& app, ProgramState& state, ControllerHost& host,
                                          const ControllerLink& controller, const SessionReader* session,
                                          FileStreaming* shares, LoginEntry* login_entry,
                                          PeerFirewall* firewall, uninstall::System system);

}  // namespace rovuvirod::desktop

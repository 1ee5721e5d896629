// Keeping the program current: the release server offers a newer release,
// the program downloads and verifies it, stages it in the configuration
// folder and installs it at a restart or at the next launch (the details:
// src/updater/updater.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop {

struct AppContext;
class ProgramState;

class Updater {
 public:
  virtual ~Updater() = default;

  // --- The set-up, in this order ----------------------------------------------------
  // Registers the updater with the release server; an error ends the set-up.
  virtual common::Status start() = 0;
  // Installs a staged update of the current release, and removes what an
  // earlier update left beside the installed tree.
  virtual void install_staged_at_launch() = 0;
  // The hourly background check, as a task for the life of the program.
  virtual void spawn_periodic_update_task() = 0;

  // --- The page's commands -----------------------------------------------------------
  virtual common::Result<std::string> startup_check() = 0;
  virtual common::Result<std::string> check_for_updates() = 0;
  virtual common::Result<std::string> install_toast(std::string_view version) = 0;
  // Ends the toast prompt when it shows this version; false when it does not.
  virtual bool dismiss_toast(std::string_view version) = 0;
  virtual bool ready_to_restart() = 0;

  // The restart into the update: downloads it when it is not staged, checks
  // it and hands over to the new program (which ends this process).
  virtual common::Status install_at_restart() = 0;
};

// The build's updater: the release server of `settings` (none while its host
// is a placeholder: every command answers as a build without updates), the
// configuration's version as the current one. `before_hand_over` runs right
// before the new program takes this one's place (the quit-time flushes and
// the controller's stop). It follows the main web view through the shared
// state's signals.
std::unique_ptr<Updater> make_updater(const AppContext& app, ProgramState& state, BuildSettings settings,
                                      std::function<void()> before_hand_over);

}  // namespace rovuvirod::desktop

// The controller supervisor: keeps exactly one rovuvirod-controller running
// while the desktop lives.
//
// start() launches the supervisor loop on a thread of its own. Each cycle
// builds the controller's environment (environment.h), starts the program
// inside a job (platform/job: the whole tree dies with the job or with this
// process), copies its output into controller.log, watches it with a
// readiness watcher (a thread per child that polls controller.readyState
// every 250 ms), and when it ends either starts it again after the restart
// policy's back-off or gives up. request_shutdown() asks the controller to
// stop and kills it after 12 s; kill_controller() ends it at once.
//
// Every wait goes through the program's clock.
//
// Thread-safety: start, request_shutdown, kill_controller, retire and
// restart_sequence may be called from any thread; callers serialise the
// stop-and-restart sequences with ManagedController's lock. The child slot,
// the boot outcome, the boot status and the current profile each have their
// own lock, taken briefly and never two at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_manager/environment.h"
#include "ipc.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_identity.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::string_view kControllerProgram = "rovuvirod-controller";
inline constexpr std::chrono::milliseconds kReadyPoll{250};
inline constexpr std::chrono::seconds kReadyLimit{60};
inline constexpr std::chrono::seconds kShutdownWait{12};
inline constexpr std::chrono::milliseconds kShutdownPoll{50};
inline constexpr std::chrono::seconds kTrayFetchLimit{30};
inline constexpr std::string_view kShutdownProcedure = "controller.shutdown";
inline constexpr std::string_view kStatusReport = "statusReport";
inline constexpr std::string_view kLibraryUnsupported =
    "This library was last opened by a version of Rovuvirod too old for this version to upgrade. Install "
    "Rovuvirod 26.11.9, open it once, then update again. Nothing in the library has been changed.";

struct SupervisorOptions {
  EnvironmentSettings environment;
  std::shared_ptr<ipc::TransportCell> transport;
  // The controller program; empty: "rovuvirod-controller" beside this program.
  std::filesystem::path program;
  // Its arguments: none for the controller (a test double takes its script).
  std::vector<std::string> args;
};

// What the supervisor works with; everything outlives it.
struct SupervisorParts {
  const AppContext& app;
  ProgramState& state;
  ControllerHost& host;              // the boot status, published and sent to the page
  const ControllerLink& controller;  // the readiness probes and the shutdown
  const SessionReader* session;      // the profile to start on; none: not known
  ControllerIdentity& identity;      // pushed when a start became ready
};

// Whether two build strings match: their parts before the first "-" (the
// whole text when it has none) are equal.
bool versions_match(std::string_view a, std::string_view b);

class Supervisor final : public ControllerManager {
 public:
  Supervisor(SupervisorOptions options, SupervisorParts parts);
  // Retires the supervisor and kills its controller.
  ~Supervisor() override;

  common::Status start() override;
  void request_shutdown(std::string_view reason) override;
  void kill_controller() override;
  void publish_failed_boot_status(std::string reason) override;
  void retire(std::string_view reason) override;
  common::Status restart_sequence() override;
  std::optional<std::string> current_profile() const override;

  // The running controller's pid, when there is one.
  std::optional<pid_t> child_pid() const;
  // Whether a supervisor loop runs.
  bool supervising() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rovuvirod::desktop::controller_manager

// The controller supervisor as the shell sees it: the managed manager with its
// readiness cell, the stop and kill it offers, and the quit-time flush of the
// controller's project files.
//
// ControllerManager is the seam to the supervisor, which starts, watches and
// stops rovuvirod-controller; this build has no supervisor yet and registers
// unavailable_controller_manager(), whose start fails (so the page learns that
// the controller is not available) and whose stop has nothing to stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "sync.h"

namespace rovuvirod::desktop {

class App;

// Whether the controller serves: booting at first, then serving or failed
// with a text. Waiters wake at every change.
class ControllerReadiness {
 public:
  enum class State : uint8_t { booting, serving, failed };
  struct Value {
    State state = State::booting;
    std::string text;  // failed: why
    friend bool operator==(const Value&, const Value&) = default;
  };

  void publish(Value value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    changed_.notify_all();
  }
  Value get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Waits while booting, at most until `deadline`; the state it saw last.
  Value wait_settled(common::Clock& clock, SteadyTime deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    while (value_.state == State::booting && !stop.stop_requested())
      if (!changed_.wait_until(lock, clock, deadline, stop)) break;
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  ClockCondition changed_;
  Value value_;
};

class ControllerManager {
 public:
  virtual ~ControllerManager() = default;

  const std::shared_ptr<ControllerReadiness>& readiness() const { return readiness_; }

  // Starts the supervisor; an error text when it cannot ("Rovuvirod is
  // uninstalling" while an uninstall runs).
  virtual common::Status start(App& app) = 0;
  // Asks the controller to stop (12 s, then a kill); the controller is gone
  // when it returns. Reasons: "quit", "update", "uninstall".
  virtual void request_shutdown(App& app, std::string_view reason) = 0;
  // Stops supervision and kills the controller process if one runs.
  virtual void kill_controller() = 0;
  // Tells the page that the controller failed to boot, with the reason.
  virtual void publish_failed_boot_status(App& app, std::string reason) = 0;

  // Raised right before a shutdown by the uninstall, the updater's
  // before-install hook and a profile switch.
  std::atomic<uint64_t> stop_counter{0};

 private:
  std::shared_ptr<ControllerReadiness> readiness_ = std::make_shared<ControllerReadiness>();
};

// The managed state: the manager behind the mutex its callers lock for one
// operation.
struct ManagedController {
  std::mutex mutex;
  std::unique_ptr<ControllerManager> manager;
};

// The manager of a build without a controller supervisor.
std::unique_ptr<ControllerManager> unavailable_controller_manager();

namespace controller_manager {

// Publishes a new readiness: records whether it is serving, wakes the token
// pusher when it just became serving, then replaces the state and wakes its
// waiters.
void publish_boot_status(App& app, ControllerReadiness& readiness, ControllerReadiness::Value value);

// Asks the controller to write its project files before it stops
// ("project.files.flush"); logs the outcome and never fails.
void flush_project_files(App& app);

}  // namespace controller_manager
}  // namespace rovuvirod::desktop

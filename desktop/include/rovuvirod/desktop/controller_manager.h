// The controller supervisor as the program's parts see it: the managed
// manager with its readiness cell, the stop and kill it offers, the boot
// status the page reads, and the quit-time flush of the controller's
// project files.
//
// ControllerManager is the seam to the supervisor, which starts, watches and
// stops rovuvirod-controller (src/controller_manager/supervisor.h). A build or
// a test without one has unavailable_controller_manager(), whose start fails
// (so the page learns that the controller is not available) and whose stop
// has nothing to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/blocking_channel.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop {

struct AppContext;
class ControllerLink;
struct Flags;
class ProgramState;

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
  common::ClockCondition changed_;
  Value value_;
};

// An encryption step of the controller that waits: why, and the free space
// it needs when known.
struct EncryptionPending {
  std::string reason;
  std::optional<uint64_t> required_free_bytes;
  friend bool operator==(const EncryptionPending&, const EncryptionPending&) = default;
};

// The detailed boot status the page shows ("controller-boot-status").
struct ControllerBootStatus {
  enum class State : uint8_t { booting, serving, failed };
  State state = State::booting;
  std::optional<std::string> phase;
  std::optional<std::string> park_reason;
  std::optional<EncryptionPending> encryption_pending;
  std::optional<uint64_t> boot_beat;
  std::optional<std::string> failure_detail;
  friend bool operator==(const ControllerBootStatus&, const ControllerBootStatus&) = default;
};

// {"state", "phase", "parkReason", "encryptionPending": {"reason",
// "requiredFreeBytes"}, "bootBeat", "failureDetail"} in that order; absent
// members are null.
std::string boot_status_json(const ControllerBootStatus& status);

// The stored boot status; an empty slot reads as booting with nothing else.
class BootStatusSlot {
 public:
  // Stores the status and, when it differs from the stored one in anything
  // but the boot beat (or the slot was empty), calls `emit` with it while
  // the slot's lock is held, so events leave in the order of the stores.
  void store(ControllerBootStatus status, const std::function<void(const ControllerBootStatus&)>& emit);
  ControllerBootStatus snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ControllerBootStatus> value_;
};

class ControllerManager {
 public:
  virtual ~ControllerManager() = default;

  const std::shared_ptr<ControllerReadiness>& readiness() const { return readiness_; }
  const std::shared_ptr<BootStatusSlot>& boot_status() const { return boot_status_; }

  // Starts the supervisor; an error text when it cannot ("Rovuvirod is
  // uninstalling" while an uninstall runs).
  virtual common::Status start() = 0;
  // Asks the controller to stop (12 s, then a kill); the controller is gone
  // when it returns. Reasons: "quit", "update", "uninstall".
  virtual void request_shutdown(std::string_view reason) = 0;
  // Stops supervision and kills the controller process if one runs.
  virtual void kill_controller() = 0;
  // Tells the page that the controller failed to boot, with the reason.
  virtual void publish_failed_boot_status(std::string reason) = 0;
  // A stop-and-restart (a profile switch, an adopted library), both halves
  // called with ManagedController's lock held: retire() ends the current
  // supervisor and stops its controller; restart_sequence() supervises
  // again (a fresh boot outcome, then start()).
  virtual void retire(std::string_view reason) { request_shutdown(reason); }
  virtual common::Status restart_sequence() { return start(); }
  // The profile key the running controller was started on, when known.
  virtual std::optional<std::string> current_profile() const { return std::nullopt; }

  // Raised right before a shutdown by the uninstall, the updater's
  // before-install hook and a profile switch.
  std::atomic<uint64_t> stop_counter{0};

 private:
  std::shared_ptr<ControllerReadiness> readiness_ = std::make_shared<ControllerReadiness>();
  std::shared_ptr<BootStatusSlot> boot_status_ = std::make_shared<BootStatusSlot>();
};

// The managed state: the manager behind the mutex its callers lock for one
// operation.
struct ManagedController {
  std::mutex mutex;
  std::unique_ptr<ControllerManager> manager;
};

// Where the program's parts find the manager, and how its boot status
// reaches them and the page. The manager is there once the set-up started it.
// Everything it is given outlives it; any thread.
class ControllerHost {
 public:
  ControllerHost(const AppContext& app, ProgramState& state, const ControllerLink& controller)
      : app_(app), state_(state), controller_(controller) {}
  ControllerHost(const ControllerHost&) = delete;
  ControllerHost& operator=(const ControllerHost&) = delete;

  // The managed manager; none before the set-up registered it.
  std::shared_ptr<ManagedController> managed() const;
  // Once, at set-up; a second registration is dropped.
  void manage(std::unique_ptr<ControllerManager> manager);

  // Publishes a new readiness: records whether it is serving, wakes the
  // token pusher and raises controller_serving when it just became serving,
  // then replaces the state and wakes its waiters.
  void publish_boot_status(ControllerReadiness& readiness, ControllerReadiness::Value value);
  // Stores a boot status and, when it changed, sends it to the main window.
  void emit_boot_status(BootStatusSlot& slot, ControllerBootStatus status);
  // The stored status with state failed and `text` as its failure detail.
  void set_boot_failed(BootStatusSlot& slot, std::string text);
  // Asks the controller to write its project files before it stops
  // ("project.files.flush"); logs the outcome and never fails.
  void flush_project_files();

 private:
  const AppContext& app_;
  ProgramState& state_;
  const ControllerLink& controller_;
  mutable std::mutex mutex_;
  std::shared_ptr<ManagedController> managed_;
};

// The manager of a build without a controller supervisor.
std::unique_ptr<ControllerManager> unavailable_controller_manager(const Flags& flags, ControllerHost& host);

}  // namespace rovuvirod::desktop

/*
 * Holds the controller's manager and carries its boot status to the rest of the program. Status
 * changes go through a BootStatusSlot, which stores each one and emits to the main window only
 * those that matter; readiness changes update the shared serving flag and wake the pusher thread.
 * It also asks the controller to flush project files, and provides a manager for builds that
 * cannot start a controller.
 */
#include "rovuvirod/desktop/controller_manager.h"

#include <fmt/format.h>

#include "controller_client.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";

class Unavailable final : public ControllerManager {
 public:
  Unavailable(const Flags& flags, ControllerHost& host) : flags_(flags), host_(host) {}
  common::Status start() override {
    // Checked first, so that during an uninstall the caller gets that reason and not the missing
    // supervisor.
    if (flags_.uninstalling.load()) return fail(ErrorKind::unavailable, "Rovuvirod is uninstalling");
    return fail(ErrorKind::unsupported, "this build has no controller supervisor");
  }
  // No controller process is ever recorded: the stop is the kill, which has
  // nothing to end.
  void request_shutdown(std::string_view) override { kill_controller(); }
  void kill_controller() override {}
  void publish_failed_boot_status(std::string reason) override {
    // The slot pointer is dereferenced unchecked, so boot_status() must not be null here.
    host_.set_boot_failed(*boot_status(), std::move(reason));
  }

 private:
  const Flags& flags_;
  ControllerHost& host_;
};

// The flush's outcome: written and pending, or the failure's text.
common::Result<std::pair<uint64_t, uint64_t>> flush(const ControllerLink& controller) {
  auto client = controller.client();
  if (!client) return std::unexpected(client.error());
  ControllerRequest request;
  request.procedure = std::string(procedures::kFlushProjectFiles);
  request.body = nlohmann::json{{"deadlineMs", procedures::kFlushDeadlineMs}}.dump();
  request.timeout = procedures::kFlushProjectFilesTimeout;
  auto response = (*client)->send(request);
  if (!response) return std::unexpected(response.error());
  // Given its own text before the body is read; other statuses are judged by their body alone.
  if (response->status == 404)
    return fail(ErrorKind::unsupported, "this controller has no project.files.flush (404)");
  auto json = parse_controller_answer(response->body);
  if (!json) return std::unexpected(json.error());
  auto data = trpc_result_data(*json);
  if (!data) return std::unexpected(data.error());
  const nlohmann::json& d = *data;
  // Both counts must be unsigned integers; a negative or fractional one ends in "unexpected
  // answer" with the data quoted.
  if (d.is_object() && d.contains("written") && d["written"].is_number_unsigned() && d.contains("pending") &&
      d["pending"].is_number_unsigned())
    return std::pair{d["written"].get<uint64_t>(), d["pending"].get<uint64_t>()};
  return fail(ErrorKind::corrupt, "unexpected answer " + d.dump());
}

}  // namespace

// Absent values are written as null, so every key is present in each message, in the order set
// here.
std::string boot_status_json(const ControllerBootStatus& s) {
  using Json = nlohmann::ordered_json;
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j;
  j["state"] = s.state == ControllerBootStatus::State::serving  ? "serving"
               : s.state == ControllerBootStatus::State::failed ? "failed"
                                                                : "booting";
  j["phase"] = text(s.phase);
  j["parkReason"] = text(s.park_reason);
  if (s.encryption_pending) {
    Json e;
    e["reason"] = s.encryption_pending->reason;
    e["requiredFreeBytes"] = s.encryption_pending->required_free_bytes
                                 ? Json(*s.encryption_pending->required_free_bytes)
                                 : Json(nullptr);
    j["encryptionPending"] = std::move(e);
  } else {
    j["encryptionPending"] = nullptr;
  }
  j["bootBeat"] = s.boot_beat ? Json(*s.boot_beat) : Json(nullptr);
  j["failureDetail"] = text(s.failure_detail);
  // Invalid UTF-8 in a text is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Stores every status but emits only when something besides the boot beat differs, or when it is
// the first. emit runs under the mutex, which keeps messages in storing order; it must not call
// store or snapshot on the same slot, or it would deadlock.
void BootStatusSlot::store(ControllerBootStatus status,
                           const std::function<void(const ControllerBootStatus&)>& emit) {
  std::lock_guard lock(mutex_);
  bool changed = !value_;
  if (value_) {
    ControllerBootStatus old = *value_;
    // Giving the old copy the new beat takes the beat out of the comparison: going from beat 4 to
    // 5 with all else equal is stored silently.
    old.boot_beat = status.boot_beat;
    changed = !(old == status);
  }
  value_ = std::move(status);
  if (changed && emit) emit(*value_);
}

ControllerBootStatus BootStatusSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_.value_or(ControllerBootStatus{});
}

std::unique_ptr<ControllerManager> unavailable_controller_manager(const Flags& flags, ControllerHost& host) {
  return std::make_unique<Unavailable>(flags, host);
}

// Hands out shared ownership, so the object stays alive for the caller after the lock is released.
// Null until manage has run.
std::shared_ptr<ManagedController> ControllerHost::managed() const {
  std::lock_guard lock(mutex_);
  return managed_;
}

void ControllerHost::manage(std::unique_ptr<ControllerManager> manager) {
  auto managed = std::make_shared<ManagedController>();
  managed->manager = std::move(manager);
  std::lock_guard lock(mutex_);
  // The first manager stays; a later one is dropped. As managed is declared before the lock, a
  // dropped manager is destroyed after the mutex is released.
  if (!managed_) managed_ = std::move(managed);
}

void ControllerHost::publish_boot_status(ControllerReadiness& readiness, ControllerReadiness::Value value) {
  const bool serving = value.state == ControllerReadiness::State::serving;
  // The exchange yields the previous flag, so the pusher thread is unparked only on the step from
  // not serving to serving, not on repeated serving reports.
  const bool was = state_.flags.controller_serving.exchange(serving);
  if (serving && !was)
    if (auto pusher = state_.pusher_thread.get()) (*pusher)->unpark();
  readiness.publish(std::move(value));
  // Raised after the publish, so whoever this wakes finds the serving value already in readiness.
  if (serving) state_.controller_serving.raise();
}

void ControllerHost::emit_boot_status(BootStatusSlot& slot, ControllerBootStatus status) {
  slot.store(std::move(status), [this](const ControllerBootStatus& s) {
    // No main window yet: the page reads the stored status when it asks.
    (void)app_.shell.emit_to("main", "controller-boot-status", boot_status_json(s));
  });
}

void ControllerHost::set_boot_failed(BootStatusSlot& slot, std::string text) {
  // Starts from the stored status, so phase, park reason and the other fields survive the failure.
  ControllerBootStatus status = slot.snapshot();
  status.state = ControllerBootStatus::State::failed;
  status.failure_detail = std::move(text);
  emit_boot_status(slot, std::move(status));
}

// Best effort: a failure is logged and not returned, so it cannot hold up the caller's stop.
void ControllerHost::flush_project_files() {
  auto outcome = flush(controller_);
  if (outcome)
    ROVU_LOG_INFO(kTarget, fmt::format("[controller] project files flush: written {}, pending {}",
                                       outcome->first, outcome->second));
  else
    ROVU_LOG_INFO(kTarget, fmt::format("[controller] project files flush: {}; stopping anyway",
                                       outcome.error().message));
}

}  // namespace rovuvirod::desktop

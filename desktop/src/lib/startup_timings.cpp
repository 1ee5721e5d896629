#include "lib/startup_timings.h"

#include <fmt/format.h>

#include <cstdio>

#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::lib {
namespace {

constexpr std::string_view kKeys[kPhaseCount] = {"setup_entry_ms", "setup_exit_ms", "controller_start_ms",
                                                 "ready_event_ms", "wait_ready_ms", "window_build_ms",
                                                 "window_shown_ms"};
constexpr std::string_view kFields[kPhaseCount] = {"setupEntryMs", "setupExitMs", "controllerStartMs",
                                                   "readyEventMs", "waitReadyMs", "windowBuildMs",
                                                   "windowShownMs"};

std::string number_or_null(const std::optional<uint64_t>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string flag_or_null(const std::optional<bool>& v) {
  return v ? (*v ? "true" : "false") : "null";
}

void write_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

std::string_view phase_key(Phase phase) {
  return kKeys[std::size_t(phase)];
}

std::string_view phase_field(Phase phase) {
  return kFields[std::size_t(phase)];
}

uint64_t StartupTimings::elapsed_ms() const {
  if (!start_) return 0;
  const auto elapsed = clock_.steady_now() - start_->steady;
  return uint64_t(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

bool StartupTimings::mark(Phase phase) {
  uint64_t expected = kUnset;
  return cells_[std::size_t(phase)].compare_exchange_strong(expected, elapsed_ms());
}

std::optional<uint64_t> StartupTimings::mark_request() {
  const uint64_t ms = elapsed_ms();
  uint64_t expected = kUnset;
  if (!request_.compare_exchange_strong(expected, ms)) return std::nullopt;
  return ms;
}

std::array<std::optional<uint64_t>, kPhaseCount> StartupTimings::snapshot() const {
  std::array<std::optional<uint64_t>, kPhaseCount> out;
  for (std::size_t i = 0; i < kPhaseCount; ++i)
    if (const uint64_t v = cells_[i].load(); v != kUnset) out[i] = v;
  return out;
}

StartupFacts startup_facts(const ProgramState& state) {
  return StartupFacts{state.controller_boot_id.get(), std::nullopt, std::nullopt};
}

void log_startup_timing(ProgramState& state) {
  const auto t = state.timings.snapshot();
  if (!t[std::size_t(Phase::wait_ready_ms)] || !t[std::size_t(Phase::window_shown_ms)]) return;
  if (state.flags.timing_logged.exchange(true)) return;
  const StartupFacts facts = startup_facts(state);
  std::string line = "[startup_timing]";
  for (std::size_t i = 0; i < kPhaseCount; ++i) line += fmt::format(" {}={}", kKeys[i], number_or_null(t[i]));
  line += fmt::format(" boot_id={} agent_was_running={} needs_refresh={}", facts.boot_id.value_or("null"),
                      flag_or_null(facts.agent_was_running), flag_or_null(facts.needs_refresh));
  ROVU_LOG_INFO(kLogTarget, line);
}

void wait_for_controller_ready(const AppContext& app, ProgramState& state, ControllerHost& controller) {
  auto managed = controller.managed();
  if (!managed) {
    write_stderr("[startup] ControllerManager state missing");
    return;
  }
  std::shared_ptr<ControllerReadiness> readiness;
  {
    std::lock_guard lock(managed->mutex);
    readiness = managed->manager->readiness();
  }
  const SteadyTime started = app.clock.steady_now();
  const ControllerReadiness::Value seen =
      readiness->wait_settled(app.clock, started + kControllerReadyLimit, app.stopping());
  if (app.stopping().stop_requested()) return;
  std::optional<std::string> error;
  if (seen.state == ControllerReadiness::State::failed)
    error = seen.text;
  else if (seen.state == ControllerReadiness::State::booting)
    error = fmt::format("controller did not become ready within {}s", kControllerReadyLimit.count());
  if (state.timings.mark(Phase::wait_ready_ms)) log_startup_timing(state);
  if (!error) return;
  write_stderr("[startup] controller not ready: " + *error);
  std::lock_guard lock(managed->mutex);
  managed->manager->publish_failed_boot_status(*error);
}

void eval_when_main_window_exists(const AppContext& app, std::string script) {
  for (int look = 0; look < kMainWindowLooks; ++look) {
    if (!app.clock.sleep_for(kMainWindowLookInterval, app.stopping())) return;
    if (!app.shell.has_window("main")) continue;
    if (!app.clock.sleep_for(kMainWindowSettle, app.stopping())) return;
    (void)app.shell.post_main([&app, script = std::move(script)] {
      (void)app.shell.show_window("main");
      (void)app.shell.focus_window("main");
      (void)app.shell.eval_script("main", script);
    });
    return;
  }
}

}  // namespace rovuvirod::desktop::lib

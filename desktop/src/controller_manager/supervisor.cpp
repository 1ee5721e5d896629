/*
 * Runs the controller as a child process and starts it again when it ends. start() launches a
 * thread that loops in supervise(): build the environment, spawn, record the child, read its
 * events until it ends, then ask the restart policy. A second thread per child polls until the
 * controller serves or the time limit passes, and reports progress to the host. Two switches stop
 * a loop from other threads: a rising generation number retires it, and a cleared `enabled` keeps
 * it from respawning. The state sits in a shared block, which the threads keep alive beyond the
 * Supervisor object.
 */
#include "controller_manager/supervisor.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller_client.h"
#include "controller_identity.h"
#include "controller_manager/controller_log.h"
#include "controller_manager/presence.h"
#include "controller_manager/profiles.h"
#include "controller_manager/restart_policy.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/job/job_object.h"

extern char** environ;

namespace rovuvirod::desktop::controller_manager {

using common::ErrorKind;
using common::fail;
using platform::job::ChildEvent;
using platform::job::JobChild;
using Outcome = ControllerReadiness::Value;
using OutcomeState = ControllerReadiness::State;

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";

std::string optional_number(const std::optional<int>& v) {
  return v ? std::to_string(*v) : "None";
}

SessionStatus session_status(const SupervisorParts& parts) {
  return parts.session ? parts.session->status() : SessionStatus{};
}
SessionProfiles session_profiles(const SupervisorParts& parts) {
  return parts.session ? parts.session->profiles() : SessionProfiles{};
}

void show_processing(SupervisorParts& parts, Processing processing) {
  // The exchange stores the new value and yields the old one in a single step, so the menu is
  // raised only on a change, even when two threads call at once.
  if (parts.state.flags.paused_by_user.exchange(uint8_t(processing)) != uint8_t(processing))
    parts.state.menu_changed.raise();
}

void forget_paused_state(SupervisorParts& parts) {
  show_processing(parts, Processing::unknown);
}

}  // namespace

struct Supervisor::Shared : std::enable_shared_from_this<Supervisor::Shared> {
  explicit Shared(SupervisorParts p) : parts(p) {}
  SupervisorParts parts;
  SupervisorOptions options;
  std::shared_ptr<ControllerReadiness> readiness;
  std::shared_ptr<BootStatusSlot> status;

  // Held for the length of one start() call; `running` lasts as long as the loop.
  std::atomic<bool> starting{false};
  std::atomic<bool> running{false};
  // Cleared by a shutdown or a kill and set again by restart_sequence().
  std::atomic<bool> enabled{true};
  // Raised by each retire; a loop that holds an older number ends.
  std::atomic<uint64_t> generation{0};
  // Raised when a child ends, when one begins to serve and when a restart begins; a tray fetch
  // that sees it change gives up.
  std::atomic<uint64_t> run_generation{0};

  struct Child {
    pid_t pid = -1;
    std::shared_ptr<JobChild> job;
  };
  // Guards `child` and is held only to read or swap the slot, not while the process is being
  // killed.
  mutable std::mutex slot_mutex;
  std::optional<Child> child;

  mutable std::mutex profile_mutex;
  // Set by start() and again for each environment built, since the session may have changed
  // between runs.
  std::optional<std::string> profile;

  // Wakes the back-off sleeps of retired supervisors.
  std::mutex retire_mutex;
  std::stop_source retired;

  bool current(uint64_t gen) const { return enabled.load() && generation.load() == gen; }

  void set_profile(std::string key) {
    std::lock_guard lock(profile_mutex);
    profile = std::move(key);
  }

  // Empties the slot and hands the child to a single caller, so the loop and a kill cannot both
  // take it. With `only` given, a child with another pid stays, which keeps a watcher from taking
  // the child of a later run.
  std::optional<Child> take_child(std::optional<pid_t> only) {
    std::lock_guard lock(slot_mutex);
    if (!child || (only && child->pid != *only)) return std::nullopt;
    return std::exchange(child, std::nullopt);
  }

  std::stop_token retire_token() {
    std::lock_guard lock(retire_mutex);
    return retired.get_token();
  }
  void retire_now() {
    // The number rises before the sleepers wake, so a woken loop finds itself out of date. A stop
    // source cannot be reset, so a fresh one takes its place for later supervisors.
    ++generation;
    std::lock_guard lock(retire_mutex);
    retired.request_stop();
    retired = std::stop_source();
  }

  // Sleeps on the App's clock until the time, the App's stop or a retire.
  bool sleep(std::chrono::nanoseconds duration) {
    // The clock takes one token, so both stops are relayed into one source. The loop has to test
    // its condition again after an early return.
    std::stop_source wake;
    std::stop_callback on_stop(parts.app.stopping(), [&wake] { wake.request_stop(); });
    std::stop_callback on_retire(retire_token(), [&wake] { wake.request_stop(); });
    return parts.app.clock.sleep_for(duration, wake.get_token());
  }

  void publish(Outcome outcome) { parts.host.publish_boot_status(*readiness, std::move(outcome)); }

  void supervise(uint64_t gen);
  void watch_readiness(uint64_t gen, pid_t pid, std::stop_token stop);
  void fetch_tray_state();
  void kill(std::optional<pid_t> only);
};

bool versions_match(std::string_view a, std::string_view b) {
  // "1.4.0-dev" and "1.4.0-7" both reduce to "1.4.0" and match. Without a dash, find gives npos
  // and the whole text is compared.
  return a.substr(0, a.find('-')) == b.substr(0, b.find('-'));
}

Supervisor::Supervisor(SupervisorOptions options, SupervisorParts parts)
    : shared_(std::make_shared<Shared>(parts)) {
  shared_->options = std::move(options);
  shared_->readiness = readiness();
  shared_->status = boot_status();
  // The loop dereferences the transport for each environment, so it must not be null.
  if (!shared_->options.transport) shared_->options.transport = std::make_shared<ipc::TransportCell>();
}

Supervisor::~Supervisor() {
  // Retired before the kill, so the loop that sees its child end does not start another.
  shared_->retire_now();
  shared_->kill(std::nullopt);
}

std::optional<pid_t> Supervisor::child_pid() const {
  std::lock_guard lock(shared_->slot_mutex);
  if (!shared_->child) return std::nullopt;
  return shared_->child->pid;
}

bool Supervisor::supervising() const {
  return shared_->running.load();
}

std::optional<std::string> Supervisor::current_profile() const {
  std::lock_guard lock(shared_->profile_mutex);
  return shared_->profile;
}

common::Status Supervisor::start() {
  if (shared_->parts.state.flags.uninstalling.load())
    return fail(ErrorKind::unavailable, "Rovuvirod is uninstalling");
  bool expected = false;
  // One caller gets through; another that comes at the same time returns success without waiting
  // for the result.
  if (!shared_->starting.compare_exchange_strong(expected, true)) {
    ROVU_LOG_WARN(kTarget, "[controller] start() called while already starting; ignoring");
    return {};
  }
  // Clears the flag on every way out, the error returns included.
  struct ClearStarting {
    std::atomic<bool>& flag;
    ~ClearStarting() { flag.store(false, std::memory_order_release); }
  } clear{shared_->starting};
  // Tested while `starting` is held, so two callers cannot both find it false and launch two
  // loops.
  if (shared_->running.load()) {
    ROVU_LOG_WARN(kTarget, "[controller] start() called while supervisor already running; ignoring");
    return {};
  }
  const std::filesystem::path& data = shared_->parts.app.folders.app_data;
  if (auto made = platform::file::create_dirs(data); !made) return std::unexpected(made.error());
  // Set here as well as in the loop, so current_profile() has an answer before the thread gets
  // going.
  shared_->set_profile(profile_name(session_status(shared_->parts), session_profiles(shared_->parts)));
  // Set before the thread exists: a loop that ends at once clears it, and a store made after that
  // would leave it true with no loop running.
  shared_->running = true;
  const uint64_t gen = shared_->generation.load();
  auto spawned =
      shared_->parts.app.spawn_thread("controller-supervisor", [s = shared_, gen] { s->supervise(gen); });
  if (!spawned) {
    shared_->running = false;
    return spawned;
  }
  return {};
}

void Supervisor::Shared::supervise(uint64_t gen) {
  RestartPolicyState policy;
  const std::stop_token app_stop = parts.app.stopping();
  // A start that gives no process counts as a fast crash. From zero counters, four failures in a
  // row wait 1, 2, 4 and 8 s, and the fifth returns false, which ends the loop.
  auto start_failed = [&](std::string error) -> bool {
    const std::string text = "controller spawn failed: " + error;
    ROVU_LOG_ERROR(kTarget, fmt::format("[controller] {}", text));
    parts.host.set_boot_failed(*status, text);
    publish(Outcome{OutcomeState::failed, text});
    if (++policy.fast_crashes >= 5) {
      show_processing(parts, Processing::stopped);
      return false;
    }
    const uint32_t delay = backoff_delay(policy.backoff_seq);
    if (policy.backoff_seq < UINT32_MAX) ++policy.backoff_seq;
    sleep(std::chrono::seconds(delay));
    return true;
  };

  while (current(gen) && !app_stop.stop_requested()) {
    const auto spawned_at = parts.app.clock.steady_now();
    publish(Outcome{OutcomeState::booting, {}});
    forget_paused_state(parts);  // a retry after a give-up starts up again

    // Built anew for each run, because the session and the background flag may have changed since
    // the last one.
    auto env = controller_environment(parts.app.folders.app_data, options.environment, session_status(parts),
                                      session_profiles(parts), parts.state.flags.background.load(),
                                      *options.transport);
    if (!env) {
      if (start_failed(env.error().message)) continue;
      break;
    }
    set_profile(env->profile);
    std::filesystem::path program = options.program;
    if (program.empty()) {
      program = own_program_folder() / kControllerProgram;
      if (auto info = platform::file::path_info(program); !info) {
        // Said plainly: the controller is not part of every installation
        // (nor of a build tree) and is looked for in one place only.
        const std::string why =
            info.error().kind() == common::ErrorKind::not_found
                ? fmt::format(
                      "the controller program was not found at {} (it comes with the product; "
                      "rovuvirod-desktop --help says more)",
                      program.string())
                : fmt::format("{}: {}", program.string(), info.error().text());
        if (start_failed(fmt::format("sidecar rovuvirod-controller: {}", why))) continue;
        break;
      }
    }
    auto [sender, receiver] = common::make_channel<ChildEvent>();
    auto events = std::make_shared<common::ChannelSender<ChildEvent>>(std::move(sender));
    auto job = JobChild::spawn({program, options.args, child_environment(environ, env->vars)},
                               [events](ChildEvent e) { events->send(std::move(e)); });
    // A copy kept here would hold the channel open after the reader has ended, and the receive
    // loop below would not see it close.
    events.reset();  // the job's reader holds the only sender now
    if (!job) {
      if (start_failed(job.error().message)) continue;
      break;
    }
    std::shared_ptr<JobChild> handle = std::move(*job);
    const pid_t pid = handle->pid();
    ROVU_LOG_INFO(kTarget, fmt::format("[controller] sidecar spawned, pid={}", pid));
    {
      std::lock_guard lock(slot_mutex);
      child = Child{pid, handle};
    }
    // Tested after the child is in the slot: a kill during the spawn found the slot empty and
    // ended nothing. In this order either that call finds the child or this test sees the change.
    if (!current(gen)) {
      ROVU_LOG_INFO(kTarget,
                    fmt::format("[controller] supervisor retired during spawn; killing pid={}", pid));
      kill(pid);
      break;
    }

    std::stop_source watcher_stop;
    // Captures a bare `this`, which holds because the thread is joined below before supervise()
    // can return.
    std::jthread watcher([this, gen, pid, token = watcher_stop.get_token()] {
      common::set_thread_name("controller-ready");
      watch_readiness(gen, pid, token);
    });
    auto log = ControllerLog::open(parts.app.folders.logs);
    if (!log)
      ROVU_LOG_WARN(kTarget, fmt::format("[controller] controller.log unavailable: {}", log.error().message));

    std::optional<int> code, signal;
    bool stopped = false;
    for (;;) {
      ChildEvent event;
      const auto got = receiver.receive(parts.app.clock, std::nullopt, event, app_stop);
      if (got == common::ChannelReceiver<ChildEvent>::Received::stopped) {
        stopped = true;
        break;
      }
      if (got != common::ChannelReceiver<ChildEvent>::Received::item) break;  // closed: an end without a code
      if (event.kind == ChildEvent::Kind::terminated) {
        code = event.code;
        signal = event.signal;
        break;
      }
      if (event.kind == ChildEvent::Kind::error) {
        ROVU_LOG_ERROR(kTarget, fmt::format("[controller] error: {}", event.text));
      } else if (log) {
        log->write_line(event.text);
      } else {
        ROVU_LOG_INFO(kTarget, fmt::format("[controller] {}", event.text));
      }
    }
    log = std::unexpected(common::Error{ErrorKind::cancelled, "closed"});  // closes the file
    // Joined before the exit is judged, so the watcher's last outcome is in place when `readiness`
    // is read, and it cannot report on a child that has ended.
    watcher_stop.request_stop();
    watcher.join();
    if (stopped) break;  // the App is going; the manager's end kills the controller
    ROVU_LOG_WARN(kTarget, fmt::format("[controller] terminated: code={} signal={}", optional_number(code),
                                       optional_number(signal)));
    // Gives nothing when a kill has already taken the child; that call then closes the job.
    if (auto mine = take_child(pid)) mine->job->close();
    // Raised before the reset, so a tray fetch of the ended run gives up instead of putting its
    // late answer over "unknown".
    ++run_generation;
    forget_paused_state(parts);
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(parts.app.clock.steady_now() - spawned_at);
    const uint64_t seconds = uptime.count() < 0 ? 0 : static_cast<uint64_t>(uptime.count());

    // Handled first, so a requested restart publishes no failure. The policy call is made for its
    // clearing of the counters, and the loop condition still ends a retired supervisor.
    if (code == kRestartExitCode) {
      ROVU_LOG_INFO(kTarget, "[controller] exited to restart; respawning");
      (void)controller_restart_policy(policy, true, *code, seconds);
      continue;
    }
    // A run that already served or failed keeps its outcome here; only one without a result is
    // marked failed.
    if (readiness->get().state == OutcomeState::booting)
      publish(Outcome{OutcomeState::failed, "controller exited before becoming ready"});
    if (!current(gen)) break;
    // When there is no code, the 0 is a filler that the policy does not look at.
    const RestartDecision decision =
        controller_restart_policy(policy, code.has_value(), code.value_or(0), seconds);
    if (decision.respawn) {
      // The policy has already raised the sequence, so the first wait is logged as 1 s with seq 1.
      ROVU_LOG_WARN(kTarget, fmt::format("[controller] backoff {}s before retry (seq {})",
                                         decision.delay_seconds, policy.backoff_seq));
      sleep(std::chrono::seconds(decision.delay_seconds));
      continue;
    }
    const std::string text = decision.text.value_or("controller exited 5 times without a healthy run");
    ROVU_LOG_ERROR(kTarget, fmt::format("[controller] {}; stopping supervisor", text));
    // Starts from the last status, so the phase and the other fields stay next to the failure. The
    // detail is empty when the restart limit, not the crash limit, ended the loop; the published
    // outcome then carries the general text.
    ControllerBootStatus failed = status->snapshot();
    failed.state = ControllerBootStatus::State::failed;
    failed.failure_detail = decision.text;
    parts.host.emit_boot_status(*status, std::move(failed));
    publish(Outcome{OutcomeState::failed, text});
    show_processing(parts, Processing::stopped);
    break;
  }
  // After a retire the flag may belong to a newer loop, so an older one leaves it alone.
  if (generation.load() == gen) running = false;
}

void Supervisor::Shared::watch_readiness(uint64_t gen, pid_t pid, std::stop_token stop) {
  const auto started = parts.app.clock.steady_now();
  const std::string& expected = options.environment.build_identifier;
  bool parked_reported = false;
  while (!stop.stop_requested() && current(gen)) {
    const ReadyProbe probe = poll_ready_state(parts.controller);
    // The probe blocks, and the child may have ended meanwhile; such an answer must not be
    // reported for this run.
    if (stop.stop_requested()) return;
    ControllerBootStatus s;
    const ControllerReadyState& r = probe.state;
    if (probe.kind == ReadyProbe::Kind::answered) {
      if (r.phase) s.phase = std::string(phase_word(*r.phase));
      s.park_reason = r.park_reason;
      s.encryption_pending = r.encryption_pending;
      s.boot_beat = r.boot_beat;
    }
    // The version is read without a test because an answer lacking one has the kind no_version;
    // the check of the kind must therefore stay on the left.
    const bool matches = probe.kind == ReadyProbe::Kind::answered && versions_match(*r.version, expected);
    // Recovery and restoring are not in this list, so a controller in either phase counts as
    // serving, as does one that gives no phase.
    const bool waiting_phase =
        r.phase && (*r.phase == ControllerPhase::starting || *r.phase == ControllerPhase::converting ||
                    *r.phase == ControllerPhase::parked);
    if (matches && !waiting_phase) {
      // Stored before the status goes out, so whoever reacts to "serving" finds the boot id in
      // place.
      if (r.boot_id) parts.state.controller_boot_id.set(*r.boot_id);
      s.state = ControllerBootStatus::State::serving;
      parts.host.emit_boot_status(*status, std::move(s));
      publish(Outcome{OutcomeState::serving, {}});
      parts.identity.trigger();
      // Ends a tray fetch left from an earlier state; the one launched next reads the raised
      // number as its own.
      ++run_generation;
      (void)parts.app.spawn_thread({}, [self = shared_from_this()] { self->fetch_tray_state(); });
      return;
    }
    // Parked does not end the watch: the status goes out on each round, the warning and the
    // outcome only once, and a controller that leaves the phase can still be reported as serving.
    if (matches && r.phase == ControllerPhase::parked) {
      const std::string reason = r.park_reason.value_or("unknown reason");
      const std::string text =
          reason == "library-unsupported" ? std::string(kLibraryUnsupported) : "controller parked: " + reason;
      s.state = ControllerBootStatus::State::failed;
      s.failure_detail = text;
      parts.host.emit_boot_status(*status, std::move(s));
      if (!std::exchange(parked_reported, true)) {
        ROVU_LOG_WARN(kTarget, fmt::format("[controller] {}", text));
        publish(Outcome{OutcomeState::failed, text});
      }
    } else {
      parts.host.emit_boot_status(*status, std::move(s));
      // The limit applies only while no matching version has answered, so a controller that
      // reports "converting" may take longer without being killed.
      if (!matches && parts.app.clock.steady_now() - started >= kReadyLimit) {
        const std::string what = probe.kind == ReadyProbe::Kind::answered     ? "version " + *r.version
                                 : probe.kind == ReadyProbe::Kind::no_version ? std::string("missing version")
                                                                              : std::string("unreachable");
        const std::string text = fmt::format("controller did not answer as {} within {}s ({})", expected,
                                             kReadyLimit.count(), what);
        ROVU_LOG_ERROR(kTarget, fmt::format("[controller] {}", text));
        parts.host.set_boot_failed(*status, text);
        publish(Outcome{OutcomeState::failed, text});
        // Kills this child only and leaves the supervisor enabled, so the loop sees the end and
        // the restart policy decides on another try.
        kill(pid);
        return;
      }
    }
    std::stop_source wake;
    std::stop_callback relay(stop, [&wake] { wake.request_stop(); });
    std::stop_callback on_app(parts.app.stopping(), [&wake] { wake.request_stop(); });
    parts.app.clock.sleep_for(kReadyPoll, wake.get_token());
  }
}

void Supervisor::Shared::fetch_tray_state() {
  auto client = parts.controller.client();
  if (!client) return;
  const uint64_t run = run_generation.load();
  const auto deadline = parts.app.clock.steady_now() + kTrayFetchLimit;
  const std::stop_token stop = parts.app.stopping();
  while (run_generation.load() == run && !stop.stop_requested()) {
    ControllerRequest request;
    request.method = ControllerRequest::Method::get;
    request.procedure = std::string(kStatusReport);
    request.timeout = std::chrono::seconds(2);
    if (auto response = (*client)->send(request))
      if (auto json = parse_controller_answer(response->body))
        if (auto data = trpc_result_data(*json)) {
          const auto pointer = nlohmann::json::json_pointer("/status/pausedByUser");
          // A missing or non-boolean value counts as no answer yet and is asked for again.
          if (data->is_object() && data->contains(pointer) && data->at(pointer).is_boolean()) {
            // Tested again because the request takes time: a run that ended meanwhile has reset
            // the menu, and the old answer would overwrite that.
            if (run_generation.load() != run) return;
            show_processing(parts, data->at(pointer).get<bool>() ? Processing::paused : Processing::running);
            return;
          }
        }
    // Tested after the request, so even a slow first try is made in full.
    if (parts.app.clock.steady_now() >= deadline) return;
    parts.app.clock.sleep_for(kReadyPoll, stop);
  }
}

void Supervisor::Shared::kill(std::optional<pid_t> only) {
  // The slot is emptied first, so child_pid() reports no child from here on and the loop leaves
  // closing the job to this call.
  auto taken = take_child(only);
  if (!taken) return;
  if (auto killed = taken->job->kill(); !killed)
    ROVU_LOG_WARN(kTarget, fmt::format("[controller] kill() failed: {}", killed.error().message));
  taken->job->close();
}

void Supervisor::kill_controller() {
  // Cleared before the kill, or the loop would take the exit for a crash and respawn.
  shared_->enabled = false;
  shared_->kill(std::nullopt);
}

void Supervisor::request_shutdown(std::string_view reason) {
  // Cleared before the request, since the controller may exit before its answer is read and the
  // loop must not respawn then.
  shared_->enabled = false;
  if (!child_pid()) return kill_controller();
  // Counted from before the request, so the time the request takes comes off the wait.
  const auto deadline = shared_->parts.app.clock.steady_now() + kShutdownWait;
  // Inside the lambda, ROVU_TRY returns from the lambda only, so each failure arrives at the one
  // check below and leads to the kill.
  auto outcome = [&]() -> common::Result<std::string> {
    auto client = ROVU_TRY(shared_->parts.controller.client());
    ControllerRequest request;
    request.procedure = std::string(kShutdownProcedure);
    request.body = nlohmann::json{{"reason", reason}}.dump();
    auto response = ROVU_TRY(client->send(request));
    if (response.status >= 400 && response.status <= 599)
      return fail(ErrorKind::unavailable,
                  fmt::format("HTTP status {} from {}", response.status, kShutdownProcedure));
    auto json = ROVU_TRY(parse_controller_answer(response.body));
    auto data = ROVU_TRY(trpc_result_data(json));
    if (data.is_object() && data.contains("outcome") && data["outcome"].is_string())
      return data["outcome"].get<std::string>();
    return std::string("unknown");
  }();
  if (!outcome) {
    ROVU_LOG_WARN(kTarget,
                  fmt::format("[controller] shutdown request failed: {}; killing", outcome.error().message));
    return kill_controller();
  }
  ROVU_LOG_INFO(kTarget,
                fmt::format("[controller] shutdown {}; waiting up to {}s", *outcome, kShutdownWait.count()));
  for (;;) {
    // The supervisor thread empties the slot when it sees the child end; this loop only watches
    // for that.
    if (!child_pid()) return;
    if (shared_->parts.app.clock.steady_now() >= deadline) break;
    shared_->parts.app.clock.sleep_for(kShutdownPoll, shared_->parts.app.stopping());
    // A stop of the App cuts the wait short and goes straight to the kill.
    if (shared_->parts.app.stopping().stop_requested()) break;
  }
  ROVU_LOG_WARN(kTarget, "[controller] graceful stop timed out; killing");
  kill_controller();
}

void Supervisor::publish_failed_boot_status(std::string reason) {
  shared_->parts.host.set_boot_failed(*boot_status(), std::move(reason));
}

void Supervisor::retire(std::string_view reason) {
  // Raising the generation as well as clearing `enabled` keeps the old loop from going on when
  // restart_sequence() enables the supervisor again.
  shared_->retire_now();
  request_shutdown(reason);
}

common::Status Supervisor::restart_sequence() {
  shared_->enabled = true;
  // Meant to follow retire(): a retired loop does not clear this flag itself, and start() would
  // ignore the call while it is set.
  shared_->running = false;
  // Published before start(), so the previous run's outcome no longer stands while the new thread
  // gets going.
  shared_->publish(Outcome{OutcomeState::booting, {}});
  ++shared_->run_generation;
  forget_paused_state(shared_->parts);
  return start();
}

}  // namespace rovuvirod::desktop::controller_manager

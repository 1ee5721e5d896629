/*
 * Runs the share for the life of the program. `run` builds the platform, the roots, the hydrate
 * queue and the service in that order, then blocks in the registration loop, which runs a pass,
 * asks the service when the next is due and parks until then. Other callers reach the running
 * share through the ShareHandle, filled under its lock, and cut the loop's sleep short through one
 * process-wide parker. A hook of the service starts the event pump on a detached thread. A
 * separate function removes what an earlier run left in the app data, without any loop.
 */
#include "file_streaming/program.h"

#include <fmt/format.h>

#include "controller_client.h"
#include "file_streaming/commands.h"
#include "file_streaming/event_pump.h"
#include "file_streaming/hydrate.h"
#include "file_streaming/reports.h"
#include "file_streaming/service.h"
#include "file_streaming/stream_client.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

// Built on first use, so a wake may come before `run` has reached the loop; the language makes
// that first construction thread-safe.
Parker& registration_wake() {
  static Parker parker;
  return parker;
}

}  // namespace

void wake_registration() {
  registration_wake().unpark();
}

void registration_loop(const std::function<void()>& pass, const std::function<SteadyTime(SteadyTime)>& next,
                       Parker& wake, common::Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      // Only `pass` is guarded. An exception from `next` below leaves the loop, so `next` has to
      // return a time.
      pass();
    } catch (const std::exception&) {
      // The pass reports its own problems; the next one follows as usual.
    }
    // Read after the pass, and the same value goes to `next` and into the subtraction. If `next`
    // answers now + 30 s, the loop parks 30 s however long the pass took.
    const SteadyTime now = clock.steady_now();
    wake.park_for(clock, next(now) - now, stop);
  }
}

namespace {

class FileStreamingPart final : public FileStreaming {
 public:
  // Keeps references to `app`, `state` and `link` and the bare `session` pointer, so all of them
  // must outlive the part. `session` may be null; the status is then a default SessionStatus.
  FileStreamingPart(const AppContext& app, ProgramState& state, const ControllerLink& link,
                    const SessionReader* session, std::shared_ptr<ipc::TransportCell> cell)
      : app_(app),
        state_(state),
        session_(session),
        cell_(std::move(cell)),
        controller_([&link] { return link.client(); }),
        reporter_(std::make_shared<ReadReporterImpl>(controller_)),
        share_(std::make_shared<ShareHandle>()),
        commands_(
            app.folders.config, [session] { return session ? session->status() : SessionStatus{}; }, share_) {
  }

  void run() override {
    const ClientFactory& controller = controller_;
    // Only a reference here, but the lambdas below that capture `cell` by value copy the
    // shared_ptr and so share its ownership.
    const auto& cell = cell_;
    process_reporter(controller);
    // Done before the service is built on the same config folder, so no registration pass runs
    // ahead of the move.
    move_old_preference(app_.folders.app_data, app_.folders.config);
    live::set_eviction_sink([](std::vector<std::string> ids, bool user) {
      send_report(EvictionReport{user, std::move(ids)});
    });
    platform::cloudfiles::PlatformOptions options;
    options.state_dir = app_.folders.app_data / "cloudfiles";
    auto platform = platform::cloudfiles::Platform::open(options);
    // Leaving here keeps the ShareHandle empty: `stop_engines` then does nothing and `remove_all`
    // returns nothing.
    if (!platform) {
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[file-streaming] the share cannot start: {}", platform.error().message));
      return;
    }
    auto setting = live::default_setting(*platform, live_hooks(cell));
    setting.app_data_dir = [dir = app_.folders.app_data]() -> common::Result<std::filesystem::path> {
      return dir;
    };
    auto roots = std::make_shared<live::LiveRoots>(std::move(setting));
    {
      // The roots are published before the service exists. `stop_engines` needs only them, while
      // `remove_all` keeps returning nothing until the service is set further down.
      std::lock_guard lock(share_->mu);
      share_->roots = roots;
    }
    auto wake_all = [roots] {
      for (auto& engine : live::served_engines(*roots)) live::wake_engine(*engine);
    };
    // The first function does the work for a request and gives its outcome; the second turns
    // request and outcome into a report.
    auto hydrates = std::make_shared<HydrateQueue>(
        [roots, wake_all](const HydrateRequest& r) { return handle_hydrate(*roots, r, wake_all); },
        [](const HydrateRequest& r, const HydrateOutcome& o) {
          send_report(HydrationReport{hydration_body(r, o)});
        });
    auto parker = std::make_shared<Parker>();
    // Weak, because a shared_ptr in the hook would make the service own itself and never go. It
    // starts empty, since the hook must exist before the service does, and is filled before the
    // first pass; until then `events_wanted` reads as false.
    auto service_ref = std::make_shared<std::weak_ptr<Service>>();  // the service holds this hook
    auto pump_started = std::make_shared<std::once_flag>();
    ServiceOptions o;
    o.roots = roots;
    o.controller = controller;
    // This hook and `events_changed` capture `this`, so the part must outlive the service's use of
    // them.
    o.session = [this] { return session_ ? session_->status() : SessionStatus{}; };
    o.config = app_.folders.config;
    o.clock = &app_.clock;
    o.wake = wake_registration;
    o.uninstalling = &state_.flags.uninstalling;
    o.read_reporter = reporter_;
    o.stop = app_.stopping();
    // The pump outlives the loop only until the process ends: its request
    // may stay open for an hour, so nothing waits for it.
    o.events_changed = [this, cell, wake_all, hydrates, parker, service_ref, pump_started] {
      std::call_once(*pump_started, [&] {
        PumpHooks hooks{cell,
                        [service_ref] {
                          auto service = service_ref->lock();
                          return service && service->events_wanted();
                        },
                        wake_registration,
                        wake_all,
                        [hydrates](HydrateRequest r) { hydrates->queue(std::move(r)); },
                        &app_.clock};
        // Caught inside the call_once function, so the flag counts as done even when the thread
        // could not start: the failure is logged once and later calls only unpark.
        try {
          // Captured by value, because the detached thread can outlast this call of `run`. The
          // clock is passed as a pointer and must live as long as the thread.
          common::start_named_thread("file-streaming-events", [hooks, parker, stop = app_.stopping()] {
            event_pump(hooks, *parker, stop);
          }).detach();
        } catch (const std::system_error&) {
          ROVU_LOG_ERROR(kTarget, "[file-streaming] failed to spawn the event pump");
        }
      });
      parker->unpark();
    };
    auto service = std::make_shared<Service>(std::move(o));
    *service_ref = service;
    {
      std::lock_guard lock(share_->mu);
      share_->service = service;
    }
    // A pass that could not ask the controller waits no longer than its start.
    state_.controller_serving.listen(wake_registration);
    // Blocks until the stop is requested. The ShareHandle still holds roots and service
    // afterwards, so `stop_engines` and `remove_all` work once the loop has ended.
    registration_loop([service] { service->run_pass(); },
                      [service](SteadyTime now) { return service->next_pass(now); }, registration_wake(),
                      app_.clock, app_.stopping());
  }

  void stop_engines() override {
    // The pointer is copied under the lock and the engines are stopped without it, so a slow stop
    // does not hold up others who need the handle.
    std::shared_ptr<live::LiveRoots> roots;
    {
      std::lock_guard lock(share_->mu);
      roots = share_->roots;
    }
    if (roots) live::stop_all(*roots);
  }

  std::optional<std::string> remove_all() override {
    auto [service, roots] = share_->get();
    if (!service) return std::nullopt;  // the share never started: nothing of it is registered here
    return service->remove_everything();
  }

  // The part keeps ownership. The reporter is made in the constructor, so this is not null even
  // when the share could not start.
  ReadReporter* read_reporter() override { return reporter_.get(); }

  std::optional<common::Result<std::string>> command(const platform::shell::InvokeCall& call) override {
    return commands_.run(call);
  }

  common::Result<ShareOpenResult> open_share_item(std::string_view item, std::string_view open_with,
                                                  std::optional<std::string_view>) override {
    return commands_.open_item(item, open_with);
  }

 private:
  const AppContext& app_;
  ProgramState& state_;
  const SessionReader* const session_;
  const std::shared_ptr<ipc::TransportCell> cell_;
  // Must be declared before `reporter_`, as `share_` must be before `commands_`: members are
  // initialised in declaration order and the later ones are built from the earlier.
  const ClientFactory controller_;
  const std::shared_ptr<ReadReporterImpl> reporter_;
  const std::shared_ptr<ShareHandle> share_;
  ShareCommands commands_;
};

}  // namespace

}  // namespace rovuvirod::desktop::file_streaming

namespace rovuvirod::desktop {

// Works without a running share: the service gets roots over the same state folder but no
// controller, session or clock, and is asked only to remove. The text returned is the platform's
// message when it cannot be opened, else whatever the removal gives.
std::optional<std::string> remove_file_streaming(const std::filesystem::path& app_data) {
  // Nothing was ever registered here: nothing is made either.
  std::error_code ec;
  // The error_code form does not throw; a check that fails gives false and counts as a missing
  // folder.
  if (!std::filesystem::exists(app_data / "cloudfiles", ec)) return std::nullopt;
  platform::cloudfiles::PlatformOptions options;
  options.state_dir = app_data / "cloudfiles";
  auto platform = platform::cloudfiles::Platform::open(options);
  if (!platform) return platform.error().message;
  auto setting = file_streaming::live::default_setting(*platform, {});
  setting.app_data_dir = [app_data]() -> common::Result<std::filesystem::path> { return app_data; };
  file_streaming::ServiceOptions o;
  o.roots = std::make_shared<file_streaming::live::LiveRoots>(std::move(setting));
  return file_streaming::Service(std::move(o)).remove_everything();
}

// The references and the session pointer are kept, not copied, so they must outlive the returned
// object.
std::unique_ptr<FileStreaming> make_file_streaming(const AppContext& app, ProgramState& state,
                                                   const ControllerLink& controller,
                                                   const SessionReader* session,
                                                   std::shared_ptr<ipc::TransportCell> cell) {
  return std::make_unique<file_streaming::FileStreamingPart>(app, state, controller, session,
                                                             std::move(cell));
}

}  // namespace rovuvirod::desktop

#include "file_streaming/program.h"

#include <fmt/format.h>

#include "file_streaming/commands.h"
#include "file_streaming/event_pump.h"
#include "file_streaming/hydrate.h"
#include "file_streaming/reports.h"
#include "file_streaming/service.h"
#include "file_streaming/stream_client.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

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
      pass();
    } catch (const std::exception&) {
      // The pass reports its own problems; the next one follows as usual.
    }
    const SteadyTime now = clock.steady_now();
    wake.park_for(clock, next(now) - now, stop);
  }
}

void add_file_streaming_services(AppOptions& options) {
  Services& services = options.services;
  ClientFactory controller;
  if (auto link = options.controller_link) controller = [link] { return link->client(); };
  auto reporter = std::make_shared<ReadReporterImpl>(controller);
  services.read_reporter = reporter;
  auto running = std::make_shared<ShareHandle>();
  add_file_streaming_commands(services.commands, running);
  auto cell = services.controller_transport;
  services.file_streaming_service = [controller, reporter, running, cell](App& app) {
    process_reporter(controller);
    live::set_eviction_sink([](std::vector<std::string> ids, bool user) {
      send_report(EvictionReport{user, std::move(ids)});
    });
    platform::cloudfiles::PlatformOptions options;
    options.state_dir = app.folders.app_data / "cloudfiles";
    auto platform = platform::cloudfiles::Platform::open(options);
    if (!platform) {
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[file-streaming] the share cannot start: {}", platform.error().message));
      return;
    }
    auto setting = live::default_setting(*platform, live_hooks(cell));
    setting.app_data_dir =
        [dir = app.folders.app_data]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    auto roots = std::make_shared<live::LiveRoots>(std::move(setting));
    {
      std::lock_guard lock(running->mu);
      running->roots = roots;
    }
    auto wake_all = [roots] {
      for (auto& engine : live::served_engines(*roots)) live::wake_engine(*engine);
    };
    auto hydrates = std::make_shared<HydrateQueue>(
        [roots, wake_all](const HydrateRequest& r) { return handle_hydrate(*roots, r, wake_all); },
        [](const HydrateRequest& r, const HydrateOutcome& o) {
          send_report(HydrationReport{hydration_body(r, o)});
        });
    auto parker = std::make_shared<Parker>();
    auto service_ref = std::make_shared<std::weak_ptr<Service>>();  // the service holds this hook
    auto pump_started = std::make_shared<std::once_flag>();
    ServiceOptions o;
    o.roots = roots;
    o.controller = controller;
    o.session = [&app] { return app.session_reader ? app.session_reader->status() : SessionStatus{}; };
    o.app_data = app.folders.app_data;
    o.clock = &app.clock;
    o.wake = wake_registration;
    o.uninstalling = &app.flags.uninstalling;
    o.read_reporter = reporter;
    o.stop = app.stopping();
    // The pump outlives the loop only until the process ends: its request
    // may stay open for an hour, so nothing waits for it.
    o.events_changed = [&app, cell, wake_all, hydrates, parker, service_ref, pump_started] {
      std::call_once(*pump_started, [&] {
        PumpHooks hooks{cell,
                        [service_ref] {
                          auto service = service_ref->lock();
                          return service && service->events_wanted();
                        },
                        wake_registration,
                        wake_all,
                        [hydrates](HydrateRequest r) { hydrates->queue(std::move(r)); },
                        &app.clock};
        try {
          common::start_named_thread("file-streaming-events", [hooks, parker, stop = app.stopping()] {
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
      std::lock_guard lock(running->mu);
      running->service = service;
    }
    registration_loop([service] { service->run_pass(); },
                      [service](SteadyTime now) { return service->next_pass(now); }, registration_wake(),
                      app.clock, app.stopping());
  };
  services.stop_file_streaming_engines = [running] {
    std::shared_ptr<live::LiveRoots> roots;
    {
      std::lock_guard lock(running->mu);
      roots = running->roots;
    }
    if (roots) live::stop_all(*roots);
  };
  services.remove_file_streaming = [running](App&) -> std::optional<std::string> {
    auto [service, roots] = running->get();
    if (!service) return std::nullopt;  // the share never started: nothing of it is registered here
    return service->remove_everything();
  };
}

}  // namespace rovuvirod::desktop::file_streaming

#include "file_streaming/program.h"

#include <fmt/format.h>

#include <condition_variable>

#include "file_streaming/reports.h"
#include "file_streaming/service.h"
#include "file_streaming/stream_client.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

// The service's wake channel: one flag is enough, a pass reads everything again.
struct Wake {
  std::mutex mu;
  std::condition_variable_any cv;
  bool woken = false;
  void send() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

struct Running {
  std::mutex mu;
  std::shared_ptr<live::LiveRoots> roots;
};

}  // namespace

void add_file_streaming_services(Services& services) {
  ClientFactory controller = services.controller_client;
  auto reporter = std::make_shared<ReadReporterImpl>(controller);
  services.read_reporter = reporter;
  auto running = std::make_shared<Running>();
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
    auto wake = std::make_shared<Wake>();
    ServiceOptions o;
    o.roots = roots;
    o.controller = controller;
    o.session = [&app] {
      return app.services.session_status ? app.services.session_status() : SessionStatus{};
    };
    o.app_data = app.folders.app_data;
    o.clock = &app.clock;
    o.wake = [wake] { wake->send(); };
    o.uninstalling = &app.flags.uninstalling;
    o.read_reporter = reporter;
    o.stop = app.stopping();
    Service service(std::move(o));
    auto stop = app.stopping();
    while (!stop.stop_requested()) {
      service.run_pass();
      auto deadline = service.next_pass(std::chrono::steady_clock::now());
      std::unique_lock lock(wake->mu);
      wake->cv.wait_until(lock, stop, deadline, [&] { return wake->woken; });
      wake->woken = false;
    }
  };
  services.stop_file_streaming_engines = [running] {
    std::shared_ptr<live::LiveRoots> roots;
    {
      std::lock_guard lock(running->mu);
      roots = running->roots;
    }
    if (roots) live::stop_all(*roots);
  };
}

}  // namespace rovuvirod::desktop::file_streaming

#include "program/app.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <system_error>

#include "controller_manager/presence.h"
#include "controller_manager/supervisor.h"
#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "ipc/work_helpers.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/updater.h"
#include "session/session_app.h"

namespace rovuvirod::desktop {

AppOptions::AppOptions() = default;
AppOptions::AppOptions(AppOptions&&) = default;
AppOptions& AppOptions::operator=(AppOptions&&) = default;
AppOptions::~AppOptions() = default;

struct App::Runtime {
  explicit Runtime(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

App::App(AppOptions o)
    : shell(*o.shell),
      clock(*o.clock),
      configuration(std::move(o.configuration)),
      folders(std::move(o.folders)),
      webview_origin(std::move(o.webview_origin)),
      launch_origin(std::move(o.launch_origin)),
      crash_data_dir(std::move(o.crash_data_dir)),
      context{shell, clock, folders, configuration, kLogTarget, *this, stop_.get_token()},
      program_state_(*o.clock, o.process_start),
      flags(program_state_.flags),
      timings(program_state_.timings),
      pusher_thread(program_state_.pusher_thread),
      presence_thread(program_state_.presence_thread),
      profile_switch_thread(program_state_.profile_switch_thread),
      controller_boot_id(program_state_.controller_boot_id),
      crash_sweep(std::move(o.crash_sweep)),
      controller_link(o.controller_link ? std::move(o.controller_link) : unavailable_controller_link()),
      controller_rest(o.controller_rest ? std::make_unique<ipc::ControllerRest>(*controller_link) : nullptr),
      session_service(std::move(o.session_service)),
      session_reader(o.session_reader  ? std::move(o.session_reader)
                     : session_service ? std::make_shared<auth::ServiceReader>(session_service)
                                       : nullptr),
      login_entry(std::move(o.login_entry)),
      identity(make_controller_identity(context, *controller_link, session_reader.get())),
      controller_host(context, program_state_, *controller_link),
      close_requests(context, program_state_.flags),
      main_window(context, program_state_,
                  {webview_origin ? std::optional(webview_origin->start_url.href()) : std::nullopt,
                   webview_origin ? webview_origin->capabilities_script : std::string(), launch_origin},
                  controller_rest.get()),
      session_part(session_service ? std::make_shared<auth::SessionPart>(context, program_state_, main_window,
                                                                         *identity, login_entry.get(),
                                                                         *controller_link, session_service)
                                   : nullptr),
      sign_in(o.sign_in ? std::move(o.sign_in) : session_part),
      sign_in_gate(o.sign_in_gate ? std::move(o.sign_in_gate) : session_part),
      controller_profiles(context, program_state_, controller_host, session_reader.get(), login_entry.get(),
                          sign_in.get()),
      presence(o.supervisor ? std::make_unique<controller_manager::PresenceReporter>(
                                  context, program_state_.flags, *controller_link, sign_in.get())
                            : nullptr),
      links(o.links
                ? std::move(o.links)
                : make_link_router(context, program_state_, main_window, sign_in.get(), sign_in_gate.get())),
      tray(o.tray        ? std::move(o.tray)
           : o.lifecycle ? make_tray(context, program_state_, main_window, *links, sign_in.get(),
                                     login_entry.get(), *controller_link, std::move(o.tray_system))
                         : nullptr),
      updater(o.updater ? std::move(o.updater)
              : o.lifecycle
                  ? make_updater(context, program_state_, *o.lifecycle, [this] { stop_for_update(); })
                  : nullptr),
      firewall(o.firewall    ? std::move(o.firewall)
               : o.lifecycle ? make_peer_firewall(o.firewall_system ? std::move(*o.firewall_system)
                                                                    : peer_firewall::system_firewall())
                             : nullptr),
      controller_transport(std::move(o.controller_transport)),
      file_streaming(o.file_streaming        ? std::move(o.file_streaming)
                     : o.with_file_streaming ? make_file_streaming(context, program_state_, *controller_link,
                                                                   session_reader.get(), controller_transport)
                                             : nullptr),
      uninstall(
          o.uninstall ? std::move(o.uninstall)
          : o.lifecycle
              ? make_uninstall(context, program_state_, controller_host, *controller_link,
                               session_reader.get(), file_streaming.get(), login_entry.get(), firewall.get(),
                               o.uninstall_system ? std::move(*o.uninstall_system) : uninstall::system())
              : nullptr),
      media_loads(std::move(o.media_loads)),
      renditions(std::move(o.renditions)),
      opener(o.opener ? std::move(o.opener) : std::shared_ptr<SystemOpener>(system_opener())),
      downloads_dir(std::move(o.downloads_dir)),
      trpc_requests(std::make_shared<ipc::TrpcRequests>()),
      trpc_subscriptions(std::make_shared<ipc::TrpcSubscriptions>()),
      exit({context, program_state_, close_requests, main_window, controller_host, *controller_link,
            *trpc_requests, *trpc_subscriptions, controller_rest.get(), file_streaming.get(),
            login_entry.get(), sign_in_gate.get(), tray.get(), updater.get()}),
      commands({context,
                program_state_,
                close_requests,
                exit,
                controller_host,
                controller_profiles,
                *controller_link,
                *trpc_requests,
                *trpc_subscriptions,
                *links,
                *opener,
                downloads_dir,
                controller_transport.get(),
                file_streaming.get(),
                login_entry.get(),
                media_loads.get(),
                renditions.get(),
                sign_in.get(),
                tray.get(),
                updater.get(),
                uninstall.get(),
                firewall.get()}),
      runtime_(std::make_unique<Runtime>(o.runtime_threads)) {
  flags.background = o.background;
  if (o.controller_manager)
    pending_manager_ = std::move(o.controller_manager);
  else if (o.supervisor)
    pending_manager_ = std::make_unique<controller_manager::Supervisor>(
        std::move(*o.supervisor),
        controller_manager::SupervisorParts{context, program_state_, controller_host, *controller_link,
                                            session_reader.get(), *identity});
  else
    pending_manager_ = unavailable_controller_manager(program_state_.flags, controller_host);
  // The configuration's default icon goes to every window that has none of its own.
  if (configuration.window_icon)
    if (auto set = shell.set_default_window_icon(*configuration.window_icon); !set)
      ROVU_LOG_WARN("rovuvirod_desktop_lib", "[startup] default window icon not set: " + set.error().message);
}

App::~App() {
  stop_.request_stop();
  runtime_->pool.join();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (std::thread& t : threads) t.join();
  }
}

void App::stop_for_update() {
  auto managed = controller_host.managed();
  if (!managed) return;
  ROVU_LOG_INFO("rovuvirod_desktop_lib::updater",
                "updater: stopping the controller before the installer runs");
  std::thread([this, managed] {
    file_streaming::quit_flush(clock, file_streaming ? file_streaming->read_reporter() : nullptr);
    controller_host.flush_project_files();
    std::lock_guard lock(managed->mutex);
    managed->manager->request_shutdown("update");
  }).join();
}

common::Status App::spawn_thread(std::string name, std::function<void()> body) {
  try {
    std::thread t = name.empty() ? std::thread(std::move(body))
                                 : common::start_named_thread(std::move(name), std::move(body));
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(std::move(t));
    return {};
  } catch (const std::system_error& e) {
    return common::fail(common::ErrorKind::resource_exhausted, e.what());
  }
}

void App::spawn(std::function<void()> task) {
  asio::post(runtime_->pool, std::move(task));
}

common::Result<std::shared_ptr<ControllerClient>> App::controller_client() const {
  return controller_link->client();
}

}  // namespace rovuvirod::desktop

// The application: the program's object graph, built once at start-up from
// its options (the program's own parts, or tests' doubles in their place),
// and the only place that names every part. One per process in the program;
// tests make one per case around a headless shell and a manual clock.
//
// Ownership: the App borrows the shell and the clock, which outlive it; it
// owns the configuration, the shared state, every part, its threads and its
// task runtime. Each part is built after the parts it is given, in the
// order of the members below. Destroying it stops its loops and waits for its
// threads and tasks before the parts go; the program itself ends the process
// without destroying it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_configuration.h"
#include "controller_manager/commands.h"
#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "lib/startup_timings.h"
#include "lib/webview_origin.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/commands.h"
#include "rovuvirod/desktop/controller_client.h"
#include "rovuvirod/desktop/controller_identity.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/media.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/desktop/sync.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/desktop/uninstall.h"
#include "rovuvirod/desktop/updater.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::ipc {
class ControllerRest;
class TransportCell;
class TrpcRequests;
class TrpcSubscriptions;
}  // namespace rovuvirod::desktop::ipc
namespace rovuvirod::desktop::controller_manager {
struct SupervisorOptions;
class PresenceReporter;
}  // namespace rovuvirod::desktop::controller_manager
namespace rovuvirod::desktop::auth {
class SessionPart;
class SessionService;
}  // namespace rovuvirod::desktop::auth

namespace rovuvirod::desktop {

class CrashSweep;
class LinkRouter;

struct AppOptions {
  AppOptions();
  AppOptions(AppOptions&&);
  AppOptions& operator=(AppOptions&&);
  ~AppOptions();

  platform::shell::Shell* shell = nullptr;
  common::Clock* clock = nullptr;
  AppConfiguration configuration;
  AppFolders folders;
  std::optional<lib::WebviewOrigin> webview_origin;
  std::optional<lib::ProcessStart> process_start;
  bool background = false;
  std::string launch_origin;  // the default launch: this origin + "/app/library"
  std::optional<std::filesystem::path> crash_data_dir;
  std::size_t runtime_threads = 4;

  // The parts of the graph; none is a part this build or test does not have.
  std::unique_ptr<CrashSweep> crash_sweep;
  // The controller's client; without it every call fails with "the
  // controller transport is not written yet".
  std::shared_ptr<ControllerLink> controller_link;
  // Letting the controller rest once the main window is gone; without it
  // nothing is asked of the controller then.
  bool controller_rest = false;
  // The supervisor of the program's controller, with the presence reporter
  // and the profile switch beside it; or a manager in its place. With
  // neither the manager is unavailable_controller_manager().
  std::unique_ptr<controller_manager::SupervisorOptions> supervisor;
  std::unique_ptr<ControllerManager> controller_manager;
  // The controller's transport, for the page's relayed calls and the share's
  // stream port; without it they fail as before the transport is written.
  std::shared_ptr<ipc::TransportCell> controller_transport;
  // The media scheme's handler (without it the scheme answers 503), its
  // loads and its renditions (without them reads run unregistered and paths
  // are asked of the controller directly).
  platform::shell::AsyncSchemeHandler media_scheme;
  std::shared_ptr<MediaLoads> media_loads;
  std::shared_ptr<RenditionResolver> renditions;
  // The system's default handler, or one in its place.
  std::shared_ptr<SystemOpener> opener;
  // Where saved documents and exports go; none: the user's Downloads folder
  // (lib::downloads_dir) at each save.
  std::optional<std::filesystem::path> downloads_dir;
  // The share; or one in its place.
  bool with_file_streaming = false;
  std::unique_ptr<FileStreaming> file_streaming;
  // The sign-in: the session service, whose part answers as the reader and
  // the sign-in below unless a test puts its own there.
  std::shared_ptr<auth::SessionService> session_service;
  std::shared_ptr<SessionReader> session_reader;
  std::shared_ptr<SignIn> sign_in;
  std::shared_ptr<SignInGate> sign_in_gate;
  std::shared_ptr<LoginEntry> login_entry;
  // The lifecycle's parts (deep links, tray, updater, uninstall, firewall)
  // with the build's settings; without them the program has none of those.
  std::optional<BuildSettings> lifecycle;
  // A router in place of the program's own.
  std::unique_ptr<LinkRouter> links;
  // What the lifecycle's tray works through, or a tray in its place.
  TraySystem tray_system;
  std::unique_ptr<Tray> tray;
  // What the lifecycle's firewall rule works through (none: the system's),
  // or a firewall in its place.
  std::optional<peer_firewall::Firewall> firewall_system;
  std::unique_ptr<PeerFirewall> firewall;
  // What the lifecycle's uninstall runs through (none: the system's), or an
  // uninstall in its place.
  std::optional<uninstall::System> uninstall_system;
  std::unique_ptr<Uninstall> uninstall;
  // An updater in place of the lifecycle's.
  std::unique_ptr<Updater> updater;
};

class App final : public ThreadSpawner {
 public:
  explicit App(AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

 private:
  std::stop_source stop_;

 public:
  platform::shell::Shell& shell;
  common::Clock& clock;
  AppConfiguration configuration;
  const AppFolders folders;
  const std::optional<lib::WebviewOrigin> webview_origin;
  const std::string launch_origin;
  const std::optional<std::filesystem::path> crash_data_dir;

  // What every part may use, and the state the parts share.
  const AppContext context;

 private:
  ProgramState program_state_;

 public:
  ProgramState& program_state() { return program_state_; }

  Flags& flags;
  lib::StartupTimings& timings;
  WriteOnce<std::shared_ptr<Parker>>& pusher_thread;
  WriteOnce<std::shared_ptr<Parker>>& presence_thread;
  WriteOnce<std::shared_ptr<Parker>>& profile_switch_thread;
  WriteOnce<std::string>& controller_boot_id;

  // --- The parts ------------------------------------------------------------------------
  const std::unique_ptr<CrashSweep> crash_sweep;
  const std::shared_ptr<ControllerLink> controller_link;
  const std::unique_ptr<ipc::ControllerRest> controller_rest;
  const std::shared_ptr<auth::SessionService> session_service;
  // None where this build or test has no sign-in.
  const std::shared_ptr<SessionReader> session_reader;
  const std::shared_ptr<LoginEntry> login_entry;
  const std::unique_ptr<ControllerIdentity> identity;
  ControllerHost controller_host;
  close_request::CloseRequests close_requests;
  lib::MainWindow main_window;
  // The session service's part, when there is a service.
  const std::shared_ptr<auth::SessionPart> session_part;
  const std::shared_ptr<SignIn> sign_in;
  const std::shared_ptr<SignInGate> sign_in_gate;
  controller_manager::ControllerProfiles controller_profiles;
  // With the supervisor only.
  const std::unique_ptr<controller_manager::PresenceReporter> presence;
  const std::unique_ptr<LinkRouter> links;
  // None without the lifecycle.
  const std::unique_ptr<Tray> tray;
  const std::unique_ptr<Updater> updater;
  const std::unique_ptr<PeerFirewall> firewall;
  // The page's relayed controller requests and open subscriptions.
  const std::shared_ptr<ipc::TransportCell> controller_transport;
  // None without the share.
  const std::unique_ptr<FileStreaming> file_streaming;
  // None without the lifecycle.
  const std::unique_ptr<Uninstall> uninstall;
  const std::shared_ptr<MediaLoads> media_loads;
  const std::shared_ptr<RenditionResolver> renditions;
  const std::shared_ptr<SystemOpener> opener;
  const std::optional<std::filesystem::path> downloads_dir;
  const std::shared_ptr<ipc::TrpcRequests> trpc_requests;
  const std::shared_ptr<ipc::TrpcSubscriptions> trpc_subscriptions;
  // The run events of the event loop, from the exit requests to the page loads.
  exit_intent::ExitPath exit;
  // The page's commands, over the parts they front.
  Commands commands;

  // The manager the set-up starts and registers with the host; none after.
  std::unique_ptr<ControllerManager> take_controller_manager() { return std::move(pending_manager_); }

  std::optional<std::vector<std::string>> stay_available_orgs() const {
    return program_state_.stay_available_orgs();
  }
  void set_stay_available_orgs(std::vector<std::string> orgs) {
    program_state_.set_stay_available_orgs(std::move(orgs));
  }
  void add_exit_deletion(std::filesystem::path path) { program_state_.add_exit_deletion(std::move(path)); }
  std::vector<std::filesystem::path> take_exit_deletions() { return program_state_.take_exit_deletions(); }

  // --- Threads and tasks -------------------------------------------------------------
  common::Status spawn_thread(std::string name, std::function<void()> body) override;
  void spawn(std::function<void()> task) override;
  // Asked to stop: long loops and waits end.
  std::stop_token stopping() const { return stop_.get_token(); }

  // The controller client, or the error of its absence.
  common::Result<std::shared_ptr<ControllerClient>> controller_client() const;

 private:
  struct Runtime;

  std::unique_ptr<ControllerManager> pending_manager_;

  // Before an update's program takes this one's place: the quit-time
  // flushes, then the controller stops.
  void stop_for_update();

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace rovuvirod::desktop

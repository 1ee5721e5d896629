#include "lifecycle.h"

#include "app.h"
#include "app_menu.h"
#include "command_args.h"
#include "exit_intent.h"
#include "lib/entry.h"
#include "peer_firewall.h"
#include "release_keys.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/desktop/crash_reporter.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/install.h"
#include "rovuvirod/platform/process.h"
#include "uninstall.h"
#include "updater/updater.h"

#include <fmt/format.h>

#include <future>
#include <memory>

namespace rovuvirod::desktop::lifecycle {

void add_entry_hooks(lib::EntryHooks& hooks, const BuildSettings& settings) {
  hooks.firewall_allow = [] { return peer_firewall::firewall_allow(peer_firewall::system_firewall()); };
  hooks.firewall_remove = [] { return peer_firewall::firewall_remove(peer_firewall::system_firewall()); };
  hooks.start_crash_reporter = [build = settings.build_identifier]() -> std::optional<std::filesystem::path> {
    std::optional<std::filesystem::path> dir;
    if (auto local = platform::folders::local_app_data()) dir = *local / std::string(kIdentifier);
    crash_reporter::start_crash_reporter(dir, {build});
    return crash_reporter::crash_data_dir();
  };
}

namespace {

// The page's commands that the lifecycle's parts answer: the hooks the
// command table's bodies call and the bodies of the commands it delegates.
void add_command_services(CommandServices& c) {
  c.dismiss_update_toast = [](App& app, std::string_view version) {
    auto u = updater::updater_of(app);
    return u && u->record.dismiss_toast(std::string(version)).has_value();
  };
  c.update_ready_to_restart = [](App& app) {
    auto u = updater::updater_of(app);
    return u && u->record.is_restart_ready();
  };
  c.restart_into_update = [](App& app) { exit_intent::restart_for_update(app); };
  c.confirm_and_uninstall = [](App& app, const std::function<void(UninstallStep)>& progress) {
    const uninstall::Outcome o = uninstall::confirm_and_uninstall(app, progress);
    switch (o.kind) {
      case uninstall::Outcome::Kind::done:
        return UninstallOutcome{UninstallOutcome::Kind::done, UninstallStep::finishing, {}};
      case uninstall::Outcome::Kind::failed:
        return UninstallOutcome{UninstallOutcome::Kind::failed, o.step, o.message};
      case uninstall::Outcome::Kind::cancelled:
        break;
    }
    return UninstallOutcome{};
  };
  // Blocks up to two minutes for the user and the elevated copy.
  c.run_elevated_firewall = [](App& app, std::string_view) {
    const auto o = peer_firewall::allow_peers(peer_firewall::firewall(app), std::nullopt);
    switch (o.kind) {
      case peer_firewall::ElevationOutcome::Kind::done:
        return FirewallOutcome{FirewallOutcome::State::allowed, {}};
      case peer_firewall::ElevationOutcome::Kind::declined:
        return FirewallOutcome{FirewallOutcome::State::declined, {}};
      case peer_firewall::ElevationOutcome::Kind::failed:
        break;
    }
    return FirewallOutcome{FirewallOutcome::State::failed, o.message};
  };

  c.bodies["app_about_show"] = [](App& app,
                                  const platform::shell::InvokeCall&) -> common::Result<std::string> {
    // The window is built on the main thread; the answer waits for it.
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    if (auto posted = app.shell.post_main([&app, shown] {
          app_menu::app_about_show(app.context);
          shown->set_value();
        });
        !posted)
      return std::unexpected(posted.error());
    try {
      done.get();
    } catch (const std::future_error&) {  // the shell dropped the task while stopping
      return common::fail(common::ErrorKind::unavailable, "the About window could not be shown");
    }
    return std::string("null");
  };
  using Check = std::expected<std::string, std::string> (*)(App&);
  auto check = [](Check run) {
    return [run](App& app, const platform::shell::InvokeCall&) -> common::Result<std::string> {
      auto r = run(app);
      if (!r) return common::fail(common::ErrorKind::unavailable, r.error());
      return std::move(*r);
    };
  };
  c.bodies["updater_startup_check"] = check(&updater::updater_startup_check);
  c.bodies["app_check_for_updates"] = check(&updater::app_check_for_updates);
  c.bodies["updater_install_toast"] =
      [](App& app, const platform::shell::InvokeCall& call) -> common::Result<std::string> {
    const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    const std::string version = ROVU_TRY(args.text("version"));
    auto r = updater::updater_install_toast(app, version);
    if (!r) return common::fail(common::ErrorKind::unavailable, r.error());
    return std::move(*r);
  };
}

}  // namespace

void add_lifecycle_services(AppOptions& options, const BuildSettings& settings) {
  options.lifecycle = settings;
  options.crash_sweep = make_crash_sweep(settings);
  Services& services = options.services;
  services.prepare_uninstall_resume = [](App& app) -> common::Result<std::function<void(App&)>> {
    const auto& sys = uninstall::system(app);
    auto dirs = sys.directories();
    if (!dirs) return common::fail(common::ErrorKind::not_found, dirs.error());
    auto plan = uninstall::build_uninstall_plan(*dirs, sys.current_exe());
    if (!plan) return common::fail(common::ErrorKind::permission_denied, plan.error());
    return std::function<void(App&)>([plan = *plan](App& a) { uninstall::resume_uninstall(a, plan); });
  };
  services.register_updater = [settings](App& app) -> common::Status {
    // A build without a release server has no updater.
    if (placeholder_host(settings.release_host)) return {};
    updater::Settings u;
    u.endpoint = "https://" + settings.release_host + "/releases/v2/latest/{{target}}-{{arch}}.json";
    u.pubkey = settings.updater_pubkey;
    u.current_version = app.configuration.package_identity.version.text();
    u.verifier = {built_in_release_keys(), settings.build_identifier};
    u.config_dir = app.folders.config;
    u.process_args = platform::process::own_arguments();
    // The new program takes this process's place.
    u.hand_over = [](const std::filesystem::path& program,
                     const std::vector<std::string>& args) -> updater::Text {
      auto handed = platform::install::exec_program(program, args);
      return std::unexpected(handed ? std::string("exec returned") : handed.error().message);
    };
    updater::register_updater(app, std::move(u));
    return {};
  };
  services.install_staged_at_launch = [](App& app) { updater::install_staged_at_launch(app); };
  services.spawn_periodic_update_task = [](App& app) { updater::spawn_periodic_update_task(app); };
  services.install_at_restart = [](App& app) -> common::Status {
    if (auto r = updater::install_at_restart(app); !r) return common::fail(common::ErrorKind::io, r.error());
    return {};
  };
  add_command_services(services.commands);
}

}  // namespace rovuvirod::desktop::lifecycle

#include "lifecycle.h"

#include "app.h"
#include "app_menu.h"
#include "build_settings.h"
#include "crash_reporter.h"
#include "deep_link.h"
#include "exit_intent.h"
#include "lib/entry.h"
#include "peer_firewall.h"
#include "release_keys.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/process.h"
#include "tray.h"
#include "uninstall.h"
#include "updater/updater.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace rovuvirod::desktop::lifecycle {

namespace {
// The default hosts of a build lie under the reserved ".example" name, which
// never resolves: nothing is sent there, and no name is looked up.
bool placeholder_host(std::string_view host) {
  return host.empty() || host == "example" || host.ends_with(".example");
}
}  // namespace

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

void add_lifecycle_services(Services& services, const BuildSettings& settings) {
  services.sweep_crash_markers = [settings](const std::filesystem::path& dir) {
    if (placeholder_host(settings.analytics_ingest_host)) return;  // markers wait for a configured host
    crash_reporter::SweepOptions o;
    o.analytics_origin = "https://" + settings.analytics_ingest_host;
    o.api_key = settings.analytics_key;
    o.build_identifier = settings.build_identifier;
    o.crash_loop = crash_reporter::crash_loop();
    crash_reporter::sweep_crash_markers(dir, o);
  };
  services.create_tray = [](App& app) { tray::create_tray(app); };
  services.set_keep_awake = [](App& app) { tray::set_keep_awake(app); };
  services.schedule_refresh_auth_branch_menu = [](App& app) { tray::schedule_refresh_auth_branch_menu(app); };
  services.on_menu_event = [](App& app, std::string_view id) { tray::on_menu_event(app, id); };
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
    u.current_version = app.context.package_identity.version.text();
    u.verifier = {built_in_release_keys(), settings.build_identifier};
    u.config_dir = app.folders.config;
    u.hand_over = [](const std::filesystem::path& installer,
                     const std::vector<std::string>& args) -> updater::Text {
      if (auto started = platform::process::system_runner()->start_detached(installer, args); !started)
        return std::unexpected(started.error().message);
      std::_Exit(0);  // the installer relaunches the program
    };
    updater::register_updater(app, std::move(u));
    return {};
  };
  services.install_staged_at_launch = [](App& app) { updater::install_staged_at_launch(app); };
  services.spawn_periodic_update_task = [](App& app) { updater::spawn_periodic_update_task(app); };
  services.activate_main_webview = [](App& app) {
    if (auto u = updater::updater_of(app)) u->record.activate_main_webview();
  };
  services.release_main_webview = [](App& app) {
    if (auto u = updater::updater_of(app)) u->record.release_main_webview();
  };
  services.install_at_restart = [](App& app) -> common::Status {
    if (auto r = updater::install_at_restart(app); !r) return common::fail(common::ErrorKind::io, r.error());
    return {};
  };
  services.handle_second_instance = [](App& app, std::vector<std::string> args, std::filesystem::path cwd) {
    deep_link::handle_second_instance(app, args, cwd);
  };
  services.route_link_argument = [](App& app, std::string_view argument) {
    deep_link::route_link_argument(app, argument);
  };
}

namespace {

std::string json_bool(bool b) {
  return b ? "true" : "false";
}

common::Result<bool> enabled_argument(const platform::shell::InvokeCall& call) {
  auto args = nlohmann::json::parse(call.payload, nullptr, false);
  if (!args.is_object() || !args.contains("enabled"))
    return common::fail(
        common::ErrorKind::invalid_argument,
        fmt::format("invalid args `enabled` for command `{}`: command {} missing required key enabled",
                    call.command, call.command));
  if (!args["enabled"].is_boolean())
    return common::fail(
        common::ErrorKind::invalid_argument,
        fmt::format("invalid args `enabled` for command `{}`: invalid type: expected a boolean",
                    call.command));
  return args["enabled"].get<bool>();
}

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A channel argument ("__CHANNEL__:<id>"): the event name its messages go to.
common::Result<std::string> channel_argument(const platform::shell::InvokeCall& call, std::string_view key) {
  auto args = nlohmann::json::parse(call.payload, nullptr, false);
  const nlohmann::json* value = args.is_object() && args.contains(key) ? &args[std::string(key)] : nullptr;
  if (!value)
    return common::fail(
        common::ErrorKind::invalid_argument,
        fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                    call.command));
  const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  const std::string_view digits =
      std::string_view(text).substr(text.starts_with(kChannelPrefix) ? kChannelPrefix.size() : text.size());
  if (!value->is_string() || digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return common::fail(common::ErrorKind::invalid_argument,
                        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                                    text, kChannelPrefix));
  return text;
}

// The preference commands; none when the command is not one of them.
std::optional<platform::shell::InvokeAnswer> preference_command(App& app,
                                                                const platform::shell::InvokeCall& call) {
  const std::string& c = call.command;
  if (c == "prefs_get_keep_awake") return json_bool(tray::keep_awake_held(app));
  if (c == "prefs_get_start_at_login") return json_bool(tray::start_at_login_enabled(app));
  if (c == "prefs_get_update_automatically") return json_bool(tray::update_automatically_enabled(app));
  if (c != "prefs_set_keep_awake" && c != "prefs_set_start_at_login" && c != "prefs_set_update_automatically")
    return std::nullopt;
  auto enabled = enabled_argument(call);
  if (!enabled) return std::unexpected(enabled.error());
  const bool on = *enabled;
  if (c == "prefs_set_keep_awake") {
    if (tray::keep_awake_held(app) == on) return std::string("null");
    if (on)
      tray::set_keep_awake(app);
    else
      tray::release_keep_awake(app);
    if (tray::keep_awake_held(app) != on)
      return common::fail(common::ErrorKind::unavailable, "keep-awake could not be updated");
    tray::save_keep_awake_pref(app, on);
  } else if (c == "prefs_set_start_at_login") {
    if (auto error = tray::set_start_at_login(app, on))
      return common::fail(common::ErrorKind::unavailable, *error);
  } else {
    tray::set_update_automatically(app, on);
  }
  tray::schedule_refresh_auth_branch_menu(app);
  return std::string("null");
}

}  // namespace

bool dispatch(App& app, const platform::shell::InvokeCall& call, const platform::shell::Respond& respond) {
  if (auto answer = preference_command(app, call)) {
    respond(std::move(*answer));
    return true;
  }
  if (call.command == "updater_startup_check" || call.command == "app_check_for_updates" ||
      call.command == "updater_install_toast") {
    std::optional<std::string> version;
    if (call.command == "updater_install_toast") {
      auto args = nlohmann::json::parse(call.payload, nullptr, false);
      if (!args.is_object() || !args.contains("version") || !args["version"].is_string()) {
        respond(common::fail(common::ErrorKind::invalid_argument,
                             "invalid args `version` for command `updater_install_toast`: command "
                             "updater_install_toast missing required key version"));
        return true;
      }
      version = args["version"].get<std::string>();
    }
    app.spawn([&app, command = call.command, version, respond] {
      auto r = command == "updater_startup_check"   ? updater::updater_startup_check(app)
               : command == "app_check_for_updates" ? updater::app_check_for_updates(app)
                                                    : updater::updater_install_toast(app, *version);
      if (r)
        respond(std::move(*r));
      else
        respond(common::fail(common::ErrorKind::unavailable, r.error()));
    });
    return true;
  }
  if (call.command == "updater_toast_dismissed") {
    auto args = nlohmann::json::parse(call.payload, nullptr, false);
    auto u = updater::updater_of(app);
    if (!args.is_object() || !args.contains("version") || !args["version"].is_string())
      respond(common::fail(common::ErrorKind::invalid_argument,
                           "invalid args `version` for command `updater_toast_dismissed`: command "
                           "updater_toast_dismissed missing required key version"));
    else if (!u)
      respond(common::fail(common::ErrorKind::unavailable, "toast prompt not active for that version"));
    else if (auto d = u->record.dismiss_toast(args["version"].get<std::string>()); !d)
      respond(common::fail(common::ErrorKind::unavailable, d.error()));
    else
      respond(std::string("null"));
    return true;
  }
  if (call.command == "updater_restart") {
    auto u = updater::updater_of(app);
    if (!u || !u->record.is_restart_ready()) {
      respond(common::fail(common::ErrorKind::unavailable, "update is not ready to restart"));
      return true;
    }
    (void)app.spawn_thread("", [&app] { exit_intent::restart_for_update(app); });
    respond(std::string("null"));
    return true;
  }
  if (call.command == "app_about_show" || call.command == "app_about_drawn") {
    const std::string window = call.window;
    auto posted = app.shell.post_main([&app, command = call.command, window, respond] {
      if (command == "app_about_show")
        app_menu::app_about_show(app);
      else
        app_menu::app_about_drawn(app, window);
      respond(std::string("null"));
    });
    if (!posted) respond(std::unexpected(posted.error()));
    return true;
  }
  if (call.command == "uninstall") {
    auto channel = channel_argument(call, "onProgress");
    if (!channel) {
      respond(std::unexpected(channel.error()));
      return true;
    }
    if (app.flags.uninstall_running.exchange(true)) {
      respond(std::string(R"({"status":"cancelled"})"));
      return true;
    }
    app.spawn([&app, respond, event = *channel, window = call.window] {
      const uninstall::Outcome outcome =
          uninstall::confirm_and_uninstall(app, [&app, &event, &window](const std::string& report) {
            (void)app.shell.emit_to(window, event, report);
          });
      if (outcome.kind != uninstall::Outcome::Kind::done) app.flags.uninstall_running = false;
      respond(outcome.json());
    });
    return true;
  }
  if (call.command == "peer_firewall_allow") {
    // Blocks up to two minutes for the user and the elevated copy.
    app.spawn([&app, respond] {
      respond(peer_firewall::outcome_json(
          peer_firewall::run_elevated_self(peer_firewall::firewall(app), std::nullopt, "--firewall-allow")));
    });
    return true;
  }
  if (call.command == "deep_link_take_pending") {
    respond(deep_link::link_json(deep_link::take_pending(app)));
    return true;
  }
  return false;
}

}  // namespace rovuvirod::desktop::lifecycle

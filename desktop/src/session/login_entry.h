// The login entry: the two start preferences ("start-at-login" with the
// window, "stay-available" in the background with --background), one small
// file each, and the one per-user Run entry that serves both, mirrored to an
// XDG autostart file so that the desktop session here starts it too.
//
// The executable's path is quoted in the entry and in the autostart file's
// Exec line, so a path with blanks starts this program and nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/registry.h"

namespace rovuvirod::desktop::login_entry {

inline constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kApprovedKey =
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
inline constexpr std::string_view kStartAtLogin = "start-at-login";
inline constexpr std::string_view kStayAvailable = "stay-available";

struct RunEntry {
  std::string command;
  bool enabled = true;
};

struct Context {
  platform::registry::Registry* registry = nullptr;
  std::filesystem::path config_dir;     // roaming application data / identifier
  std::filesystem::path autostart_dir;  // $XDG_CONFIG_HOME/autostart
  std::string value_name = "Rovuvirod";
  std::function<common::Result<std::string>()> executable;  // the running program's path
};

std::optional<RunEntry> read_run_entry(const Context& c);
std::optional<bool> read_pref(const Context& c, std::string_view name);
void save_pref(const Context& c, std::string_view name, bool on);
bool start_at_login_enabled(const Context& c, const std::optional<RunEntry>& entry);

// The command of an entry: the quoted path, one space, the arguments.
std::string command_line(std::string_view executable, std::string_view arguments);
// The Exec value of a desktop entry for the path and arguments.
std::string desktop_exec(std::string_view executable, std::string_view arguments);

// Brings the entry (and its autostart mirror) in line with the preferences.
common::Status write_run_entry(const Context& c, bool force);
// Changes "stay-available" and the entry under the login-entry lock.
void set_stay_available(const Context& c, bool on);
// The start-at-login switch: saved, then the entry (forced when turned on).
common::Status set_start_at_login(const Context& c, bool on);

}  // namespace rovuvirod::desktop::login_entry

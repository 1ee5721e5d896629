// The uninstall: after the user confirms, a marker is written and the steps
// run in a fixed order (teams, firewall, shares, background, login items,
// keychain, files); the finishing step then closes the windows, deletes the
// folders, starts the installer's uninstaller (or leaves the program to the
// user) and exits. A marker found at start resumes an interrupted uninstall
// from its "shares" step, without dialog.
//
// Every deletion reads entries without following links: a link inside a
// folder is removed as the link, and what it points to is never measured or
// deleted. The folders of the plan pass the deletion guard (uninstall_guard.h)
// before anything runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_services.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::uninstall {

inline constexpr std::string_view kMarker = "uninstall-pending";
#ifdef _WIN32
inline constexpr std::string_view kUninstaller = "uninstall.exe";
#else
inline constexpr std::string_view kUninstaller = "uninstall";
#endif

struct AppDirectories {
  std::string identifier;
  std::filesystem::path home;
  std::filesystem::path app_data;
  std::filesystem::path cache;
  std::filesystem::path config;
};
// The user's folders ("no {} directory" when one cannot be determined).
std::expected<AppDirectories, std::string> app_directories();

struct UninstallTarget {
  std::filesystem::path path;
  std::optional<std::vector<std::string>> keep;
  bool removed_by_uninstaller = false;
};

struct RemovalMethod {
  std::optional<std::filesystem::path> uninstaller;  // none: Manual
  // Manual, or Uninstaller("path") with backslashes and quotes escaped.
  std::string debug() const;
};

struct UninstallPlan {
  AppDirectories dirs;
  std::vector<UninstallTarget> targets;
  RemovalMethod method;
  std::filesystem::path program_folder() const { return dirs.app_data / dirs.identifier; }
};

// The two targets, checked by the deletion guard, and the removal method
// found beside `exe`.
std::expected<UninstallPlan, std::string> build_uninstall_plan(
    const AppDirectories& dirs, const common::Result<std::filesystem::path>& exe);

// Bytes below the targets and the uninstaller's folder, links not followed.
uint64_t total_size(const UninstallPlan& plan);
// "0 B", "500 B", "1 MB", "1.23 MB": powers of 1000, two decimals at most.
std::string format_size(uint64_t bytes);
std::string dialog_text(const std::string& size, bool team_member, const RemovalMethod& method);

// The steps as the page names them (serialize_step).
using Step = UninstallStep;
std::string_view log_name(Step step);

struct Outcome {
  enum class Kind : uint8_t { cancelled, done, failed };
  Kind kind = Kind::cancelled;
  Step step = Step::files;
  std::string message;
};

// The path operations; each returns nothing or the first system error.
std::vector<std::filesystem::path> read_keep_paths(const std::filesystem::path& program_folder);
bool holds_kept_path(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& kept);
std::optional<std::string> remove_path(const std::filesystem::path& path);
std::optional<std::string> clear_folder_except(const std::filesystem::path& folder,
                                               const std::vector<std::string>& names);
// The files step: empties each target with a keep list.
std::optional<std::string> delete_targets(const std::vector<UninstallTarget>& targets,
                                          const std::vector<std::filesystem::path>& kept);

// What the uninstall runs through; the system's by default, a managed state
// of the App that tests register first.
struct System {
  std::shared_ptr<platform::process::Runner> runner;
  std::function<common::Result<std::filesystem::path>()> current_exe;
  std::function<std::expected<AppDirectories, std::string>()> directories;
  std::chrono::milliseconds finishing_pause{300};
  std::chrono::milliseconds window_wait{15000};
  std::chrono::milliseconds controller_wait{20000};
};
const System& system(App& app);

using Progress = std::function<void(Step)>;

// The command's work: plan, dialog, marker, steps; blocks its thread.
Outcome confirm_and_uninstall(App& app, const Progress& progress);

std::optional<std::string> prepare_uninstall(App& app, bool leave_teams, std::chrono::seconds timeout);
std::optional<std::string> stop_shares(App& app);
std::optional<std::string> stop_background(App& app);
std::optional<std::string> remove_login_item(App& app);

void finish_uninstall(App& app, const UninstallPlan& plan);
void resume_uninstall(App& app, const UninstallPlan& plan);

}  // namespace rovuvirod::desktop::uninstall

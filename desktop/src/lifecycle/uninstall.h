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

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/uninstall.h"
#include "rovuvirod/platform/process.h"

namespace rovuvirod::desktop::uninstall {

inline constexpr std::string_view kMarker = "uninstall-pending";
#ifdef _WIN32
inline constexpr std::string_view kUninstaller = "uninstall.exe";
#else
inline constexpr std::string_view kUninstaller = "uninstall";
#endif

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
common::Result<UninstallPlan> build_uninstall_plan(const AppDirectories& dirs,
                                                   const common::Result<std::filesystem::path>& exe);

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

using Progress = std::function<void(Step)>;

// The program's uninstall (rovuvirod/desktop/uninstall.h).
class UninstallPart final : public desktop::Uninstall {
 public:
  UninstallPart(const AppContext& app, ProgramState& state, ControllerHost& host,
                const ControllerLink& controller, const SessionReader* session, FileStreaming* shares,
                LoginEntry* login_entry, PeerFirewall* firewall, System system)
      : app_(app),
        state_(state),
        host_(host),
        controller_(controller),
        session_(session),
        shares_(shares),
        login_entry_(login_entry),
        firewall_(firewall),
        system_(std::move(system)) {}

  UninstallOutcome confirm_and_uninstall(const std::function<void(UninstallStep)>& progress) override;
  common::Result<std::function<void()>> prepare_resume() override;

  Outcome run(const Progress& progress);
  std::optional<std::string> prepare_uninstall(bool leave_teams, std::chrono::seconds timeout);
  std::optional<std::string> stop_shares();
  std::optional<std::string> stop_background();
  std::optional<std::string> remove_login_item();
  void finish_uninstall(const UninstallPlan& plan);
  void resume_uninstall(const UninstallPlan& plan);

 private:
  const AppContext& app_;
  ProgramState& state_;
  ControllerHost& host_;
  const ControllerLink& controller_;
  const SessionReader* const session_;
  FileStreaming* const shares_;
  LoginEntry* const login_entry_;
  PeerFirewall* const firewall_;
  const System system_;
};

}  // namespace rovuvirod::desktop::uninstall

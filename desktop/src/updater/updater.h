// Keeping the program current. The release server offers a newer release
// (a description, a package signed with minisign, and a release statement
// signed with ML-DSA-87); the program downloads it, verifies both
// signatures, stages it in the application data folder and installs it at
// a restart or at the next launch. A small in-memory record tells the page
// what the updater is doing.
//
// Installing goes through platform/install: on Linux the package is a tar
// archive of the program's folder, unpacked beside the installed tree,
// swapped in with one rename and started in place of this process (the
// previous tree is removed when the new program starts); on Windows it is
// the installer.
//
// Every download is capped: a package over its cap stops before it is
// written anywhere, a statement over 64 KiB stops at once. Log lines begin
// with "updater: ".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "release_signature.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/updater.h"

namespace rovuvirod::desktop {
struct AppContext;
struct Flags;
class ProgramState;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::updater {

struct UpdateSummary {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;
  friend bool operator==(const UpdateSummary&, const UpdateSummary&) = default;
};

// What a check found: a newer release and where its package is.
struct ReleaseOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;
  std::string download_url;
  std::string target;     // the operating-system name of the check ("linux")
  std::string signature;  // base64 of the package's minisign signature file
  UpdateSummary summary() const { return {version, current_version, body}; }
};

struct Settings {
  // The release description's address; "{{target}}" and "{{arch}}" are
  // filled in.
  std::string endpoint;
  std::string pubkey;  // base64 of a minisign public key file
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;  // the application's version ("26.12.5")
  release_signature::Verifier verifier;
  std::string trusted_root_pem;  // empty: the system's roots
  uint64_t max_package_bytes = uint64_t{1} << 30;
  std::chrono::milliseconds check_timeout{10000};
  // The installer's arguments of the install mode, and the extra ones
  // (Windows); the new program is started with the process's own.
#ifdef _WIN32
  std::vector<std::string> installer_args = {"/P"};
#else
  std::vector<std::string> installer_args;
#endif
  std::vector<std::string> process_args;  // this process's own, after its path
  std::filesystem::path config_dir;       // the roaming folder of the application
  // The installed program's folder; empty: the running program's.
  std::filesystem::path install_tree;
  // Starts the new program (Linux) or the installer (Windows) and ends the
  // process; tests record it instead.
  std::function<common::Status(const std::filesystem::path& program, const std::vector<std::string>& args)>
      hand_over;
};

// The release server as the window shell's updater facility offers it.
class Facility {
 public:
  explicit Facility(Settings settings) : settings_(std::move(settings)) {}
  const Settings& settings() const { return settings_; }
  // None when the server offers nothing newer than this build.
  common::Result<std::optional<ReleaseOffer>> check() const;
  // The whole package, its minisign signature verified.
  common::Result<std::vector<uint8_t>> download(const ReleaseOffer& offer) const;
  // The extra installer arguments (with "--background" when the program runs
  // in the background and was not started with it).
  std::vector<std::string> installer_arguments(bool background) const;
  // What the new program is handed: the process's own arguments, then the
  // extra ones (Linux; the installer relaunches with them on Windows).
  std::vector<std::string> relaunch_arguments(bool background) const;
  std::filesystem::path install_tree() const;

 private:
  Settings settings_;
};

// A release counts as newer when its (major, minor, patch) exceeds this build's.
bool is_newer(std::string_view offered, std::string_view current);

// --- The record ------------------------------------------------------------------
enum class Phase : uint8_t { idle, toast_prompt, installing, restart_ready };
struct Status {
  UpdateSummary summary;
  bool installing = false;
  bool restart_ready = false;
};
class Record {
 public:
  void activate_main_webview();
  void release_main_webview();
  std::pair<uint64_t, bool> current_generation() const;
  std::optional<Status> status_for_generation(uint64_t generation) const;
  bool begin_installing_if_idle(const UpdateSummary& summary);
  void mark_restart_ready(const UpdateSummary& summary);
  void abandon_installing();
  common::Status dismiss_toast(std::string_view version);
  bool is_restart_ready() const;
  void set_failed_version(std::string version);
  std::optional<std::string> failed_version() const;
  Phase phase() const;
  // The user's check: a prompt while idle and the generation still live.
  enum class Offered : uint8_t { prompt, existing_prompt, unavailable };
  std::pair<Offered, UpdateSummary> offer_prompt(uint64_t generation, const UpdateSummary& summary);
  // The toast install: the prompt for that version becomes installing.
  std::optional<UpdateSummary> install_from_prompt(std::string_view version);

 private:
  mutable std::mutex mutex_;
  Phase phase_ = Phase::idle;
  UpdateSummary summary_;
  std::optional<std::string> failed_version_;
  uint64_t webview_generation_ = 0;
  bool webview_active_ = false;
};

struct Downloaded {
  std::vector<uint8_t> package;
  std::string statement;
};
struct Staged {
  std::string version;
  std::vector<uint8_t> package;
  std::string statement;
};
// The staged copy in `folder` when it is whole and names its package's digest.
std::optional<Staged> load_staged_installer(const std::filesystem::path& folder,
                                            uint64_t max_package_bytes = uint64_t{1} << 30);
void remove_staged_installer(const std::filesystem::path& folder);

// --- Background checks -----------------------------------------------------------
std::optional<std::chrono::system_clock::time_point> read_next_check(const std::filesystem::path& file);
void write_next_check(const std::filesystem::path& file, std::chrono::system_clock::time_point t);
bool check_due(std::optional<std::chrono::system_clock::time_point> next,
               std::chrono::system_clock::time_point now);
enum class BackgroundOutcome : uint8_t { unavailable, up_to_date, download_started, busy };

// The program's updater (rovuvirod/desktop/updater.h). Its facility and
// record exist once registered; before that, and in a build without a
// release server, every command answers as a build without updates.
class UpdaterPart final : public desktop::Updater {
 public:
  UpdaterPart(const AppContext& app, ProgramState& state, BuildSettings settings,
              std::function<void()> before_hand_over);

  common::Status start() override;
  void install_staged_at_launch() override;
  void spawn_periodic_update_task() override;
  common::Result<std::string> startup_check() override;
  common::Result<std::string> check_for_updates() override;
  common::Result<std::string> install_toast(std::string_view version) override;
  bool dismiss_toast(std::string_view version) override;
  bool ready_to_restart() override;
  common::Status install_at_restart() override;

  // Registers the facility of these settings (start() does with the build's).
  void register_updater(Settings settings);
  // The record, once registered.
  Record* record();
  std::filesystem::path pending_update_dir() const;

  // --- The steps --------------------------------------------------------------------
  common::Result<ReleaseOffer> check_expected(std::string_view version);
  common::Result<std::optional<ReleaseOffer>> check_with_timeout();
  common::Result<Downloaded> download_update(const ReleaseOffer& offer);
  common::Status stage_update(const ReleaseOffer& offer, const std::vector<uint8_t>& package,
                              const std::string& statement);
  common::Result<BackgroundOutcome> background_check();
  void background_install(ReleaseOffer offer);
  common::Status install_package(const ReleaseOffer& offer, const std::vector<uint8_t>& package);

 private:
  struct Registered {
    explicit Registered(Settings s) : facility(std::move(s)) {}
    Facility facility;
    Record record;
  };
  std::shared_ptr<Registered> registered() const;
  void emit_updater_state_changed();
  std::filesystem::path next_check_file() const;

  const AppContext& app_;
  Flags& flags_;
  const BuildSettings settings_;
  const std::function<void()> before_hand_over_;
  mutable std::mutex mutex_;
  std::shared_ptr<Registered> registered_;
};

}  // namespace rovuvirod::desktop::updater

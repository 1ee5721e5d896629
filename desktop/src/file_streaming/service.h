// The file-streaming service: one pass reads the preference and the sign-in
// status, asks the controller which locations to stream, decides what the
// share serves, makes the registrations agree (with a back-off after
// failures) and answers the status the page shows.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_streaming/live/live.h"
#include "file_streaming/records/bookkeeping.h"
#include "file_streaming/reports.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::file_streaming {

inline constexpr std::string_view kLocationsProcedure = "fileStreaming.locations";

enum class Preference : uint8_t { on, off, unread };
// The preference is this file of the settings folder (the roaming one), not
// of the data folder, where the share's state folders are.
inline constexpr std::string_view kPreferenceFile = "file-streaming";
// The file "file-streaming" in `config`: "1" (blanks around allowed) is on.
Preference read_preference(const std::filesystem::path& config);

// The choice in effect: the stored one, else the cloud-team flag of a
// signed-in account (off while signed out or not known yet).
bool effective_enabled(Preference preference, const SessionStatus& session);
// Writes "1" or "0" as the whole file, its folder made first; false when
// either failed.
bool store_preference(const std::filesystem::path& config, bool enabled);
// Earlier versions kept the preference in the data folder, where it stood in
// the way of the state folders: it moves to `config` (unless one is there
// already) and goes from `app_data`.
void move_old_preference(const std::filesystem::path& app_data, const std::filesystem::path& config);

// The text the user sees for a share error code.
std::string user_message(const std::optional<std::string>& code);

std::string_view decision_word(const RegistrationDecision& decision);

struct EngineStatus {
  std::vector<std::pair<std::string, std::string>> registered;  // root name, folder path
  std::vector<std::string> live;
  std::optional<uint64_t> materialized;
  std::optional<std::pair<uint64_t, uint64_t>> hydrating;
  struct Error {
    std::string message;
    std::optional<std::string> code;
  };
  std::optional<Error> error;
};

struct LocationStatus {
  std::string team_id, key, segment;
  std::optional<std::string> mount_path;
  bool domain_present = false;
  bool finder_enabled = true;
};
struct FileStreamingStatus {
  bool enabled = false;
  bool domain_present = false;
  bool finder_enabled = false;
  std::optional<std::string> mount_path;
  std::optional<std::string> error;
  std::optional<uint64_t> materialized_bytes;
  std::optional<uint64_t> hydrating_bytes, hydrating_total_bytes;
  std::vector<LocationStatus> locations;
};
std::string status_json(const FileStreamingStatus& status);

// {"mounted": [{"key", "mountPath"}, ...]} of the registrations of profile `profile_key`.
nlohmann::json mounted_body(std::string_view profile_key,
                            const std::vector<std::pair<std::string, std::string>>& registered);

// The decision a usable locations answer leads to (`data` is the reply's data).
common::Result<RegistrationDecision> decide_locations(const std::string& profile_key,
                                                      const nlohmann::json& data);

struct ServiceOptions {
  std::shared_ptr<live::LiveRoots> roots;
  ClientFactory controller;
  std::function<SessionStatus()> session;
  std::filesystem::path config;  // where the preference is
  common::Clock* clock = nullptr;
  std::function<void()> wake;  // the service's wake channel; may be empty
  const std::atomic<bool>* uninstalling = nullptr;
  std::shared_ptr<ReadReporterImpl> read_reporter;
  std::stop_token stop;
  // After every change of events_wanted: starts the event pump once and
  // wakes it.
  std::function<void()> events_changed;
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  FileStreamingStatus run_pass();
  EngineStatus apply_registration(const RegistrationDecision& decision);
  EngineStatus engine_status();
  FileStreamingStatus published_status(bool enabled, const EngineStatus& status);
  // When the next pass is due at the latest (the loop's deadline).
  std::chrono::steady_clock::time_point next_pass(std::chrono::steady_clock::time_point now);
  void wake_all_engines();
  // The serve decision in force, when there is one.
  std::optional<ServeDecision> current_serve();
  // The uninstall: every root stopped and every registration of the program
  // removed, one pass at a time like the others; the error text of a step
  // that failed.
  std::optional<std::string> remove_everything();

  bool events_wanted() const { return events_wanted_; }
  uint32_t attempts();

 private:
  struct State {
    std::optional<RegistrationDecision> decision;
    std::chrono::seconds backoff{10};
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    uint32_t attempts = 0;
    std::optional<std::string> attention;
    bool attention_logged = false;
    void reset() {
      auto kept = std::move(decision);
      *this = State{};
      decision = std::move(kept);
    }
  };
  common::Result<RegistrationDecision> ask_locations(const std::string& profile_key,
                                                     const EngineStatus& before);
  void log_decision(const std::string& base, std::string_view step, const std::string& line, bool error_free,
                    uint32_t attempts);

  ServiceOptions options_;
  std::mutex pass_mu_;
  std::mutex state_mu_;
  State state_;
  std::mutex log_mu_;
  std::optional<std::string> last_key_;
  std::chrono::steady_clock::time_point first_seen_{}, last_logged_{};
  std::atomic<bool> events_wanted_{false};
  bool resync_pending_ = false;
};

}  // namespace rovuvirod::desktop::file_streaming

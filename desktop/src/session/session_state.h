// The published sign-in status, loading and judging the stored sessions, the
// page's view of the current session, the account-action log line, and
// clearing the active account's credentials.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/session.h"
#include "session/auth_error.h"
#include "session/stored_sessions.h"

namespace rovuvirod::desktop::auth {

// The process-wide status behind its lock. publish() replaces it and, when
// it changed, calls the change hook after the lock is released; readers
// copy it.
class StatusCell {
 public:
  SessionStatus snapshot() const;
  // True when the value changed (the hook has then run).
  bool publish(SessionStatus next);
  void set_on_change(std::function<void()> hook);
  // Further receivers of every change, after the hook; they live as long as the cell.
  void add_listener(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  SessionStatus value_;
  std::function<void()> on_change_;
  std::vector<std::function<void()>> listeners_;
};

SessionStatus derive_session_status(const StoredSessions& sessions);
SessionStatus signed_out_status();
bool token_has_cloud_team(std::string_view access_token);

struct SessionLoad {
  enum class Outcome : uint8_t { missing, loaded, corrupt, unavailable };
  Outcome outcome = Outcome::missing;
  StoredSessions sessions;  // loaded
};
SessionLoad load_session_state(const SessionStore& store, common::Clock& clock, std::string_view trigger);

struct OrganizationView {
  std::string id;
  std::string name;
  std::optional<std::string> picture;
  std::optional<uint16_t> hue;
};
struct SessionView {
  bool signed_in = false;
  SessionUser user;
  std::optional<std::string> organization_id;
  std::optional<OrganizationView> organization;
  std::optional<std::string> plan_claim;
};
SessionView session_view(const StoredSessions& sessions);
// The page status record: {"status": "signed_in", ...} or {"status": "signed_out"}.
std::string page_status_json(const SessionView& view);
// {"status": "unavailable", "reason": R}.
std::string unavailable_json(AuthErrorKind reason);

// "under_1d", "under_7d", "under_30d", "at_least_30d" or "unknown".
std::string_view session_age_bucket(std::string_view login_at, common::Clock::WallTime now);
std::string_view current_session_age_bucket(const StoredSessions& sessions, common::Clock::WallTime now);

struct AccountAction {
  std::string_view event;
  std::string_view trigger;
  std::string_view outcome;  // "success", "failure" or "missing"
  std::string_view reason;   // "none" or a code
  std::string_view status_class;
  common::Clock::SteadyTime start;
  std::string_view source;
  std::string_view age_bucket;
};
// The one info line at "rovuvirod_desktop_lib::auth":
// "event={} trigger={} outcome={} reason={} status_class={} duration_ms={} source={} session_age_bucket={}".
void log_account_action(const AccountAction& action, common::Clock& clock);
// A failure's fields of the line.
AccountAction failure_action(std::string_view event, std::string_view trigger, AuthErrorKind kind,
                             common::Clock::SteadyTime start, std::string_view source);

// The list of profiles whose owner declined to adopt the library from before
// profiles ("profile-adoption-declined", one name a line).
std::vector<std::string> read_declined_adoptions(const std::filesystem::path& dir);
common::Status write_declined_adoptions(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names);
std::vector<std::string> remove_declined_adoption(std::vector<std::string> names, std::string_view profile);

// Deletes the active account's item, empties the index's active entry and
// lifts that profile's adoption decline (in `app_data`, when given).
common::Expected<void, AuthErrorKind> clear_credentials(const SessionStore& store, common::Clock& clock,
                                                        std::string_view trigger,
                                                        const std::optional<std::filesystem::path>& app_data);

}  // namespace rovuvirod::desktop::auth

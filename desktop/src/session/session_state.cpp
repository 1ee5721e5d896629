/*
 * Turns the stored sign-in sessions into what the rest of the program sees, and removes them again
 * at sign-out. load_session_state reads the active profile's item into StoredSessions;
 * derive_session_status reduces those to a compact status, while session_view and page_status_json
 * build the richer JSON record for the page. StatusCell holds the last published status behind its
 * own mutex and tells its observers about real changes. clear_credentials undoes what loading
 * relies on: first the item, then the active profile, then that profile's entry in the
 * declined-adoption list. Loading and clearing both finish by logging one account action with
 * outcome, reason and duration.
 */
#include "session/session_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/time.h"
#include "rovuvirod/platform/file.h"
#include "session/claims.h"

namespace rovuvirod::desktop::auth {
namespace {

using Ordered = nlohmann::ordered_json;
namespace file = platform::file;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::auth";
constexpr std::string_view kControllerTarget = "rovuvirod_desktop_lib::controller_manager";
constexpr std::string_view kDeclinedFile = "profile-adoption-declined";

// Decides whether a publish counts as a change. The account fields are compared only when both
// sides are signed in; for other kinds the kind alone settles it, so leftover account fields
// cannot trigger a notification.
bool same(const SessionStatus& a, const SessionStatus& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != SessionStatus::Kind::signed_in) return true;
  return a.account_id == b.account_id && a.email == b.email && a.organization_id == b.organization_id &&
         a.flag == b.flag;
}

// The result is a view into the argument, so it must not outlive the text it came from. For " ab "
// first is 1 and the last match is 2, giving a length of 2.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Only the blank test uses the trimmed text; the returned string keeps its surrounding spaces. A
// missing claim, a non-string and a blank string all become none.
std::optional<std::string> non_blank_text(const std::optional<nlohmann::json>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (trim(s).empty()) return std::nullopt;
  return s;
}

// Accepts a whole number or a string of one to three digits, in both cases from 0 to 359. So 359
// and "042" (42) pass, while 360, "360", -1, 12.5 and "0042" give none.
std::optional<uint16_t> hue_of(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() || v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() >= 360) return std::nullopt;
    if (n >= 0 && n < 360) return static_cast<uint16_t>(n);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The length limit also keeps the sum below from overflowing, since n can reach 999 at most.
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n >= 360) return std::nullopt;
  return static_cast<uint16_t>(n);
}

Ordered opt(const std::optional<std::string>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

}  // namespace

SessionStatus signed_out_status() {
  SessionStatus s;
  s.kind = SessionStatus::Kind::signed_out;
  return s;
}

SessionStatus StatusCell::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// Stores the status and returns true only if it differs from the previous one, in which case the
// hook runs first and then the listeners in the order they were added.
bool StatusCell::publish(SessionStatus next) {
  std::function<void()> hook;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    const bool changed = !same(value_, next);
    value_ = std::move(next);
    if (!changed) return false;
    // The callbacks are copied under the lock and called after it is released. A callback can
    // therefore call snapshot() or publish() on this cell without deadlocking, but by then another
    // thread may already have published a newer value.
    hook = on_change_;
    listeners = listeners_;
  }
  if (hook) hook();
  for (const auto& l : listeners) l();
  return true;
}

void StatusCell::add_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void StatusCell::set_on_change(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(hook);
}

// The claim counts only as boolean true or as the exact string "true"; the number 1, "True" and a
// token whose claims cannot be decoded all give false.
bool token_has_cloud_team(std::string_view access_token) {
  const auto claims = decode_access_token_claims(access_token);
  if (!claims || !claims->cloud_team) return false;
  const nlohmann::json& v = *claims->cloud_team;
  return (v.is_boolean() && v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>() == "true");
}

// The account fields come from the current session, but the flag is set if any held session's
// token has the claim. With organisation A current and the claim only in B's token, the status
// names A and the flag is still true.
SessionStatus derive_session_status(const StoredSessions& sessions) {
  const StoredSession* cur = sessions.current();
  if (!cur) return signed_out_status();
  SessionStatus s{SessionStatus::Kind::signed_in, cur->user.id, cur->user.email, cur->organization_id, false};
  for (const auto& [org, one] : sessions.sessions)
    if (token_has_cloud_team(one.access_token)) {
      s.flag = true;
      return s;
    }
  s.flag = sessions.unscoped && token_has_cloud_team(sessions.unscoped->access_token);
  return s;
}

SessionLoad load_session_state(const SessionStore& store, common::Clock& clock, std::string_view trigger) {
  const auto start = clock.steady_now();
  SessionLoad load;
  const SessionProfiles profiles = store.load_session_profiles();
  // Without an active profile no item is read, and the load ends the same way as when the item
  // does not exist.
  if (profiles.active) {
    const std::string name = store.profile_item(*profiles.active);
    auto text = store.items().read_item(name);
    // A failed read is kept apart from an absent item: the first is logged as retryable, the
    // second as signed out. Merging them would make a locked store look like a sign-out.
    if (!text) {
      load.outcome = SessionLoad::Outcome::unavailable;
    } else if (*text) {
      auto item = parse_stored_item(**text);
      // Text that does not parse and sessions that fail validation are both corrupt. The item is
      // left in the store as it was.
      if (!item || !item->sessions.validate()) {
        load.outcome = SessionLoad::Outcome::corrupt;
      } else {
        // An item in the single-session form is written back under the same name in the current
        // form. A failed write is only logged, because the sessions in memory are usable and the
        // next load can try again. This has to come before the move below, which empties
        // item->sessions.
        if (item->single)
          if (auto written = store.items().write_item(name, to_json(item->sessions)); !written)
            log_not_saved("migrated session", written.error().message);
        load.outcome = SessionLoad::Outcome::loaded;
        load.sessions = std::move(item->sessions);
      }
    }
  }
  AccountAction a{"session.credentials_load", trigger, "", "", "", start, "keychain", ""};
  switch (load.outcome) {
    case SessionLoad::Outcome::missing:
      a.outcome = "missing", a.reason = "none", a.status_class = "signed_out", a.age_bucket = "unknown";
      break;
    case SessionLoad::Outcome::loaded:
      a.outcome = "success", a.reason = "none", a.status_class = "signed_in";
      a.age_bucket = current_session_age_bucket(load.sessions, clock.now());
      break;
    case SessionLoad::Outcome::corrupt:
      a.outcome = "failure", a.reason = "credentials_corrupt", a.status_class = "terminal",
      a.age_bucket = "unknown";
      break;
    case SessionLoad::Outcome::unavailable:
      a.outcome = "failure", a.reason = "credential_store_unavailable", a.status_class = "retryable";
      a.age_bucket = "unknown";
      break;
  }
  log_account_action(a, clock);
  return load;
}

// Undecodable claims do not sign the user out: the view keeps the stored user and organisation id
// and merely lacks the organisation details and plan.
SessionView session_view(const StoredSessions& sessions) {
  SessionView view;
  const StoredSession* cur = sessions.current();
  if (!cur) return view;
  view.signed_in = true;
  view.user = cur->user;
  view.organization_id = cur->organization_id;
  auto claims = decode_access_token_claims(cur->access_token);
  if (!claims) claims = AccessTokenClaims{};
  // The organisation record needs both a non-blank name claim and an organisation id on the
  // session; picture and hue are optional extras.
  if (auto name = non_blank_text(claims->org_name); name && cur->organization_id)
    view.organization = OrganizationView{*cur->organization_id, *name, non_blank_text(claims->org_picture),
                                         hue_of(claims->org_hue)};
  if (claims->plan && claims->plan->is_string()) view.plan_claim = claims->plan->get<std::string>();
  return view;
}

// Absent values are written as null, except hue, whose key is left out. The signed-out record
// holds nothing but its status.
std::string page_status_json(const SessionView& view) {
  Ordered o = Ordered::object();
  if (!view.signed_in) {
    o["status"] = "signed_out";
    return o.dump();
  }
  o["status"] = "signed_in";
  Ordered user = Ordered::object();
  user["id"] = view.user.id;
  user["email"] = opt(view.user.email);
  user["firstName"] = opt(view.user.first_name);
  user["lastName"] = opt(view.user.last_name);
  user["profilePictureUrl"] = opt(view.user.profile_picture_url);
  o["user"] = std::move(user);
  o["organizationId"] = opt(view.organization_id);
  if (view.organization) {
    Ordered org = Ordered::object();
    org["id"] = view.organization->id;
    org["name"] = view.organization->name;
    org["picture"] = opt(view.organization->picture);
    if (view.organization->hue) org["hue"] = *view.organization->hue;
    o["organization"] = std::move(org);
  } else {
    o["organization"] = nullptr;
  }
  o["planClaim"] = opt(view.plan_claim);
  return o.dump();
}

std::string unavailable_json(AuthErrorKind reason) {
  Ordered o = Ordered::object();
  o["status"] = "unavailable";
  o["reason"] = code(reason);
  return o.dump();
}

std::string_view session_age_bucket(std::string_view login_at, common::Clock::WallTime now) {
  const auto parsed = common::parse_rfc3339(login_at);
  if (!parsed) return "unknown";
  using namespace std::chrono;
  // Each limit belongs to the next bucket, so an age of exactly 24 hours is "under_7d". A login
  // time ahead of the clock gives a negative age and lands in "under_1d".
  const auto age = duration_cast<nanoseconds>(now - parsed->time_point());
  if (age < hours(24)) return "under_1d";
  if (age < hours(24 * 7)) return "under_7d";
  if (age < hours(24 * 30)) return "under_30d";
  return "at_least_30d";
}

std::string_view current_session_age_bucket(const StoredSessions& sessions, common::Clock::WallTime now) {
  const StoredSession* cur = sessions.current();
  return cur ? session_age_bucket(cur->login_at, now) : "unknown";
}

// The duration runs from the action's start to this call on the steady clock, so the action should
// be logged once its work is done.
void log_account_action(const AccountAction& a, common::Clock& clock) {
  if (!common::log_enabled(common::LogLevel::info, kTarget)) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - a.start).count();
  common::log_write(
      common::LogLevel::info, kTarget,
      fmt::format("event={} trigger={} outcome={} reason={} status_class={} duration_ms={} source={} "
                  "session_age_bucket={}",
                  a.event, a.trigger, a.outcome, a.reason, a.status_class, ms, a.source, a.age_bucket));
}

AccountAction failure_action(std::string_view event, std::string_view trigger, AuthErrorKind kind,
                             common::Clock::SteadyTime start, std::string_view source) {
  return {event, trigger, "failure", code(kind), status_class(kind), start, source, "unknown"};
}

// A file that cannot be read gives the same empty list as an empty file. Lines are trimmed and
// blank ones dropped, so "a\r\n\n b" yields "a" and "b"; the last line needs no newline.
std::vector<std::string> read_declined_adoptions(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  auto text = file::read_file(dir / kDeclinedFile, 1u << 20);
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

common::Status write_declined_adoptions(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  // The new list goes to a temporary file in the same folder and is then renamed over the target,
  // so a failed write leaves the old list in place.
  const std::filesystem::path tmp = dir / fmt::format(".{}.tmp", kDeclinedFile);
  const std::filesystem::path target = dir / kDeclinedFile;
  if (auto written = file::write_file_atomic(tmp, text); !written)
    return common::fail(written.error().kind,
                        fmt::format("write {}: {}", tmp.string(), written.error().message));
  if (auto renamed = file::rename_file(tmp, target); !renamed) {
    (void)file::remove_file(tmp);
    return common::fail(renamed.error().kind(),
                        fmt::format("write {}: {}", target.string(), renamed.error().text()));
  }
  return {};
}

// Removes every entry equal to the profile, duplicates included; the other names keep their order.
std::vector<std::string> remove_declined_adoption(std::vector<std::string> names, std::string_view profile) {
  std::erase(names, std::string(profile));
  return names;
}

common::Expected<void, AuthErrorKind> clear_credentials(
    const SessionStore& store, common::Clock& clock, std::string_view trigger,
    const std::optional<std::filesystem::path>& app_data) {
  const auto start = clock.steady_now();
  // Every return goes through here, so each clear logs exactly one action, whether it succeeds or
  // fails.
  auto finish = [&](common::Expected<void, AuthErrorKind> r) {
    AccountAction a = r ? AccountAction{"session.credentials_clear",
                                        trigger,
                                        "success",
                                        "none",
                                        "signed_out",
                                        start,
                                        "keychain",
                                        "unknown"}
                        : failure_action("session.credentials_clear", trigger, r.error(), start, "keychain");
    // Overrides the class that failure_action derived from the error kind, so a failed clear is
    // always logged as retryable.
    if (!r) a.status_class = "retryable";
    log_account_action(a, clock);
    return r;
  };
  SessionProfiles profiles = store.load_session_profiles();
  // Nothing is stored for an absent active profile, so clearing twice succeeds.
  if (!profiles.active) return finish({});
  const std::string profile = *profiles.active;
  // The item goes before the profile record. If the deletion fails, the record still names the
  // item and a retry can find it; in the reverse order the item would stay behind with no active
  // profile pointing to it.
  if (!store.items().delete_item(store.profile_item(profile)))
    return finish(std::unexpected(AuthErrorKind::credential_store_unavailable));
  profiles.active.reset();
  if (!store.write_session_profiles(profiles))
    return finish(std::unexpected(AuthErrorKind::credential_store_unavailable));
  // The credentials are already gone here, so trouble with the declined list only causes a warning
  // and the clear still succeeds. The file is rewritten only when it names this profile, so a
  // failed read, which looks like an empty list, never overwrites it.
  if (app_data) {
    auto names = read_declined_adoptions(*app_data);
    if (std::find(names.begin(), names.end(), profile) != names.end())
      if (auto written = write_declined_adoptions(*app_data, remove_declined_adoption(names, profile));
          !written)
        ROVU_LOG_WARN(kControllerTarget, fmt::format("[controller] could not clear an adoption decline: {}",
                                                     written.error().message));
  }
  return finish({});
}

}  // namespace rovuvirod::desktop::auth

/*
 * Turns sign-in sessions into JSON records and back, checks them against their own access tokens,
 * and keeps them as items in a credential store. Each session writer builds ordered JSON, and its
 * reader lists the same fields in the same order for a shared record parser. Parsing checks shape
 * alone; whether the contents agree with each other is left to is_consistent() and validate().
 * SessionStore gives each account its own item and names the active one in an index item.
 * save_sessions() and load_session_profiles() first move a leftover single-session item into that
 * layout.
 */
#include "session/stored_sessions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth_files.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/time.h"
#include "session/claims.h"
#include "session/record_reader.h"

namespace rovuvirod::desktop::auth {
namespace {

using common::JsonKind;
using common::JsonReader;
using common::Status;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::auth";
constexpr uint64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// An absent value is written as null, not left out, so every record carries its full set of keys.
Ordered opt(const std::optional<std::string>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

Ordered user_json(const SessionUser& u) {
  Ordered o = Ordered::object();
  o["id"] = u.id;
  o["email"] = opt(u.email);
  o["firstName"] = opt(u.first_name);
  o["lastName"] = opt(u.last_name);
  o["profilePictureUrl"] = opt(u.profile_picture_url);
  return o;
}

// ordered_json keeps insertion order, so the order of these assignments is the stored order. It
// must stay in step with the field table in read_session(), since the array form is matched by
// position.
Ordered session_json(const StoredSession& s) {
  Ordered o = Ordered::object();
  o["accessToken"] = s.access_token;
  o["refreshToken"] = s.refresh_token;
  o["expiresAt"] = s.expires_at;
  o["user"] = user_json(s.user);
  o["organizationId"] = opt(s.organization_id);
  o["loginAt"] = s.login_at;
  return o;
}

Status read_text(JsonReader& r, std::string& out) {
  out = ROVU_TRY(r.read_string());
  return {};
}

Status read_user(JsonReader& r, SessionUser& u) {
  const RecordField fields[] = {
      {"id", true, [&](JsonReader& j) { return read_text(j, u.id); }},
      {"email", false, [&](JsonReader& j) { return read_optional_text(j, u.email); }},
      {"firstName", false, [&](JsonReader& j) { return read_optional_text(j, u.first_name); }},
      {"lastName", false, [&](JsonReader& j) { return read_optional_text(j, u.last_name); }},
      {"profilePictureUrl", false,
       [&](JsonReader& j) { return read_optional_text(j, u.profile_picture_url); }},
  };
  return read_record_value(r, fields);
}

Status read_session(JsonReader& r, StoredSession& s) {
  const RecordField fields[] = {
      {"accessToken", true, [&](JsonReader& j) { return read_text(j, s.access_token); }},
      {"refreshToken", true, [&](JsonReader& j) { return read_text(j, s.refresh_token); }},
      {"expiresAt", true, [&](JsonReader& j) { return read_text(j, s.expires_at); }},
      {"user", true, [&](JsonReader& j) { return read_user(j, s.user); }},
      {"organizationId", false, [&](JsonReader& j) { return read_optional_text(j, s.organization_id); }},
      {"loginAt", true, [&](JsonReader& j) { return read_text(j, s.login_at); }},
  };
  return read_record_value(r, fields);
}

Status read_sessions(JsonReader& r, StoredSessions& s) {
  auto read_map = [&](JsonReader& j) -> Status {
    ROVU_TRY(j.begin_object());
    while (auto key = ROVU_TRY(j.next_key())) {
      StoredSession one;
      ROVU_TRY(read_session(j, one));
      // Should the same organisation key arrive twice, the later session replaces the earlier one.
      // That the key equals the session's own organisation id is left to validate().
      s.sessions.insert_or_assign(std::move(*key), std::move(one));
    }
    return {};
  };
  auto read_unscoped = [&](JsonReader& j) -> Status {
    if (ROVU_TRY(j.peek()) == JsonKind::null) {
      s.unscoped.reset();
      return j.read_null();
    }
    StoredSession one;
    ROVU_TRY(read_session(j, one));
    s.unscoped = std::move(one);
    return {};
  };
  const RecordField fields[] = {
      {"focusedOrg", false, [&](JsonReader& j) { return read_optional_text(j, s.focused_org); }},
      {"sessions", true, read_map},
      {"unscoped", false, read_unscoped},
  };
  return read_record_value(r, fields);
}

// The value is handed out only after both the read and finish() succeed, so callers never see a
// half-filled record.
template <class T, class F>
common::Result<T> parse_whole(std::string_view json, F read) {
  JsonReader r(json, kRecordLimits);
  T value;
  ROVU_TRY(read(r, value));
  ROVU_TRY(r.finish());
  return value;
}

}  // namespace

bool StoredSession::is_consistent() const {
  if (blank(access_token) || blank(refresh_token) || blank(user.id)) return false;
  if (organization_id && blank(*organization_id)) return false;
  if (!common::parse_rfc3339(login_at)) return false;
  const auto expires = common::parse_rfc3339(expires_at);
  if (!expires || expires->nanos != 0) return false;
  const auto claims = decode_access_token_claims(access_token);
  // The bound keeps exp within what a four-digit year can express and makes the cast to int64_t
  // below lossless.
  if (!claims || claims->exp > kLastSecond) return false;
  // Compared as instants, not as text: an exp of 100 matches 00:01:40 UTC on the epoch day, and
  // equally 01:01:40 at offset +01:00.
  return expires->utc.time_since_epoch().count() == static_cast<int64_t>(claims->exp);
}

// A focus whose session is missing gives null and does not fall back to the unscoped session. The
// pointer refers into this object, so it is valid only while that entry stays in place.
const StoredSession* StoredSessions::current() const {
  if (focused_org) {
    auto it = sessions.find(*focused_org);
    return it == sessions.end() ? nullptr : &it->second;
  }
  return unscoped ? &*unscoped : nullptr;
}

StoredSession* StoredSessions::current() {
  return const_cast<StoredSession*>(static_cast<const StoredSessions*>(this)->current());
}

// A session with an organisation becomes the focused map entry, one without becomes unscoped, so
// exactly one of the two is set.
StoredSessions StoredSessions::from_session(StoredSession session) {
  StoredSessions out;
  if (session.organization_id) {
    out.focused_org = session.organization_id;
    out.sessions.emplace(*session.organization_id, std::move(session));
  } else {
    out.unscoped = std::move(session);
  }
  return out;
}

bool StoredSessions::validate() const {
  if (focused_org.has_value() == unscoped.has_value()) return false;
  if (focused_org) {
    if (!sessions.contains(*focused_org)) return false;
  } else if (!sessions.empty() || unscoped->organization_id || !unscoped->is_consistent()) {
    return false;
  }
  // The checks above guarantee a current session, so cur is not null here. Without a focus the map
  // is empty and the loop does nothing; with one, the loop also covers the focused session itself.
  const StoredSession* cur = current();
  for (const auto& [org, s] : sessions)
    if (!s.organization_id || *s.organization_id != org || s.user.id != cur->user.id || !s.is_consistent())
      return false;
  return true;
}

std::string to_json(const StoredSession& s) {
  return session_json(s).dump();
}

std::string to_json(const StoredSessions& s) {
  Ordered o = Ordered::object();
  o["focusedOrg"] = opt(s.focused_org);
  Ordered map = Ordered::object();
  for (const auto& [org, one] : s.sessions) map[org] = session_json(one);
  o["sessions"] = std::move(map);
  o["unscoped"] = s.unscoped ? session_json(*s.unscoped) : Ordered(nullptr);
  return o.dump();
}

std::string to_json(const SessionProfiles& p) {
  Ordered o = Ordered::object();
  o["active"] = opt(p.active);
  o["legacyOwner"] = opt(p.legacy_owner);
  return o.dump();
}

common::Result<StoredSession> parse_stored_session(std::string_view json) {
  return parse_whole<StoredSession>(json, read_session);
}

common::Result<StoredSessions> parse_stored_sessions(std::string_view json) {
  return parse_whole<StoredSessions>(json, read_sessions);
}

common::Result<SessionProfiles> parse_session_profiles(std::string_view json) {
  return parse_whole<SessionProfiles>(json, [](JsonReader& r, SessionProfiles& p) -> Status {
    const RecordField fields[] = {
        {"active", false, [&](JsonReader& j) { return read_optional_text(j, p.active); }},
        {"legacyOwner", false, [&](JsonReader& j) { return read_optional_text(j, p.legacy_owner); }},
    };
    return read_record_value(r, fields);
  });
}

common::Result<StoredItem> parse_stored_item(std::string_view json) {
  // The multi-session form is tried first. Text that fails it but reads as a single session is
  // wrapped and flagged, so callers get one shape either way.
  if (auto many = parse_stored_sessions(json)) return StoredItem{std::move(*many), false};
  if (auto one = parse_stored_session(json))
    return StoredItem{StoredSessions::from_session(std::move(*one)), true};
  return common::fail(common::ErrorKind::invalid_argument,
                      "data did not match any variant of untagged enum StoredItem");
}

void log_not_saved(std::string_view subject, std::string_view error) {
  ROVU_LOG_WARN(kTarget, fmt::format("[auth] {} not saved to the credential store: {}", subject, error));
}

SessionProfiles SessionStore::read_session_profiles() const {
  auto text = items_.read_item(client_id_ + "#profiles");
  if (!text || !*text) return {};
  auto profiles = parse_session_profiles(**text);
  return profiles ? *profiles : SessionProfiles{};
}

common::Expected<void, AuthErrorKind> SessionStore::write_session_profiles(
    const SessionProfiles& profiles) const {
  if (auto written = items_.write_item(client_id_ + "#profiles", to_json(profiles)); !written) {
    log_not_saved("profile index", written.error().message);
    return std::unexpected(AuthErrorKind::persistence_failed);
  }
  return {};
}

// Migration order matters: the account's item first, then the index, and the old item is deleted
// only once both are written. If either write fails, the old item stays and the next call tries
// again.
SessionProfiles SessionStore::load_session_profiles() const {
  auto text = items_.read_item(client_id_);
  if (text && *text) {
    auto session = parse_stored_session(**text);
    if (!session || !session->is_consistent()) {
      (void)items_.delete_item(client_id_);
    } else {
      const std::string key = profile_key(session->user.id);
      // A recorded legacy owner means a migration has already reached the index, so a
      // single-session item found now is dropped without touching the account's item.
      SessionProfiles profiles = read_session_profiles();
      if (profiles.legacy_owner) {
        (void)items_.delete_item(client_id_);
      } else if (items_.write_item(profile_item(key), **text)) {
        profiles.legacy_owner = key;
        if (!profiles.active) profiles.active = key;
        if (write_session_profiles(profiles)) (void)items_.delete_item(client_id_);
      }
    }
  }
  // Read again from the store, so an index write that failed above is not reported as done.
  return read_session_profiles();
}

common::Expected<void, AuthErrorKind> SessionStore::save_sessions(const StoredSessions& sessions) const {
  // Migration has to run before the write below. Run later, it would put the old single session
  // over the item just saved when both belong to the same account.
  SessionProfiles profiles = load_session_profiles();
  const StoredSession* current = sessions.current();
  if (!current) return std::unexpected(AuthErrorKind::persistence_failed);
  const std::string key = profile_key(current->user.id);
  if (auto written = items_.write_item(profile_item(key), to_json(sessions)); !written) {
    log_not_saved("session", written.error().message);
    return std::unexpected(AuthErrorKind::persistence_failed);
  }
  // The item is written before the index names it, so a failed item write leaves the active entry
  // as it was. Saving again for the account already active stops here without writing the index.
  if (profiles.active == key) return {};
  profiles.active = key;
  return write_session_profiles(profiles);
}

}  // namespace rovuvirod::desktop::auth

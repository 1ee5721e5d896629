// The stored sign-in state of an account and its place in the credential
// store: one item per account ("{client}#{profile key}") holding all its
// sessions (one per organisation and at most one without), the profile index
// ("{client}#profiles") naming the active account, and the migration of the
// earlier single-session item ("{client}").
//
// The JSON of each record is written compact with its keys in a fixed order;
// reading skips unknown keys, refuses a key given twice and also takes the
// array form that lists the values in the same order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/session.h"
#include "session/auth_error.h"
#include "session/credential_store.h"

namespace rovuvirod::desktop::auth {

struct SessionUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> profile_picture_url;
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;  // RFC 3339, the token's exp
  SessionUser user;
  std::optional<std::string> organization_id;
  std::string login_at;  // RFC 3339

  // Non-blank tokens and ids, both times RFC 3339, and expires_at the very
  // second of the token's exp (no fraction, any offset).
  bool is_consistent() const;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct StoredSessions {
  std::optional<std::string> focused_org;
  std::map<std::string, StoredSession> sessions;  // by organisation id, byte order
  std::optional<StoredSession> unscoped;

  // The focused organisation's session, or the unscoped one; none when missing.
  const StoredSession* current() const;
  StoredSession* current();
  static StoredSessions from_session(StoredSession session);
  // Exactly one of focus and unscoped; entries under their own organisation,
  // all of the current user, all consistent.
  bool validate() const;
  friend bool operator==(const StoredSessions&, const StoredSessions&) = default;
};

std::string to_json(const StoredSession& s);
std::string to_json(const StoredSessions& s);
std::string to_json(const SessionProfiles& p);
common::Result<StoredSession> parse_stored_session(std::string_view json);
common::Result<StoredSessions> parse_stored_sessions(std::string_view json);
common::Result<SessionProfiles> parse_session_profiles(std::string_view json);

// A per-profile item: StoredSessions, else one StoredSession (migrated: true).
struct StoredItem {
  StoredSessions sessions;
  bool single = false;
};
common::Result<StoredItem> parse_stored_item(std::string_view json);

// The accounts' items in one credential store under one client identifier.
class SessionStore {
 public:
  SessionStore(CredentialStore items, std::string client_id)
      : items_(std::move(items)), client_id_(std::move(client_id)) {}

  const CredentialStore& items() const { return items_; }
  const std::string& client_id() const { return client_id_; }
  std::string profile_item(std::string_view key) const { return client_id_ + "#" + std::string(key); }

  // Both values absent when the item is missing, unreadable or malformed.
  SessionProfiles read_session_profiles() const;
  common::Expected<void, AuthErrorKind> write_session_profiles(const SessionProfiles& profiles) const;
  // The index after migrating a single-session item, when there is one.
  SessionProfiles load_session_profiles() const;
  // Writes the account's item and makes it active; persistence_failed.
  common::Expected<void, AuthErrorKind> save_sessions(const StoredSessions& sessions) const;

 private:
  CredentialStore items_;
  std::string client_id_;
};

// "[auth] {} not saved to the credential store: {}" at warn level.
void log_not_saved(std::string_view subject, std::string_view error);

}  // namespace rovuvirod::desktop::auth

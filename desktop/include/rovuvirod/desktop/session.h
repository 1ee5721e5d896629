// The sign-in as the rest of the program sees it: the published status and
// the profiles index (SessionReader), the sign-in's operations that other
// parts start (SignIn), its start-up gate (SignInGate) and the start-at-login
// entry (LoginEntry). The session module (src/session/) implements the first
// three over its session service; a build or a test without it has none of them, and each user says
// what it does then.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::shell {
struct InvokeCall;
}

namespace rovuvirod::desktop {

struct SessionStatus {
  enum class Kind : uint8_t {
    unknown,  // the stored sessions have not been loaded yet
    signed_out,
    signed_in,
  };
  Kind kind = Kind::unknown;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<std::string> organization_id;
  bool flag = false;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// Which profiles the stored sessions name: the account active last and the
// account that owned the library from before profiles existed.
struct SessionProfiles {
  std::optional<std::string> active;
  std::optional<std::string> legacy_owner;
};

// A "rovuvirod://auth/..." link handed to the waiting browser sign-in.
enum class SignInDelivery : uint8_t {
  delivered,
  no_sign_in_waiting,  // nothing waits, or the waiting sign-in is gone
  state_mismatch,      // unparseable, or not exactly one "state" equal to the one sent
};

// What a push of the account tokens to the controller came to.
struct CloudTokenPush {
  enum class Outcome : uint8_t { pushed, nothing_to_push, signed_out, failed };
  Outcome outcome = Outcome::nothing_to_push;
  std::string error;  // failed: why
};

// An access token for the page.
struct AccessToken {
  std::string access_token;
  std::string session_age_bucket;
  bool refreshed = false;
};

// The published sign-in status and the profiles index. Any thread.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual SessionStatus status() const = 0;
  virtual SessionProfiles profiles() const = 0;
  // Calls `listener` after every change of the published status, on the
  // thread that changed it and with no lock held; the listener reads the
  // status again itself and must not block. Listeners stay for the life of
  // the program.
  virtual void watch(std::function<void()> listener) = 0;
};

// The sign-in's operations that the rest of the program starts.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // Hands a "rovuvirod://auth/..." link to the waiting browser sign-in, the
  // one owner of the pending callback.
  virtual SignInDelivery deliver_callback(std::string_view link) = 0;
  // Signs out: none when done, else the failure's code text.
  virtual std::optional<std::string> sign_out() = 0;
  // One push of the accounts' tokens to the controller (the pusher's round).
  virtual CloudTokenPush push_cloud_token() = 0;
  // Tries again to end at the identity service the sessions a sign-out left
  // pending (the presence reporter's every cycle).
  virtual void retry_remote_sign_outs() = 0;

  // --- The page's session commands ------------------------------------------------
  // Recomputes the status from the stored sessions, publishing a change; the
  // status object as the session's own writer puts it.
  virtual common::Result<std::string> refresh_status(std::string_view trigger) = 0;
  // The access token; a failure's message is its code text ("signed_out", ...).
  virtual common::Result<AccessToken> access_token(bool force, std::string_view trigger) = 0;
  // The interactive sign-in, blocking for its whole flow; a failure's message
  // is its code text.
  virtual common::Status interactive_sign_in(bool sign_up) = 0;
  // The command session_set_organization: reads its own arguments.
  virtual common::Result<std::string> set_organization(const platform::shell::InvokeCall& call) = 0;
};

// The start-up sign-in gate: the login window until a user is signed in,
// then the product window. Blocks, so it runs on a thread of its own.
// Without one the program enters the product as a signed-in user would.
class SignInGate {
 public:
  virtual ~SignInGate() = default;
  virtual void run() = 0;
};

// The program's start-at-login entry as the system holds it.
struct LoginRunEntry {
  std::optional<std::string> command;
  bool approved = true;
};

// The per-user login entry that starts the program with the window or in the
// background, and the two preferences behind it.
class LoginEntry {
 public:
  virtual ~LoginEntry() = default;
  virtual LoginRunEntry read_run_entry() const = 0;
  // Turns this computer's stay-available entry on or off.
  virtual void set_stay_available(bool on) = 0;
  // The start-at-login switch, the page's and the tray's alike: saves the
  // preference and writes or removes the entry ("write login entry: {}" /
  // "remove login entry: {}").
  virtual common::Status set_start_at_login(bool on) = 0;
};

// Whether the start-at-login entry is there and approved; false without one.
bool start_at_login_on(const LoginEntry* entry);
// Writes or removes it: none when done, else the error's text ("... login
// entry: not available in this build" without a login entry).
std::optional<std::string> apply_start_at_login(LoginEntry* entry, bool on);

}  // namespace rovuvirod::desktop

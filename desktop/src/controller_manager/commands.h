// The page's commands that live beside the controller manager, and the
// thread that moves the controller to another profile when the user signs
// in or out.
//
// background_indexing_status and cloud_token_wake never reject: the first
// degrades to "unknown", the second only logs. The previous-library commands
// answer JSON text or a message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerHost;
class LoginEntry;
class ProgramState;
class SessionReader;
class SignIn;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::chrono::seconds kTokenWakeWait{15};
inline constexpr std::string_view kStayAvailablePreference = "stay-available";

// The login item status words, in their numeric order; the rules produce
// "enabled", "disabledAtLogin", "unsupported" and "unknown".
inline constexpr std::string_view kLoginItemStatus[] = {
    "enabled", "requiresApproval", "notRegistered", "notFound", "unknown", "unsupported", "disabledAtLogin"};

// The profile the controller runs on and the page's commands beside the
// manager, over the parts they read (none of the session's: signed out, no
// login entry, no token push). Everything it is given outlives it.
class ControllerProfiles {
 public:
  ControllerProfiles(const AppContext& app, ProgramState& state, ControllerHost& host,
                     const SessionReader* session, const LoginEntry* login_entry, SignIn* sign_in)
      : app_(app),
        state_(state),
        host_(host),
        session_(session),
        login_entry_(login_entry),
        sign_in_(sign_in) {}

  // {"status": word}: whether the stay-available preference is on and the
  // start-at-login entry registered and approved.
  std::string background_indexing_status();

  // Pushes the accounts' tokens to the controller now, waiting at most 15 s;
  // the answer is always "null".
  std::string cloud_token_wake();

  // "null", or {"sizeBytes": n} when the parked library may be offered.
  common::Result<std::string> previous_library_get();
  // Stops the controller, adopts the parked library into the current profile
  // and starts the controller again; "null" or the adoption's error.
  common::Result<std::string> previous_library_adopt();
  // Records the current profile as one that refused the parked library.
  common::Result<std::string> previous_library_decline();

  // The thread "controller-profile-switch": parks until woken, then restarts
  // the controller on the wanted profile when it differs (three attempts, a
  // second apart).
  void run_profile_switch();

 private:
  std::string current_key() const;
  std::optional<std::string> legacy_owner() const;

  const AppContext& app_;
  ProgramState& state_;
  ControllerHost& host_;
  const SessionReader* const session_;
  const LoginEntry* const login_entry_;
  SignIn* const sign_in_;
};

}  // namespace rovuvirod::desktop::controller_manager

// The page's commands that live beside the controller manager, and the
// thread that moves the controller to another profile when the user signs
// in or out.
//
// background_indexing_status and cloud_token_wake never reject: the first
// degrades to "unknown", the second only logs. The previous-library commands
// answer JSON text or a message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::chrono::seconds kTokenWakeWait{15};
inline constexpr std::string_view kStayAvailablePreference = "stay-available";

// The login item status words, in their numeric order; the rules produce
// "enabled", "disabledAtLogin", "unsupported" and "unknown".
inline constexpr std::string_view kLoginItemStatus[] = {
    "enabled", "requiresApproval", "notRegistered", "notFound", "unknown", "unsupported", "disabledAtLogin"};

// {"status": word}: whether the stay-available preference is on and the
// start-at-login entry registered and approved.
std::string background_indexing_status(App& app);

// Pushes the accounts' tokens to the controller now, waiting at most 15 s;
// the answer is always "null".
std::string cloud_token_wake(App& app);

// "null", or {"sizeBytes": n} when the parked library may be offered.
common::Result<std::string> previous_library_get(App& app);
// Stops the controller, adopts the parked library into the current profile
// and starts the controller again; "null" or the adoption's error.
common::Result<std::string> previous_library_adopt(App& app);
// Records the current profile as one that refused the parked library.
common::Result<std::string> previous_library_decline(App& app);

// What the sign-in side calls when the session status changed: a new
// identity push, and a wake of the profile switch and of the token pusher.
void on_session_status_changed(App& app);

// The thread "controller-profile-switch": parks until woken, then restarts
// the controller on the wanted profile when it differs (three attempts, a
// second apart).
void run_profile_switch(App& app);

}  // namespace rovuvirod::desktop::controller_manager

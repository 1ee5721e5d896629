// The token pusher loop: keeps the controller supplied with the signed-in
// accounts' tokens, retrying failures with a growing back-off and pushing
// again every 210 seconds or whenever it is woken.
#pragma once

#include <chrono>

namespace rovuvirod::desktop {
struct AppContext;
class ProgramState;
class SignIn;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::cloud_token {

inline constexpr std::chrono::seconds kFirstBackoff{10};
inline constexpr std::chrono::seconds kBackoffBase{60};  // waits: 10, 20, 40, 80, 120, 120, ...
inline constexpr std::chrono::seconds kRound{210};

// Body of the "cloud-token-pusher" thread: pushes through `sign_in`, parks on
// the shared state's pusher handle and ends when the program stops.
void run_pusher(const AppContext& app, ProgramState& state, SignIn& sign_in);

}  // namespace rovuvirod::desktop::cloud_token

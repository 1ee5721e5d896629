// The managed sign-in state. The sign-in layer fills it in; the shell only
// registers it, so that commands find it by type from the start.
#pragma once

#include <atomic>
#include <cstdint>

namespace rovuvirod::desktop {

struct SessionManager {
  std::atomic<uint64_t> logout_counter{0};  // raised first by every sign-out
};

}  // namespace rovuvirod::desktop

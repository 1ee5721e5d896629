// Tells the controller which account the desktop is signed in to
// (identity.sync), whenever that may have changed: after every change of the
// session status, after every controller start that became ready, and once
// more, synchronously, while signing out.
//
// Pushes are ordered: each carries a strictly increasing time "at" and the
// controller answers whether it applied it; a push overtaken by a newer
// change (its generation is no longer the current one) gives up silently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/controller_identity.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerLink;
class SessionReader;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::controller_identity {

inline constexpr std::string_view kProcedure = "identity.sync";
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr int kAttempts = 5;

// The push state.
struct IdentitySync {
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> last_push_ms{0};
  std::mutex lock;  // held for the whole of one push, all its attempts
};

struct IdentitySyncError {
  enum class Kind : uint8_t { stale, request_failed, http, other, unavailable };
  Kind kind = Kind::other;
  std::string text;  // request_failed and other: the detail
  int status = 0;    // http
  // "identity.sync: stale", "identity.sync: request failed: {}",
  // "identity.sync: HTTP {}", "identity.sync: {}", "identity.sync: unavailable"
  std::string message() const;
  friend bool operator==(const IdentitySyncError&, const IdentitySyncError&) = default;
};

// max(now, last + 1) in Unix milliseconds, stored as the last push time.
uint64_t next_push_time(IdentitySync& state, uint64_t now_ms);

// The program's pusher (rovuvirod/desktop/controller_identity.h).
class IdentityPusher final : public ControllerIdentity {
 public:
  IdentityPusher(const AppContext& app, const ControllerLink& controller, const SessionReader* session)
      : app_(app), controller_(controller), session_(session) {}

  void trigger() override;
  std::optional<std::string> sync_now() override;

  IdentitySync& state() { return state_; }
  // One push, blocking, with the lock held by the caller: up to five
  // attempts while the controller answers that it did not apply the push.
  common::Expected<void, IdentitySyncError> sync_identity(uint64_t generation);
  // The schedule around sync_identity: attempts after 0, 0.25, 1, 4 and 15 s.
  void sync_with_retries(uint64_t generation);

 private:
  const AppContext& app_;
  const ControllerLink& controller_;
  const SessionReader* const session_;
  IdentitySync state_;
};

}  // namespace rovuvirod::desktop::controller_identity

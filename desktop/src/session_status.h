// The published sign-in status and the profiles index, as the controller
// manager and the identity push read them, and what became of a browser
// sign-in's answer handed to the sign-in. The sign-in side owns all three
// and reaches the shell through Services (session_status, session_profiles,
// sign_in_callback); a build without it reads "not known yet", an empty
// index and "no sign-in waiting".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace rovuvirod::desktop

// The published sign-in status and the profiles index, as the controller
// manager and the identity push read them. The sign-in side owns both and
// hands them out through Services (session_status, session_profiles); a
// build without it reads "not known yet" and an empty index.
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

}  // namespace rovuvirod::desktop

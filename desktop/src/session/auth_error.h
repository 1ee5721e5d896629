// The sign-in and session failure codes: every session operation and command
// reports its failures as one of them, to the page as the code text and into
// the account-action log line with its status class.
#pragma once

#include <cstdint>
#include <string_view>

namespace rovuvirod::desktop::auth {

enum class AuthErrorKind : uint8_t {
  account_mismatch,
  cancelled,
  credential_store_unavailable,
  credentials_corrupt,
  organization_not_authorized,
  organization_sign_in_required,
  persistence_failed,
  protocol_error,
  service_unavailable,
  session_rejected,
  signed_out,
  temporarily_offline,
};

// "account_mismatch", ...: the lower-case snake-case code.
std::string_view code(AuthErrorKind kind);
// "retryable", "terminal" or "cancelled".
std::string_view status_class(AuthErrorKind kind);

}  // namespace rovuvirod::desktop::auth

/*
 * Maps a failure kind to two fixed texts, its own code and a coarser status class. Both functions
 * return views of string literals, so callers may keep the result without owning it.
 */
#include "session/auth_error.h"

namespace rovuvirod::desktop::auth {

std::string_view code(AuthErrorKind kind) {
  // Without a default label a compiler can warn when a new enumerator has no case here.
  switch (kind) {
    case AuthErrorKind::account_mismatch:
      return "account_mismatch";
    case AuthErrorKind::cancelled:
      return "cancelled";
    case AuthErrorKind::credential_store_unavailable:
      return "credential_store_unavailable";
    case AuthErrorKind::credentials_corrupt:
      return "credentials_corrupt";
    case AuthErrorKind::organization_not_authorized:
      return "organization_not_authorized";
    case AuthErrorKind::organization_sign_in_required:
      return "organization_sign_in_required";
    case AuthErrorKind::persistence_failed:
      return "persistence_failed";
    case AuthErrorKind::protocol_error:
      return "protocol_error";
    case AuthErrorKind::service_unavailable:
      return "service_unavailable";
    case AuthErrorKind::session_rejected:
      return "session_rejected";
    case AuthErrorKind::signed_out:
      return "signed_out";
    case AuthErrorKind::temporarily_offline:
      return "temporarily_offline";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "protocol_error";
}

std::string_view status_class(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::cancelled:
      return "cancelled";
    case AuthErrorKind::credentials_corrupt:
    case AuthErrorKind::session_rejected:
    case AuthErrorKind::signed_out:
      return "terminal";
    // Kinds not named above land here, so a new enumerator counts as retryable until it gets a
    // case.
    default:
      return "retryable";
  }
}

}  // namespace rovuvirod::desktop::auth

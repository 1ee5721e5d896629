// The identity service's two requests: authenticate (the code exchange and
// the token refresh, one form of answer and one mapping of its refusals to
// AuthErrorKind) and the remote sign-out of one session.
//
// The answers are outside input, read with the strict JSON reader.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "session/auth_error.h"

namespace rovuvirod::desktop::auth {

// Where the identity service is and which roots its certificate chains to.
struct IdentityEndpoint {
  std::string api_base;          // "https://" + the identity service's API host (a test: a loopback port)
  std::string trusted_root_pem;  // the system's roots, or a test double's certificate
};

struct WorkOSUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> profile_picture_url;
};

struct WorkOSAuthenticateResponse {
  std::optional<WorkOSUser> user;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> organization_id;
};

common::Result<WorkOSAuthenticateResponse> parse_authenticate_response(std::string_view body);
// The error word of a refusal: `code` when given, else `error`; none when
// the body does not parse.
std::optional<std::string> refusal_word(std::string_view body);
// The kind of a refused authenticate request.
AuthErrorKind refusal_kind(int status, std::string_view body);

inline constexpr std::chrono::seconds kAuthenticateTimeout{15};

// POST {api_base}/user_management/authenticate with the body (compact JSON).
common::Expected<WorkOSAuthenticateResponse, AuthErrorKind> workos_authenticate(
    const IdentityEndpoint& endpoint, const std::string& body);

}  // namespace rovuvirod::desktop::auth

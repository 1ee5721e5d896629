// The claims of an identity-service access token, read without verification:
// the desktop only learns from them when the token expires and which session,
// organisation and plan it belongs to; the services that take the token
// verify it themselves.
//
// The token is outside input: its middle piece is decoded strictly (base64url
// without padding, one JSON object or the nine-value array, keys once each,
// at most 64 KiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"
#include "session/auth_error.h"

namespace rovuvirod::desktop::auth {

struct AccessTokenClaims {
  uint64_t exp = 0;                   // seconds since the Unix epoch
  std::optional<nlohmann::json> iat;  // as given
  std::optional<std::string> sid;
  std::optional<std::string> org_id;
  std::optional<nlohmann::json> plan;         // urn:rovuvirod:plan
  std::optional<nlohmann::json> org_name;     // urn:rovuvirod:org_name
  std::optional<nlohmann::json> org_picture;  // urn:rovuvirod:org_picture
  std::optional<nlohmann::json> org_hue;      // urn:rovuvirod:org_hue
  std::optional<nlohmann::json> cloud_team;   // urn:rovuvirod:cloud_team
};

// The claims, or protocol_error (the only error).
common::Expected<AccessTokenClaims, AuthErrorKind> decode_access_token_claims(std::string_view token);

}  // namespace rovuvirod::desktop::auth

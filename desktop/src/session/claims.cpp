/*
 * Takes the middle piece of a token, decodes it and reads nine known claims from its JSON.
 * read_claims accepts an object, matched by key, or an array, matched by position; both hand
 * read_field an index into the same order. The reader's detailed errors end here, since the public
 * function turns every failure into protocol_error.
 */
#include "session/claims.h"

#include <array>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/common/json_value.h"

namespace rovuvirod::desktop::auth {
namespace {

using common::JsonKind;
using common::JsonReader;
using common::Status;

// Limits the decoded JSON in bytes; the limit on the encoded piece is derived from it below.
constexpr std::size_t kMaxPiece = 64u << 10;
// A key's position is both the index read_field switches on and the claim's place in the array
// form, so this list and that switch must change together.
constexpr std::array<std::string_view, 9> kKeys = {"exp",
                                                   "iat",
                                                   "sid",
                                                   "org_id",
                                                   "urn:rovuvirod:plan",
                                                   "urn:rovuvirod:org_name",
                                                   "urn:rovuvirod:org_picture",
                                                   "urn:rovuvirod:org_hue",
                                                   "urn:rovuvirod:cloud_team"};

// A value that a JSON null leaves absent.
Status read_any(JsonReader& r, std::optional<nlohmann::json>& out) {
  if (ROVU_TRY(r.peek()) == JsonKind::null) {
    out.reset();
    return r.read_null();
  }
  out = ROVU_TRY(common::read_json_value(r));
  return {};
}

// Stricter than read_any: a value that is neither text nor null is an error instead of being kept
// as given.
Status read_text(JsonReader& r, std::optional<std::string>& out) {
  const JsonKind kind = ROVU_TRY(r.peek());
  if (kind == JsonKind::null) {
    out.reset();
    return r.read_null();
  }
  if (kind != JsonKind::string) return std::unexpected(r.error_here("expected a string or null"));
  out = ROVU_TRY(r.read_string());
  return {};
}

// Reads field `index`, in the order of AccessTokenClaims.
Status read_field(JsonReader& r, std::size_t index, AccessTokenClaims& c) {
  switch (index) {
    case 0:
      // The one claim read without a null check, as its field is not optional.
      c.exp = ROVU_TRY(r.read_u64());
      return {};
    case 1:
      return read_any(r, c.iat);
    case 2:
      return read_text(r, c.sid);
    case 3:
      return read_text(r, c.org_id);
    case 4:
      return read_any(r, c.plan);
    case 5:
      return read_any(r, c.org_name);
    case 6:
      return read_any(r, c.org_picture);
    case 7:
      return read_any(r, c.org_hue);
    // Index 8; both callers keep the index below nine.
    default:
      return read_any(r, c.cloud_team);
  }
}

common::Result<AccessTokenClaims> read_claims(std::string_view json) {
  JsonReader r(json, {.max_bytes = kMaxPiece, .max_depth = 32});
  AccessTokenClaims c;
  const JsonKind kind = ROVU_TRY(r.peek());
  if (kind == JsonKind::array) {
    ROVU_TRY(r.begin_array());
    std::size_t n = 0;
    while (ROVU_TRY(r.next_element())) {
      // Tested before reading, otherwise a tenth element would reach the default case and
      // overwrite cloud_team.
      if (n == kKeys.size()) return std::unexpected(r.error_here("more than nine claims"));
      ROVU_TRY(read_field(r, n++, c));
    }
    // The array form has no keys, so an absent claim must still hold its place, as null.
    if (n != kKeys.size()) return std::unexpected(r.error_here("fewer than nine claims"));
  } else {
    ROVU_TRY(r.begin_object());
    bool has_exp = false;
    while (auto key = ROVU_TRY(r.next_key())) {
      const auto it = std::find(kKeys.begin(), kKeys.end(), *key);
      // Unknown claims are skipped whole, so a token may carry others.
      if (it == kKeys.end()) {
        ROVU_TRY(r.skip_value());
        continue;
      }
      // True only for position 0, "exp": "sid" is at position 2 and leaves the flag as it was.
      has_exp |= it == kKeys.begin();
      ROVU_TRY(read_field(r, static_cast<std::size_t>(it - kKeys.begin()), c));
    }
    if (!has_exp) return std::unexpected(r.error_here("missing exp"));
  }
  ROVU_TRY(r.finish());
  return c;
}

}  // namespace

common::Expected<AccessTokenClaims, AuthErrorKind> decode_access_token_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(AuthErrorKind::protocol_error);
  std::string_view piece = token.substr(dot + 1);
  // From "a.b.c" the line above leaves "b.c" and this one "b". With a single dot, find gives npos
  // and the whole rest is taken.
  piece = piece.substr(0, piece.find('.'));
  // Base64 writes 3 bytes as 4 characters, so 65536 bytes need 87382 without padding. The bound is
  // 87381 + 4 = 87385, which lets them through and refuses much longer pieces before any decoding.
  if (piece.empty() || piece.size() > kMaxPiece * 4 / 3 + 4)
    return std::unexpected(AuthErrorKind::protocol_error);
  const auto bytes = common::base64url_decode(piece);
  if (!bytes) return std::unexpected(AuthErrorKind::protocol_error);
  auto claims = read_claims(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::unexpected(AuthErrorKind::protocol_error);
  return std::move(*claims);
}

}  // namespace rovuvirod::desktop::auth

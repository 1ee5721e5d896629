/*
 * Posts a ready-made JSON body to the identity service and turns the outcome into tokens or one
 * AuthErrorKind. Without an answer the transport error decides; outside 2xx refusal_kind weighs
 * the status and the word in the body; within 2xx the body must parse. The JSON readers list their
 * fields as tables of key, required flag and a lambda that writes into a local result. Nothing is
 * retried, and each call builds its own client.
 */
#include "session/identity_client.h"

#include "http_client.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_reader.h"
#include "session/record_reader.h"

namespace rovuvirod::desktop::auth {
namespace {

using common::JsonKind;
using common::JsonReader;
using common::Status;

constexpr common::JsonLimits kAnswerLimits{.max_bytes = 1u << 20, .max_depth = 32};

Status read_text(JsonReader& r, std::string& out) {
  out = ROVU_TRY(r.read_string());
  return {};
}

// Object form only: the identity service answers objects.
Status read_object(JsonReader& r, std::span<const RecordField> fields) {
  if (ROVU_TRY(r.peek()) != JsonKind::object) return std::unexpected(r.error_here("expected an object"));
  return read_record_value(r, fields);
}

Status read_user(JsonReader& r, WorkOSUser& u) {
  // The lambdas write into `u` by reference, so the table is good only during this call. Only `id`
  // is marked as required.
  const RecordField fields[] = {
      {"id", true, [&](JsonReader& j) { return read_text(j, u.id); }},
      {"email", false, [&](JsonReader& j) { return read_optional_text(j, u.email); }},
      {"first_name", false, [&](JsonReader& j) { return read_optional_text(j, u.first_name); }},
      {"last_name", false, [&](JsonReader& j) { return read_optional_text(j, u.last_name); }},
      {"profile_picture_url", false,
       [&](JsonReader& j) { return read_optional_text(j, u.profile_picture_url); }},
  };
  return read_object(r, fields);
}

}  // namespace

common::Result<WorkOSAuthenticateResponse> parse_authenticate_response(std::string_view body) {
  JsonReader r(body, kAnswerLimits);
  WorkOSAuthenticateResponse a;
  // `user` may be missing but not null, so the keys are walked here.
  const RecordField fields[] = {
      {"user", false,
       [&](JsonReader& j) -> Status {
         // Filled aside, so `a.user` is set only once the whole object has been read.
         WorkOSUser u;
         ROVU_TRY(read_user(j, u));  // null is not an object: refused
         a.user = std::move(u);
         return {};
       }},
      {"access_token", true, [&](JsonReader& j) { return read_text(j, a.access_token); }},
      {"refresh_token", false, [&](JsonReader& j) { return read_optional_text(j, a.refresh_token); }},
      {"organization_id", false, [&](JsonReader& j) { return read_optional_text(j, a.organization_id); }},
  };
  if (ROVU_TRY(r.peek()) != JsonKind::object) return std::unexpected(r.error_here("expected an object"));
  ROVU_TRY(r.begin_object());
  bool has_token = false;
  while (auto key = ROVU_TRY(r.next_key())) {
    std::size_t i = 0;
    while (i < std::size(fields) && fields[i].key != *key) ++i;
    // Unknown keys are skipped, so further fields in the answer do no harm.
    if (i == std::size(fields)) {
      ROVU_TRY(r.skip_value());
      continue;
    }
    // Index 1 is "access_token" in the table above, so reordering the table breaks this line. The
    // loop does not look at the required flags; the check after it enforces the token.
    has_token |= i == 1;
    ROVU_TRY(fields[i].read(r));
  }
  if (!has_token) return std::unexpected(r.error_here("missing field `access_token`"));
  ROVU_TRY(r.finish());
  return a;
}

// Finds the word that names the reason for a refusal. It gives none, not an error, for a body that
// is not a readable object, such as an HTML error page.
std::optional<std::string> refusal_word(std::string_view body) {
  JsonReader r(body, kAnswerLimits);
  std::optional<std::string> error, code;
  const RecordField fields[] = {
      {"error", false, [&](JsonReader& j) { return read_optional_text(j, error); }},
      {"code", false, [&](JsonReader& j) { return read_optional_text(j, code); }},
  };
  if (!read_object(r, fields) || !r.finish()) return std::nullopt;
  // `code` wins when both are present: {"error":"a","code":"b"} gives "b".
  return code ? code : error;
}

// Sorts an answer outside 2xx by status first and word second. A 400 with "invalid_grant" becomes
// session_rejected, while a 503 with the same word stays service_unavailable.
AuthErrorKind refusal_kind(int status, std::string_view body) {
  const auto word = refusal_word(body);
  // Must stay ahead of the word checks, so that an overloaded or failing service is not taken for
  // a rejected session.
  if (status == 429 || (status >= 500 && status <= 599)) return AuthErrorKind::service_unavailable;
  // Covers a 4xx without a readable word and statuses such as 302, which are neither success nor a
  // refusal understood here.
  if (!word || status < 400 || status > 499) return AuthErrorKind::protocol_error;
  if (*word == "invalid_grant") return AuthErrorKind::session_rejected;
  if (*word == "sso_required" || *word == "organization_authentication_methods_required")
    return AuthErrorKind::organization_sign_in_required;
  if (*word == "organization_not_authorized") return AuthErrorKind::organization_not_authorized;
  return AuthErrorKind::protocol_error;
}

common::Expected<WorkOSAuthenticateResponse, AuthErrorKind> workos_authenticate(
    const IdentityEndpoint& endpoint, const std::string& body) {
  http::ClientOptions options;
  options.trusted_root_pem = endpoint.trusted_root_pem;
  options.timeout = std::chrono::milliseconds(kAuthenticateTimeout);
  // Equal to kAnswerLimits.max_bytes, so a body the client accepts also fits the reader; change
  // both together.
  options.max_body = 1u << 20;
  auto client = http::Client::build(std::move(options));
  // No request has been sent at this point, yet the caller sees the same kind as for a failing
  // service.
  if (!client) return std::unexpected(AuthErrorKind::service_unavailable);
  http::Request request;
  request.method = "POST";
  request.url = endpoint.api_base + "/user_management/authenticate";
  request.headers = {{"Content-Type", "application/json", false}};
  request.body = body;
  auto answer = (*client)->send(request);
  if (!answer) {
    const auto kind = answer.error().kind;
    // Timeouts and an unreachable service are told apart from other transport errors, so that
    // being offline is not reported as a fault of the service.
    if (kind == common::ErrorKind::timeout || kind == common::ErrorKind::unavailable)
      return std::unexpected(AuthErrorKind::temporarily_offline);
    if (kind == common::ErrorKind::resource_exhausted) return std::unexpected(AuthErrorKind::protocol_error);
    return std::unexpected(AuthErrorKind::service_unavailable);
  }
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(refusal_kind(answer->status, answer->body));
  auto parsed = parse_authenticate_response(answer->body);
  // The parser's reason is dropped; the caller learns only the kind.
  if (!parsed) return std::unexpected(AuthErrorKind::protocol_error);
  return std::move(*parsed);
}

}  // namespace rovuvirod::desktop::auth

// A loopback HTTPS double of the identity service, for tests of the
// desktop's sign-in: the authorize page (answered with the redirect to the
// callback link, as the service would after the user signed in), the
// authenticate endpoint with the authorization-code grant (PKCE S256
// checked) and the refresh grant (refresh tokens rotate, organisations
// scoped), their refusals in the service's error bodies, and the session
// logout.
//
// Access tokens are compact JWTs signed with a key of the double's own;
// their claims carry exp, iat, sid, org_id and the product's claims that a
// test gives an organisation. Knobs: the token lifetime, the clock the
// claims are stamped with, a canned answer for the next authenticate
// requests, and a delay before authenticate answers. Every request is
// counted and recorded. Thread-safe; stops with its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_identity {

struct User {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

struct Organization {
  std::string id;
  std::set<std::string> members;  // user ids
  bool sso_required = false;      // a refresh into it answers "sso_required"
  // Extra claims of its tokens, as JSON text by claim name
  // ("urn:rovuvirod:org_name": "\"Acme\"").
  std::map<std::string, std::string> claims;
};

struct Canned {
  int status = 400;
  std::string body;  // the JSON answer as sent
};

struct IdentityOptions {
  std::string client_id = "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA";
  std::chrono::seconds token_lifetime{3600};
  uint16_t port = 0;                    // 0: a free one
  std::vector<std::string> host_names;  // the certificate's names besides localhost
};

class IdentityDouble {
 public:
  static common::Result<std::unique_ptr<IdentityDouble>> start(IdentityOptions options = {});
  ~IdentityDouble();
  IdentityDouble(const IdentityDouble&) = delete;
  IdentityDouble& operator=(const IdentityDouble&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  uint16_t port() const;
  const std::string& cert_pem() const;

  // --- Knobs ----------------------------------------------------------------------------------
  void add_user(User user);
  void add_organization(Organization org);
  // Who signs in at the authorize page next.
  void set_signing_in(std::string user_id);
  void set_token_lifetime(std::chrono::seconds lifetime);
  // The Unix seconds that tokens are stamped with (none: the real clock).
  void set_clock(std::function<int64_t()> now_seconds);
  // Answers the next `count` authenticate requests with this.
  void fail_authenticate(Canned answer, int count = 1);
  void set_authenticate_delay(std::chrono::milliseconds delay);
  // Answers logouts of this session id with the status (default 200, 404 unknown ids).
  void set_logout_status(std::string session_id, int status);

  // Receives one line per request as it is answered: "authorize <status>",
  // "authenticate <grant> <status>", "logout <session id> <status>".
  void set_event_sink(std::function<void(std::string line)> sink);

  // --- What happened -----------------------------------------------------------------------------
  int authenticate_count(std::string_view grant) const;  // "authorization_code" or "refresh_token"
  std::vector<std::string> authenticate_bodies() const;
  std::vector<std::string> logged_out() const;  // session ids, in order
  // Refresh tokens handed out and not yet used.
  bool refresh_token_live(std::string_view token) const;

  // A token of the double's form with these claims (JSON object text).
  static std::string make_token(std::string_view claims_json);

  // What the browser does with the authorize URL: GET it and answer the
  // redirect's Location (the callback link), or the error.
  common::Result<std::string> follow_authorize(std::string_view authorize_url) const;

 private:
  struct Impl;
  explicit IdentityDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovuvirod::test_identity

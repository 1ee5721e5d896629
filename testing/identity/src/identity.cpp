/*
 * Answers the authorize, authenticate and logout requests of an HTTPS server from maps held in one
 * Impl, so a test can walk through a whole sign-in. Authorize turns the user set as signing in
 * into a one-time code; authenticate trades that code for a new session with an access and a
 * refresh token, or a refresh token for the next pair; logout ends the session, after which its
 * refresh tokens are refused. Request handlers and the test's own calls share this state under
 * Impl's mutex, while the delay, the event sink and the sending of answers stay outside it. Users
 * and organisations must be added before the requests that name them.
 */
#include "rovuvirod/testing/identity.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/testing/https_server.h"

namespace rovuvirod::test_identity {
namespace {

using Json = nlohmann::json;
using test_controller::HttpRequest;
using test_controller::HttpResponse;

// 24 random bytes encode to 32 base64url characters with no padding, so codes, session ids and
// refresh tokens built from this do not collide in practice.
std::string token64() {
  std::array<uint8_t, 24> b{};
  crypto::random_bytes(b);
  return common::base64url_encode(b);
}

std::string b64(std::string_view s) {
  return common::base64url_encode(common::byte_view(s));
}

// Pluses become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives "a
// b+c". Text that does not decode comes back with only its pluses replaced.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  auto d = common::percent_decode(plus);
  return d ? *d : plus;
}

// Keeps repeated names, which authorize relies on to tell a parameter given once from one given
// twice. "a=1&&b" gives a with "1" and b with an empty value; the empty piece between the
// ampersands is dropped.
std::multimap<std::string, std::string> query_pairs(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    const auto eq = piece.find('=');
    if (!piece.empty())
      out.emplace(form_decode(piece.substr(0, eq)),
                  eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string form_encode(std::string_view s) {
  return common::percent_encode(s, common::PercentSafeSet::unreserved());
}

HttpResponse json_answer(int status, const Json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Writes the code/message form of error body. The invalid_grant answers in authenticate use
// error/error_description instead, so a client under test meets both forms.
HttpResponse refusal(int status, std::string_view code, std::string_view message) {
  return json_answer(status, Json{{"code", code}, {"message", message}});
}

struct Grant {
  std::string user;
  std::optional<std::string> org;
  std::string challenge;
  std::string redirect;
};

}  // namespace

struct IdentityDouble::Impl {
  IdentityOptions options;
  std::string cert_pem;
  std::unique_ptr<test_controller::HttpsServer> server;

  // Guards the state below and options.token_lifetime, which a setter changes while the server
  // runs. It is not recursive: issue and now run with it already held and must not lock it again.
  mutable std::mutex mutex;
  std::map<std::string, User> users;
  std::map<std::string, Organization> orgs;
  std::string signing_in;
  std::function<int64_t()> clock;
  std::vector<Canned> canned;
  std::chrono::milliseconds delay{0};
  std::map<std::string, int> logout_status;
  std::map<std::string, Grant> codes;
  struct Refresh {
    std::string user;
    std::string sid;
  };
  std::map<std::string, Refresh> refresh_tokens;
  std::set<std::string> sessions;
  std::map<std::string, int> counts;
  std::vector<std::string> bodies;
  std::vector<std::string> logouts;
  std::function<void(std::string)> events;

  // Copies the sink under the lock and calls it after release, so a sink may call the double's own
  // methods without deadlock.
  void tell(std::string line) {
    std::function<void(std::string)> sink;
    {
      std::lock_guard lock(mutex);
      sink = events;
    }
    if (sink) sink(std::move(line));
  }

  int64_t now() const {
    // Runs with the mutex held when called from issue, so a test's clock must not call back into
    // the double.
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Under the lock: tokens for the user in the organisation.
  Json issue(const std::string& user_id, const std::optional<std::string>& org, const std::string& sid) {
    const int64_t iat = now();
    // The object is left open here so that organisation claims can be appended, and is closed
    // further down. With iat 1000 and a lifetime of 3600 s, exp is 4600.
    std::string claims =
        fmt::format(R"({{"iss":"identity-double","sub":{},"exp":{},"iat":{},"sid":{})", Json(user_id).dump(),
                    iat + options.token_lifetime.count(), iat, Json(sid).dump());
    if (org) {
      claims += fmt::format(R"(,"org_id":{})", Json(*org).dump());
      // Claim values go in as raw JSON text while names are escaped, so a string value must bring
      // its own quotes or the payload is not valid JSON.
      for (const auto& [name, value] : orgs[*org].claims)
        claims += fmt::format(",{}:{}", Json(name).dump(), value);
    }
    claims += "}";
    const std::string refresh = "rt_" + token64();
    // Each issue stores a new refresh token under the same sid, which is how one logout reaches
    // every token descended from a sign-in.
    refresh_tokens[refresh] = {user_id, sid};
    const User& u = users[user_id];
    Json user{{"object", "user"},
              {"id", u.id},
              {"email", u.email ? Json(*u.email) : Json(nullptr)},
              {"first_name", u.first_name ? Json(*u.first_name) : Json(nullptr)},
              {"last_name", u.last_name ? Json(*u.last_name) : Json(nullptr)},
              {"profile_picture_url", nullptr}};
    Json out{{"user", user}, {"access_token", make_token(claims)}, {"refresh_token", refresh}};
    out["organization_id"] = org ? Json(*org) : Json(nullptr);
    return out;
  }

  HttpResponse authorize(const HttpRequest& req) {
    const auto q = query_pairs(req.query);
    // A parameter that is absent or repeated gives nullopt, so a doubled state or redirect_uri is
    // refused like a missing one.
    auto one = [&](const char* k) -> std::optional<std::string> {
      if (q.count(k) != 1) return std::nullopt;
      return q.find(k)->second;
    };
    std::lock_guard lock(mutex);
    if (one("client_id") != options.client_id || one("response_type") != "code" ||
        one("code_challenge_method") != "S256" || !one("code_challenge") || !one("redirect_uri") ||
        !one("state"))
      return refusal(400, "invalid_request", "the authorize request is incomplete");
    if (!users.contains(signing_in)) return refusal(400, "invalid_request", "nobody signs in");
    const auto org = one("organization_id");
    // The contains test must come first: orgs[*org] would otherwise create an empty organisation
    // for an unknown id.
    if (org && (!orgs.contains(*org) || !orgs[*org].members.contains(signing_in)))
      return refusal(403, "organization_not_authorized", "not a member");
    const std::string code = "code_" + token64();
    codes[code] = {signing_in, org, *one("code_challenge"), *one("redirect_uri")};
    // The query is appended with a bare "?", so redirect_uri is expected to carry none of its own.
    // State is decoded on the way in and encoded again here, so the client gets back the value it
    // sent.
    const std::string location = fmt::format("{}?code={}&state={}", *one("redirect_uri"), form_encode(code),
                                             form_encode(*one("state")));
    return {.status = 302, .headers = {{"Location", location}}, .body = ""};
  }

  HttpResponse authenticate(const HttpRequest& req) {
    Json body = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex);
    // Recorded before any check, so malformed and refused requests show up in authenticate_bodies
    // too.
    bodies.push_back(req.body);
    if (!body.is_object() || !body.contains("grant_type") || !body["grant_type"].is_string())
      return refusal(400, "invalid_request", "no grant");
    const std::string grant = body["grant_type"];
    ++counts[grant];
    // Canned answers come after counting but before the client, code and token checks. The request
    // therefore counts under its grant, yet uses up neither its code nor its refresh token, and a
    // retry can still succeed.
    if (!canned.empty()) {
      Canned c = canned.front();
      canned.erase(canned.begin());
      return {.status = c.status, .headers = {{"Content-Type", "application/json"}}, .body = c.body};
    }
    if (body.value("client_id", "") != options.client_id)
      return refusal(401, "invalid_client", "unknown client");
    if (grant == "authorization_code") {
      auto it = codes.find(body.value("code", ""));
      if (it == codes.end())
        return json_answer(400, Json{{"error", "invalid_grant"}, {"error_description", "bad code"}});
      const Grant g = it->second;
      // The code is spent before the verifier is checked, so a wrong verifier also uses it up and
      // a second try gets "bad code".
      codes.erase(it);
      const std::string verifier = body.value("code_verifier", "");
      // PKCE S256: the base64url form of the verifier's SHA-256 must equal the challenge kept from
      // the authorize request.
      const auto digest = crypto::sha256(common::byte_view(verifier));
      if (common::base64url_encode(digest) != g.challenge)
        return json_answer(400, Json{{"error", "invalid_grant"}, {"error_description", "PKCE"}});
      const std::string sid = "session_" + token64();
      sessions.insert(sid);
      return json_answer(200, issue(g.user, g.org, sid));
    }
    if (grant == "refresh_token") {
      auto it = refresh_tokens.find(body.value("refresh_token", ""));
      // Logout removes only the session, so a stored token whose session is gone has to be refused
      // here.
      if (it == refresh_tokens.end() || !sessions.contains(it->second.sid))
        return json_answer(400, Json{{"error", "invalid_grant"}, {"error_description", "refresh token"}});
      // Copied because erasing the entry below invalidates the iterator, and the user and sid are
      // still needed afterwards.
      const Refresh r = it->second;
      std::optional<std::string> org;
      if (body.contains("organization_id") && body["organization_id"].is_string())
        org = body["organization_id"];
      if (org) {
        auto o = orgs.find(*org);
        if (o == orgs.end() || !o->second.members.contains(r.user))
          return refusal(403, "organization_not_authorized", "not a member");
        if (o->second.sso_required) return refusal(400, "sso_required", "sign in with the organisation");
      }
      // Rotation happens only once the organisation checks have passed. A refusal such as
      // sso_required leaves the old token usable, for instance to refresh into another
      // organisation.
      refresh_tokens.erase(it);
      return json_answer(200, issue(r.user, org, r.sid));
    }
    return refusal(400, "unsupported_grant_type", grant);
  }

  HttpResponse logout(const HttpRequest& req) {
    const auto q = query_pairs(req.query);
    std::lock_guard lock(mutex);
    auto it = q.find("session_id");
    if (it == q.end()) return refusal(400, "invalid_request", "no session");
    // Every logout that names a session is recorded, including unknown ids and those answered with
    // a set status.
    logouts.push_back(it->second);
    // A set status answers without ending the session, so its refresh tokens keep working after
    // such a logout.
    if (auto s = logout_status.find(it->second); s != logout_status.end())
      return {.status = s->second, .body = ""};
    if (!sessions.erase(it->second)) return {.status = 404, .body = ""};
    return {.status = 200, .body = ""};
  }
};

IdentityDouble::IdentityDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IdentityDouble::~IdentityDouble() {
  // The server goes first because its handler uses the rest of Impl through a raw pointer. Left to
  // member order, the mutex and maps, declared after it, would be destroyed before it.
  impl_->server.reset();
}

common::Result<std::unique_ptr<IdentityDouble>> IdentityDouble::start(IdentityOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const auto cert = ROVU_TRY(test_controller::make_test_certificate(impl->options.host_names));
  impl->cert_pem = cert.cert_pem;
  // The handler keeps this raw pointer. It stays valid when the unique_ptr moves into the
  // IdentityDouble, since the Impl itself does not move.
  Impl* self = impl.get();
  impl->server = ROVU_TRY(test_controller::HttpsServer::start(
      {.cert_pem = cert.cert_pem, .key_pem = cert.key_pem, .port = impl->options.port},
      [self](HttpRequest req, test_controller::HttpRespond respond) {
        if (req.method == "GET" && req.path == "/user_management/authorize") {
          HttpResponse r = self->authorize(req);
          // The event is told before the answer is sent, here and in the other two endpoints, so a
          // client that has its answer can rely on the sink having been called.
          self->tell(fmt::format("authorize {}", r.status));
          return respond(std::move(r));
        }
        if (req.method == "GET" && req.path == "/user_management/sessions/logout") {
          const auto q = query_pairs(req.query);
          const auto sid = q.find("session_id");
          HttpResponse r = self->logout(req);
          self->tell(fmt::format("logout {} {}", sid == q.end() ? "-" : sid->second, r.status));
          return respond(std::move(r));
        }
        if (req.method == "POST" && req.path == "/user_management/authenticate") {
          std::chrono::milliseconds delay;
          {
            // The delay is read under the lock but slept without it, so a test can still turn
            // knobs and read counts meanwhile. A later change does not shorten a wait already
            // begun.
            std::lock_guard lock(self->mutex);
            delay = self->delay;
          }
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          // Parsed here only to name the grant in the event line, with "-" when there is none;
          // authenticate parses the body again for itself.
          const Json body = Json::parse(req.body, nullptr, false);
          const std::string grant =
              body.is_object() && body.contains("grant_type") && body["grant_type"].is_string()
                  ? body["grant_type"].get<std::string>()
                  : "-";
          HttpResponse r = self->authenticate(req);
          self->tell(fmt::format("authenticate {} {}", grant, r.status));
          return respond(std::move(r));
        }
        respond(refusal(404, "not_found", "no such endpoint"));
      }));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<IdentityDouble>(new IdentityDouble(std::move(impl)));
}

std::string IdentityDouble::base_url() const {
  return fmt::format("https://127.0.0.1:{}", impl_->server->port());
}
uint16_t IdentityDouble::port() const {
  return impl_->server->port();
}
void IdentityDouble::set_event_sink(std::function<void(std::string)> sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->events = std::move(sink);
}
const std::string& IdentityDouble::cert_pem() const {
  // Needs no lock: the text is set in start before the server exists and does not change
  // afterwards.
  return impl_->cert_pem;
}

void IdentityDouble::add_user(User user) {
  std::lock_guard lock(impl_->mutex);
  // Reading user.id here is sound, as std::move is only a cast and the members move in the
  // assignment, after the key has been looked up.
  impl_->users[user.id] = std::move(user);
}
void IdentityDouble::add_organization(Organization org) {
  std::lock_guard lock(impl_->mutex);
  impl_->orgs[org.id] = std::move(org);
}
void IdentityDouble::set_signing_in(std::string user_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->signing_in = std::move(user_id);
}
void IdentityDouble::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.token_lifetime = lifetime;
}
void IdentityDouble::set_clock(std::function<int64_t()> now_seconds) {
  std::lock_guard lock(impl_->mutex);
  // An empty function brings back the system clock.
  impl_->clock = std::move(now_seconds);
}
void IdentityDouble::fail_authenticate(Canned answer, int count) {
  std::lock_guard lock(impl_->mutex);
  // Adds to the queue rather than replacing it: calls with counts 2 and 1 give three canned
  // answers, used in that order. A count of zero or less adds nothing.
  for (int i = 0; i < count; ++i) impl_->canned.push_back(answer);
}
void IdentityDouble::set_authenticate_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}
void IdentityDouble::set_logout_status(std::string session_id, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->logout_status[std::move(session_id)] = status;
}
int IdentityDouble::authenticate_count(std::string_view grant) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(std::string(grant));
  return it == impl_->counts.end() ? 0 : it->second;
}
std::vector<std::string> IdentityDouble::authenticate_bodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodies;
}
std::vector<std::string> IdentityDouble::logged_out() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logouts;
}
bool IdentityDouble::refresh_token_live(std::string_view token) const {
  std::lock_guard lock(impl_->mutex);
  // Looks at the token map alone, so an unused token still counts as live after its session has
  // been logged out.
  return impl_->refresh_tokens.contains(std::string(token));
}

std::string IdentityDouble::make_token(std::string_view claims_json) {
  // Made once per process and shared by all doubles, so signatures differ from run to run.
  static const std::array<uint8_t, 32> key = crypto::random_array<32>();
  // The claims are encoded as given, without parsing, which lets a test build a token around any
  // text. The result is header.payload.signature, with the HMAC taken over the first two parts and
  // their dot.
  const std::string signing = b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(claims_json);
  const auto mac = crypto::hmac_sha256(key, common::byte_view(signing));
  return signing + "." + common::base64url_encode(mac);
}

// Makes one GET and reads the Location header itself, as libcurl does not follow redirects unless
// told to. The callback link is therefore returned and not opened.
common::Result<std::string> IdentityDouble::follow_authorize(std::string_view authorize_url) const {
  CURL* easy = curl_easy_init();
  if (!easy) return common::fail(common::ErrorKind::io, "curl");
  const std::string url(authorize_url);
  // The double's own certificate serves as the trust root, so the request verifies without
  // touching the system's store.
  curl_blob root{const_cast<char*>(impl_->cert_pem.data()), impl_->cert_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &root);
  // An empty proxy string makes libcurl ignore proxy environment variables, which could otherwise
  // divert the loopback request.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
  std::string out;
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(
      easy, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* self) {
        std::string_view line(data, n);
        constexpr std::string_view kName = "location:";
        if (line.size() > kName.size()) {
          std::string name(line.substr(0, kName.size()));
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == kName) {
            line.remove_prefix(kName.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
              line.remove_suffix(1);
            *static_cast<std::string*>(self) = std::string(line);
          }
        }
        // Returning anything other than the full count would make libcurl abort the transfer.
        return n;
      });
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return common::fail(common::ErrorKind::io, curl_easy_strerror(rc));
  // A refusal from authorize ends up here: a 400 for an incomplete request becomes the error "HTTP
  // 400".
  if (status != 302 || out.empty())
    return common::fail(common::ErrorKind::invalid_argument, fmt::format("HTTP {}", status));
  return out;
}

}  // namespace rovuvirod::test_identity

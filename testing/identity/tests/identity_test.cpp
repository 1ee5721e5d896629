// The identity double answers as the desktop expects the service to: the
// authorize redirect, both authenticate grants with PKCE and rotation, the
// service's refusal bodies, and session logout. Requests go over loopback
// HTTPS with curl, as a client of the double would send them.
#include "rovuvirod/testing/identity.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/sha256.h"

namespace rovuvirod::test_identity {
namespace {

using Json = nlohmann::json;

struct Answer {
  long status = 0;
  std::string body;
};

Answer send(const IdentityDouble& d, const std::string& path, const std::string* body = nullptr) {
  CURL* easy = curl_easy_init();
  const std::string url = d.base_url() + path;
  curl_blob root{const_cast<char*>(d.cert_pem().data()), d.cert_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &root);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  Answer a;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, n);
        return n;
      });
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return a;
}

Answer authenticate(const IdentityDouble& d, const Json& body) {
  const std::string text = body.dump();
  return send(d, "/user_management/authenticate", &text);
}

Json claims_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  const auto bytes = common::base64url_decode(token.substr(first + 1, second - first - 1)).value();
  return Json::parse(std::string(bytes.begin(), bytes.end()));
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    d = IdentityDouble::start().value();
    d->add_user({"user_1", "one@example.com", "One", std::nullopt});
    d->add_organization({"org_a", {"user_1"}, false, {{"urn:rovuvirod:org_name", "\"Acme\""}}});
    d->add_organization({"org_sso", {"user_1"}, true, {}});
    d->add_organization({"org_x", {}, false, {}});
    d->set_signing_in("user_1");
    d->set_clock([] { return int64_t{1700000000}; });
  }
  // A code for this verifier, through the authorize redirect.
  std::string code_for(const std::string& verifier, const std::string& extra = "") {
    const auto digest = crypto::sha256(common::byte_view(verifier));
    const std::string url = d->base_url() +
                            "/user_management/authorize?client_id=client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA"
                            "&code_challenge_method=S256&code_challenge=" +
                            common::base64url_encode(digest) +
                            "&redirect_uri=rovuvirod%3A%2F%2Fauth%2Fcallback&response_type=code&state=st8" +
                            extra;
    const std::string link = d->follow_authorize(url).value();
    EXPECT_TRUE(link.starts_with("rovuvirod://auth/callback?code=")) << link;
    EXPECT_TRUE(link.ends_with("&state=st8")) << link;
    const auto start = link.find("code=") + 5;
    return link.substr(start, link.find('&', start) - start);
  }
  Json code_grant(const std::string& code, const std::string& verifier) {
    return {{"client_id", "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA"},
            {"code", code},
            {"code_verifier", verifier},
            {"grant_type", "authorization_code"}};
  }
  Json refresh_grant(const std::string& token, Json org = nullptr) {
    return {{"client_id", "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA"},
            {"grant_type", "refresh_token"},
            {"organization_id", org},
            {"refresh_token", token}};
  }
  std::unique_ptr<IdentityDouble> d;
};

TEST_F(Identity, CodeGrantChecksPkceAndIssuesStampedTokens) {
  const std::string code = code_for("verifier-1");
  EXPECT_EQ(authenticate(*d, code_grant(code, "wrong")).status, 400);
  EXPECT_EQ(authenticate(*d, code_grant(code, "verifier-1")).status,
            400);  // a code is used once, even when refused
  d->set_token_lifetime(std::chrono::seconds(120));
  const Answer ok =
      authenticate(*d, code_grant(code_for("verifier-2", "&organization_id=org_a"), "verifier-2"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json answer = Json::parse(ok.body);
  EXPECT_EQ(answer["user"]["id"], "user_1");
  EXPECT_EQ(answer["organization_id"], "org_a");
  const Json claims = claims_of(answer["access_token"]);
  EXPECT_EQ(claims["exp"], 1700000120);
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["org_id"], "org_a");
  EXPECT_EQ(claims["urn:rovuvirod:org_name"], "Acme");
  EXPECT_EQ(d->authenticate_count("authorization_code"), 3);
}

TEST_F(Identity, RefreshRotatesAndRefusesInTheServicesWords) {
  const Json first = Json::parse(authenticate(*d, code_grant(code_for("v"), "v")).body);
  const std::string rt = first["refresh_token"];
  const Answer sso = authenticate(*d, refresh_grant(rt, "org_sso"));
  EXPECT_EQ(sso.status, 400);
  EXPECT_EQ(Json::parse(sso.body)["code"], "sso_required");
  EXPECT_EQ(Json::parse(authenticate(*d, refresh_grant(rt, "org_x")).body)["code"],
            "organization_not_authorized");
  const Answer refreshed = authenticate(*d, refresh_grant(rt, "org_a"));
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_FALSE(d->refresh_token_live(rt));
  EXPECT_EQ(claims_of(Json::parse(refreshed.body)["access_token"])["sid"],
            claims_of(first["access_token"])["sid"]);
  const Answer reused = authenticate(*d, refresh_grant(rt));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(Json::parse(reused.body)["error"], "invalid_grant");
  EXPECT_EQ(d->authenticate_count("refresh_token"), 4);

  d->fail_authenticate({503, R"({"error":"overloaded"})"});
  EXPECT_EQ(authenticate(*d, refresh_grant(Json::parse(refreshed.body)["refresh_token"])).status, 503);
}

TEST_F(Identity, LogoutEndsTheSessionOnce) {
  const Json first = Json::parse(authenticate(*d, code_grant(code_for("v"), "v")).body);
  const std::string sid = claims_of(first["access_token"])["sid"];
  EXPECT_EQ(send(*d, "/user_management/sessions/logout?session_id=" + sid).status, 200);
  EXPECT_EQ(send(*d, "/user_management/sessions/logout?session_id=" + sid).status, 404);
  EXPECT_EQ(authenticate(*d, refresh_grant(first["refresh_token"])).status, 400);  // the session is over
  d->set_logout_status("s2", 503);
  EXPECT_EQ(send(*d, "/user_management/sessions/logout?session_id=s2").status, 503);
  EXPECT_EQ(d->logged_out(), (std::vector<std::string>{sid, sid, "s2"}));
}

}  // namespace
}  // namespace rovuvirod::test_identity

// Command scopes as the HTTP and opener facilities check them.
#include <gtest/gtest.h>

#include "app_configuration.h"
#include "scopes.h"

namespace rovuvirod::desktop {
namespace {

// Builds the generated app configuration afresh for each test and asks its command authority which
// scope entries the main window's HTTP and opener calls receive. Those entries then go through the
// URL and path checks, whose refusals must carry an exact message. Host names come from the build
// settings, so the fetch cases follow the build's own hosts. The two opener checks draw on
// different sources: opening a URL rests on the plugin's global entries, opening a path on the
// entries of the command itself.
class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = generate_app_configuration(AssetTable{}).value();
    authority_ = std::move(ctx.authority);
    settings_ = BuildSettings::from_build();
  }
  ScopeEntries command_scope(std::string_view key) {
    auto admission = authority_->authorize_call(key, "main", "main", nullptr);
    EXPECT_TRUE(admission.has_value()) << key;
    return authority_->scope_of(*admission);
  }
  std::unique_ptr<CommandAuthority> authority_;
  BuildSettings settings_;
};

TEST_F(Scopes, FetchReachesOnlyTheListedHosts) {
  const ScopeEntries scope = command_scope("plugin:http|fetch");
  const std::string api = "https://" + settings_.product_api_host;
  // Starts with a dot, so a case puts only the leftmost label in front: "1-api" + dev is reached,
  // "web" + dev is not.
  const std::string dev = "." + std::string("dev.") + settings_.product_web_domain;
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {api + "/trpc/x?y=1", true},
      {api, true},
      {"http://" + settings_.product_api_host + "/trpc", false},
      {"https://1-api" + dev + "/trpc", true},
      {"https://web" + dev + "/trpc", false},
      {"https://" + settings_.teams_dev_host + "/x", true},
      {"https://evil.example/" + settings_.product_api_host, false},
  };
  for (const Case& c : cases) {
    auto result = check_fetch_url(scope, nullptr, c.url);
    EXPECT_EQ(result.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(result.error().message, "url not allowed on the configured scope: " + c.url);
    }
  }
  // Patterns that fail to compile, and a relative one that fails earlier.
  for (const char* bad : {"https://(x", "/relative/**"}) {
    // The URL checked is one the real scope admits and the deny list is empty, so the error can
    // only come from the pattern.
    ScopeEntries broken{{ScopeValue::text_entry("url", bad)}, {}};
    auto result = check_fetch_url(broken, nullptr, api);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(result.error().message.starts_with("`" + std::string(bad) + "` is not a valid URL pattern: "))
        << result.error().message;
  }
}

TEST_F(Scopes, OpenUrlUsesTheGlobalEntriesOnly) {
  auto admission = authority_->authorize_call("plugin:opener|open_url", "main", "main", nullptr).value();
  // With no scopes on the admission itself, the global entries are what admits the URLs below.
  EXPECT_TRUE(admission.scopes.empty());
  const ScopeEntries command = authority_->scope_of(admission);
  const auto global = authority_->global_scope("opener");
  ASSERT_TRUE(global);
  for (const char* ok : {"mailto:a@b.c", "tel:+123", "http://x.example/a", "https://x.example/"})
    EXPECT_TRUE(check_open_url(command, &*global, ok)) << ok;
  for (const char* refused : {"file:///etc/passwd", "rovuvirod://open/app", "javascript:alert(1)"}) {
    auto r = check_open_url(command, &*global, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, std::string("Not allowed to open url ") + refused);
  }
}

TEST_F(Scopes, OpenPathAdmitsTheLogFolderAlone) {
  const ScopeEntries scope = command_scope("plugin:opener|open_path");
  EXPECT_EQ(scope.allow.size(), 2u);  // the entries of both grants
  PathVariables vars = [](std::string_view v) -> std::optional<std::filesystem::path> {
    if (v == "$APPLOG") return std::filesystem::path("/home/u/.local/share/app/logs");
    return std::nullopt;
  };
  EXPECT_TRUE(check_open_path(scope, nullptr, "/home/u/.local/share/app/logs", vars));
  auto r = check_open_path(scope, nullptr, "/home/u", vars);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not allowed to open path /home/u");
  // As text this begins with the admitted folder, but the three steps up lead to /home/u/.local,
  // so a plain prefix comparison would wrongly admit it.
  EXPECT_FALSE(check_open_path(scope, nullptr, "/home/u/.local/share/app/logs/../../..", vars));
  // The copy keeps both allow entries, so the refusal shows that a deny entry wins over a matching
  // allow.
  ScopeEntries denied = scope;
  denied.deny.push_back(ScopeValue::text_entry("path", "$APPLOG"));
  EXPECT_FALSE(check_open_path(denied, nullptr, "/home/u/.local/share/app/logs", vars));
}

}  // namespace
}  // namespace rovuvirod::desktop

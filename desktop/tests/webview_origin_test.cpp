// The start-up options: "--webview-origin" checked against node's WHATWG URL
// (tests/data/gen_webview_origin_cases.cjs), the option's walk over the
// arguments, and the refusal texts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/webview_origin.h"

namespace rovuvirod::desktop::lib {
namespace {

// These two names must equal productHost and assetScheme in the case file, or the first test stops
// before it tries a single case.
const OriginRules kRules{"app.rovuvirod.example", "rovuvirod-app"};
// Spelled out rather than built from kRules, so a change of host or scheme there has to be made
// here too.
const std::string kHint =
    "--webview-origin must be an exact URL, for example https://app.rovuvirod.example/app/library or "
    "rovuvirod-app://localhost/app/library.html";

TEST(WebviewOrigin, AcceptsWhatNodeAccepts) {
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/webview_origin_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = nlohmann::json::parse(text.str());
  ASSERT_EQ(cases["productHost"].get<std::string>(), kRules.product_web_host);
  ASSERT_EQ(cases["assetScheme"].get<std::string>(), kRules.asset_scheme);
  // A floor on the number of cases: with an empty list the loop below would check nothing and
  // still pass.
  ASSERT_GE(cases["cases"].size(), 40u);
  for (const auto& c : cases["cases"]) {
    const std::string value = c["value"];
    SCOPED_TRACE(value);
    auto got = accept_webview_origin(value, kRules, "script");
    // An ASSERT, because the lines below take both sides to agree: they read the URL or the error
    // according to `got` alone.
    ASSERT_EQ(got.has_value(), c["accepted"].get<bool>())
        << (got ? got->start_url.href() : got.error().message);
    if (!got) {
      EXPECT_EQ(got.error().message, not_allowed_message(value, kRules));
      continue;
    }
    EXPECT_EQ(got->start_url.href(), c["href"].get<std::string>());
    EXPECT_EQ(got->capabilities_script, "script");
    // A JSON null stands for "no extra origin"; it is tested first because get<std::string>()
    // throws on null.
    if (c["extraOrigin"].is_null())
      EXPECT_FALSE(got->extra_origin.has_value());
    else
      EXPECT_EQ(got->extra_origin, c["extraOrigin"].get<std::string>());
  }
}

TEST(WebviewOrigin, TheOptionIsGivenOnceWithAValue) {
  // `message` picks the branch: when it is set, the walk must fail with that text and the other
  // fields are not compared. When it is empty the walk must succeed, and a `value` of none then
  // means the option was absent.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;  // none: refused
    std::string message;
    bool background = false;
  };
  // The rows also fix which refusal wins: "--webview-origin a --webview-origin=" is refused for
  // its empty value, not for the repetition. A longer name such as "--webview-origin-extra" does
  // not count as the option.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{"--webview-origin=https://localhost:3000/x"}, "https://localhost:3000/x", ""},
      {{"--background", "--webview-origin", "https://localhost:3001/any/path"},
       "https://localhost:3001/any/path",
       "",
       true},
      {{"--webview-origin"}, std::nullopt, "--webview-origin requires a value. " + kHint},
      {{"--webview-origin="}, std::nullopt, "--webview-origin value must not be empty. " + kHint},
      {{"--webview-origin", ""}, std::nullopt, "--webview-origin value must not be empty. " + kHint},
      {{"--webview-origin=a", "--webview-origin=a"},
       std::nullopt,
       "--webview-origin may be given only once. " + kHint},
      {{"--webview-origin", "a", "--webview-origin="},
       std::nullopt,
       "--webview-origin value must not be empty. " + kHint},
      {{"--webview-origin=a", "--webview-origin"},
       std::nullopt,
       "--webview-origin requires a value. " + kHint},
      // The next argument is the value, whatever it is (and this one is refused,
      // so the program ends before it would go to the background).
      {{"--webview-origin", "--background"}, "--background", "", true},
      {{"x", "--background", "--webview-origin-extra"}, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = read_start_options(c.args, kRules);
    if (!c.message.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->webview_origin, c.value);
    // An argument taken as the option's value still counts as a flag: "--webview-origin
    // --background" gives the value "--background" and background true.
    EXPECT_EQ(got->background, c.background);
  }
  EXPECT_TRUE(read_start_options({"--headless"}, kRules)->headless);
  // The walk lets "--background" through as a value; the refusal comes from this second step.
  EXPECT_FALSE(accept_webview_origin("--background", kRules, {}).has_value());
}

TEST(WebviewOrigin, TheRefusalQuotesTheValue) {
  EXPECT_EQ(not_allowed_message("http://localhost:3000/", kRules),
            "--webview-origin \"http://localhost:3000/\" is not allowed. " + kHint);
  // The quote and the newline each become a two-character escape, while the two UTF-8 bytes above
  // 0x7F pass unchanged, so six bytes of value turn into eight between the quotes.
  EXPECT_EQ(not_allowed_message("a\"b\n\xc3\xa9", kRules),
            "--webview-origin \"a\\\"b\\n\xc3\xa9\" is not allowed. " + kHint);
}

}  // namespace
}  // namespace rovuvirod::desktop::lib

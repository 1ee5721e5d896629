// URL parsing and URL patterns against tables generated once with node's URL
// and the pinned URLPattern polyfill (tests/data/gen_url_cases.cjs).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "rovuvirod/common/url.h"
#include "rovuvirod/common/url_pattern.h"

namespace rovuvirod::common {
namespace {

// The stream is not checked here: json::parse throws on the empty input that an unopened file
// gives, so a missing table fails its test instead of passing as a table without rows.
nlohmann::json load(const char* name) {
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/" + name);
  return nlohmann::json::parse(in);
}

// Searches the whole input, not only its host, for the UTF-8 bytes of ñ or a lower-case "xn--". A
// new table row with either of them in its path or query is classed as such a host too.
bool idn_host(const std::string& input) {
  // Internationalised and Punycode hosts are refused by design.
  return input.find("\xC3\xB1") != std::string::npos || input.find("xn--") != std::string::npos;
}

TEST(Url, MatchesNodeTable) {
  const auto cases = load("url_cases.json");
  // A loop over an empty or cut-down table would pass without checking anything, so the row count
  // is pinned first.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE(input);
    // Declared outside the parse call because parse_url takes the base by pointer. A base that
    // does not parse throws from value() and fails the test at once.
    std::optional<Url> base;
    if (c.contains("base")) base = parse_url(c["base"].get<std::string>()).value();
    auto url = parse_url(input, base ? &*base : nullptr);
    // Error rows must leave the loop before the lookups below: the table is const, and operator[]
    // on a const json object requires the key to exist. The streamed href() is evaluated only when
    // the expectation fails, which is when url holds a value.
    if (c.contains("error")) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    // Node accepts these rows, so the table holds a full result that is deliberately not compared.
    // The "sc:" rows are exempt and go on to the field checks: that scheme is not one of the URL
    // standard's special schemes, so its host is opaque and gets no IDNA processing.
    if (idn_host(input) && c["protocol"].get<std::string>() != "sc:") {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().kind, ErrorKind::unsupported);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>());
    EXPECT_EQ(url->username, c["username"].get<std::string>());
    EXPECT_EQ(url->password, c["password"].get<std::string>());
    EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>());
    EXPECT_EQ(url->port_text(), c["port"].get<std::string>());
    EXPECT_EQ(url->path, c["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), c["search"].get<std::string>());
    EXPECT_EQ(url->hash(), c["hash"].get<std::string>());
    // Serialising and parsing again is stable.
    EXPECT_EQ(parse_url(url->href())->href(), url->href());
  }
}

TEST(Url, OriginAndLimits) {
  // The origin keeps the lower-cased host and the explicit port and drops path and query. A scheme
  // without an origin of this kind gives the text "null", not an empty string.
  EXPECT_EQ(parse_url("https://Example.com:8443/a?b")->origin(), "https://example.com:8443");
  EXPECT_EQ(parse_url("mailto:a@b")->origin(), "null");
  auto huge = parse_url("https://h/" + std::string(kMaxUrlLength, 'a'));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, ErrorKind::resource_exhausted);
}

TEST(UrlPattern, MatchesPolyfillTable) {
  const auto table = load("url_pattern_cases.json");
  const auto& probes = table["probes"];
  ASSERT_GT(table["patterns"].size(), 30u);
  for (const auto& c : table["patterns"]) {
    const std::string text = c["pattern"];
    SCOPED_TRACE(text);
    auto pattern = UrlPattern::parse(text);
    if (c.contains("error")) {
      EXPECT_FALSE(pattern.has_value());
      continue;
    }
    // Rows marked "regexp" must be refused as unsupported, not just fail in some way, which keeps
    // them apart from the plain error rows above.
    if (c.contains("regexp")) {
      ASSERT_FALSE(pattern.has_value());
      EXPECT_EQ(pattern.error().kind, ErrorKind::unsupported);
      continue;
    }
    ASSERT_TRUE(pattern.has_value()) << pattern.error().message;
    std::set<std::string> expected;
    for (const auto& m : c["matches"]) expected.insert(m.get<std::string>());
    // Each probe is checked in both directions: one listed under "matches" has to match and one
    // not listed must not, so a pattern that accepts too much fails as well.
    for (const auto& probe : probes) {
      const std::string url = probe;
      EXPECT_EQ(pattern->test(url), expected.count(url) == 1) << url;
    }
  }
}

TEST(UrlPattern, ConstructorStringComponents) {
  // ":p" is a named group, so "u:p" stays the username (as in the polyfill).
  auto init = UrlPattern::split_constructor_string("https://u:p@h.example.com:8080/a/b?q=1#f");
  ASSERT_TRUE(init.has_value());
  const std::pair<UrlComponent, const char*> expected[] = {{UrlComponent::protocol, "https"},
                                                           {UrlComponent::username, "u:p"},
                                                           {UrlComponent::hostname, "h.example.com"},
                                                           {UrlComponent::port, "8080"},
                                                           {UrlComponent::pathname, "/a/b"},
                                                           {UrlComponent::search, "q=1"},
                                                           {UrlComponent::hash, "f"}};
  // Components come without their delimiters: "https" has no colon, "q=1" no question mark. An
  // absent component is an empty optional, which never equals a string, so a missing part fails
  // here.
  for (auto [component, text] : expected) EXPECT_EQ((*init)[component], std::string(text));
  EXPECT_FALSE((*init)[UrlComponent::password].has_value());
  // After a wildcard "?" is a modifier, not the start of the search.
  auto modifier = UrlPattern::split_constructor_string("https://h/a/*?q").value();
  EXPECT_EQ(modifier[UrlComponent::pathname], std::string("/a/*?q"));
  // Components a string leaves out stay absent and later match anything.
  auto bare = UrlPattern::split_constructor_string("https://h/*").value();
  EXPECT_FALSE(bare[UrlComponent::search].has_value());
  EXPECT_FALSE(bare[UrlComponent::username].has_value());
}

TEST(UrlPattern, LinearOnAdversarialInput) {
  // Nested repetition would backtrack exponentially in a regex engine.
  auto pattern = UrlPattern::parse("https://h/:a*/:b*/:c*/x").value();
  // Three repeated groups can share 2000 segments in about two million ways, and the wrong last
  // segment "y" would make a backtracking matcher try them all. No time is measured, so a slow
  // matcher shows only as a test that hardly ends. The "x" case proves that the long input is
  // really matched and not refused for its length.
  std::string url = "https://h/";
  for (int i = 0; i < 2000; ++i) url += "a/";
  EXPECT_FALSE(pattern.test(url + "y"));
  EXPECT_TRUE(pattern.test(url + "x"));
}

TEST(Wildcard, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main*", "main2", true},
      {"*", "", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[ml]ain", "lain", true},
      {"[!ml]ain", "lain", false},
      {"[a-c]x", "bx", true},
      // Only "!" inverts a class; "^" is one of its bytes.
      {"[^ml]ain", "^ain", true},
      {"[^ml]ain", "xain", false},
      {"[!^m]ain", "^ain", false},
      {"[!c-]*[!c-]*?[^!c%2E]", "https://h/", false},
      {"[!c-]*[!c-]*?[^!c%2E]", "https://h%", true},
      {"mailto:*", "mailto:a@b", true},
      {"https://*", "https://a/b/c", true},
      {"https://*", "file:///x", false},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxc", false},
  };
  for (const auto& c : cases) {
    auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // An unclosed class is a compile error; the "[" is not taken as a literal byte.
  EXPECT_FALSE(WildcardPattern::compile("ma[in").has_value());
}

}  // namespace
}  // namespace rovuvirod::common

// The embedded front end: table invariants, brotli round trips, the request
// table of the asset server, content types and per-request nonces.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "asset_table.h"
#include "content_policy.h"

namespace rovuvirod::desktop {
namespace {

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

// Binary mode keeps line ends as they are, which the byte comparison needs. A file that cannot be
// opened gives an empty string, not an error, so callers check that it exists first.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The window-size exponent of a brotli stream's header (RFC 7932, 9.1).
int window_bits(std::span<const uint8_t> s) {
  // Needs at least one byte. The first two are joined with the low byte first, because the header
  // is read from the lowest bit up; a stream of one byte gets zero for the second.
  const uint32_t bits = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
  if ((bits & 1) == 0) return 16;
  // For a first byte of 0x0B the lowest bit is set and the next three hold 5, giving 17 + 5 = 22,
  // the largest window the table test accepts.
  if (const uint32_t n = (bits >> 1) & 7; n != 0) return 17 + int(n);
  // Reached when those three bits are zero: the next three then select the small windows, so 0x21
  // holds 2 and gives 10. All zero again leaves 17.
  if (const uint32_t m = (bits >> 4) & 7; m != 0) return 8 + int(m);
  return 17;
}

TEST(AssetTable, EveryEntryIsFoundAtItsOwnIndexAndRoundTrips) {
  const AssetTable table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  const std::filesystem::path frontend =
      std::filesystem::path(ROVUVIROD_SOURCE_ROOT) / "desktop/config/frontend";
  std::size_t compared = 0;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const AssetEntry& e = table.entries[i];
    SCOPED_TRACE(std::string(e.key()));
    // Compares addresses, not contents: with a key listed twice, the lookup could return just one
    // of the two entries and the other would fail here.
    EXPECT_EQ(find_asset(table, e.key()), &e);
    EXPECT_EQ(e.key().front(), '/');
    EXPECT_LE(window_bits(e.stream()), 22);
    // An independent one-shot decode agrees with the server's streaming one.
    std::string once(8 << 20, '\0');
    // Goes in as the capacity and comes back as the decoded length. An asset that decodes to more
    // than 8 MiB does not fit, and the buffer has to grow with it.
    std::size_t size = once.size();
    ASSERT_EQ(BrotliDecoderDecompress(e.size, e.data, &size, reinterpret_cast<uint8_t*>(once.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    once.resize(size);
    auto loaded = load_asset(table, e.key());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, once);
    // The leading slash has to go, because joining a path with an absolute one drops the directory
    // in front of it. Entries without a file in the source tree are passed over here.
    if (std::filesystem::exists(frontend / e.key().substr(1))) {
      EXPECT_EQ(*loaded, read_file(frontend / e.key().substr(1)));
      ++compared;
    }
  }
  // Guards against a wrong source directory, with which every comparison above would be skipped
  // and the test would still pass.
  EXPECT_GT(compared, 5u);
  // Misses give null: a key that is not in the table, one that is a mere prefix of a listed key,
  // an empty key, and any key in an empty table.
  EXPECT_EQ(find_asset(table, "/index.html"), nullptr);
  EXPECT_EQ(find_asset(table, "/login.htm"), nullptr);
  EXPECT_EQ(find_asset(table, ""), nullptr);
  EXPECT_EQ(find_asset(AssetTable{}, "/login.html"), nullptr);
}

TEST(AssetTable, PagesCarryTheirNoncePlaceholders) {
  const AssetTable table = embedded_assets();
  std::size_t app_pages = 0;
  for (const AssetEntry& e : table.entries) {
    const std::string_view key = e.key();
    if (!key.ends_with(".html")) continue;
    const std::string page = load_asset(table, key).value();
    std::size_t count = 0;
    for (std::size_t at = page.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = page.find(kStyleNoncePlaceholder, at + 1))
      ++count;
    const bool under_app = key == "/app.html" || key.starts_with("/app/");
    // Pages of the application carry the placeholder exactly once and all other pages not at all,
    // so a second styled element in an application page breaks this count.
    EXPECT_EQ(count, under_app ? 1u : 0u) << key;
    app_pages += under_app;
  }
  // Makes sure the rule was tried on application pages and did not hold merely for want of them.
  EXPECT_GE(app_pages, 2u);
  for (const char* page : {"/login.html", "/about-window.html", "/app/library.html", "/404.html"})
    EXPECT_NE(find_asset(table, page), nullptr) << page;
}

class Serving : public ::testing::Test {
 protected:
  // Appends the path unescaped and unchecked, so that the cases can send broken escapes, fragments
  // or nothing at all after the host.
  SchemeResponse get(const std::string& path) {
    return serve_app_request(table_, options_,
                             SchemeRequest{"GET", std::string(kAppScheme) + "://localhost" + path, {}, {}},
                             kOrigin);
  }
  static constexpr std::string_view kOrigin = "https://rovuvirod-app.localhost";
  const AssetTable table_ = embedded_assets();
  // Filled by a lambda that is called on the spot, since the policy and the nonce source need
  // statements to set up; each test gets its own copy.
  ServeOptions options_ = [] {
    ServeOptions o;
    o.content_policy = content_policy(BuildSettings::from_build());
    o.fixed_policy_directives = {"script-src"};
    o.nonce = system_nonce_source();
    return o;
  }();
};

// Successful lookups may add .html to the path, drop a trailing or doubled slash and a single dot,
// and decode escapes. A failed one answers 500 with the path in the text, without its leading
// slash.
TEST_F(Serving, RequestsFindTheirFilesOrFail) {
  struct Case {
    std::string path;
    int status;
    std::string key_or_error;  // the file served, or the error text
    std::string type;
  };
  // The escape cases show how bytes that are not UTF-8 become U+FFFD, written EF BF BD. A sequence
  // cut short counts once: %f0%9f%98 gives one mark, and %e2%82A gives one followed by the A,
  // which is not swallowed. Bytes that cannot begin or continue a character count singly: %ff%fe
  // gives two, and the surrogate %ed%a0%80 three before the valid %c3%a9. A double dot is not
  // resolved but stays in the name, which then matches nothing.
  const Case cases[] = {
      {"/login.html?prompt=2", 200, "/login.html", "text/html"},
      {"/login.html#x", 200, "/login.html", "text/html"},
      {"/app/library", 200, "/app/library.html", "text/html"},
      {"/app/settings/", 200, "/app/settings.html", "text/html"},
      {"/app//settings/./profile", 200, "/app/settings/profile.html", "text/html"},
      {"/App%20Icon.svg", 200, "/App Icon.svg", "image/svg+xml"},
      {"/changelog.json", 200, "/changelog.json", "application/json"},
      {"/app.js", 200, "/app.js", "text/javascript"},
      {"/app.css", 200, "/app.css", "text/css"},
      {"/pdfjs/standard_fonts/LiberationSans-Regular.ttf", 200,
       "/pdfjs/standard_fonts/LiberationSans-Regular.ttf", "font/ttf"},
      {"/pdfjs/standard_fonts/LICENSE_LIBERATION", 200, "/pdfjs/standard_fonts/LICENSE_LIBERATION",
       "text/html"},
      {"/", 500, "asset not found: index.html", "text/plain"},
      {"", 500, "asset not found: index.html", "text/plain"},
      {"/app/project/proj_1", 500, "asset not found: app/project/proj_1", "text/plain"},
      {"/%ff%fe", 500, "asset not found: \xEF\xBF\xBD\xEF\xBF\xBD", "text/plain"},
      {"/%e2%82A", 500,
       "asset not found: \xEF\xBF\xBD"
       "A",
       "text/plain"},
      {"/%f0%9f%98", 500, "asset not found: \xEF\xBF\xBD", "text/plain"},
      {"/%ed%a0%80%c3%a9", 500, "asset not found: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9",
       "text/plain"},
      {"/../login.html", 500, "asset not found: ../login.html", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const SchemeResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    if (c.status == 500) {
      EXPECT_EQ(r.body, c.key_or_error);
      continue;
    }
    const std::string file = load_asset(table_, c.key_or_error).value();
    if (c.key_or_error.ends_with(".html")) {
      EXPECT_TRUE(r.header("Content-Security-Policy").has_value());
      // An application page is not served byte for byte, since a nonce replaces its one
      // placeholder. It can therefore lose at most the placeholder's length.
      EXPECT_EQ(r.body.size() >= file.size() - kStyleNoncePlaceholder.size(), true);
    } else {
      EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
      EXPECT_EQ(r.body, file);
    }
  }
  // A request outside the application origin gets the empty path.
  auto other = serve_app_request(table_, options_,
                                 SchemeRequest{"GET", "https://evil.example/login.html", {}, {}}, kOrigin);
  EXPECT_EQ(other.body, "asset not found: index.html");
}

TEST_F(Serving, EveryPageGetsAFreshNonceThatMatchesItsPolicy) {
  const std::regex nonce_attr(R"re(nonce="(\d+)")re");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const SchemeResponse r = get("/app/library");
    // The match holds iterators into r.body, so the response has to stay alive and unchanged while
    // m is in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, nonce_attr));
    const std::string policy(*r.header("Content-Security-Policy"));
    // The browser accepts the nonce of an element only if the header names the same one, so the
    // number is read from the page and looked for in the policy.
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + m[1].str() + "'"), std::string::npos)
        << policy;
    // The semicolon right after the last source shows that nothing was appended to script-src,
    // which is a fixed directive.
    EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval';"), std::string::npos);
    EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
    seen.insert(m[1].str());
  }
  EXPECT_EQ(seen.size(), 2u);
  // Pages without a placeholder get the policy as written.
  EXPECT_EQ(get("/login.html").header("Content-Security-Policy"), options_.content_policy);
}

TEST(ContentPolicy, PerPageFormKeepsFixedDirectives) {
  const std::string policy = "script-src 'self'; style-src 'unsafe-inline'; img-src data:";
  // A counter in place of the random source makes the output predictable: the first placeholder
  // gets 42, the second 43.
  uint64_t n = 41;
  NonceSource counter = [&] { return ++n; };
  const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                           "\"></style><i " + std::string(kStyleNoncePlaceholder) + ">";
  const std::vector<std::string> fixed = {"script-src"};
  const std::vector<std::string> hashes = {"'sha256-abc'"};
  // Each placeholder gets its own nonce, wherever it stands in the page. To style-src are added,
  // in this order, the 'self' it lacked, both nonces and then the hashes.
  PolicedPage p = policy_for_page(page, policy, fixed, hashes, counter);
  EXPECT_EQ(p.body, "<style nonce=\"42\"></style><i 43>");
  EXPECT_EQ(p.policy,
            "script-src 'self'; style-src 'unsafe-inline' 'self' 'nonce-42' 'nonce-43' 'sha256-abc'; img-src "
            "data:");
  // style-src fixed: neither nonces nor hashes join it.
  const std::vector<std::string> both = {"script-src", "style-src"};
  EXPECT_EQ(policy_for_page("x", policy, both, hashes, counter).policy,
            "script-src 'self'; style-src 'unsafe-inline'; img-src data:");
}

TEST(ContentPolicy, HasElevenDirectivesInOrder) {
  const std::string policy = content_policy(BuildSettings::from_build());
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    // Splits at semicolon and space. The last directive has no separator after it, so its end is
    // npos; it is still recorded before the loop stops.
    std::size_t end = policy.find("; ", start);
    std::string d = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(d.substr(0, d.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "worker-src", "style-src",
                                             "font-src", "img-src", "media-src", "connect-src",
                                             "frame-ancestors", "object-src", "base-uri"}));
  EXPECT_FALSE(policy.ends_with(";"));
}

}  // namespace
}  // namespace rovuvirod::desktop

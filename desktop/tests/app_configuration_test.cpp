// The application context, and the page contract played end to end: the
// headless shell judges a page's bridge calls with the context's authority
// and serves the embedded front end.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_configuration.h"
#include "app_icon.h"
#include "page_channel.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/platform/shell_headless.h"

namespace rovuvirod::desktop {
namespace {

namespace shell = platform::shell;

// Pins the built-in configuration by exact counts and values, so adding a window, capability,
// manifest or plugin means changing the numbers here as well.
TEST(AppConfiguration, HoldsTheBuiltInConfiguration) {
  std::vector<std::string> warnings;
  ConfigurationOptions options;
  // A bad icon does not fail the build of the context but is reported through this callback, so
  // the warnings are collected and checked to be empty before the icon is looked at.
  options.warn = [&](const std::string& w) { warnings.push_back(w); };
  auto ctx = generate_app_configuration(embedded_assets(), options).value();
  const AppConfig& cfg = ctx.config;
  ASSERT_EQ(cfg.windows.size(), 1u);
  const auto* main = cfg.find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(cfg.find_window("login"), nullptr);
  EXPECT_EQ(cfg.find_window("about"), nullptr);
  EXPECT_FALSE(main->create);
  EXPECT_TRUE(main->visible && main->decorations && main->use_https_scheme);
  EXPECT_EQ(std::tie(main->width, main->height), std::make_tuple(1600.0, 900.0));
  EXPECT_EQ(main->min_width, 380.0);
  EXPECT_EQ(main->min_height, 200.0);
  // Name, title and version are compared with the package identity rather than with literals, so a
  // release that changes them needs no edit here, while two sources drifting apart still fails.
  EXPECT_EQ(cfg.product_name, ctx.package_identity.name);
  EXPECT_EQ(main->title, ctx.package_identity.name);
  EXPECT_EQ(ctx.package_identity.version.text(), *cfg.version);
  // Directives named here are left as written when a page's policy is made; policy_for_page adds
  // no nonces or hashes to them.
  EXPECT_EQ(cfg.security.fixed_policy_directives, std::vector<std::string>{"script-src"});
  EXPECT_EQ(cfg.security.capabilities.size(), 6u);
  EXPECT_TRUE(ctx.authority->checks_own_commands());
  EXPECT_EQ(ctx.authority->manifests().size(), 18u);

  // Plugins: exactly the two, with the updater's three keys in order.
  ASSERT_EQ(cfg.plugins.size(), 2u);
  auto deep_link = nlohmann::json::parse(cfg.plugins.at("deep-link"));
  EXPECT_EQ(deep_link["desktop"]["schemes"], nlohmann::json::array({"rovuvirod"}));
  // Parsed as ordered_json because the plain json type sorts its keys: the list below would then
  // come out alphabetical whatever order the text has, and the check of the order would prove
  // nothing.
  auto updater = nlohmann::ordered_json::parse(cfg.plugins.at("updater"));
  std::vector<std::string> keys;
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(
      updater["endpoints"][0].get<std::string>().ends_with("/releases/v2/latest/{{target}}-{{arch}}.json"));
  // The setting holds a whole key file in base64, not the bare key. Decoded, it is a comment line
  // and a key line, each ended by a newline, which is why two newlines are counted.
  auto key_file = common::base64_decode(updater["pubkey"].get<std::string>()).value();
  const std::string text(key_file.begin(), key_file.end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");

  // The icon: the group's 32-pixel image, red-green-blue-alpha, its rounded
  // corner transparent and its middle the opaque #1f2a44 of the glyph's field.
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(ctx.window_icon.has_value());
  EXPECT_EQ(ctx.window_icon->width, 32u);
  EXPECT_EQ(ctx.window_icon->height, 32u);
  ASSERT_EQ(ctx.window_icon->rgba.size(), 4096u);
  auto pixel = [&](uint32_t x, uint32_t y) {
    // Rows run from the top without padding, four bytes a pixel: pixel (16, 28) starts at byte (28
    // * 32 + 16) * 4 = 3648 of the 4096.
    const uint8_t* p = &ctx.window_icon->rgba[(y * 32 + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(16, 28), (std::array<uint8_t, 4>{0x1f, 0x2a, 0x44, 0xff}));
}

// Takes the exact 32-pixel image as the reference, then removes it from the choice and expects a
// scaled picture close to it. Whatever the sizes offered, the result has to be 32 by 32, that is
// 4096 bytes.
TEST(WindowIcon, TheGroupsImageOfTheSizeOrTheNearestScaled) {
  const auto group = embedded_icon_group();
  ASSERT_EQ(group.size(), 6u);
  const auto want = platform::shell::load_window_icon(group).value();
  // Only larger and smaller images: the nearest larger one, scaled down.
  const std::span<const uint8_t> others[] = {group[1], group[5], group[4]};  // 16, 256, 64
  const auto scaled = platform::shell::load_window_icon(others).value();
  EXPECT_EQ(scaled.width, 32u);
  ASSERT_EQ(scaled.rgba.size(), 4096u);
  int differing = 0;
  // Adds one for each colour or alpha byte that is more than 48 away from the reference. The limit
  // of 200 is therefore in bytes, not pixels, and allows just under five percent of the 4096.
  for (std::size_t i = 0; i < 4096; ++i) differing += std::abs(int(scaled.rgba[i]) - int(want.rgba[i])) > 48;
  EXPECT_LT(differing, 200);  // the same picture, give or take the edges
  // With nothing but the 16-pixel image on offer it is scaled up instead of being refused.
  const std::span<const uint8_t> small[] = {group[1]};
  EXPECT_EQ(platform::shell::load_window_icon(small).value().rgba.size(), 4096u);

  // Without images, or with one that is no PNG, there is no icon; the
  // context is built all the same, with the warning.
  EXPECT_EQ(platform::shell::load_window_icon({}).error().kind, common::ErrorKind::not_found);
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  // The first image is a good one, yet the group as a whole is refused: one entry that cannot be
  // read is not skipped in favour of the others.
  const std::span<const uint8_t> broken[] = {group[0], gif};
  EXPECT_FALSE(platform::shell::load_window_icon(broken));
  // Sixty bytes keep the PNG signature and the complete header chunk, 33 bytes together, so the
  // data still looks like a PNG and has to be refused for its missing remainder. The string owns
  // the bytes and must outlive the span made from it.
  std::string truncated_png(reinterpret_cast<const char*>(group[0].data()), 60);
  const std::span<const uint8_t> cut[] = {
      {reinterpret_cast<const uint8_t*>(truncated_png.data()), truncated_png.size()}};
  EXPECT_FALSE(platform::shell::load_window_icon(cut));
}

// One name without an embedded file fails the whole list, although "default" before it resolves;
// the message names the missing one.
TEST(AppConfiguration, ReferencesWithoutAFileFail) {
  std::vector<CapabilityEntry> entries = {std::string("default"), std::string("missing")};
  auto r = resolve_capability_entries(entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "capability file missing is not embedded");
}

TEST(SemanticVersion, ParsesAndOrders) {
  auto v = SemanticVersion::parse("26.12.5").value();
  EXPECT_EQ(std::tie(v.major, v.minor, v.patch), std::make_tuple(26u, 12u, 5u));
  EXPECT_TRUE(v.pre_release.empty() && v.build.empty());
  // Each neighbouring pair tests one rule: fewer identifiers sort first, a number sorts before a
  // word, beta.2 comes before beta.11 because numbers are compared by value and not as text, and
  // any pre-release precedes its release.
  const char* ascending[] = {"26.12.5-alpha",  "26.12.5-alpha.1", "26.12.5-alpha.beta",
                             "26.12.5-beta.2", "26.12.5-beta.11", "26.12.5-rc.1",
                             "26.12.5",        "26.12.6",         "27.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(SemanticVersion::parse(ascending[i]).value(), SemanticVersion::parse(ascending[i + 1]).value())
        << ascending[i] << " < " << ascending[i + 1];
  // Build metadata takes no part in the comparison, so b1 and b2 count as equal.
  EXPECT_EQ(SemanticVersion::parse("1.2.3+b1").value(), SemanticVersion::parse("1.2.3+b2").value());
  // Refused in turn for too few parts, too many, a leading zero, an empty pre-release, a leading
  // zero in a numeric pre-release identifier, letters in place of numbers, and empty build
  // metadata.
  for (const char* bad : {"26.12", "26.12.5.1", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3+"})
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

// The program side of the contract, as the shell sees it: the authority as
// guard, the asset server on the application scheme, a few stand-in commands.
class PageContract : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildSettings dev = BuildSettings::from_build();
    // Overrides what the build says about itself, so the context under test is the same in a
    // development and a release build.
    dev.development_build = true;
    ConfigurationOptions options;
    options.settings = dev;
    ctx_ = std::make_unique<AppConfiguration>(generate_app_configuration(embedded_assets(), options).value());
    shell::HeadlessOptions shell_options;
    shell_options.app = {"Rovuvirod", "26.12.5", "com.rovuvirod.RovuvirodDesktop"};
    shell_ = shell::make_headless_shell(shell_options);
    // The callbacks below capture this and use ctx_ on every call, so the context has to outlive
    // the shell. The member order sees to it: shell_ is declared after ctx_ and destroyed before
    // it.
    shell_->set_command_guard([this](const shell::InvokeCall& call) -> common::Status {
      // A call may come without a page address; the authority is then given a null pointer and
      // decides with that.
      const common::Url* url = call.page_url ? &*call.page_url : nullptr;
      if (ctx_->authority->authorize_call(call.command, call.window, call.webview, url)) return {};
      return common::fail(common::ErrorKind::permission_denied, not_allowed_message(call.command));
    });
    shell_->set_invoke_handler([this](const shell::InvokeCall& call, shell::Respond respond) {
      // Recorded before the answer goes out, so a test that has its answer back finds the entry in
      // calls_. A command the guard refuses is not expected here.
      calls_.push_back(call.command + " " + call.payload);
      if (call.command == "session_sign_in")
        respond(common::fail(common::ErrorKind::cancelled, "cancelled"));
      else if (call.command == "deep_link_take_pending")
        respond(std::string("null"));
      else
        respond(std::string("null"));
      return true;
    });
    ASSERT_TRUE(
        shell_->register_scheme(kAppScheme, [this](const shell::SchemeRequest& r, std::string_view origin) {
          return serve_app_request(ctx_->assets, serve_options(*ctx_), r, origin);
        }));
    // The three windows share one definition apart from the label, so different answers to their
    // pages cannot come from how the windows were made.
    for (const char* label : {"main", "login", "about"}) {
      shell::WindowDefinition d = main_window_definition();
      d.label = label;
      ASSERT_TRUE(shell_->create_window(d));
    }
    // The loop gets a thread of its own because the test body blocks while waiting for answers.
    // Guard, handler, scheme and windows are all in place before it starts.
    loop_ = std::thread([this] { shell_->run({}); });
  }
  void TearDown() override {
    // Exit is requested first, since the join waits for run to return; and the join cannot be left
    // out, because destroying a std::thread that is still joinable ends the program.
    shell_->request_exit(0);
    loop_.join();
  }
  // Without an address the channel is attached with an empty optional; with one, the same label
  // can be tried from different origins, as the main page test does.
  std::shared_ptr<shell::testing::PageChannel> page(const char* label, const char* url = nullptr) {
    std::optional<common::Url> u;
    if (url) u = common::parse_url(url).value();
    return shell::testing::PageChannel::attach(*shell_, label, u).value();
  }

  std::unique_ptr<AppConfiguration> ctx_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread loop_;
  std::vector<std::string> calls_;
};

TEST_F(PageContract, TheLoginPageReachesOnlyItsCommands) {
  auto login = page("login");
  EXPECT_EQ(login->invoke("session_sign_in", R"({"signUp":false})"),
            shell::testing::PageAnswer(std::unexpected("cancelled")));
  EXPECT_TRUE(login->invoke("login_quit"));
  EXPECT_TRUE(login->listen("login://prompt"));
  EXPECT_EQ(login->invoke("trpc_fetch"),
            shell::testing::PageAnswer(std::unexpected("Command trpc_fetch not allowed by ACL")));
  EXPECT_EQ(login->invoke("plugin:window|close"),
            shell::testing::PageAnswer(std::unexpected("Command plugin:window|close not allowed by ACL")));
  // Four commands were sent but two arrive: the refused ones stopped at the guard. The second
  // entry also shows that a call without a payload carries an empty object.
  EXPECT_EQ(calls_, (std::vector<std::string>{"session_sign_in {\"signUp\":false}", "login_quit {}"}));
  ASSERT_TRUE(shell_->emit_to("login", "login://prompt", "3"));
  EXPECT_EQ(login->next_event("login://prompt"), "3");
}

TEST_F(PageContract, TheAboutPageSaysItDrewAndClosesItsWindow) {
  auto about = page("about");
  EXPECT_TRUE(about->invoke("app_about_drawn"));
  // Being allowed to report its drawing does not let this page end the program.
  EXPECT_FALSE(about->invoke("app_quit"));
  EXPECT_TRUE(about->invoke("plugin:window|close"));
  // The close runs after the answer, on the loop: a later call is behind it.
  EXPECT_FALSE(about->invoke("app_about_drawn", "{}", std::chrono::milliseconds(200)));
  EXPECT_FALSE(shell_->has_window("about"));
}

TEST_F(PageContract, TheMainPageRunsTheCloseHandshakeAndDrainsDeepLinks) {
  auto main = page("main", "https://localhost:3000/app/library");
  ASSERT_TRUE(main->listen("rovuvirod://close-requested"));
  ASSERT_TRUE(main->invoke("close_handler_ready"));
  ASSERT_TRUE(shell_->emit_to("main", "rovuvirod://close-requested",
                              R"({"requestId":7,"reason":"window","deadlineMs":10000})"));
  auto request = nlohmann::json::parse(main->next_event("rovuvirod://close-requested").value());
  // Taken as JSON text, here 7, so that it can be spliced unquoted into both replies and carries
  // the same id through acknowledgement and decision.
  const std::string id = request["requestId"].dump();
  EXPECT_TRUE(main->invoke("close_request_ack", R"({"requestId":)" + id + "}"));
  EXPECT_TRUE(main->invoke("close_decision", R"({"proceed":true,"requestId":)" + id + "}"));
  EXPECT_EQ(main->invoke("deep_link_take_pending"), shell::testing::PageAnswer("null"));
  EXPECT_TRUE(main->invoke("plugin:window|toggle_maximize"));
  EXPECT_TRUE(shell_->window_state("main")->maximized);
  // The product's own web origin reaches the page's commands but not the shell's app facts.
  auto product =
      page("main", ("https://" + BuildSettings::from_build().product_web_host + "/app/library").c_str());
  EXPECT_TRUE(product->invoke("controller_boot_status"));
  EXPECT_FALSE(product->invoke("plugin:app|version"));
}

TEST_F(PageContract, TheShellServesTheEmbeddedPages) {
  // The query string must not take part in the file lookup. Note the two spellings of the origin:
  // the request has the scheme in front of localhost, the header has it as a host name under
  // https.
  auto r = shell_->fetch(
      "login",
      shell::SchemeRequest{"GET", std::string(kAppScheme) + "://localhost/login.html?prompt=0", {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://" + std::string(kAppScheme) + ".localhost");
  EXPECT_TRUE(r.header("Content-Security-Policy").has_value());
  // Finding readable text in the body shows that the page was decompressed before it was sent.
  EXPECT_NE(r.body.find("session_sign_in"), std::string::npos);
}

}  // namespace
}  // namespace rovuvirod::desktop

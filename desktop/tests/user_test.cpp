// Sign-in as a user meets it, the real program from outside (see
// user_world.h): the login window's button is pressed through its page, the
// browser follows the authorize page, the link comes back through a second
// start of the program, and the page signs out. What a user does with the
// share through a day is in the scenarios of user_scenario_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "user_world.h"

namespace rovuvirod::desktop {
namespace {

using namespace user_world;

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The stored sessions: the keychain's items but the profiles index.
std::vector<fs::path> credential_items(const World& world) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(world.data() / "keychain", ec))
    if (e.is_regular_file() && !e.path().filename().string().ends_with("%23profiles"))
      out.push_back(e.path());
  return out;
}

TEST(User, SignsInThroughTheBrowserUsesTheProductAndSignsOut) {
  RUN_INSIDE_NAMESPACES();
  World world;
  std::ofstream(world.dir() / "controller.json") << R"({"runs": [{}]})";
  Desktop desktop(world, world.dir() / "controller.json");
  desktop.sign_in();
  if (::testing::Test::HasFatalFailure()) return;

  // The authorize page the browser was sent to: PKCE with S256, a state, the
  // callback link, on the product's API host.
  const std::string browsed = read_file(world.browsed());
  EXPECT_TRUE(browsed.starts_with(std::string("https://") + ROVUVIROD_PRODUCT_API_HOST +
                                  "/user_management/authorize?"))
      << browsed;
  auto q = query_of(browsed.substr(0, browsed.find('\n')));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["redirect_uri"], "rovuvirod%3A%2F%2Fauth%2Fcallback");
  // The code was exchanged with the verifier (the double checks it) and the
  // session stored for the owner only.
  EXPECT_NE(world.identity_events().find("authorize 302\nauthenticate authorization_code 200\n"),
            std::string::npos)
      << world.identity_events();
  // The state is published (and the main window shown) before it is saved.
  ASSERT_TRUE(eventually([&] { return !credential_items(world).empty(); }));
  const auto items = credential_items(world);
  for (const auto& item : items)
    EXPECT_EQ(fs::status(item).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << item;
  EXPECT_EQ(desktop.log().find("deep link rejected"), std::string::npos) << desktop.log();

  // The page signs out: the main window goes, the login window comes back,
  // the credentials and the identity service's session end.
  ASSERT_TRUE(desktop.page_invokes("main", "session_sign_out", Json::object(), [&] {
    return desktop.windows() == "login\n";
  })) << desktop.windows();
  EXPECT_TRUE(eventually([&] { return credential_items(world).empty(); }))
      << ::testing::PrintToString(credential_items(world));
  EXPECT_TRUE(eventually([&] {
    const std::string events = world.identity_events();
    return events.find("logout session_") != std::string::npos && events.ends_with(" 200\n");
  })) << world.identity_events();
  EXPECT_EQ(desktop.quit(), 0) << desktop.output();
}

}  // namespace
}  // namespace rovuvirod::desktop

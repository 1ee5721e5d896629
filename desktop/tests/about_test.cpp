// The About window: one window, centred over the main one, invisible until
// its page has drawn, with the four values in its address.
#include "lifecycle/app_menu.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "program/lifecycle.h"
#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop::app_menu {
namespace {

TEST(About, QueryIsFormEncoded) {
  EXPECT_EQ(about_query("26.12.5", "\u00a9 2026 A&B"),
            "name=Rovuvirod&version=26.12.5&build=dev&copyright=%C2%A9+2026+A%26B");
  // Form encoding differs from ordinary percent encoding here: the asterisk stays as it is and the
  // tilde is escaped.
  EXPECT_EQ(form_encode("a*-._~/"), "a*-._%7E%2F");
}

TEST(About, OneCentredWindowShownOnceDrawn) {
  testing::HarnessOptions o;
  o.parts = [](AppOptions& a) { lifecycle::add_lifecycle_services(a, BuildSettings{}); };
  testing::Harness h(o);
  h.start();
  auto main = h.open_main();
  h.on_main([&] {
    (void)h.shell().set_position("main", {100, 50});
    (void)h.shell().set_size("main", {1000, 800});
  });
  EXPECT_EQ(main->invoke("app_about_show").value(), "null");
  auto state = h.shell().window_state("about");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->cloaked);
  EXPECT_EQ(state->title, "About Rovuvirod");
  // Works out to {440, 320}: half of the 680 spare pixels added to 100, half of the 540 added to
  // 50.
  EXPECT_EQ(state->position, (platform::shell::Position{100 + (1000 - 320) / 2, 50 + (800 - 260) / 2}));
  EXPECT_EQ(main->invoke("app_about_show").value(), "null");  // only focuses it
  // Asking again must not reveal the window; the page's own app_about_drawn does that.
  EXPECT_TRUE(h.shell().window_state("about")->cloaked);
  auto about = h.attach("about");
  EXPECT_EQ(about->invoke("app_about_drawn").value(), "null");
  state = h.shell().window_state("about");
  EXPECT_FALSE(state->cloaked);
  EXPECT_TRUE(state->focused);
}

}  // namespace
}  // namespace rovuvirod::desktop::app_menu

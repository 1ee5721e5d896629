// The tray: its menus in every mode, the preference files behind the check
// marks, the keep-awake hold, pause and resume, and the preference commands.
#include "lifecycle/tray.h"
#include "preferences.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "harness.h"
#include "program/lifecycle.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop {
namespace {

using platform::shell::MenuItem;
using testing::Harness;
using testing::HarnessOptions;

// A power layer that grants or refuses as told and counts live holds.
struct FakePower final : platform::power::Power {
  // Read at each request, so a test can switch refusal on between clicks; a hold that was already
  // granted stays live.
  std::atomic<bool> refuse{false};
  // Each Hold keeps its own reference to this counter, so a hold destroyed after the power layer
  // still has a valid number to decrement.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  struct Hold final : platform::power::AwakeHold {
    std::shared_ptr<std::atomic<int>> live;
    // The count goes up here and down in the destructor, so it equals the Hold objects alive: one
    // grant gives 1, its release gives 0 again.
    explicit Hold(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    ~Hold() override { --*live; }
  };
  common::Result<std::unique_ptr<platform::power::AwakeHold>> keep_awake(std::string_view,
                                                                         std::string_view) override {
    if (refuse) return common::fail(common::ErrorKind::permission_denied, "refused");
    return std::unique_ptr<platform::power::AwakeHold>(new Hold(live));
  }
};

// The taskbar theme as the test sets it; every change wakes the watch,
// whether or not the theme moved. Shared with the watcher thread, which may
// outlive the fixture's reference until the program stops.
struct FakeTheme {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool light = false;
  // Changes that wait_change has not reported yet. It is a counter and not a flag, so two calls of
  // set before the watcher runs still give two wake-ups, and a change made before the wait begins
  // is not lost.
  int pending = 0;
  bool fail_open = false;
  void set(bool now) {
    std::lock_guard lock(mutex);
    light = now;
    ++pending;
    changed.notify_all();
  }
  struct Watch final : platform::shell::ThemeWatch {
    std::shared_ptr<FakeTheme> theme;
    explicit Watch(std::shared_ptr<FakeTheme> t) : theme(std::move(t)) {}
    // Gives the value at the time of the call, not at the time of the change that woke the
    // watcher: after set(false) and set(true) in quick succession, both readings may be true.
    bool uses_light_theme() override {
      std::lock_guard lock(theme->mutex);
      return theme->light;
    }
    common::Status wait_change(std::stop_token stop) override {
      std::unique_lock lock(theme->mutex);
      // The wait returns false when a stop is requested and nothing is pending, which becomes the
      // cancelled error. A pending change is still reported after a stop. Waiting with a stop
      // token is what needs the condition_variable_any kind.
      if (!theme->changed.wait(lock, stop, [&] { return theme->pending > 0; }))
        return common::fail(common::ErrorKind::cancelled, "stopped");
      --theme->pending;
      return {};
    }
  };
  // The returned function owns a reference to the theme and reads fail_open when it is called, so
  // a test has to set fail_open before the tray opens its watch.
  static ThemeOpener opener(std::shared_ptr<FakeTheme> theme) {
    return [theme]() -> common::Expected<std::unique_ptr<platform::shell::ThemeWatch>, int> {
      if (theme->fail_open) return std::unexpected(2);
      return std::make_unique<Watch>(theme);
    };
  }
};

// "id:text" per item, "[x]"/"[ ]" for check marks, "(off)" when disabled,
// "--" for separators and ">" before a submenu's items.
std::string describe(const std::vector<MenuItem>& menu) {
  // Each item ends in "|", and a submenu's text goes before its parent's own bar. An item with an
  // empty id, the text "Preferences" and one child "a:A" gives ":Preferences>a:A||", hence the
  // doubled bar in the expected strings.
  std::string out;
  for (const auto& m : menu) {
    if (m.separator) {
      out += "--|";
      continue;
    }
    out += m.id + ":" + m.text;
    // The mark is optional: an absent one prints nothing, while a present false prints "[ ]".
    if (m.checked) out += *m.checked ? "[x]" : "[ ]";
    if (!m.enabled) out += "(off)";
    if (!m.submenu.empty()) out += ">" + describe(m.submenu);
    out += "|";
  }
  return out;
}

class Tray : public ::testing::Test {
 protected:
  // power and theme are declared further down, but their initialisers run before this body, so the
  // lambda finds them set. h is the last member and so is destroyed first, while the fakes it uses
  // still exist.
  Tray() {
    HarnessOptions o;
    o.run_setup = false;  // the tray's state is the test's own
    o.parts = [this](AppOptions& a) {
      lifecycle::add_lifecycle_services(a, BuildSettings{});
      // Assigned after add_lifecycle_services, so the fakes are what remains in tray_system
      // whatever that call put there.
      a.tray_system = {power, FakeTheme::opener(theme)};
    };
    h = std::make_unique<Harness>(o);
  }
  tray::TrayIcon& tray() { return dynamic_cast<tray::TrayIcon&>(*h->app().tray); }
  void pref(const std::string& key, const std::string& content) {
    // An output stream does not create folders, so this comes first. The unnamed stream below is
    // closed at the end of its statement, and a later reader finds the whole content in place of
    // any earlier one.
    std::filesystem::create_directories(h->app().folders.config);
    std::ofstream(h->app().folders.config / key) << content;
  }
  std::string menu() {
    // A fixed text for a missing tray lets wait_until poll this before the icon exists.
    auto t = h->shell().tray();
    return t ? describe(t->menu) : "no tray";
  }
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeTheme> theme = std::make_shared<FakeTheme>();
  std::unique_ptr<Harness> h;
};

TEST_F(Tray, MenusOfEveryMode) {
  App& app = h->app();
  // No preference file exists yet, so these marks are the defaults: two off, automatic updates on.
  const std::string prefs =
      "Preferences>start-at-login:Start at Login[ ]|keep-awake:Keep Awake[ ]|"
      "update-automatically:Update automatically[x]||";
  app.flags.product_window_enabled = false;
  EXPECT_EQ(describe(tray().build_menu(false)),
            "login:Log in\u2026|--|:" + prefs + "quit:Quit Rovuvirod Desktop|");
  // The 9 covers a number outside the known states, which falls back to the disabled starting
  // label. States 1 and 3 share a label, so the text does not tell that a pause is already out.
  const std::pair<uint8_t, std::string> states[] = {{0, "Starting up(off)"},  {1, "Pause processing"},
                                                    {2, "Resume processing"}, {3, "Pause processing"},
                                                    {4, "Resume processing"}, {5, "Could not start(off)"},
                                                    {9, "Starting up(off)"}};
  for (const auto& [state, label] : states) {
    app.flags.paused_by_user = state;
    EXPECT_EQ(describe(tray().build_menu(true)), "open:Open Rovuvirod Desktop|pause-resume:" + label +
                                                     "|show-logs:Show logs|--|:" + prefs +
                                                     "logout:Log out|quit:Quit Rovuvirod Desktop|");
  }
  // The background menu replaces the whole list, preferences included, and is the same signed in
  // or out.
  app.flags.background = true;
  for (bool signed_in : {false, true})
    EXPECT_EQ(describe(tray().build_menu(signed_in)),
              "open:Open Rovuvirod|stop-serving:Stop serving and quit|");
}

TEST_F(Tray, UpdateAutomaticallyIsOffOnlyForAZero) {
  // The content is trimmed and then compared as text: " 0\n" counts as a zero but "00" does not,
  // and an empty or unexpected value leaves updates on.
  const std::pair<std::string, bool> cases[] = {{"0", false}, {" 0\n", false}, {"1", true},
                                                {"no", true}, {"00", true},    {"", true}};
  EXPECT_TRUE(preferences::update_automatically(h->app().folders.config));  // no file
  for (const auto& [content, on] : cases) {
    pref("update-automatically", content);
    EXPECT_EQ(preferences::update_automatically(h->app().folders.config), on) << content;
  }
}

TEST_F(Tray, IconAndRefreshFollowTheState) {
  h->start();
  // Set before create, because the first menu is built there and has to begin with the login item.
  h->app().flags.product_window_enabled = false;
  tray().create();
  auto t = h->shell().tray();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "main");
  EXPECT_EQ(t->tooltip, "Rovuvirod");
  ASSERT_TRUE(t->icon);
  EXPECT_EQ(t->icon->rgba.size(), 65536u);
  EXPECT_EQ(*t->icon, tray::icon_image(false));
  EXPECT_NE(tray::icon_image(true), tray::icon_image(false));
  EXPECT_EQ(t->menu.front().id, "login");
  // "Show logs" while signed out takes the sign-in path; the refresh then
  // shows whatever the state is.
  h->app().flags.product_window_enabled = true;
  h->app().flags.paused_by_user = 1;
  // With no file the preference is on, so this click turns it off; the cleared mark checked at the
  // end comes from it.
  h->shell().choose_menu_item("update-automatically");
  // The refresh is delayed on the test's clock, so time has to move before polling the menu can
  // succeed.
  h->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(
      h->wait_until([&] { return menu().starts_with("open:Open Rovuvirod Desktop|pause-resume:Pause"); }));
  EXPECT_NE(menu().find("update-automatically:Update automatically[ ]"), std::string::npos);
}

TEST_F(Tray, TheIconFollowsTheTaskbarTheme) {
  h->start();
  // Written straight to the field with nothing pending, so the light icon after create comes from
  // the first reading and not from a wake-up.
  theme->light = true;
  tray().create();
  auto icon = [&] { return h->shell().tray()->icon; };
  ASSERT_TRUE(h->shell().tray());
  EXPECT_EQ(*icon(), tray::icon_image(true));
  theme->set(false);
  EXPECT_TRUE(h->wait_until([&] { return *icon() == tray::icon_image(false); }));
  theme->set(false);  // a change that leaves the theme as it was
  theme->set(true);
  EXPECT_TRUE(h->wait_until([&] { return *icon() == tray::icon_image(true); }));
}

TEST_F(Tray, WithoutAThemeWatchTheIconKeepsItsFirstGlyph) {
  h->start();
  theme->fail_open = true;
  tray().create();
  ASSERT_TRUE(h->shell().tray());
  EXPECT_EQ(*h->shell().tray()->icon, tray::icon_image(false));
  theme->set(true);
  h->app().flags.product_window_enabled = true;
  // The refresh gives the test something to wait for: once the menu starts with "open:" a refresh
  // has run, and an icon that is still the first one then means something.
  tray().schedule_refresh();
  h->advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(h->wait_until([&] { return menu().starts_with("open:"); }));
  EXPECT_EQ(*h->shell().tray()->icon, tray::icon_image(false));
}

TEST_F(Tray, KeepAwakeShowsTheHoldAndStoresWhatHappened) {
  App& app = h->app();
  // The click takes effect before on_menu_event returns, so the hold and the count are checked
  // without waiting.
  tray().on_menu_event("keep-awake");
  EXPECT_TRUE(tray().keep_awake_held());
  EXPECT_EQ(*power->live, 1);
  tray().set_keep_awake();  // already held: nothing more
  EXPECT_EQ(*power->live, 1);
  tray().on_menu_event("keep-awake");
  EXPECT_EQ(*power->live, 0);
  // The hold was released just before, so the next click asks for a new one and is refused. The
  // file must then say "0", the outcome and not the wish.
  power->refuse = true;
  tray().on_menu_event("keep-awake");
  EXPECT_FALSE(tray().keep_awake_held());
  std::ifstream in(app.folders.config / "keep-awake");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0");
  // The command answers what the hold did.
  h->start();
  auto page = h->open_main();
  EXPECT_EQ(page->invoke("prefs_set_keep_awake", R"({"enabled":true})").error(),
            "keep-awake could not be updated");
  power->refuse = false;
  EXPECT_EQ(page->invoke("prefs_set_keep_awake", R"({"enabled":true})").value(), "null");
  EXPECT_EQ(page->invoke("prefs_get_keep_awake").value(), "true");
  EXPECT_EQ(page->invoke("prefs_set_update_automatically", R"({"enabled":false})").value(), "null");
  EXPECT_EQ(page->invoke("prefs_get_update_automatically").value(), "false");
  EXPECT_FALSE(page->invoke("prefs_set_update_automatically", R"({"enabled":"yes"})"));
}

TEST_F(Tray, PauseAndResumeThroughTheController) {
  App& app = h->app();
  h->controller().answer("control.pause", [](const ControllerRequest&) -> common::Result<ControllerResponse> {
    return ControllerResponse{500, "{}"};
  });
  h->controller().answer("control.resume",
                         [](const ControllerRequest&) -> common::Result<ControllerResponse> {
                           return ControllerResponse{204, ""};
                         });
  app.flags.paused_by_user = 1;
  tray().on_menu_event("pause-resume");
  // State 1 also holds before the click has any effect, so the wait asks for a recorded request as
  // well. The 500 answer has to leave the state at 1.
  EXPECT_TRUE(h->wait_until(
      [&] { return app.flags.paused_by_user.load() == 1 && !h->controller().requests().empty(); }));
  EXPECT_EQ(h->controller().requests().front().body, "{}");
  app.flags.paused_by_user = 3;  // a pause is out: the item does nothing
  tray().on_menu_event("pause-resume");
  app.flags.paused_by_user = 2;
  tray().on_menu_event("pause-resume");
  // Two requests in all, one pause and one resume, show that the click made in state 3 sent
  // nothing.
  EXPECT_TRUE(h->wait_until(
      [&] { return app.flags.paused_by_user.load() == 1 && h->controller().requests().size() == 2; }));
  EXPECT_EQ(h->controller().requests().back().procedure, "control.resume");
}

}  // namespace
}  // namespace rovuvirod::desktop

// The main window: its build, retries and give-up, the background mode, the
// page-load handling, and where it is placed.
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "harness.h"
#include "lib/placement.h"
#include "lib/window_state.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop {
namespace {

using platform::shell::Monitor;
using platform::shell::Rect;
using platform::shell::WindowDefinition;
using testing::Harness;
using testing::HarnessOptions;

TEST(MainWindow, TheCapabilityScriptFreezesThreeMembers) {
  // The text is compared whole because both protections matter: the freeze keeps a page from
  // changing the members, and the two false attributes keep it from replacing the object.
  EXPECT_EQ(
      lib::capabilities_init_script(),
      "Object.defineProperty(window, '__ROVUVIROD_DESKTOP_CAPABILITIES__', { value: Object.freeze({ "
      "analyticsFetch: true, loadAbort: true, secureScheme: true }), writable: false, configurable: false "
      "});");
}

TEST(MainWindow, BuildsHiddenUndecoratedAndCloakedThenShowsWhenThePageHasDrawn) {
  Harness h;
  h.start();
  h.on_main([&] {
    h.app().flags.product_window_enabled = true;
    h.app().main_window.show_product_window();
  });
  // An empty call on the main thread works as a barrier: the build queued by show_product_window
  // has run by the time it returns.
  h.on_main([] {});
  auto s = h.shell().window_state("main").value();
  EXPECT_TRUE(s.visible && s.cloaked && !s.decorations);  // shown, but not drawn until its page has
  EXPECT_EQ(s.url, "rovuvirod-app://localhost/app/library");
  EXPECT_EQ(s.definition.init_scripts, std::vector<std::string>{lib::capabilities_init_script()});
  // The definition asks for a hidden window although the state above is already visible, so
  // showing is a separate step after creation.
  EXPECT_FALSE(s.definition.visible);
  EXPECT_TRUE(s.definition.clipboard && s.definition.shadow);
  EXPECT_EQ(s.definition.title, "Rovuvirod");
  // Two pairs of checks follow, the minimum size and then the compact frame. Its position comes
  // from centring: (1920 - 960) / 2 = 480 and (1080 - 680) / 2 = 200.
  EXPECT_EQ(std::tie(s.definition.min_width, s.definition.min_height), std::make_tuple(380.0, 200.0));
  // The compact frame, centred in the 1920 × 1080 work area.
  EXPECT_EQ(std::tie(s.size.width, s.size.height, s.position.x, s.position.y),
            std::make_tuple(960, 680, 480, 200));
  EXPECT_TRUE(h.app().flags.main_window_compact.load());
  EXPECT_TRUE(h.app().timings.snapshot()[size_t(lib::Phase::window_build_ms)].has_value());
  // The page loads: uncloaked, shown, framed as the page did not claim the chrome.
  h.attach("main");
  // The handler uncloaks, then shows and focuses: wait for the last step.
  ASSERT_TRUE(h.wait_until([&] {
    auto now = h.shell().window_state("main").value();
    return !now.cloaked && now.focused;
  }));
  s = h.shell().window_state("main").value();
  EXPECT_TRUE(s.visible && s.focused && s.decorations);
  EXPECT_TRUE(h.app().timings.snapshot()[size_t(lib::Phase::window_shown_ms)].has_value());

  // A page that draws its own chrome loses the native frame at its next load.
  auto page = h.attach("main");
  // The claim alone leaves the current frame in place; the attach after it stands for the next
  // page load, where the claim takes effect.
  ASSERT_TRUE(page->invoke("windows_chrome_claim"));
  h.attach("main");
  EXPECT_TRUE(h.wait_until([&] { return !h.shell().window_state("main")->decorations; }));
}

TEST(MainWindow, AnOpenWindowIsOnlyBroughtForward) {
  Harness h;
  h.start();
  h.open_main();
  ASSERT_TRUE(h.shell().focus_window("main"));
  // The failure count and the waiting request are planted as markers. With a window already open,
  // show_product_window must leave both as they are, and the checks at the end read them back.
  h.app().flags.main_window_failures = 3;
  {
    // The request is guarded by its own mutex. The inner block releases it before
    // show_product_window runs, since a std::mutex held here would block other code that needs it.
    std::lock_guard lock(h.app().main_window.pending().mutex);
    h.app().main_window.pending().request = lib::PendingMainWindow{{}, "kept", {}};
  }
  h.app().main_window.show_product_window();
  h.on_main([] {});
  EXPECT_EQ(h.app().flags.main_window_failures.load(), 3u);
  std::lock_guard lock(h.app().main_window.pending().mutex);
  ASSERT_TRUE(h.app().main_window.pending().request.has_value());
  EXPECT_EQ(h.app().main_window.pending().request->url, "kept");
}

TEST(MainWindow, TheLastRequestWinsAndAClearedFlagDropsIt) {
  Harness h;
  h.start();
  h.on_main([&] {
    h.app().flags.product_window_enabled = true;
    // Both requests are made within one main-thread call, so no build can run on that thread
    // between them. The title in the configuration tells which request the window was built from.
    h.app().configuration.config.windows[0].title = "first";
    h.app().main_window.show_product_window();
    h.app().configuration.config.windows[0].title = "second";
    h.app().main_window.show_product_window();
  });
  h.on_main([] {});
  EXPECT_EQ(h.shell().window_state("main")->title, "second");
  EXPECT_EQ(h.app().flags.main_window_failures.load(), 0u);

  // The window has to go first, because with one open the next call would merely bring it forward
  // and queue no build.
  ASSERT_TRUE(h.shell().destroy_window("main"));
  h.on_main([&] {
    h.app().main_window.show_product_window();
    // The flag is cleared after the request but in the same main-thread call, so the build finds
    // it false. It must open no window and also discard the request, or a later build could pick
    // it up.
    h.app().flags.product_window_enabled = false;  // the sign-in gate showed the login window meanwhile
  });
  h.on_main([] {});
  EXPECT_FALSE(h.shell().has_window("main"));
  std::lock_guard lock(h.app().main_window.pending().mutex);
  EXPECT_FALSE(h.app().main_window.pending().request.has_value());
}

TEST(MainWindow, FailedBuildsRetryWithGrowingDelaysThenGiveUp) {
  // Atomic because the refusal callback and the waiting test thread both use it. It is declared
  // before the harness so that it outlives the callback that refers to it.
  std::atomic<int> attempts = 0;
  HarnessOptions o;
  o.shell.refuse_window = [&](const WindowDefinition&) -> common::Status {
    ++attempts;
    return common::fail(common::ErrorKind::unavailable, "no window today");
  };
  Harness h(o);
  h.start();
  h.on_main([&] {
    h.app().flags.product_window_enabled = true;
    h.app().main_window.show_product_window();
  });
  // Nine waits lie between ten attempts. The wait grows to 2000 ms and then stays there, which
  // makes 11,850 ms from the first failure to the last attempt.
  const int delays[] = {100, 250, 500, 1000, 2000, 2000, 2000, 2000, 2000};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.wait_until([&] { return attempts == i + 1; }));
    // The clock stops one millisecond short of the delay, where no new attempt may have happened,
    // and then moves the last one. For the first retry that is 99 ms and then 1 ms.
    h.advance(std::chrono::milliseconds(delays[i] - 1));
    h.on_main([] {});
    EXPECT_EQ(attempts, i + 1);
    h.advance(std::chrono::milliseconds(1));
  }
  // The tenth failure sets no further retry but opens one error dialog.
  ASSERT_TRUE(h.wait_until([&] { return h.shell().dialogs().size() == 1; }));
  EXPECT_EQ(attempts, 10);
  const auto d = *h.shell().dialogs()[0].message;
  EXPECT_EQ(d.title, "Rovuvirod");
  EXPECT_EQ(d.text, "Rovuvirod couldn't open its main window. Please close and relaunch.");
  EXPECT_EQ(d.kind, platform::shell::MessageKind::error);
  EXPECT_EQ(d.ok_label, "Close");
  // A later request starts over at 100 ms.
  h.on_main([&] { h.app().main_window.show_product_window(); });
  // Attempt 11 comes from the new request itself and attempt 12 after 100 ms, the first delay in
  // the table and not the 2000 ms reached before.
  ASSERT_TRUE(h.wait_until([&] { return attempts == 11; }));
  h.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(h.wait_until([&] { return attempts == 12; }));
}

TEST(MainWindow, TheBackgroundModeClosesEveryWindowAndKeepsTheMainWindowsPlace) {
  Harness h;
  h.start();
  h.open_main();
  // A second window shows that the background mode closes more than the main one.
  WindowDefinition about;
  about.label = "about";
  ASSERT_TRUE(h.shell().create_window(about));
  h.on_main([&] { h.app().main_window.set_owner_mode(true); });
  EXPECT_TRUE(h.shell().window_labels().empty());
  EXPECT_FALSE(h.app().flags.product_window_enabled.load());
  EXPECT_TRUE(h.log().contains("[shell] owner mode background"));
  auto file = platform::file::read_file(window_state::file_path(h.app().context), 1 << 20).value();
  // The saved values are those of the compact frame that open_main produced, so they must have
  // been taken while the window still existed.
  auto saved = lib::read_saved_state(file, "main").value();
  EXPECT_EQ(std::tie(saved.width, saved.height, saved.x, saved.y), std::make_tuple(960u, 680u, 480, 200));
  EXPECT_EQ(saved.decorated, true);
  // A build still queued from before finds the flag cleared.
  h.on_main([&] { h.app().main_window.build_main_window(); });
  EXPECT_FALSE(h.shell().has_window("main"));
}

TEST(MainWindow, AGeometrySavedFromAFramedWindowKeepsItsOuterSize) {
  HarnessOptions o;
  o.shell.frame = {16, 39};
  Harness h(o);
  // The state file has to be in place before the harness starts and opens the window, or there
  // would be no geometry to restore.
  std::filesystem::create_directories(h.app().folders.config);
  ASSERT_TRUE(platform::file::write_file_atomic(
      window_state::file_path(h.app().context),
      R"({"main":{"width":1200,"height":800,"x":100,"y":90,"decorated":true}})"));
  h.start();
  h.open_main();
  auto s = h.shell().window_state("main").value();
  EXPECT_EQ(std::tie(s.position.x, s.position.y), std::make_tuple(100, 90));
  // The saved size is that of the content, so the frame is added to it: 1200 + 16 = 1216 and 800 +
  // 39 = 839. The position is used unchanged.
  EXPECT_EQ(std::tie(s.size.width, s.size.height), std::make_tuple(1216, 839));
}

TEST(Placement, FromTheSavedStateOrTheCompactFrame) {
  // The work area is 40 pixels shorter than the monitor. The compact frame is centred in the work
  // area, so y is (1040 - 680) / 2 = 180 and not 200.
  const Monitor full_hd{"a", 0, 0, 1920, 1080, 1.0, Rect{0, 0, 1920, 1040}};
  const Monitor small{"s", 0, 0, 800, 600, 1.0, {}};
  const Monitor hidpi{"h", 0, 0, 2880, 1800, 1.5, {}};
  struct Case {
    const char* name;
    // The initialisers below give width, height, x, y, prev_x, prev_y, maximized and decorated in
    // that order; {} for decorated means the file did not say.
    std::optional<lib::SavedWindowState> saved;
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    double w, h;
    // An empty x and y mean that place sets no position at all.
    std::optional<double> x, y;
    bool maximized, saved_framed, compact;
  };
  using S = lib::SavedWindowState;
  // Saved values are in physical pixels and are divided by the scale: 1500 / 1.5 = 1000 and 300 /
  // 1.5 = 200. A maximized window takes its position from prev_x and prev_y, here 50 and 60. A
  // window at x 1920 starts just where the monitor ends, so it keeps its size but loses its
  // position. A size within a pixel of 960 by 680, a zero width or an empty monitor list leads to
  // the compact frame. An unstated decorated counts as framed; an explicit false does not.
  const Case cases[] = {
      {"no state", std::nullopt, {full_hd}, full_hd, 960, 680, 480, 180, false, false, true},
      {"small work area", std::nullopt, {small}, small, 800, 600, 0, 0, false, false, true},
      {"near the compact size",
       S{961, 679, 10, 10, 0, 0, false, {}, false},
       {full_hd},
       full_hd,
       960,
       680,
       480,
       180,
       false,
       false,
       true},
      {"scaled",
       S{1500, 1050, 300, 150, 0, 0, false, {}, false},
       {hidpi},
       hidpi,
       1000,
       700,
       200,
       100,
       false,
       true,
       false},
      {"maximized",
       S{1920, 1040, 0, 0, 50, 60, true, true, false},
       {full_hd},
       full_hd,
       1920,
       1040,
       50,
       60,
       true,
       true,
       false},
      {"touching only",
       S{800, 600, 1920, 0, 0, 0, false, {}, false},
       {full_hd},
       full_hd,
       800,
       600,
       std::nullopt,
       std::nullopt,
       false,
       true,
       false},
      {"no width",
       S{0, 600, 10, 10, 0, 0, false, {}, false},
       {full_hd},
       full_hd,
       960,
       680,
       480,
       180,
       false,
       false,
       true},
      {"frameless",
       S{1200, 800, 100, 100, 0, 0, false, false, false},
       {full_hd},
       full_hd,
       1200,
       800,
       100,
       100,
       false,
       false,
       false},
      {"no monitor list",
       S{1200, 800, 100, 100, 0, 0, false, {}, false},
       {},
       full_hd,
       960,
       680,
       480,
       180,
       false,
       false,
       true},
      {"no monitors at all",
       std::nullopt,
       {},
       std::nullopt,
       1600,
       900,
       std::nullopt,
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowDefinition config;
    // The configured size matches no expected result except the last case, where without a monitor
    // the definition must come through with its size unchanged.
    config.width = 1600;
    config.height = 900;
    const lib::Placement p = lib::place(config, c.saved, c.monitors, c.primary);
    EXPECT_EQ(std::tie(config.width, config.height), std::tie(c.w, c.h));
    EXPECT_EQ(config.x, c.x);
    EXPECT_EQ(config.y, c.y);
    EXPECT_EQ(config.maximized, c.maximized);
    EXPECT_FALSE(config.center);
    EXPECT_EQ(p.saved_framed, c.saved_framed);
    EXPECT_EQ(p.compact, c.compact);
  }
}

TEST(Placement, ReadsTheWindowStateFileStrictly) {
  // Members the reader has no use for, such as visible, are tolerated, as is an incomplete entry
  // for another window. A null for decorated reads as not stated.
  auto main = lib::read_saved_state(
      R"({"about":{"width":1},"main":{"width":800,"height":600,"x":-5,"y":2,"prev_x":3,"prev_y":4,)"
      R"("maximized":true,"visible":true,"decorated":null,"fullscreen":false}})",
      "main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(std::tie(main->width, main->height, main->x, main->y, main->prev_x, main->prev_y),
            std::make_tuple(800u, 600u, -5, 2, 3, 4));
  EXPECT_TRUE(main->maximized);
  EXPECT_FALSE(main->decorated.has_value());
  // The array form gives the values by position, and those left out at the end become zero, as
  // prev_x does here.
  auto array = lib::read_saved_state(R"({"main":[800,600,1,2]})", "main");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(std::tie(array->width, array->y, array->prev_x), std::make_tuple(800u, 2, 0));
  // One wrong detail is enough to reject the text: a repeated key, a negative width, an x one
  // above the largest 32-bit integer, a string for a boolean, a tenth array element or text after
  // the object. The repeated key inside "other" shows that the check covers the whole document,
  // not just the wanted entry.
  for (const char* bad :
       {R"({"main":{"width":1,"width":2}})", R"({"main":{"width":-1}})", R"({"main":{"x":2147483648}})",
        R"({"main":{"maximized":"yes"}})", R"({"main":[1,2,3,4,5,6,true,null,false,9]})",
        R"({"other":{"a":1,"a":1},"main":{}})", R"({"main":{}} x)", R"({"about":{"width":1}})", "", "[]"})
    EXPECT_FALSE(lib::read_saved_state(bad, "main").has_value()) << bad;
}

TEST(Placement, FrameCompensationAddsTheNativeFrame) {
  platform::shell::HeadlessOptions o;
  o.frame = {16, 39};
  auto shell = platform::shell::make_headless_shell(o);
  common::ManualClock clock;
  auto app = testing::bare_app(*shell, clock, {});
  // No label is set, yet the window is found as "main" below, so that is the label a definition
  // starts with.
  WindowDefinition d;
  d.width = 1000;
  d.height = 700;
  d.decorations = false;
  ASSERT_TRUE(shell->create_window(d));
  // The window grows by the frame while it is still undecorated: 1000 + 16 = 1016 and 700 + 39 =
  // 739. Turning the frame on is left to another step, and a label without a window gives a
  // failure.
  ASSERT_TRUE(lib::compensate_saved_frame(app->context, "main"));
  auto s = shell->window_status("main").value();
  EXPECT_EQ(s.outer_size, (platform::shell::PhysicalSize{1016, 739}));
  EXPECT_FALSE(s.decorated);
  EXPECT_FALSE(lib::compensate_saved_frame(app->context, "gone"));
}

}  // namespace
}  // namespace rovuvirod::desktop

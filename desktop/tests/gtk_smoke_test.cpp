// The real windows: the GTK shell with WebKitGTK web views, under Xvfb. The
// main window opens, its page loads from the application scheme, the page's
// commands pass the command authority, and the window closes through the
// close-request protocol; the About window draws, shows and closes.
//
// Each test runs itself again under an xvfb-run of its own (which must be
// there under CI=true).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/commands.h"
#include "exit/exit_intent.h"
#include "lib/startup_timings.h"
#include "program/app.h"
#include "program/setup.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/shell_gtk.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop {
namespace {

namespace shell = platform::shell;

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Waits in real time; WebKit starts its processes at its own pace.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// _NET_WM_ICON of the window titled `title`, as xprop reads it from the X
// server: width, height, then one ARGB value per pixel.
std::vector<uint64_t> x_window_icon(const std::string& title) {
  auto r = test_support::run_process(
      {"xprop", "-name", title, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+\n", "_NET_WM_ICON"});
  std::vector<uint64_t> out;
  if (!r || r->exit_code != 0) return out;
  const auto eq = r->out.find('=');
  if (eq == std::string::npos) return out;
  std::istringstream in(r->out.substr(eq + 1));
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

std::vector<uint64_t> argb_cardinals(const shell::IconImage& icon) {
  std::vector<uint64_t> out{icon.width, icon.height};
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4)
    out.push_back(uint64_t(icon.rgba[i + 3]) << 24 | uint64_t(icon.rgba[i]) << 16 |
                  uint64_t(icon.rgba[i + 1]) << 8 | icon.rgba[i + 2]);
  return out;
}

constexpr char kInside[] = "ROVUVIROD_GTK_TEST_INSIDE";

// Runs the current test again, alone, under xvfb-run (which must be there
// under CI=true): false in that run, where the test goes on; true in the
// outer one, which is then done. Each test has a display and a WebKit of its
// own.
bool ran_under_xvfb() {
  if (std::getenv(kInside)) return false;
  const std::string xvfb = test_support::find_oracle("xvfb-run");
  if (xvfb.empty()) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test_support::ProcessOptions options;
  options.env = {std::string(kInside) + "=1"};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto r = test_support::run_process(
      {xvfb, "-a", "-s", "-screen 0 1920x1080x24", self_path(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      options);
  if (!r)
    ADD_FAILURE() << r.error().message;
  else
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  return true;
}

#define RUN_UNDER_XVFB() \
  if (ran_under_xvfb()) return

// What the X server says of the window titled `title`: its map state
// ("IsViewable", "IsUnMapped") as xwininfo reads it.
std::string x_map_state(const std::string& title) {
  auto r = test_support::run_process({"xwininfo", "-name", title});
  if (!r || r->exit_code != 0) return "";
  const auto at = r->out.find("Map State: ");
  if (at == std::string::npos) return "";
  return r->out.substr(at + 11, r->out.find('\n', at) - at - 11);
}

// The window's _NET_WM_WINDOW_OPACITY as xprop prints it ("... not found."
// when it has none, as a fully opaque window).
std::string x_opacity(const std::string& title) {
  auto r = test_support::run_process({"xprop", "-name", title, "_NET_WM_WINDOW_OPACITY"});
  return r && r->exit_code == 0 ? r->out : "";
}

struct Judged {
  std::string command;
  bool allowed;
};

// The program on the GTK shell: its App with the real command layer, the
// application scheme, the command authority (every call it judges is noted)
// and the set-up. run() runs the loop on the calling thread while the test's
// steps run beside it.
class GtkProgram : public ::testing::Test {
 protected:
  void start() {
    auto made =
        shell::make_gtk_shell({{"Rovuvirod", "26.12.5", std::string(kIdentifier)}, "rovuvirod-app", 2});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    shell_ = std::move(*made);
    shell::Shell& gtk = *shell_;
    AppOptions o;
    o.shell = &gtk;
    o.clock = &common::real_clock();
    o.configuration = generate_app_configuration(embedded_assets(), {}).value();
    o.folders = {dir / "data", dir / "config", dir / "logs"};
    o.process_start = lib::ProcessStart{common::real_clock().now(), common::real_clock().steady_now()};
    o.launch_origin = "rovuvirod-app://localhost";
    const std::filesystem::path rendition = dir / "rendition.bin";
    std::ofstream(rendition, std::ios::binary) << "012345";
    // Every rendition is this one file.
    class OneRendition final : public RenditionResolver {
     public:
      explicit OneRendition(std::filesystem::path path) : path_(std::move(path)) {}
      common::Expected<std::string, ResolveFailure> resolve(std::string_view, std::string_view) override {
        return path_.string();
      }

     private:
      std::filesystem::path path_;
    };
    o.renditions = std::make_shared<OneRendition>(rendition);
    app_ = std::make_unique<App>(std::move(o));
    App& app = *app_;
    ASSERT_TRUE(
        gtk.register_scheme(kAppScheme, [&app](const shell::SchemeRequest& r, std::string_view origin) {
          return serve_app_request(app.configuration.assets, serve_options(app.configuration), r, origin);
        }));
    gtk.set_invoke_handler([&app](const shell::InvokeCall& call, shell::Respond respond) {
      return app.commands.dispatch(call, respond);
    });
    gtk.set_command_guard([this](const shell::InvokeCall& call) {
      auto verdict = app_->commands.judge(call);
      std::lock_guard lock(m_);
      judged_.push_back({call.command, verdict.has_value()});
      return verdict;
    });
    ASSERT_TRUE(lib::app_setup(app, {"rovuvirod-desktop"}));
  }

  // Runs the loop until the steps are done; the loop's exit code.
  int run(const std::function<void()>& steps) {
    std::thread beside([&] {
      steps();
      gtk().request_exit(0);  // the program stays until it is told to quit
    });
    const int code = gtk().run([this](const shell::RunEvent& e) { return app_->exit.on_run_event(e); });
    beside.join();
    return code;
  }

  bool was_judged(std::string_view command, bool allowed) {
    std::lock_guard lock(m_);
    return std::any_of(judged_.begin(), judged_.end(),
                       [&](const Judged& j) { return j.command == command && j.allowed == allowed; });
  }

  // The product window is shown and its page handles close requests.
  void wait_for_main_page() {
    EXPECT_TRUE(eventually(
        [&] { return app().timings.snapshot()[size_t(lib::Phase::window_shown_ms)].has_value(); }));
    EXPECT_TRUE(eventually([&] { return was_judged("close_handler_ready", true); }));
  }

  shell::Shell& gtk() { return *shell_; }
  App& app() { return *app_; }

  test_support::LogCapture log{"info"};
  test_support::TempDir dir;

 private:
  std::unique_ptr<shell::Shell> shell_;
  std::unique_ptr<App> app_;
  std::mutex m_;
  std::vector<Judged> judged_;
};

TEST_F(GtkProgram, TheMainWindowOpensTalksAndClosesThroughThePage) {
  RUN_UNDER_XVFB();
  start();
  if (HasFatalFailure()) return;
  shell::Shell& gtk = this->gtk();
  App& app = this->app();
  const int code = run([&] {
    // The ready event opens the product window; its page loads from the
    // application scheme and says that it handles close requests.
    wait_for_main_page();
    auto status = gtk.window_status("main");
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_TRUE(status->visible && !status->cloaked && status->decorated);
      EXPECT_EQ(status->inner_size, (shell::PhysicalSize{960, 680}));
    }
    // The window carries the program's icon: the X server holds the 32-pixel
    // image of the context, pixel for pixel, as _NET_WM_ICON.
    ASSERT_TRUE(app.configuration.window_icon.has_value());
    EXPECT_EQ(x_window_icon("Rovuvirod"), argb_cardinals(*app.configuration.window_icon));
    const auto monitors = gtk.monitors();
    EXPECT_FALSE(monitors.empty());
    if (!monitors.empty()) {
      EXPECT_EQ(monitors.front().rect(), (shell::Rect{0, 0, 1920, 1080}));
    }
    // A command the main page may not call is refused by the authority.
    EXPECT_TRUE(
        gtk.eval_script("main", "window.__SHELL_BRIDGE__.invoke('session_sign_in').catch(() => {});"));
    EXPECT_TRUE(eventually([&] { return was_judged("session_sign_in", false); }));
    // Bytes reach the page as an ArrayBuffer; the page reports what it got
    // through a preference the test reads back.
    EXPECT_TRUE(gtk.eval_script(
        "main",
        "const b = window.__SHELL_BRIDGE__;"
        "b.invoke('read_local_file_range', {fileId: 'file_1', name: 'source', start: 3, end: 4})"
        ".then((r) => b.invoke('prefs_set_update_automatically',"
        "  {enabled: !(r instanceof ArrayBuffer && new TextDecoder().decode(r) === '34')}));"));
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(dir / "config" / "update-automatically");
      std::string text;
      return std::getline(in, text) && text == "0";
    }));
    // Closing the window asks the page, which agrees.
    EXPECT_TRUE(gtk.close_window("main"));
    EXPECT_TRUE(eventually([&] { return !gtk.has_window("main"); }));
    EXPECT_TRUE(log.contains("[close] Window request 1 asked the page"));
    EXPECT_TRUE(log.contains("[close] Window request 1: Proceed, joined by nobody"));
    EXPECT_TRUE(was_judged("close_request_ack", true));
    EXPECT_TRUE(was_judged("close_decision", true));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(log.contains("[controller] project files flush: the controller transport is not written yet"));
}

// The title-bar menu's About: the window is mapped while its page draws (a
// page that is not on the screen gets no animation frames), says so, and is
// shown; its page offers no way elsewhere and Escape closes it.
TEST_F(GtkProgram, AboutIsDrawnShownAndClosedByEscape) {
  RUN_UNDER_XVFB();
  ROVU_REQUIRE_ORACLE(xwininfo, "xwininfo");
  start();
  if (HasFatalFailure()) return;
  shell::Shell& gtk = this->gtk();
  const int code = run([&] {
    wait_for_main_page();
    ASSERT_TRUE(gtk.eval_script("main", "window.__SHELL_BRIDGE__.invoke('app_about_show').catch(() => {});"));
    ASSERT_TRUE(eventually([&] { return was_judged("app_about_drawn", true); }))
        << "the About page never drew; the window is " << x_map_state("About Rovuvirod");
    EXPECT_TRUE(eventually([&] {
      auto about = gtk.window_status("about");
      return about && about->visible && !about->cloaked;
    }));
    EXPECT_EQ(x_map_state("About Rovuvirod"), "IsViewable");
    EXPECT_NE(x_opacity("About Rovuvirod").find("not found"), std::string::npos)
        << x_opacity("About Rovuvirod");

    // Nothing on the page leads away from it: the page counts its links and
    // forms and says the number through a command the authority refuses.
    EXPECT_TRUE(gtk.eval_script(
        "about",
        "window.__SHELL_BRIDGE__.invoke('ways_out_' + document.querySelectorAll('a[href], form').length)"
        ".catch(() => {});"));
    EXPECT_TRUE(eventually([&] { return was_judged("ways_out_0", false); }))
        << "the About page links elsewhere";
    // Escape closes the window through the shell's close command.
    EXPECT_TRUE(gtk.eval_script("about", "dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"));
    EXPECT_TRUE(eventually([&] { return !gtk.has_window("about"); }));
    EXPECT_TRUE(was_judged("plugin:window|close", true));
    EXPECT_TRUE(gtk.has_window("main"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace rovuvirod::desktop

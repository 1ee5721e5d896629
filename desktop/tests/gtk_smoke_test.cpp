// The real window: the GTK shell with a WebKitGTK web view, under Xvfb. The
// main window opens, its page loads from the application scheme, the page's
// commands pass the command authority, and the window closes through the
// close-request protocol.
//
// Without a display the test runs itself again under xvfb-run (which must
// be there under CI=true).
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

struct Judged {
  std::string command;
  bool allowed;
};

TEST(GtkShell, TheMainWindowOpensTalksAndClosesThroughThePage) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    ROVU_REQUIRE_ORACLE(xvfb, "xvfb-run");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto r = test_support::run_process(
        {xvfb, "-a", "-s", "-screen 0 1920x1080x24", self_path(),
         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    return;
  }

  test_support::LogCapture log("info");
  test_support::TempDir dir;
  auto made = shell::make_gtk_shell({{"Rovuvirod", "26.12.5", std::string(kIdentifier)}, "rovuvirod-app", 2});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  shell::Shell& gtk = **made;

  std::mutex m;
  std::vector<Judged> judged;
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
    std::expected<std::string, ResolveFailure> resolve(std::string_view, std::string_view) override {
      return path_.string();
    }

   private:
    std::filesystem::path path_;
  };
  o.renditions = std::make_shared<OneRendition>(rendition);
  App app(std::move(o));
  ASSERT_TRUE(gtk.register_scheme(kAppScheme, [&app](const shell::SchemeRequest& r, std::string_view origin) {
    return serve_app_request(app.configuration.assets, serve_options(app.configuration), r, origin);
  }));
  gtk.set_invoke_handler([&app](const shell::InvokeCall& call, shell::Respond respond) {
    return app.commands.dispatch(call, respond);
  });
  gtk.set_command_guard([&](const shell::InvokeCall& call) {
    auto verdict = app.commands.judge(call);
    std::lock_guard lock(m);
    judged.push_back({call.command, verdict.has_value()});
    return verdict;
  });
  ASSERT_TRUE(lib::app_setup(app, {"rovuvirod-desktop"}));
  auto was_judged = [&](std::string_view command, bool allowed) {
    std::lock_guard lock(m);
    return std::any_of(judged.begin(), judged.end(),
                       [&](const Judged& j) { return j.command == command && j.allowed == allowed; });
  };

  // The test's own steps run beside the loop, which this thread runs.
  std::promise<void> steps_done;
  std::thread steps([&] {
    // The ready event opens the product window; its page loads from the
    // application scheme and says that it handles close requests.
    EXPECT_TRUE(
        eventually([&] { return app.timings.snapshot()[size_t(lib::Phase::window_shown_ms)].has_value(); }));
    EXPECT_TRUE(eventually([&] { return was_judged("close_handler_ready", true); }));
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
    // The program stays until it is told to quit.
    gtk.request_exit(0);
    steps_done.set_value();
  });
  const int code = gtk.run([&app](const shell::RunEvent& e) { return app.exit.on_run_event(e); });
  steps.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(log.contains("[controller] project files flush: the controller transport is not written yet"));
}

}  // namespace
}  // namespace rovuvirod::desktop

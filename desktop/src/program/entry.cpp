#include "program/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "exit/exit_intent.h"
#include "lib/test_hook.h"
#include "lib/usage.h"
#include "program/setup.h"
#include "protocol.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod/platform/shell_gtk.h"
#include "rovuvirod/platform/shell_headless.h"
#include "stack_thread.h"
#include "tls_provider.h"

namespace rovuvirod::desktop::lib {
namespace {

namespace shell = platform::shell;

void write_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The web view's console: every log line goes to the pages as "log://log".
class WebviewConsole final : public common::LogSink {
 public:
  explicit WebviewConsole(shell::Shell& shell) : shell_(shell) {}
  void write(const common::LogRecord& record) override {
    nlohmann::json line = {{"level", common::log_level_name(record.level)},
                           {"target", record.target},
                           {"message", record.message}};
    shell_.emit_all("log://log", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  shell::Shell& shell_;
};

void install_log_facility(shell::Shell& shell, const AppFolders& folders) {
  common::set_log_filter(common::LogFilter());  // info and above
  common::remove_log_sinks();
  if (auto made = platform::file::create_dirs(folders.logs); !made) {
    write_line("[startup] log folder " + folders.logs.string() + ": " + made.error().message);
  } else if (auto file = common::make_file_log_sink(folders.logs / "desktop.log", {10u << 20, 5}); !file) {
    write_line("[startup] desktop.log: " + file.error().message);
  } else {
    common::add_log_sink(*file);
  }
  common::add_log_sink(common::make_stderr_log_sink());
  common::add_log_sink(std::make_shared<WebviewConsole>(shell));
}

// SIGINT and SIGTERM ask for an orderly quit, as the tray's quit does.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

void watch_signals(shell::Shell& shell) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([&shell] {
    char byte;
    while (::read(g_signal_pipe[0], &byte, 1) > 0 || errno == EINTR) shell.request_exit(0);
  }).detach();
}

AppFolders app_folders() {
  AppFolders f;
  const auto local = platform::folders::local_app_data();
  const auto roaming = platform::folders::roaming_app_data();
  const std::filesystem::path base_local = local ? *local : std::filesystem::temp_directory_path();
  f.app_data = base_local / kIdentifier;
  f.config = (roaming ? *roaming : base_local) / kIdentifier;
  f.logs = f.app_data / "logs";
  return f;
}

void media_unavailable(shell::SchemeRequest, std::string, shell::SchemeResponder responder) {
  responder.respond(
      shell::SchemeResponse{503, {{"Content-Type", "text/plain"}}, "media is not served in this build"});
}

}  // namespace

void run(int argc, char** argv, const EntryHooks& hooks) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(common::lossy_utf8(argv[i]));

  // Help and version are answered before anything starts.
  if (const InfoRequest asked = info_request(args); asked != InfoRequest::none) {
    const BuildSettings settings = BuildSettings::from_build();
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string text = asked == InfoRequest::help
                                 ? usage_text(settings, ec ? std::filesystem::path(".") : exe.parent_path())
                                 : version_text(settings);
    std::fputs(text.c_str(), stdout);
    end_process(0);
  }

  // 1. The TLS settings, before anything else can make a connection.
  if (auto installed = tls::install_default_provider(); !installed)
    common::fatal(installed.error().message, __FILE__, __LINE__);

  // 2, 3. The one-shot switches, only as the first argument.
  for (const char* name : {"--firewall-allow", "--firewall-remove"}) {
    if (args.size() < 2 || args[1] != name) continue;
    const auto& hook = args[1] == "--firewall-allow" ? hooks.firewall_allow : hooks.firewall_remove;
    if (hook) end_process(hook());
    write_line("[firewall] this build has no firewall rule to change");
    end_process(4);  // the firewall tool could not be run
  }
  if (args.size() > 1 && args[1] == "--remove-file-streaming") {
    // Without file streaming nothing was ever registered: there is nothing to remove.
    const std::optional<std::string> error =
        hooks.remove_file_streaming ? hooks.remove_file_streaming() : std::nullopt;
    if (error) write_line("[file-streaming] remove: " + *error);
    end_process(error ? 1 : 0);
  }

  // 4, 5. The start-up options.
  const BuildSettings settings = BuildSettings::from_build();
  const OriginRules rules{settings.product_web_host, std::string(kAppScheme)};
  auto options =
      read_start_options(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), rules);
  if (!options) {
    write_line("[startup] " + options.error().message);
    end_process(2);
  }
  std::optional<WebviewOrigin> origin;
  if (options->webview_origin) {
    auto accepted = accept_webview_origin(*options->webview_origin, rules, capabilities_init_script());
    if (!accepted) {
      write_line("[startup] " + accepted.error().message);
      end_process(2);
    }
    write_line("[startup] --webview-origin: " + accepted->start_url.href());
    if (accepted->extra_origin) protocol::set_start_origin(*accepted->extra_origin);
    origin = std::move(*accepted);
  }

  // 6, 7. The process start, then the crash reporter.
  common::Clock& clock = common::real_clock();
  const ProcessStart start{clock.now(), clock.steady_now()};
  const std::optional<std::filesystem::path> crash_dir =
      hooks.start_crash_reporter ? hooks.start_crash_reporter() : std::nullopt;

  // 8. The window shell and its facilities, in order.
  const shell::AppInfo info{std::string(kProductName), settings.version, std::string(kIdentifier)};
  std::unique_ptr<shell::Shell> window_shell;
  if (!options->headless) {
    auto gtk = shell::make_gtk_shell({info, std::string(kAppScheme), 4});
    if (gtk)
      window_shell = std::move(*gtk);
    else
      write_line("[startup] no display (" + gtk.error().message + "); running without windows");
  }
  if (!window_shell) {
    shell::HeadlessOptions headless;
    headless.app = info;
    window_shell = shell::make_headless_shell(headless);
  }
  shell::Shell& the_shell = *window_shell;
  const AppFolders folders = app_folders();
  static std::atomic<App*> g_app{nullptr};

  // 8.1 One instance per user: a later start hands over its arguments and ends.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto runtime = platform::folders::runtime_dir(); !runtime) {
    write_line("[startup] single instance: " + runtime.error().message);
  } else if (auto guard = shell::acquire_single_instance(
                 kIdentifier, *runtime, args,
                 [&the_shell](std::vector<std::string> later_args, std::filesystem::path cwd) {
                   (void)the_shell.post_main([later_args = std::move(later_args), cwd = std::move(cwd)] {
                     App* app = g_app.load();
                     if (!app) return;
                     app->links->handle_second_instance(later_args, cwd);
                   });
                 });
             !guard) {
    write_line("[startup] single instance: " + guard.error().message);
  } else if (!*guard) {
    end_process(0);
  } else {
    instance = std::move(*guard);
  }
  // 8.2 The page's HTTP fetch facility has its scopes in the configuration;
  // its commands come with the command layer.
  AppOptions app_options;
  app_options.folders = folders;
  if (hooks.parts) hooks.parts(app_options);
  // 8.3 The media scheme.
  if (auto registered = the_shell.register_async_scheme(
          "rovuvirod-media", app_options.media_scheme ? app_options.media_scheme
                                                      : shell::AsyncSchemeHandler(&media_unavailable));
      !registered)
    common::fatal("building the application failed: " + registered.error().message, __FILE__, __LINE__);
  // 8.4 The log facility.
  install_log_facility(the_shell, folders);
  // 8.5 to 8.8: the shell, opener and dialog facilities are the shell's own;
  // the window-state facility keeps ".window-state.json" in the configuration
  // folder and the main window places itself from it.
  watch_signals(the_shell);

  // 9. The command handler and the guard every call passes.
  the_shell.set_invoke_handler([](const shell::InvokeCall& call, shell::Respond respond) {
    App* app = g_app.load();
    return app && app->commands.dispatch(call, respond);
  });
  the_shell.set_command_guard([](const shell::InvokeCall& call) -> common::Status {
    App* app = g_app.load();
    if (!app) return common::fail(common::ErrorKind::unavailable, "the application is starting");
    return app->commands.judge(call);
  });

  // 10. The generated configuration, on a thread with an 8 MiB stack.
  std::optional<AppConfiguration> context;
  std::string context_error;
  auto built = run_on_stack("generate-context", kContextStack, [&] {
    auto made = generate_app_configuration(embedded_assets());
    if (made)
      context = std::move(*made);
    else
      context_error = made.error().message;
  });
  if (!built && built.error().kind != common::ErrorKind::internal)
    common::fatal("unable to create thread with 8MiB stack", __FILE__, __LINE__);
  if (!built || !context) {
    write_line("[startup] the generated context failed while being created: " +
               (built ? context_error : built.error().message));
    end_process(101);
  }

  // 11. The application, its own origin and the set-up.
  app_options.shell = &the_shell;
  app_options.clock = &clock;
  app_options.configuration = std::move(*context);
  app_options.webview_origin = std::move(origin);
  app_options.process_start = start;
  app_options.background = options->background;
  app_options.launch_origin = settings.launch_origin;
  app_options.crash_data_dir = crash_dir;
  auto* app = new App(std::move(app_options));  // lives until the process ends
  g_app = app;
  if (auto served = the_shell.register_scheme(
          kAppScheme,
          [app](const shell::SchemeRequest& r, std::string_view origin_text) {
            return serve_app_request(app->configuration.assets, serve_options(app->configuration), r,
                                     origin_text);
          });
      !served)
    common::fatal("building the application failed: " + served.error().message, __FILE__, __LINE__);
  if (auto set_up = app_setup(*app, args); !set_up)
    common::fatal("building the application failed: " + set_up.error().message, __FILE__, __LINE__);

  // Whole-program tests drive the pages through a socket of their own.
  std::unique_ptr<TestHook> test_hook;
  if (const char* hook_path = std::getenv(kTestHookVariable); hook_path && *hook_path) {
    auto started = TestHook::start(the_shell, hook_path);
    if (!started)
      write_line("[startup] test hook: " + started.error().message);
    else
      test_hook = std::move(*started);
  }

  // 12. The event loop; its end ends the process.
  const int code = the_shell.run([app](const shell::RunEvent& e) { return app->exit.on_run_event(e); });
  common::remove_log_sinks();
  test_hook.reset();
  instance.reset();
  if (code == kRestartCode) {
    ::execv("/proc/self/exe", argv);
    write_line(std::string("[startup] restart: ") + std::strerror(errno));
    end_process(1);
  }
  end_process(code);
}

}  // namespace rovuvirod::desktop::lib

/*
 * Takes the run events of the program and decides whether an exit goes through, is held back or
 * turns into background running. A quit may pass through on_run_event() more than once: quitting()
 * refuses it while a thread asks the page or queries sessions, and an approved quit is requested
 * again with the same exit code. One-shot flags, cleared as they are read, tell a later pass which
 * question is already settled. Only then does the last stage stop serving, flush and shut the
 * controller down. Window events also lead here, to drop the page's calls and to reveal the window
 * once its page has loaded.
 */
#include "exit/exit_intent.h"

#include <fmt/format.h>

#include <future>

#include "controller_client.h"
#include "exit/main_window_close_guard.h"
#include "exit/nle_session.h"
#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "ipc/work_helpers.h"
#include "lib/startup_timings.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/desktop/updater.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::exit_intent {
namespace {

using platform::shell::RunEvent;
using platform::shell::RunEventKind;
using platform::shell::WindowEventKind;
namespace cr = close_request;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::exit_intent";
constexpr std::string_view kNleTarget = "rovuvirod_desktop_lib::nle_session";
constexpr std::string_view kUninstallTarget = "rovuvirod_desktop_lib::uninstall";
constexpr std::string_view kUpdaterTarget = "rovuvirod_desktop_lib::updater";

// Callers get no status back and go on as if the thread runs. quitting() relies on that: it
// refuses the exit and leaves it to the new thread to carry the quit on.
void spawn_or_die(ExitParts& app, std::function<void()> body) {
  auto spawned = app.context.spawn_thread({}, std::move(body));
  ROVU_CHECK(spawned.has_value(), "failed to spawn thread");
}

void guard_off(ExitParts& app) {
  main_window_close_guard::set_guard(app, main_window_close_guard::Guard::off);
}

// Whether the controller took the opt-out; the failure's text otherwise.
common::Status opt_out(ExitParts& app) {
  auto client = ROVU_TRY(app.controller.client());
  ControllerRequest request;
  request.procedure = std::string(procedures::kSetPreferences);
  request.body = R"({"stayAvailable":false})";
  request.timeout = procedures::kSetPreferencesTimeout;
  auto response = ROVU_TRY(client->send(request));
  auto json = ROVU_TRY(parse_controller_answer(response.body));
  const nlohmann::json data = ROVU_TRY(trpc_result_data(json));
  // Stays null when the field is missing or not a boolean. Only an explicit false counts as
  // success: true fails with "controller answered stayAvailable true", a missing field with
  // "controller answered stayAvailable none".
  const nlohmann::json* seen = nullptr;
  if (data.is_object())
    if (auto it = data.find("stayAvailable"); it != data.end() && it->is_boolean()) seen = &*it;
  if (seen && !seen->get<bool>()) return {};
  return common::fail(common::ErrorKind::unavailable,
                      fmt::format("controller answered stayAvailable {}", seen ? "true" : "none"));
}

// The last stage of a quit, on the main thread; true refuses the exit.
bool last_stage(ExitParts& app) {
  const ExitIntent intent = current_exit_intent(app);
  if (intent == ExitIntent::StayAvailable) {
    // The exchange makes the switch to background happen once; a further quit while already in the
    // background is still refused but does not set the owner mode again.
    if (!app.state.flags.background.exchange(true)) app.main_window.set_owner_mode(true);
    return true;
  }
  // Has to come before the shutdown request below, because turning the stay-available setting off
  // needs a controller that still answers.
  stop_serving(app, intent);
  file_streaming::quit_flush(app.context.clock,
                             app.file_streaming ? app.file_streaming->read_reporter() : nullptr);
  app.controller_host.flush_project_files();
  if (auto managed = app.controller_host.managed()) {
    // The manager is used under the mutex of its holder, here and in loop_end().
    std::lock_guard lock(managed->mutex);
    managed->manager->request_shutdown("quit");
  }
  return false;
}

// Returns true to hold the exit back. For an ordinary quit with code 0, the first pass asks the
// page and returns true; on Proceed, wait_for_quit_decision() sets exit_approved and requests exit
// 0, and the second pass skips the question and moves on to the sessions.
bool quitting(ExitParts& app, int exit_code) {
  // Reading clears the approval, so it covers one pass and a later quit asks the page afresh.
  const bool approved = app.state.flags.exit_approved.exchange(false);
  if (!approved && exit_code != kRestartCode && !app.state.flags.uninstalling.load()) {
    auto start = app.close_requests.begin(cr::CloseReason::Quit);
    if (auto* asked = std::get_if<cr::Asked>(&start)) {
      // std::function needs a callable that can be copied, so the receiver sits behind a
      // shared_ptr and copies of the lambda share it.
      spawn_or_die(app, [&app, id = std::move(asked->request_id),
                         answers = std::make_shared<cr::AnswerReceiver>(std::move(asked->answers)),
                         exit_code]() mutable {
        wait_for_quit_decision(app, std::move(id), std::move(*answers), exit_code);
      });
      return true;
    }
    // The exit is refused whether or not it could join. If it joined a window close,
    // finish_window_close() requests it again; if not, this quit is dropped. GoAhead matches
    // neither branch and falls through to the next stage.
    if (std::holds_alternative<cr::Busy>(start)) {
      app.close_requests.join_window_close_for_quit(exit_code);
      return true;
    }
  }
  // Read before the restart check, so a restart clears the mark too and it cannot carry over to a
  // later quit.
  const bool asked_about_sessions = app.state.flags.nle_ask_done.exchange(false);
  if (exit_code == kRestartCode) {
    guard_off(app);
    ROVU_LOG_INFO(kLogTarget, "[agents] restart pending; skipping agent teardown");
    return false;
  }
  // Sessions matter only when the program would really end: StayAvailable keeps it running in the
  // background, and uninstalling skips the question.
  if (!asked_about_sessions && !app.state.flags.uninstalling.load()) {
    const ExitIntent intent = current_exit_intent(app);
    if (intent == ExitIntent::Quit || intent == ExitIntent::StopServing) {
      // One query runs at a time. A second quit that arrives meanwhile is held back as well, and
      // its exit code is not passed on; the query under way carries the code of the first.
      if (!app.state.flags.nle_ask_open.exchange(true))
        spawn_or_die(app, [&app, exit_code] {
          nle_session::query_nle_sessions(app.context, app.state.flags, app.controller, exit_code);
        });
      else
        ROVU_LOG_INFO(kNleTarget, "[nle] quit while its session ask is out; that ask decides");
      return true;
    }
  }
  guard_off(app);
  return last_stage(app);
}

void loop_end(ExitParts& app) {
  if (auto managed = app.controller_host.managed()) {
    std::lock_guard lock(managed->mutex);
    managed->manager->kill_controller();
  }
  if (app.file_streaming) app.file_streaming->stop_engines();
  // Deletions come last, once the controller has been killed and the streaming engines stopped,
  // since files still in use can keep a folder from being removed. A failure is logged and the
  // remaining paths are still tried.
  for (const std::filesystem::path& path : app.state.take_exit_deletions()) {
    if (auto removed = platform::file::remove_tree(path); !removed)
      ROVU_LOG_WARN(kUninstallTarget,
                    fmt::format("[uninstall] left {} at exit: {}", path.string(), removed.error().message));
  }
}

void main_window_destroyed(ExitParts& app) {
  app.trpc_requests.abort_all();
  app.trpc_subscriptions.abort_all();
  guard_off(app);
  // Closes the channel of a pending request. A quit that the page had acknowledged has no deadline
  // any more and would otherwise wait for a page that no longer exists.
  app.close_requests.reset();
}

void ready(ExitParts& app) {
  app.state.timings.mark(lib::Phase::ready_event_ms);
  // An uninstall run opens no window, starts no sign-in and does not wait for the controller.
  if (app.state.flags.uninstalling.load()) return;
  spawn_or_die(app, [&app] {
    if (app.sign_in_gate) return app.sign_in_gate->run();
    // No sign-in layer in this build: the product window opens as for a
    // signed-in user.
    (void)app.context.shell.post_main([&app] {
      // Checked on the main thread at the moment of showing, because the program may have gone to
      // the background after this work was posted.
      if (app.state.flags.background.load()) return;
      app.state.flags.product_window_enabled = true;
      app.main_window.show_product_window();
      app.state.menu_changed.raise();
    });
  });
  // Runs on a thread of its own, so a slow controller does not delay the sign-in or the window.
  spawn_or_die(app, [&app] { lib::wait_for_controller_ready(app.context, app.state, app.controller_host); });
}

}  // namespace

std::string_view intent_name(ExitIntent intent) {
  switch (intent) {
    case ExitIntent::StopServing:
      return "StopServing";
    case ExitIntent::Uninstalling:
      return "Uninstalling";
    case ExitIntent::StayAvailable:
      return "StayAvailable";
    case ExitIntent::Quit:
      return "Quit";
  }
  return "Quit";
}

// The order of the tests is the priority. An explicit quit request wins even if organizations are
// set to stay available: with quit_requested set and two of them listed, the result is
// StopServing, not StayAvailable. A missing list and an empty one both give Quit.
ExitIntent current_exit_intent(const ExitParts& app) {
  if (app.state.flags.quit_requested.load()) return ExitIntent::StopServing;
  if (app.state.flags.uninstalling.load()) return ExitIntent::Uninstalling;
  if (auto orgs = app.state.stay_available_orgs(); orgs && !orgs->empty()) return ExitIntent::StayAvailable;
  return ExitIntent::Quit;
}

// True refuses what the event asks for, which concerns exit and close requests; the other events
// return false. An exit request with a code is a real quit, while one without a code is refused
// outright.
bool on_run_event(ExitParts& app, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::exit_requested:
      if (event.exit_code) return quitting(app, *event.exit_code);
      // The last window went away: the program stays in the tray.
      if (auto pusher = app.state.pusher_thread.get()) (*pusher)->unpark();
      return true;
    case RunEventKind::exit:
      loop_end(app);
      return false;
    case RunEventKind::ready:
      ready(app);
      return false;
    case RunEventKind::menu:
      if (app.tray) app.tray->on_menu_event(event.menu_id);
      return false;
    case RunEventKind::window:
      // Events of other windows must stop here, since destroying one of them would otherwise abort
      // the main page's calls and reset its close requests.
      if (!event.window || event.window->label != lib::kMainLabel) return false;
      switch (event.window->kind) {
        case WindowEventKind::close_requested:
          return main_window_close_guard::on_close_requested(app, event.window->label);
        case WindowEventKind::destroyed:
          main_window_destroyed(app);
          return false;
        case WindowEventKind::page_load_started:
        case WindowEventKind::page_load_finished:
          handle_page_load(app, *event.window);
          return false;
        default:
          return false;
      }
    default:
      return false;
  }
}

void stop_serving(ExitParts& app, ExitIntent intent) {
  // Callers can pass whatever intent they have; anything but an explicit stop leaves the setting
  // as it is.
  if (intent != ExitIntent::StopServing) return;
  if (auto taken = opt_out(app))
    ROVU_LOG_INFO(kTarget, "[exit] stop serving: staying available turned off");
  else
    ROVU_LOG_WARN(kTarget,
                  fmt::format("[exit] stop serving: the controller did not take the opt-out ({}); turning "
                              "it off for this computer's login only",
                              taken.error().message));
  // Done whether or not the controller agreed, so that at least this computer's login entry no
  // longer keeps the program available.
  if (app.login_entry) app.login_entry->set_stay_available(false);
}

void wait_for_quit_decision(ExitParts& app, std::string request_id, cr::AnswerReceiver answers,
                            int exit_code) {
  auto [decision, joiner] = app.close_requests.wait_for_decision(cr::CloseReason::Quit, request_id, answers);
  // Nothing to undo on Stay: the exit was refused when the question was asked, and it ends by not
  // being requested again. The joiner is not looked at because only window closes accept one.
  if (decision != cr::CloseDecision::Proceed) return;
  app.state.flags.exit_approved = true;
  app.context.shell.request_exit(exit_code);
}

void restart_for_update(ExitParts& app) {
  // Stands when begin() returns GoAhead. The other two outcomes block for an answer, so this must
  // not run on the main thread.
  cr::CloseDecision decision = cr::CloseDecision::Proceed;
  auto start = app.close_requests.begin(cr::CloseReason::Update);
  if (auto* asked = std::get_if<cr::Asked>(&start))
    decision =
        app.close_requests.wait_for_decision(cr::CloseReason::Update, asked->request_id, asked->answers)
            .first;
  else if (std::holds_alternative<cr::Busy>(start))
    decision = app.close_requests.join_window_close_for_update();
  if (decision == cr::CloseDecision::Stay) {
    ROVU_LOG_INFO(kUpdaterTarget, "updater: restart cancelled by the page");
    return;
  }
  // Lets one installation run at a time. After a success the flag stays set; only a failure clears
  // it, so that the restart can be tried again.
  if (app.state.flags.update_restart_running.exchange(true)) return;
  // Shared between this thread and the spawned task, so the promise lives until both are finished
  // with it.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto installed = done->get_future();
  app.context.spawn([&app, done] {
    done->set_value(
        app.updater ? app.updater->install_at_restart()
                    : common::fail(common::ErrorKind::unsupported, "this build does not install updates"));
  });
  if (auto status = installed.get(); !status) {
    app.state.flags.update_restart_running = false;
    ROVU_LOG_ERROR(kUpdaterTarget, fmt::format("updater: relaunch: {}", status.error().message));
  }
}

namespace {
constexpr std::string_view kPageLoadTarget = "rovuvirod_desktop_lib::main_window";
}  // namespace

void handle_page_load(ExitParts& app, const platform::shell::WindowEvent& event) {
  if (event.kind == platform::shell::WindowEventKind::page_load_started) {
    // The calls belong to the page that is being replaced and are dropped before the new page
    // starts its own.
    app.trpc_subscriptions.abort_all();
    app.trpc_requests.abort_all();
    return;
  }
  if (event.label != lib::kMainLabel || event.kind != platform::shell::WindowEventKind::page_load_finished)
    return;
  // The claim counts for one page load: a page that wants the window without the system frame has
  // to claim it again before its next load finishes.
  const bool claim = app.state.flags.chrome_claimed.exchange(false);
  auto status = app.context.shell.window_status(lib::kMainLabel);
  // The frame should be the opposite of the claim, so equal values mean a change is due. With
  // claim true and decorated true the frame is removed; with claim false and decorated true
  // nothing happens. An unreadable status sets the frame to be sure.
  if (!status || status->decorated == claim)
    if (auto framed = app.context.shell.set_decorations(lib::kMainLabel, !claim); !framed)
      ROVU_LOG_WARN(kPageLoadTarget, fmt::format("[main_window] set frame: {}", framed.error().message));
  status = app.context.shell.window_status(lib::kMainLabel);
  // A window that is already visible ends here, so reloading its page neither shows it again nor
  // takes the focus.
  if (!status || !status->cloaked) return;
  // Comes after the frame was set, so the user does not see the frame change. If uncloaking fails,
  // the window is still shown and focused.
  if (auto uncloaked = lib::set_window_cloaked(app.context, lib::kMainLabel, false); !uncloaked)
    ROVU_LOG_WARN(kPageLoadTarget, fmt::format("[main_window] uncloak: {}", uncloaked.error().message));
  (void)app.context.shell.show_window(lib::kMainLabel);
  if (app.state.timings.mark(lib::Phase::window_shown_ms)) lib::log_startup_timing(app.state);
  (void)app.context.shell.focus_window(lib::kMainLabel);
}

// This and the following members pass the held parts on to free functions. The exit_intent
// qualifier is needed because the bare name would find the member itself.
bool ExitPath::on_run_event(const platform::shell::RunEvent& event) {
  return exit_intent::on_run_event(parts_, event);
}

ExitIntent ExitPath::current_exit_intent() const {
  return exit_intent::current_exit_intent(parts_);
}

void ExitPath::stop_serving(ExitIntent intent) {
  exit_intent::stop_serving(parts_, intent);
}

void ExitPath::restart_for_update() {
  exit_intent::restart_for_update(parts_);
}

common::Status ExitPath::close_guard(std::string_view window, std::string_view value) {
  return main_window_close_guard::main_window_close_guard(parts_, window, value);
}

void ExitPath::handle_page_load(const platform::shell::WindowEvent& event) {
  exit_intent::handle_page_load(parts_, event);
}

}  // namespace rovuvirod::desktop::exit_intent

/*
 * Decides whether a close of the main window goes through, using a guard value that the page's
 * command, the main thread and a timer thread all change. A close under skip is refused, moves the
 * guard to asked, tells the page and starts the timer; one under block is refused and brings the
 * window forward. Otherwise the guard goes off, and the close needs a stored approval or the
 * go-ahead of the close requests. Only then are the window states saved and the controller allowed
 * to rest.
 */
#include "exit/main_window_close_guard.h"

#include <fmt/format.h>

#include <cstdio>

#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "ipc/work_helpers.h"
#include "lib/window_state.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"

namespace rovuvirod::desktop::main_window_close_guard {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::main_window_close_guard";
constexpr std::string_view kMain = "main";

// Changes the guard only if it still holds `from`, so a value set meanwhile by another thread
// survives; false means nothing was changed.
bool swap_guard(exit_intent::ExitParts& app, Guard from, Guard to) {
  uint8_t expected = uint8_t(from);
  return app.state.flags.close_guard.compare_exchange_strong(expected, uint8_t(to));
}

void spawn_or_die(exit_intent::ExitParts& app, std::function<void()> body) {
  auto spawned = app.context.spawn_thread({}, std::move(body));
  ROVU_CHECK(spawned.has_value(), "failed to spawn thread");
}

// The close goes ahead: what is kept of the window, and the controller may rest.
void closing(exit_intent::ExitParts& app) {
  // A failed save is only reported on stderr; the close goes on without it.
  if (auto saved = window_state::save_all(app.context); !saved)
    std::fputs(("[startup] save_window_state(main): " + saved.error().message + "\n").c_str(), stderr);
  app.state.main_webview_released.raise();
  if (const ipc::ControllerRest* rest = app.controller_rest) {
    app.context.spawn([rest] { rest->quiesce_if_idle(); });
    app.context.spawn([rest] { rest->unload_search_models(); });
  }
}

}  // namespace

Guard guard(const exit_intent::ExitParts& app) {
  return Guard(app.state.flags.close_guard.load());
}

void set_guard(exit_intent::ExitParts& app, Guard value) {
  app.state.flags.close_guard = uint8_t(value);
}

bool on_close_requested(exit_intent::ExitParts& app, std::string_view label) {
  uint8_t found = uint8_t(Guard::skip);
  // When the exchange fails it writes the actual value into found, so found stays skip only if
  // this call moved the guard to asked. Under block, for instance, found becomes block and the
  // guard keeps its value.
  app.state.flags.close_guard.compare_exchange_strong(found, uint8_t(Guard::asked));
  if (Guard(found) == Guard::skip) {
    if (auto sent = app.context.shell.emit_to(label, kOnboardingEvent, "null"); !sent)
      ROVU_LOG_WARN(kTarget, fmt::format("[onboarding] close-requested emit: {}", sent.error().message));
    spawn_or_die(app, [&app] { onboarding_close_fallback(app); });
    return true;
  }
  if (Guard(found) == Guard::block) {
    (void)app.context.shell.set_minimized(label, false);
    (void)app.context.shell.focus_window(label);
    return true;
  }
  // Off, or asked: a second close while the onboarding question is out is an
  // ordinary close.
  set_guard(app, Guard::off);
  // Reading the approval also clears it: it lets one close through, and the next close has to ask
  // again.
  if (!app.state.flags.window_close_approved.exchange(false)) {
    auto start = app.close_requests.begin(close_request::CloseReason::Window);
    if (std::holds_alternative<close_request::Busy>(start)) return true;
    if (auto* asked = std::get_if<close_request::Asked>(&start)) {
      // The page's answer is waited for on another thread, so this close is refused now.
      // std::function needs a copyable callable, hence the receiver behind a shared_ptr.
      spawn_or_die(
          app,
          [&app, l = std::string(label), id = std::move(asked->request_id),
           answers = std::make_shared<close_request::AnswerReceiver>(std::move(asked->answers))]() mutable {
            app.close_requests.finish_window_close(std::move(l), std::move(id), std::move(*answers));
          });
      return true;
    }
  }
  closing(app);
  return false;
}

void onboarding_close_fallback(exit_intent::ExitParts& app) {
  // False from the sleep means the program is stopping, and the window is then left alone.
  if (!app.context.clock.sleep_for(kOnboardingFallback, app.context.stopping())) return;
  // The guard is no longer asked if the page answered off or block, or if a second close came in;
  // the swap then fails and this thread does nothing.
  if (swap_guard(app, Guard::asked, Guard::off) && app.context.shell.has_window(kMain))
    (void)app.context.shell.close_window(kMain);
}

common::Status main_window_close_guard(exit_intent::ExitParts& app, std::string_view window,
                                       std::string_view value) {
  if (window != kMain) return fail(ErrorKind::permission_denied, std::string(kOnlyMain));
  if (value == "off") {
    set_guard(app, Guard::off);
  } else if (value == "block") {
    set_guard(app, Guard::block);
  } else if (value == "skip") {
    // Only off and block turn into skip. While the guard is asked both swaps fail, so a repeated
    // skip neither asks the page anew nor disarms the running fallback.
    if (!swap_guard(app, Guard::off, Guard::skip)) swap_guard(app, Guard::block, Guard::skip);
  } else if (value == "close") {
    // The guard goes off before the close: under block, a close request raised by this call would
    // be refused.
    set_guard(app, Guard::off);
    return app.context.shell.close_window(window);
  } else {
    return fail(ErrorKind::invalid_argument,
                fmt::format("unknown variant `{}`, expected one of `off`, `block`, `skip`, `close`", value));
  }
  return {};
}

}  // namespace rovuvirod::desktop::main_window_close_guard

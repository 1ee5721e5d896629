#include "main_window_close_guard.h"

#include <fmt/format.h>

#include <cstdio>

#include "app.h"
#include "close_request.h"
#include "ipc/work_helpers.h"
#include "rovuvirod/common/log.h"
#include "window_state.h"

namespace rovuvirod::desktop::main_window_close_guard {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::main_window_close_guard";
constexpr std::string_view kMain = "main";

bool swap_guard(App& app, Guard from, Guard to) {
  uint8_t expected = uint8_t(from);
  return app.flags.close_guard.compare_exchange_strong(expected, uint8_t(to));
}

void spawn_or_die(App& app, std::function<void()> body) {
  auto spawned = app.spawn_thread({}, std::move(body));
  ROVU_CHECK(spawned.has_value(), "failed to spawn thread");
}

// The close goes ahead: what is kept of the window, and the controller may rest.
void closing(App& app) {
  if (auto saved = window_state::save_all(app.context); !saved)
    std::fputs(("[startup] save_window_state(main): " + saved.error().message + "\n").c_str(), stderr);
  app.program_state().main_webview_released.raise();
  if (const ipc::ControllerRest* rest = app.controller_rest.get()) {
    app.spawn([rest] { rest->quiesce_if_idle(); });
    app.spawn([rest] { rest->unload_search_models(); });
  }
}

}  // namespace

Guard guard(const App& app) {
  return Guard(app.flags.close_guard.load());
}

void set_guard(App& app, Guard value) {
  app.flags.close_guard = uint8_t(value);
}

bool on_close_requested(App& app, std::string_view label) {
  uint8_t found = uint8_t(Guard::skip);
  app.flags.close_guard.compare_exchange_strong(found, uint8_t(Guard::asked));
  if (Guard(found) == Guard::skip) {
    if (auto sent = app.shell.emit_to(label, kOnboardingEvent, "null"); !sent)
      ROVU_LOG_WARN(kTarget, fmt::format("[onboarding] close-requested emit: {}", sent.error().message));
    spawn_or_die(app, [&app] { onboarding_close_fallback(app); });
    return true;
  }
  if (Guard(found) == Guard::block) {
    (void)app.shell.set_minimized(label, false);
    (void)app.shell.focus_window(label);
    return true;
  }
  // Off, or asked: a second close while the onboarding question is out is an
  // ordinary close.
  set_guard(app, Guard::off);
  if (!app.flags.window_close_approved.exchange(false)) {
    auto start = app.close_requests.begin(close_request::CloseReason::Window);
    if (std::holds_alternative<close_request::Busy>(start)) return true;
    if (auto* asked = std::get_if<close_request::Asked>(&start)) {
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

void onboarding_close_fallback(App& app) {
  if (!app.clock.sleep_for(kOnboardingFallback, app.stopping())) return;
  if (swap_guard(app, Guard::asked, Guard::off) && app.shell.has_window(kMain))
    (void)app.shell.close_window(kMain);
}

common::Status main_window_close_guard(App& app, std::string_view window, std::string_view value) {
  if (window != kMain) return fail(ErrorKind::permission_denied, std::string(kOnlyMain));
  if (value == "off") {
    set_guard(app, Guard::off);
  } else if (value == "block") {
    set_guard(app, Guard::block);
  } else if (value == "skip") {
    if (!swap_guard(app, Guard::off, Guard::skip)) swap_guard(app, Guard::block, Guard::skip);
  } else if (value == "close") {
    set_guard(app, Guard::off);
    return app.shell.close_window(window);
  } else {
    return fail(ErrorKind::invalid_argument,
                fmt::format("unknown variant `{}`, expected one of `off`, `block`, `skip`, `close`", value));
  }
  return {};
}

}  // namespace rovuvirod::desktop::main_window_close_guard

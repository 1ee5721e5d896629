// The end of things: the run-event handler of the event loop (exit requests,
// the end of the loop, the main window's events, the ready event), the exit
// intent that decides whether a quit stops the program or keeps it serving in
// the background, and the update restart.
//
// A quit passes up to three stages, each of which can hold the exit request
// back and later ask the shell to exit again with the same code: the page
// (close request "quit"), the editing-program sessions, and the exit intent.
// Restart requests skip all three; during an uninstall the first two are
// skipped.
#pragma once

#include <cstdint>
#include <string>

#include "close_request.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::exit_intent {

enum class ExitIntent : uint8_t { StopServing, Uninstalling, StayAvailable, Quit };
std::string_view intent_name(ExitIntent intent);

ExitIntent current_exit_intent(const App& app);

// The run-event handler; on the main thread. True refuses a preventable event.
bool on_run_event(App& app, const platform::shell::RunEvent& event);

// Withdraws this device from staying available; only for StopServing.
void stop_serving(App& app, ExitIntent intent);

// Body of the thread an asked quit starts.
void wait_for_quit_decision(App& app, std::string request_id, close_request::AnswerReceiver answers,
                            int exit_code);

// Body of the thread the update restart command starts.
void restart_for_update(App& app);

}  // namespace rovuvirod::desktop::exit_intent

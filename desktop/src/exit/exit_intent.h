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

#include "exit/close_request.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
struct AppContext;
class ControllerHost;
class ControllerLink;
class FileStreaming;
class LoginEntry;
class ProgramState;
class SignInGate;
class Tray;
class Updater;
namespace ipc {
class ControllerRest;
class TrpcRequests;
class TrpcSubscriptions;
}  // namespace ipc
namespace lib {
class MainWindow;
}
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::exit_intent {

enum class ExitIntent : uint8_t { StopServing, Uninstalling, StayAvailable, Quit };
std::string_view intent_name(ExitIntent intent);

// What the run events reach; everything outlives the exit path. The
// pointers are parts this build or test may lack.
struct ExitParts {
  const AppContext& context;
  ProgramState& state;
  close_request::CloseRequests& close_requests;
  lib::MainWindow& main_window;
  ControllerHost& controller_host;
  const ControllerLink& controller;
  ipc::TrpcRequests& trpc_requests;
  ipc::TrpcSubscriptions& trpc_subscriptions;
  const ipc::ControllerRest* controller_rest;  // none: the controller is not asked to rest
  FileStreaming* file_streaming;
  LoginEntry* login_entry;
  SignInGate* sign_in_gate;  // none: the product window opens as for a signed-in user
  Tray* tray;
  Updater* updater;  // none: this build does not install updates
};

// The run events of the program's event loop and what follows from them.
class ExitPath {
 public:
  explicit ExitPath(ExitParts parts) : parts_(parts) {}

  // The run-event handler; on the main thread. True refuses a preventable event.
  bool on_run_event(const platform::shell::RunEvent& event);
  ExitIntent current_exit_intent() const;
  // Withdraws this device from staying available; only for StopServing.
  void stop_serving(ExitIntent intent);
  // Body of the thread the update restart command starts.
  void restart_for_update();
  // The page's close guard command: "off", "block", "skip" or "close".
  common::Status close_guard(std::string_view window, std::string_view value);
  // The page load events of a window: the old page's relayed calls end, and
  // a finished load of the main window shows it.
  void handle_page_load(const platform::shell::WindowEvent& event);

  ExitParts& parts() { return parts_; }

 private:
  ExitParts parts_;
};

ExitIntent current_exit_intent(const ExitParts& app);
bool on_run_event(ExitParts& app, const platform::shell::RunEvent& event);
void stop_serving(ExitParts& app, ExitIntent intent);
// Body of the thread an asked quit starts.
void wait_for_quit_decision(ExitParts& app, std::string request_id, close_request::AnswerReceiver answers,
                            int exit_code);
void restart_for_update(ExitParts& app);
void handle_page_load(ExitParts& app, const platform::shell::WindowEvent& event);

}  // namespace rovuvirod::desktop::exit_intent

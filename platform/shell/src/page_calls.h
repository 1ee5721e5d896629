// What every shell does with its pages' bridge messages: judge each call with
// the command guard, run the shell's own commands or hand the call to the
// program, send the answer back; and which events each window's page listens
// to. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell::detail {

// Sends one bridge message to the calling page; any thread.
using Deliver = std::function<void(std::string message)>;

class PageCalls {
 public:
  explicit PageCalls(AppInfo app) : app_(std::move(app)) {}

  void set_invoke_handler(InvokeHandler handler);
  void set_command_guard(CommandGuard guard);

  // Handles one bridge message of the page of `call.window`; `call.command`
  // and `call.payload` are filled from the message. Messages that are not a
  // well-formed invoke are dropped: there is nothing to answer.
  void handle(Shell& shell, std::string_view message, InvokeCall call, Deliver deliver);

  bool listens(std::string_view label, std::string_view event) const;
  // The window's page went away or was replaced: it listens to nothing.
  void forget(std::string_view label);

 private:
  std::optional<InvokeAnswer> builtin(Shell& shell, const InvokeCall& call);

  const AppInfo app_;
  mutable std::mutex mutex_;
  InvokeHandler invoke_;
  CommandGuard guard_;
  std::map<std::string, std::vector<std::string>, std::less<>> listened_;
};

}  // namespace rovuvirod::platform::shell::detail

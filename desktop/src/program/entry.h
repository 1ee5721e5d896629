// The whole start of rovuvirod-desktop: the TLS settings, the one-shot
// switches, the start-up options, then the application with its facilities,
// the generated configuration, the set-up and the event loop.
//
// "--help" and "--version" print and exit 0 before anything else. Exit
// codes when the entry ends the process itself: the firewall switches'
// own (0 done, 3 no program path, 4 the firewall tool could not be run,
// 5 it failed), 0 or 1 for "--remove-file-streaming", 2 for a refused
// "--webview-origin", 101 when the generated configuration failed. Otherwise
// the event loop's exit code ends the process (2147483647 starts it again
// with the same arguments).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "program/app.h"

namespace rovuvirod::desktop::lib {

// Operations of later parts that the entry reaches before the application
// exists. An empty one is a part this build does not have.
struct EntryHooks {
  std::function<int()> firewall_allow;
  std::function<int()> firewall_remove;
  // Removes every file-streaming registration; the error text of a step that failed.
  std::function<std::optional<std::string>()> remove_file_streaming;
  // Starts the crash reporter; its data folder when it has one.
  std::function<std::optional<std::filesystem::path>()> start_crash_reporter;
  // Fills in the application's other parts.
  std::function<void(AppOptions&)> parts;
};

// Runs the program; never returns.
[[noreturn]] void run(int argc, char** argv, const EntryHooks& hooks);

}  // namespace rovuvirod::desktop::lib

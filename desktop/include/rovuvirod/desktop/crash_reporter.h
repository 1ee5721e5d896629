// Crash reports: every fatal error of the program leaves a small marker in
// the application data folder, and the next start sends the markers as one
// batch of analytics events (the markers' form: src/crash_reporter.h).
//
// The fatal hook is process-wide and set up by the entry before anything
// else runs; the sweep is a part of the program's object graph.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop {

namespace crash_reporter {

// What the process-wide hook knows; set by start_crash_reporter.
struct ReporterSettings {
  std::string build_identifier;
};

// Creates the folders, computes the crash-loop flag and installs the fatal
// hooks (uncaught exceptions and the program's fatal checks). Once per
// process; never fails. `data_dir` none: markers are not written.
void start_crash_reporter(const std::optional<std::filesystem::path>& data_dir, ReporterSettings settings);
std::optional<std::filesystem::path> crash_data_dir();
bool crash_loop();

}  // namespace crash_reporter

// The sweep of the markers earlier runs left in a data folder: sent once,
// and deleted when the service took them or refused them for good. Blocks
// for the request; the set-up runs it on a thread of its own.
class CrashSweep {
 public:
  virtual ~CrashSweep() = default;
  virtual void sweep(const std::filesystem::path& data_dir) = 0;
};

// The build's sweep, to its analytics host with its key; while the host is
// a placeholder the markers wait.
std::unique_ptr<CrashSweep> make_crash_sweep(const BuildSettings& settings);

}  // namespace rovuvirod::desktop

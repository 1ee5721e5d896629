// The process-wide log facade.
//
// Each module logs under a target of its own, a path of names joined by "::"
// ("blobstore", "scene::job", "rovuvirod_desktop_lib::tray"), and writes each
// message as "[area] text": the facade adds the time, level and target around
// it and changes nothing in it. A filter decides per target which levels pass.
// A call above every target's level costs one atomic load; otherwise a short
// lookup of the target. Through the ROVU_LOG macros a filtered-out message is
// never built.
//
// Secrets (tokens, keys, passwords, the transport and control secrets) are
// never to be logged: keeping them out of messages is the callers' duty.
//
// Filter directives, comma separated, white space around items ignored:
//   directives := item ("," item)*
//   item       := level | target "=" level
//   level      := "off" | "error" | "warn" | "info" | "debug" | "trace"   (any case)
//   target     := names of [A-Za-z0-9_-] joined by "::"
// A target item applies to that target and every target under it ("scene"
// covers "scene::job", not "scenery"); the longest matching target wins; a
// bare level applies to every target no item names (default: info). Later
// items replace earlier ones for the same target.
//   "info,blobstore=debug,scene::job=trace"
//
// Sinks receive every line that passes, one at a time (the facade serialises
// them); writing is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

enum class LogLevel : uint8_t { off, error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
std::string_view log_level_name(LogLevel level);

class LogFilter {
 public:
  LogFilter() = default;  // everything at info
  static Result<LogFilter> parse(std::string_view directives);

  LogLevel level_for(std::string_view target) const;
  LogLevel max_level() const;  // the most verbose level any target has

 private:
  LogLevel default_ = LogLevel::info;
  std::vector<std::pair<std::string, LogLevel>> targets_;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

// "2024-05-01T12:00:00.123Z INFO scene::job: [job] message" (no line end).
std::string format_log_line(const LogRecord& record);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Standard error, one write per line.
std::shared_ptr<LogSink> make_stderr_log_sink();

struct FileLogOptions {
  uint64_t max_bytes = 10u << 20;  // rotate before a line would make the file reach this
  uint32_t keep = 5;               // rotated files kept: name.1 (newest) .. name.<keep>
};
// Appends lines to `path` (created 0600), rotating it to "<path>.1", "<path>.2", ...
// A line is written whole into the current file even when longer than max_bytes;
// a write failure is reported once on standard error and the line is dropped.
Result<std::shared_ptr<LogSink>> make_file_log_sink(const std::filesystem::path& path,
                                                    FileLogOptions options = {});

// The facade.
void set_log_filter(LogFilter filter);
void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sinks();
bool log_enabled(LogLevel level, std::string_view target);
// Writes without checking the filter again (use after log_enabled, or through ROVU_LOG).
void log_write(LogLevel level, std::string_view target, std::string_view message);

}  // namespace rovuvirod::common

// `message` is evaluated only when the level is enabled for `target`:
//   ROVU_LOG_INFO(kLogTarget, fmt::format("[store] opened {}", path));
#define ROVU_LOG(level, target, message)                            \
  do {                                                              \
    if (::rovuvirod::common::log_enabled((level), (target)))        \
      ::rovuvirod::common::log_write((level), (target), (message)); \
  } while (0)
#define ROVU_LOG_ERROR(target, message) ROVU_LOG(::rovuvirod::common::LogLevel::error, target, message)
#define ROVU_LOG_WARN(target, message) ROVU_LOG(::rovuvirod::common::LogLevel::warn, target, message)
#define ROVU_LOG_INFO(target, message) ROVU_LOG(::rovuvirod::common::LogLevel::info, target, message)
#define ROVU_LOG_DEBUG(target, message) ROVU_LOG(::rovuvirod::common::LogLevel::debug, target, message)
#define ROVU_LOG_TRACE(target, message) ROVU_LOG(::rovuvirod::common::LogLevel::trace, target, message)

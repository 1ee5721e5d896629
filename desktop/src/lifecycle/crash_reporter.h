// Crash reports' markers and their sweep: every fatal error of the program
// leaves a small JSON marker in the application data folder
// ("pending_crashes/<ms>-<pid>.json"); at the next start the sweep sends the
// markers as one batch of analytics events and deletes those the service
// took or refused for good. Three crashes in
// the five minutes before a start are a crash loop, reported on its own.
//
// The fatal hook only formats text and writes one file: no network, no lock
// of the program. The process-wide state (data folder, crash-loop flag) is
// set once by start_crash_reporter before other threads exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/crash_reporter.h"

namespace rovuvirod::desktop::crash_reporter {

inline constexpr std::string_view kPendingDir = "pending_crashes";
inline constexpr std::string_view kLastSweepFile = "last_crash_sweep_ms";
// The kind of every marker the fatal hook writes.
inline constexpr std::string_view kPanicKind = "fatal_exit";
inline constexpr std::size_t kMaxMarkers = 100;  // a folder this full takes no new marker
inline constexpr std::size_t kTopFrames = 5;
inline constexpr uint64_t kLoopWindowMs = 300000;
inline constexpr std::size_t kLoopThreshold = 3;
inline constexpr std::size_t kMaxBatch = 50;
inline constexpr std::size_t kMaxEventMessage = 512;

struct CrashMarker {
  std::string kind;
  std::string signature;
  std::string exception_type;
  std::string message;
  std::vector<std::string> top_frames;
  std::string version;
  uint64_t crashed_at_ms = 0;
  uint32_t pid = 0;
  std::optional<std::string> binary_uuid;
  friend bool operator==(const CrashMarker&, const CrashMarker&) = default;
};

// Compact JSON, keys in the marker's order.
std::string marker_json(const CrashMarker& marker);
// Strict: the first eight keys required, binary_uuid optional.
common::Result<CrashMarker> parse_marker(std::string_view text);

// The ".json" files of a folder; an unreadable folder gives none.
std::vector<std::filesystem::path> list_crash_markers(const std::filesystem::path& dir);
// The crash time a marker's file name leads with ("<ms>-<pid>.json").
std::optional<uint64_t> name_time(const std::filesystem::path& marker);
uint64_t marker_time(const std::filesystem::path& marker, uint64_t crashed_at_ms, uint64_t now_ms);
std::optional<uint64_t> crash_marker_age(const std::filesystem::path& marker, uint64_t now_ms);
// The markers of `dir` younger than the crash-loop window.
std::size_t recent_markers(const std::filesystem::path& dir, uint64_t now_ms);

// The frame name of one backtrace line ("  3: name"), none for "at ..." lines
// and lines without ": ".
std::optional<std::string> frame_of_line(std::string_view line);
// The user's home folder as "$HOME" and an enclosing ".app" bundle as "$APP".
std::string clean_frame(std::string text, const std::optional<std::string>& home,
                        const std::optional<std::filesystem::path>& exe);
// SHA-256 over kind|type|frames|version, as 64 lowercase hex digits.
std::string crash_signature(std::string_view kind, const std::vector<std::string>& frames,
                            std::string_view build_identifier);

// Writes one marker file, flushed before it takes its name: a crash or a
// failure leaves no marker or a whole one.
common::Status write_marker(const std::filesystem::path& path, const CrashMarker& marker);

// The hook's work for one fatal error; `message` none for a payload without
// text. Writes the "PANIC:" lines to standard error, then the marker.
void write_crash_marker(std::optional<std::string_view> message, std::string_view file, int line);

struct SweepOptions {
  std::string analytics_origin;  // "https://host[:port]"
  std::string api_key;
  std::string build_identifier;
  std::string trusted_root_pem;  // the analytics host's root; empty: the system's
  bool crash_loop = false;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{5000};
  std::function<uint64_t()> now_ms;  // none: the system clock
};

// The batch of the markers in `data_dir`, sent once; markers the service
// took (2xx) or refused for good (4xx but 408 and 429) are deleted.
void sweep_crash_markers(const std::filesystem::path& data_dir, const SweepOptions& options);

}  // namespace rovuvirod::desktop::crash_reporter

// The end of the program's log files for the page's log viewer: once, or
// as a cursor that follows a growing file and says when the page must start
// over (the file was replaced, truncated, or fell too far behind).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::lib {

// A read never starts further than this before the end of the file.
inline constexpr uint64_t kTailWindow = 262144;

// The log file of a source name ("controller", "runtime", "desktop") in
// `log_dir`; none for any other name.
std::optional<std::filesystem::path> log_source_path(const std::filesystem::path& log_dir,
                                                     std::string_view name);

// The last lines of the log (at most the tail window, the cut first line dropped).
common::Result<std::string> tail_log_file(const std::filesystem::path& log_dir, std::string_view name);

struct LogCursor {
  std::string text;      // complete lines only
  std::string identity;  // "<device>:<file number>"; changes when the file is replaced
  uint64_t end_offset = 0;
  bool reset = false;  // the text does not continue the previous one
};
common::Result<LogCursor> tail_log_file_cursor(const std::filesystem::path& log_dir, std::string_view name,
                                               const std::optional<std::string>& since_identity,
                                               std::optional<uint64_t> since_offset);

// Bytes as UTF-8 text, each invalid sequence replaced with U+FFFD.
using common::lossy_utf8;

}  // namespace rovuvirod::desktop::lib

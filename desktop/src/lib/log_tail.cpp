/*
 * Reads the tail of a log file chosen by a source name, either as one block of text or step by
 * step from an offset the caller hands back. Both ways open the log through the same check that it
 * lies inside the log directory, and take the size at that moment as the basis for where to start.
 * Offsets count raw bytes of the file, while the returned text has been made valid UTF-8 and may
 * differ in length.
 */
#include "log_tail.h"

#include <fmt/format.h>

#include <system_error>

#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::lib {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::fail;

namespace file = platform::file;

std::unexpected<common::Error> os_error(int error) {
  return fail(ErrorKind::io, common::os_text(error));
}

// An open log: closed on every path out.
struct OpenLog {
  file::File file;
  uint64_t size = 0;
  std::string identity;
};

common::Status open_log(const fs::path& log_dir, std::string_view name, OpenLog& log) {
  const auto file = log_source_path(log_dir, name);
  if (!file) return fail(ErrorKind::invalid_argument, "unknown log source");
  std::error_code ec;
  // Both paths are resolved through symbolic links before they are compared, so a log that links
  // to a place outside the directory is refused. A log that does not exist fails here too.
  const fs::path dir = fs::canonical(log_dir, ec);
  if (ec) return os_error(ec.value());
  const fs::path path = fs::canonical(*file, ec);
  if (ec) return os_error(ec.value());
  // Compared by components: "logs-old/x" does not lie inside "logs".
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p)
    if (p == path.end() || *p != *d)
      return fail(ErrorKind::permission_denied, "log path escaped its directory");
  // The path used up exactly the directory's components, so it names the directory itself and not
  // a file in it.
  if (p == path.end()) return fail(ErrorKind::permission_denied, "log path escaped its directory");
  auto opened = file::File::open(path, file::Open::read);
  if (!opened) return os_error(opened.error().code);
  log.file = std::move(*opened);
  auto info = log.file.info();
  if (!info) return os_error(info.error().code);
  log.size = info->size;
  log.identity = fmt::format("{}:{}", info->volume, info->index);
  return {};
}

// Reads from `start` to the end of the file as it is now.
common::Result<std::string> read_from(const OpenLog& log, uint64_t start) {
  std::string out;
  uint8_t buffer[65536];
  uint64_t at = start;
  for (;;) {
    auto n = log.file.read_at(at, buffer);
    if (!n) return os_error(n.error().code);
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
    at += *n;
    // A log that grows while it is read: what was there at the start, and
    // what came meanwhile, but never without end.
    if (out.size() > 2 * kTailWindow + log.size) break;
  }
  return out;
}

uint64_t window_start(uint64_t size) {
  // A 300000 byte file starts at 37856; testing the size first keeps the unsigned subtraction from
  // wrapping.
  return size <= kTailWindow ? 0 : size - kTailWindow;
}

}  // namespace

std::optional<fs::path> log_source_path(const fs::path& log_dir, std::string_view name) {
  if (name == "controller") return log_dir / "controller.log";
  if (name == "runtime") return log_dir / "rovuvirod-runtime.log";
  if (name == "desktop") return log_dir / "desktop.log";
  return std::nullopt;
}

common::Result<std::string> tail_log_file(const fs::path& log_dir, std::string_view name) {
  OpenLog log;
  ROVU_TRY(open_log(log_dir, name, log));
  const uint64_t start = window_start(log.size);
  std::string data = ROVU_TRY(read_from(log, start));
  if (start != 0)
    if (const auto lf = data.find('\n'); lf != std::string::npos) data.erase(0, lf + 1);
  return lossy_utf8(data);
}

common::Result<LogCursor> tail_log_file_cursor(const fs::path& log_dir, std::string_view name,
                                               const std::optional<std::string>& since_identity,
                                               std::optional<uint64_t> since_offset) {
  OpenLog log;
  ROVU_TRY(open_log(log_dir, name, log));
  LogCursor cursor;
  cursor.identity = log.identity;
  uint64_t start = 0;
  // Continues only in the same file, at an offset not past its end and at most one window behind.
  // The size is compared before the subtraction, so a truncated file cannot wrap it.
  if (since_identity == log.identity && since_offset && log.size >= *since_offset &&
      log.size - *since_offset <= kTailWindow) {
    start = *since_offset;
  } else {
    start = window_start(log.size);
    cursor.reset = true;
  }
  std::string data = ROVU_TRY(read_from(log, start));
  if (cursor.reset && start != 0)
    if (const auto lf = data.find('\n'); lf != std::string::npos) {
      data.erase(0, lf + 1);
      // Keeps `start` the file offset of data[0] after the cut, which end_offset relies on.
      start += lf + 1;
    }
  // An unfinished last line is not consumed and is read again next time. With start 100 and data
  // "ab\ncd", the text is "ab\n" and end_offset is 103.
  uint64_t consumed = 0;
  if (const auto last = data.rfind('\n'); last != std::string::npos) {
    consumed = last + 1;
    cursor.text = lossy_utf8(std::string_view(data).substr(0, last + 1));
  } else if (data.size() >= kTailWindow) {
    consumed = data.size();  // a line that long is skipped
    cursor.reset = true;
  }
  cursor.end_offset = start + consumed;
  return cursor;
}

}  // namespace rovuvirod::desktop::lib

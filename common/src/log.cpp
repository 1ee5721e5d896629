/*
 * Filters log records by target and level and hands them to the registered sinks: one kind writes
 * to stderr, another to a file that it rotates. A filter is read from a directive string such as
 * "info,net=debug". log_enabled answers whether a record passes, first against a cached maximum
 * that needs no lock; log_write does no filtering of its own and passes the record to the sinks in
 * turn. The filter and the sink list live in one process-wide object under separate mutexes, so a
 * slow sink does not hold up filter lookups.
 */
#include "rovuvirod/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "describe.h"
#include "rovuvirod/common/time.h"

namespace rovuvirod::common {
namespace {

// Strips spaces and tabs only; the result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches the whole word and ignores ASCII case, so "Warn" gives warn. On failure level is not
// written.
bool parse_level(std::string_view word, LogLevel& level) {
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"off", LogLevel::off},   {"error", LogLevel::error}, {"warn", LogLevel::warn},
      {"info", LogLevel::info}, {"debug", LogLevel::debug}, {"trace", LogLevel::trace},
  };
  for (auto [name, value] : kLevels) {
    if (name.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i)
      same = same && name[i] == (word[i] >= 'A' && word[i] <= 'Z' ? word[i] + 32 : word[i]);
    if (same) {
      level = value;
      return true;
    }
  }
  return false;
}

// Accepts non-empty names joined by "::". "net::tcp" passes, "net::" fails on the empty name after
// the separator, and "a:b" fails on the single colon.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t sep = target.find("::", start);
    std::string_view name = target.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (name.empty()) return false;
    for (char c : name) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 2;
  }
}

// Matches whole path components: "net" covers "net" and "net::tcp" but not "network".
bool covers(std::string_view item, std::string_view target) {
  return target.starts_with(item) &&
         (target.size() == item.size() || target.substr(item.size()).starts_with("::"));
}

struct Facade {
  // The filter's highest level, readable without filter_mutex. It has to be refreshed whenever
  // filter is replaced.
  std::atomic<uint8_t> max_level{static_cast<uint8_t>(LogLevel::info)};
  std::shared_mutex filter_mutex;
  LogFilter filter;
  // log_write holds this while the sinks run, so their writes do not overlap. A sink must not call
  // log_write, add_log_sink or remove_log_sinks, since that would lock the mutex twice.
  std::mutex sink_mutex;
  std::vector<std::shared_ptr<LogSink>> sinks;
};

Facade& facade() {
  static Facade f;
  return f;
}

class StderrSink final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    std::string line = format_log_line(record);
    line += '\n';
    std::string_view rest = line;
    // write() may take only part of the line, so the loop carries on with the rest and repeats a
    // call that a signal interrupted.
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

// Owns fd_ and tracks the file's length in size_, so that write() can decide on rotation without
// asking the system.
class FileSink final : public LogSink {
 public:
  FileSink(std::filesystem::path path, FileLogOptions options, int fd, uint64_t size)
      : path_(std::move(path)), options_(options), fd_(fd), size_(size) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<int> open_file(const std::filesystem::path& path, uint64_t& size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error("open log " + path.string(), errno));
    struct stat st {};
    // An existing log is continued, so the bytes already in it count towards the limit.
    size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return fd;
  }

  void write(const LogRecord& record) override {
    std::string line = format_log_line(record);
    line += '\n';
    // With max_bytes 100 and 60 bytes in the file, a 40-byte line rotates first and a 39-byte line
    // does not. The size_ > 0 test lets an empty file take a line longer than the limit.
    if (size_ > 0 && size_ + line.size() >= options_.max_bytes) rotate();
    if (fd_ < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report(os_error("write log " + path_.string(), n < 0 ? errno : EIO));
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<uint64_t>(n);
    }
  }

 private:
  std::filesystem::path numbered(uint32_t n) const { return path_.string() + "." + std::to_string(n); }

  // path.<keep-1> -> path.<keep>, ..., path -> path.1, then a fresh file.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    if (options_.keep == 0) {
      ::unlink(path_.c_str());
    } else {
      // Runs from the highest number down so that no file is overwritten before it has moved: with
      // keep 3, .2 replaces .3, then .1 becomes .2. With keep 1 the loop body does not run.
      for (uint32_t n = options_.keep - 1; n >= 1; --n)
        ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
      ::rename(path_.c_str(), numbered(1).c_str());
    }
    auto fd = open_file(path_, size_);
    if (!fd) {
      report(fd.error());
      return;
    }
    fd_ = *fd;
  }

  // Writes straight to stderr because the sink mutex is held while a sink runs. reported_ is not
  // reset, so a sink reports at most once.
  void report(const Error& error) {
    if (reported_) return;
    reported_ = true;
    std::string line = "[log] " + error.message + "; lines are dropped\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  std::filesystem::path path_;
  FileLogOptions options_;
  int fd_;
  uint64_t size_;
  bool reported_ = false;
};

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::off:
      return "OFF";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  return "OFF";
}

// A bare level sets the default and "target=level" sets one target. Empty items are skipped, so a
// trailing comma does no harm, but one bad item fails the whole parse.
Result<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  std::string_view rest = directives;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view level_word = trim(eq == std::string_view::npos ? item : item.substr(eq + 1));
      LogLevel level;
      if (!parse_level(level_word, level))
        return fail(ErrorKind::invalid_argument,
                    "invalid log level " + detail::quoted(level_word) + " in " + detail::quoted(item));
      if (eq == std::string_view::npos) {
        filter.default_ = level;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        if (!valid_target(target))
          return fail(ErrorKind::invalid_argument,
                      "invalid log target " + detail::quoted(target) + " in " + detail::quoted(item));
        // A repeated target replaces the earlier entry: "net=info,net=debug" keeps only debug.
        std::erase_if(filter.targets_, [&](const auto& t) { return t.first == target; });
        filter.targets_.emplace_back(target, level);
      }
    }
    if (comma == std::string_view::npos) return filter;
    rest.remove_prefix(comma + 1);
  }
}

// The longest covering target wins, whatever the order of the directives. With net=debug and
// net::tcp=error, "net::tcp::conn" gets error and "net::udp" gets debug.
LogLevel LogFilter::level_for(std::string_view target) const {
  LogLevel level = default_;
  size_t best = 0;
  bool found = false;
  for (const auto& [item, item_level] : targets_) {
    if (covers(item, target) && (!found || item.size() > best)) {
      found = true;
      best = item.size();
      level = item_level;
    }
  }
  return level;
}

// Relies on the enumerators growing with verbosity, as does the <= in log_enabled.
LogLevel LogFilter::max_level() const {
  LogLevel level = default_;
  for (const auto& t : targets_) level = std::max(level, t.second);
  return level;
}

// Adds no line end; the sinks append it themselves.
std::string format_log_line(const LogRecord& record) {
  std::string line = format_rfc3339(record.time, Rfc3339Fraction::millis);
  line += ' ';
  line += log_level_name(record.level);
  line += ' ';
  line += record.target;
  line += ": ";
  line += record.message;
  return line;
}

std::shared_ptr<LogSink> make_stderr_log_sink() {
  return std::make_shared<StderrSink>();
}

Result<std::shared_ptr<LogSink>> make_file_log_sink(const std::filesystem::path& path,
                                                    FileLogOptions options) {
  uint64_t size = 0;
  // Opening before construction lets a failure reach the caller as an error. From here on the sink
  // owns the descriptor.
  int fd = ROVU_TRY(FileSink::open_file(path, size));
  return std::shared_ptr<LogSink>(std::make_shared<FileSink>(path, options, fd, size));
}

void set_log_filter(LogFilter filter) {
  Facade& f = facade();
  std::unique_lock lock(f.filter_mutex);
  // The maximum must be read before the next line moves the filter away.
  f.max_level.store(static_cast<uint8_t>(filter.max_level()), std::memory_order_relaxed);
  f.filter = std::move(filter);
}

void add_log_sink(std::shared_ptr<LogSink> sink) {
  Facade& f = facade();
  std::lock_guard lock(f.sink_mutex);
  f.sinks.push_back(std::move(sink));
}

void remove_log_sinks() {
  Facade& f = facade();
  std::lock_guard lock(f.sink_mutex);
  f.sinks.clear();
}

bool log_enabled(LogLevel level, std::string_view target) {
  Facade& f = facade();
  if (static_cast<uint8_t>(level) > f.max_level.load(std::memory_order_relaxed) || level == LogLevel::off)
    return false;
  std::shared_lock lock(f.filter_mutex);
  return level <= f.filter.level_for(target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  // The time is taken before waiting for the lock, so it marks the call and not the write.
  LogRecord record{std::chrono::system_clock::now(), level, target, message};
  Facade& f = facade();
  std::lock_guard lock(f.sink_mutex);
  for (const auto& sink : f.sinks) sink->write(record);
}

}  // namespace rovuvirod::common

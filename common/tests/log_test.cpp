/*
 * Tests logging from the filter text down to the bytes on disk. A filter is parsed from directives
 * and decides by target and level whether a log macro builds its message; records that pass go to
 * the registered sinks, here a capture or a rotating file. Filter and sinks are shared between
 * threads and outlive a single call, so a test that adds sinks directly also removes them when
 * done.
 */
#include "rovuvirod/common/log.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::common {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

// Items are split at commas, trimmed and skipped if empty; a bare level is the default. A target
// takes the level of its longest configured prefix, in whole `::` parts: `scene::job::slots`
// inherits trace from `scene::job`, while `scene::jobs` falls back to `scene` and `scenery` to the
// default.
TEST(LogFilter, ResolvesTargetsByLongestMatch) {
  auto filter = LogFilter::parse(" info , blobstore=DEBUG,scene::job=trace, scene = warn,,blobstore=error ");
  ASSERT_TRUE(filter) << filter.error().message;
  struct Case {
    const char* target;
    LogLevel level;
  };
  for (const Case& c : {
           Case{"desktop", LogLevel::info},
           Case{"blobstore", LogLevel::error},  // the later item replaced the earlier
           Case{"blobstore::gc", LogLevel::error},
           Case{"scene", LogLevel::warn},
           Case{"scene::job", LogLevel::trace},
           Case{"scene::job::slots", LogLevel::trace},
           Case{"scene::jobs", LogLevel::warn},
           Case{"scenery", LogLevel::info},
       }) {
    EXPECT_EQ(filter->level_for(c.target), c.level) << c.target;
  }
  EXPECT_EQ(filter->max_level(), LogLevel::trace);
  EXPECT_EQ(LogFilter::parse("scene=debug")->level_for("usd"), LogLevel::info);  // default
  EXPECT_EQ(LogFilter::parse("off")->max_level(), LogLevel::off);
}

TEST(LogFilter, RefusesBadDirectives) {
  struct Case {
    const char* directives;
    const char* message;
  };
  // Messages quote the faulty piece and then its own item, not the whole input: `info,scene=`
  // complains about `scene=` only. Text without `=` is taken as a level, which is why `verbose`
  // fails as one.
  for (const Case& c : {
           Case{"verbose", "invalid log level \"verbose\" in \"verbose\""},
           Case{"info,scene=", "invalid log level \"\" in \"scene=\""},
           Case{"=debug", "invalid log target \"\" in \"=debug\""},
           Case{"scene:job=debug", "invalid log target \"scene:job\" in \"scene:job=debug\""},
           Case{"scene::=debug", "invalid log target \"scene::\" in \"scene::=debug\""},
           Case{"a b=debug", "invalid log target \"a b\" in \"a b=debug\""},
       }) {
    auto filter = LogFilter::parse(c.directives);
    ASSERT_FALSE(filter) << c.directives;
    EXPECT_EQ(filter.error().message, c.message);
  }
}

TEST(Log, FiltersBeforeBuildingTheMessage) {
  LogCapture capture("warn,scene::job=trace");
  int built = 0;
  auto message = [&](const char* text) {
    ++built;
    return std::string(text);
  };
  // The macros must not evaluate their argument for a filtered record, and `built` counts the
  // evaluations. Info on `scene` and debug on `blobstore` both fall below the default warn, so two
  // of four calls build text.
  ROVU_LOG_INFO("scene", message("[job] hidden"));
  ROVU_LOG_TRACE("scene::job", message("[job] traced"));
  ROVU_LOG_WARN("blobstore", message("[store] warned"));
  ROVU_LOG_DEBUG("blobstore", message("[store] hidden"));
  EXPECT_EQ(built, 2);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"[job] traced", "[store] warned"}));
  EXPECT_EQ(capture.lines()[0].target, "scene::job");
  EXPECT_EQ(capture.lines()[0].level, LogLevel::trace);
}

TEST(Log, LineFormat) {
  LogRecord record{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(12) +
                       std::chrono::milliseconds(123),
                   LogLevel::warn, "rovuvirod_desktop_lib::tray", "[tray] theme changed"};
  EXPECT_EQ(format_log_line(record),
            "2024-05-01T12:00:00.123Z WARN rovuvirod_desktop_lib::tray: [tray] theme changed");
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, FileSinkRotatesAndKeepsWholeLines) {
  TempDir tmp;
  const auto path = tmp / "desktop.log";
  auto sink = make_file_log_sink(path, {.max_bytes = 200, .keep = 2});
  ASSERT_TRUE(sink) << sink.error().message;
  const auto time = std::chrono::system_clock::time_point{};
  for (int i = 0; i < 10; ++i) {
    std::string message = "[a] line " + std::to_string(i);
    (*sink)->write(LogRecord{time, LogLevel::info, "t", message});
  }
  const std::string prefix = "1970-01-01T00:00:00.000Z INFO t: [a] line ";
  auto lines_of = [&](std::initializer_list<int> numbers) {
    std::string out;
    for (int n : numbers) out += prefix + std::to_string(n) + "\n";
    return out;
  };
  // 44-byte lines: four fit below 200 bytes, a fifth would reach it.
  EXPECT_EQ(slurp(path), lines_of({8, 9}));
  // Ten lines fill files of four, four and two, and the highest number holds the oldest. The sink
  // is still open while these files are read, so a line must be visible once `write` has returned.
  EXPECT_EQ(slurp(tmp / "desktop.log.1"), lines_of({4, 5, 6, 7}));
  EXPECT_EQ(slurp(tmp / "desktop.log.2"), lines_of({0, 1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "desktop.log.3"));

  // A line longer than the limit goes whole into a fresh file.
  auto big = make_file_log_sink(tmp / "big.log", {.max_bytes = 10, .keep = 1});
  (*big)->write(LogRecord{time, LogLevel::info, "t", std::string(50, 'x')});
  (*big)->write(LogRecord{time, LogLevel::info, "t", "y"});
  // Even the short line has 35 bytes, over the limit of 10, so the second write moves the first
  // file to `.1` and each line gets a file to itself.
  EXPECT_EQ(slurp(tmp / "big.log.1"), "1970-01-01T00:00:00.000Z INFO t: " + std::string(50, 'x') + "\n");
  EXPECT_EQ(slurp(tmp / "big.log"), "1970-01-01T00:00:00.000Z INFO t: y\n");
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  TempDir tmp;
  const auto path = tmp / "service.log";
  set_log_filter(LogFilter());
  // A megabyte is far more than these 800 short lines need, so nothing rotates away and the count
  // at the end can be exact.
  add_log_sink(make_file_log_sink(path, {.max_bytes = 1 << 20, .keep = 1}).value());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        ROVU_LOG_INFO("blobs::peer", "[peer] writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  // Comes after the joins, since a writer still running would lose its remaining lines.
  remove_log_sinks();

  std::ifstream in(path);
  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO blobs::peer: \[peer\] writer [0-3] line \d+)");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Two lines torn into each other would fail this full match; a lost one shows in the count.
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace rovuvirod::common

// Crash markers and their sweep to the analytics service's batch interface
// (a loopback double answering each class of status).
#include "lifecycle/crash_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/analytics_double.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "write_sweep.h"

namespace rovuvirod::desktop::crash_reporter {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr std::string_view kBuild = "26.12.5-e03b20d-x86-64-pc-windows-msvc";

CrashMarker marker(uint64_t at, std::string message = "boom") {
  CrashMarker m;
  m.kind = std::string(kPanicKind);
  m.signature = std::string(64, 'a');
  m.exception_type = "panic";
  m.message = std::move(message);
  m.top_frames = {"main", "run"};
  m.version = std::string(kBuild);
  m.crashed_at_ms = at;
  m.pid = 42;
  return m;
}

void put(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir / kPendingDir);
  std::ofstream(dir / kPendingDir / name, std::ios::binary) << text;
}

std::size_t markers_left(const fs::path& dir) {
  return list_crash_markers(dir / kPendingDir).size();
}

TEST(CrashMarker, GoldenFormAndStrictReading) {
  CrashMarker m = marker(kNow);
  EXPECT_EQ(marker_json(m),
            R"({"kind":"fatal_exit","signature":")" + std::string(64, 'a') +
                R"(","exception_type":"panic","message":"boom","top_frames":["main","run"],"version":")" +
                std::string(kBuild) + R"(","crashed_at_ms":1800000000000,"pid":42})");
  EXPECT_EQ(parse_marker(marker_json(m)).value(), m);
  m.binary_uuid = "u-1";
  EXPECT_EQ(parse_marker(marker_json(m)).value(), m);
  Json missing = Json::parse(marker_json(m));
  missing.erase("pid");
  EXPECT_FALSE(parse_marker(missing.dump()));
  EXPECT_FALSE(parse_marker(R"({"kind":"k","kind":"k"})"));
}

TEST(CrashMarker, AgeFromTheNameOrTheFile) {
  test_support::TempDir t;
  put(t.path(), std::to_string(kNow - 60000) + "-1.json", "not json");
  put(t.path(), "+" + std::to_string(kNow + 5) + "-2.json", "");
  put(t.path(), "no-number.json", marker_json(marker(1)));
  put(t.path(), "unparsable.json", "{");
  put(t.path(), "being-written.tmp", "");
  const fs::path p = t.path() / kPendingDir;
  EXPECT_EQ(list_crash_markers(p).size(), 4u);
  EXPECT_EQ(crash_marker_age(p / (std::to_string(kNow - 60000) + "-1.json"), kNow), 60000u);
  EXPECT_EQ(crash_marker_age(p / ("+" + std::to_string(kNow + 5) + "-2.json"), kNow), 0u);  // in the future
  // No number in the name: the file's modification time (just now) counts.
  const auto age = crash_marker_age(p / "no-number.json", kNow);
  ASSERT_TRUE(age);
  EXPECT_LT(*age, kNow);
  EXPECT_FALSE(crash_marker_age(p / "unparsable.json", kNow));
  EXPECT_FALSE(name_time("-1.json"));
  EXPECT_FALSE(name_time("+-1.json"));
  EXPECT_FALSE(name_time("1x-1.json"));
}

TEST(CrashMarker, ThreeRecentCrashesAreALoop) {
  struct Case {
    std::vector<uint64_t> minutes_ago;
    std::size_t recent;
  };
  const Case cases[] = {{{1, 2, 4}, 3}, {{1, 2}, 2}, {{6, 7, 8}, 0}, {{1, 2, 5}, 2}};
  for (const auto& c : cases) {
    test_support::TempDir t;
    int pid = 0;
    for (uint64_t m : c.minutes_ago) put(t.path(), fmt::format("{}-{}.json", kNow - m * 60000, ++pid), "");
    EXPECT_EQ(recent_markers(t.path() / kPendingDir, kNow), c.recent);
  }
}

TEST(CrashMarker, FramesAndTheirCleaning) {
  EXPECT_EQ(frame_of_line("   3: rovuvirod::desktop::run"), "rovuvirod::desktop::run");
  EXPECT_EQ(frame_of_line("      at /src/main.cpp:10"), std::nullopt);
  EXPECT_EQ(frame_of_line("no frame here"), std::nullopt);
  EXPECT_EQ(clean_frame("/home/ann/x and /home/ann/y", "/home/ann", std::nullopt), "$HOME/x and $HOME/y");
  EXPECT_EQ(clean_frame("/opt/R.app/bin/x", std::nullopt, fs::path("/opt/R.app/bin/prog")), "$APP/bin/x");
  // Two users, one crash: the same signature.
  const std::vector<std::string> a = {clean_frame("/home/ann/f", "/home/ann", std::nullopt)};
  const std::vector<std::string> b = {clean_frame("/home/bob/f", "/home/bob", std::nullopt)};
  EXPECT_EQ(crash_signature(kPanicKind, a, kBuild), crash_signature(kPanicKind, b, kBuild));
  EXPECT_NE(crash_signature(kPanicKind, a, kBuild), crash_signature(kPanicKind, a, "other"));
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test_analytics::AnalyticsDouble::start();
    ASSERT_TRUE(d) << d.error().message;
    double_ = std::move(*d);
  }
  SweepOptions options(bool loop = false) const {
    SweepOptions o;
    o.analytics_origin = double_->origin() + "/";
    o.api_key = "key_test";
    o.build_identifier = std::string(kBuild);
    o.trusted_root_pem = double_->cert_pem();
    o.crash_loop = loop;
    o.now_ms = [] { return kNow; };
    return o;
  }
  Json last_batch() const {
    auto r = double_->requests();
    return r.empty() ? Json() : Json::parse(r.back().second);
  }
  test_support::LogCapture log_{"debug"};
  test_support::TempDir dir_;
  std::unique_ptr<test_analytics::AnalyticsDouble> double_;
};

TEST_F(Sweep, StatusClassesDecideWhatStays) {
  struct Case {
    int status;
    int moved;
    bool deleted;
    std::string line;
  };
  const Case cases[] = {
      {201, 0, true, "swept crashes: sent=1, skipped_over_cap=0"},
      {404, 0, true, "PostHog rejected the crash batch with 404 Not Found; dropped 1 markers"},
      {408, 0, false, "PostHog answered 408"},
      {429, 0, false, "PostHog answered 429"},
      {500, 0, false, "PostHog answered 500"},
      {301, 0, false, "PostHog answered 301"},
      {307, 200, true, "swept crashes: sent=1"},
      {308, 503, false, "PostHog answered 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test_support::TempDir t;
    put(t.path(), "1-1.json", marker_json(marker(1)));
    double_->answer(c.status, c.moved);
    const std::size_t before = double_->requests().size();
    sweep_crash_markers(t.path(), options());
    EXPECT_EQ(markers_left(t.path()), c.deleted ? 0u : 1u);
    const auto lines = log_.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.line) != l.npos;
    })) << c.line;
    EXPECT_EQ(double_->requests().size() - before, (c.status == 307 || c.status == 308) ? 2u : 1u);
    EXPECT_TRUE(fs::exists(t.path() / kLastSweepFile));
  }
}

TEST_F(Sweep, NoAnswerKeepsTheMarkersButDropsUnparsableOnes) {
  put(dir_.path(), "1-1.json", marker_json(marker(1)));
  put(dir_.path(), "2-1.json", "{ not a marker");
  double_->fail_connections();
  sweep_crash_markers(dir_.path(), options());
  EXPECT_EQ(list_crash_markers(dir_.path() / kPendingDir),
            std::vector<fs::path>{dir_.path() / kPendingDir / "1-1.json"});
  const auto lines = log_.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("PostHog POST failed (") != l.npos && l.ends_with("retaining 1 markers for next launch");
  }));
}

TEST_F(Sweep, BatchFormCapAndStableIds) {
  // 60 markers, one message of 600 bytes with a two-byte character across byte 512.
  std::string message(511, 'm');
  message += "\xC3\xA9";
  message += std::string(87, 'n');
  for (int i = 0; i < 60; ++i)
    put(dir_.path(), fmt::format("{}-{}.json", 1000 + i, i), marker_json(marker(1000 + i, message)));
  double_->answer(503);
  sweep_crash_markers(dir_.path(), options(true));
  EXPECT_TRUE(
      log_.contains("PostHog answered 503 Service Unavailable; retaining 49 markers for next launch"));
  Json batch = last_batch();
  EXPECT_EQ(batch["api_key"], "key_test");
  EXPECT_EQ(batch["historical_migration"], false);
  EXPECT_EQ(batch["sent_at"], "2027-01-15T08:00:00.000Z");
  ASSERT_EQ(batch["batch"].size(), 50u);
  const Json loop = batch["batch"][0];
  EXPECT_EQ(loop["event"], "desktop_crash_loop");
  EXPECT_EQ(loop["properties"]["window_ms"], 300000);
  EXPECT_EQ(loop["properties"]["recent_marker_count"], 0);  // the markers are decades old
  const Json first = batch["batch"][1];
  EXPECT_EQ(first["event"], "desktop_crash");
  EXPECT_EQ(first["distinct_id"], "anonymous-unknown");
  EXPECT_EQ(first["properties"]["message"].get<std::string>().size(), 511u);
  EXPECT_EQ(first["properties"]["$lib_version"], kBuild);
  EXPECT_EQ(first["properties"]["crashed_at_ms"], 1000);
  EXPECT_EQ(first["timestamp"], "1970-01-01T00:00:01.000Z");
  const std::string uuid = first["uuid"];
  EXPECT_EQ(uuid[14], '8');
  EXPECT_TRUE(std::string("89ab").find(uuid[19]) != std::string::npos);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"distinct_id", "event", "properties", "timestamp",
                                            "uuid"}));  // sorted by the test's reader
  // The marker file keeps the whole message.
  EXPECT_EQ(parse_marker([&] {
              std::ifstream in(dir_.path() / kPendingDir / "1000-0.json");
              return std::string(std::istreambuf_iterator<char>(in), {});
            }())
                .value()
                .message.size(),
            600u);
  // A second send of the same markers carries the same ids.
  double_->answer(200);
  sweep_crash_markers(dir_.path(), options());
  EXPECT_TRUE(log_.contains("swept crashes: sent=50, skipped_over_cap=10"));
  const Json again = last_batch()["batch"][0];
  EXPECT_EQ(again["uuid"], first["uuid"]);
  EXPECT_EQ(again["properties"]["$insert_id"], first["properties"]["$insert_id"]);
  EXPECT_EQ(markers_left(dir_.path()), 10u);
}

TEST_F(Sweep, NothingToDoTouchesNothing) {
  sweep_crash_markers(dir_.path(), options());
  EXPECT_TRUE(double_->requests().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / kLastSweepFile));
}

// Each file call of the marker's write fails in turn, once or from then on:
// the folder holds no marker or the whole one, never a torn one, and the
// content is flushed before it takes its name.
TEST(CrashMarker, AWriteThatFailsAnywhereLeavesNoMarkerOrAWholeOne) {
  const CrashMarker m = marker(kNow, std::string(3000, 'm'));
  for (int err : {ENOSPC, EIO}) {
    for (bool persistent : {false, true}) {
      testing::expect_sweep_through_flush_and_rename(
          {.error = err, .persistent = persistent, .max_transfer = 1000},
          [&](const platform::file::ScopedFaults::Plan& plan) {
            test_support::TempDir t;
            const fs::path path = t.path() / "1-42.json";
            auto [written, failed] = testing::under_faults(plan, [&] { return write_marker(path, m); });
            const auto markers = list_crash_markers(t.path());
            if (written) {
              EXPECT_EQ(markers, std::vector<fs::path>{path}) << plan.fail_at;
            } else {
              EXPECT_LE(markers.size(), 1u) << plan.fail_at;
            }
            for (const auto& found : markers) {
              auto back = parse_marker(platform::file::read_file(found, 1 << 20).value_or(""));
              EXPECT_EQ(back.value_or(CrashMarker{}), m) << plan.fail_at << " (" << failed << ")";
            }
            if (failed.empty()) {
              EXPECT_TRUE(written) << plan.fail_at;
            }
            return failed;
          });
    }
  }
}

TEST(CrashHook, FatalChecksLeaveAMarkerUntilTheFolderIsFull) {
  test_support::TempDir t;
  start_crash_reporter(t.path(), {std::string(kBuild)});
  ASSERT_EQ(crash_data_dir(), t.path());
  EXPECT_DEATH(ROVU_CHECK(false, "invariant broken"), "PANIC: .*invariant broken");
  auto markers = list_crash_markers(t.path() / kPendingDir);
  ASSERT_EQ(markers.size(), 1u);
  std::ifstream in(markers[0]);
  auto m = parse_marker(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "invariant broken");
  EXPECT_EQ(m->version, kBuild);
  EXPECT_FALSE(m->top_frames.empty());
  EXPECT_EQ(m->signature, crash_signature(kPanicKind, m->top_frames, kBuild));

  write_crash_marker(std::nullopt, "f.cpp", 3);
  markers = list_crash_markers(t.path() / kPendingDir);
  ASSERT_EQ(markers.size(), 2u);
  for (int i = 0; i < 98; ++i) put(t.path(), fmt::format("{}-9.json", i), "{}");
  ASSERT_EQ(markers_left(t.path()), 100u);
  ::testing::internal::CaptureStderr();
  write_crash_marker("one too many", "f.cpp", 4);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[crash_reporter] pending dir is full (100 markers); dropping panic"),
            std::string::npos);
  EXPECT_EQ(markers_left(t.path()), 100u);
}

}  // namespace
}  // namespace rovuvirod::desktop::crash_reporter

/*
 * Tests the time, UUID, clock and thread-name helpers. Times are parsed into a UTC second,
 * nanoseconds and an offset, then formatted back, and refusals are compared by their exact text.
 * Where a manual clock has a sleeper on another thread, the test waits until it is registered
 * before moving time or requesting a stop, so no real delay is needed. The thread test compares
 * the full name with the shorter one the system keeps.
 */
#include "rovuvirod/common/time.h"

#include <pthread.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/common/uuid.h"

namespace rovuvirod::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(Rfc3339, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    int64_t utc;  // seconds since 1970 (independently computed)
    uint32_t nanos;
    int32_t offset;
    const char* canonical;  // format_rfc3339(shortest) of the parsed value
  };
  // `utc` is the instant and `offset` only how it was written, in minutes: 05:30 at +05:30 is
  // midnight UTC and gives 1709164800, the same second as the row above it. `nanos` counts forward
  // even before 1970, so half a second before the epoch is -1 plus 500000000. An offset of -00:00
  // is written back as `Z`.
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000, 0, "1985-04-12T23:20:50.52Z"},
      {"1996-12-19T16:39:57-08:00", 851042397, 0, -480, "1996-12-19T16:39:57-08:00"},
      {"2024-02-29t00:00:00.000000001z", 1709164800, 1, 0, "2024-02-29T00:00:00.000000001Z"},
      {"2024-02-29T05:30:00+05:30", 1709164800, 0, 330, "2024-02-29T05:30:00+05:30"},
      {"2024-02-28T23:00:00-00:00", 1709161200, 0, 0, "2024-02-28T23:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", 253402214459, 999999999, 1439,
       "9999-12-31T23:59:59.999999999+23:59"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->utc, sys_seconds(seconds(c.utc))) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
    EXPECT_EQ(format_rfc3339(*t), c.canonical);
  }
}

TEST(Rfc3339, Refusals) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Offsets count from 0. Values are refused rather than rounded or carried over: a tenth fraction
  // digit fails, and so does second 60, even on a date that had a real leap second.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", "no such date"},
      {"2024-13-01T00:00:00Z", "no such date"},
      {"2024-04-31T00:00:00Z", "no such date"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2016-12-31T23:59:60Z", "leap second"},
      {"2024-01-01T00:00:61Z", "second out of range"},
      {"2024-01-01T00:00:00.1234567891Z", "fraction finer than nanoseconds"},
      {"2024-01-01T00:00:00.Z", "expected a digit at offset 20, found 'Z'"},
      {"2024-01-01T00:00:00", "expected 'Z' or an offset at offset 19, found the end"},
      {"2024-01-01 00:00:00Z", "expected 'T' at offset 10, found byte 0x20"},
      {"2024-1-01T00:00:00Z", "expected a digit at offset 6, found '-'"},
      {"2024-01-01T00:00:00+0100", "expected ':' at offset 22, found '0'"},
      {"2024-01-01T00:00:00+24:00", "offset out of range"},
      {"2024-01-01T00:00:00Zjunk", "unexpected characters at offset 20, found 'j'"},
      {"", "expected a digit at offset 0, found the end"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().kind, ErrorKind::invalid_argument);
    EXPECT_EQ(t.error().message, "invalid RFC 3339 time \"" + std::string(c.text) + "\": " + c.reason);
  }
}

TEST(Rfc3339, FormatsTimePointsInUtcWithoutRoundingUp) {
  auto t = parse_rfc3339("2024-05-01T12:00:00.9999999Z")->time_point();
  // Surplus digits are cut off: rounding .9999999 to milliseconds would carry into 12:00:01, a
  // time not yet reached.
  EXPECT_EQ(format_rfc3339(t), "2024-05-01T12:00:00.999Z");
  EXPECT_EQ(format_rfc3339(t, Rfc3339Fraction::none), "2024-05-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339(t, Rfc3339Fraction::micros), "2024-05-01T12:00:00.999999Z");
  // A time point keeps no offset, so 14:00 at +02:00 comes out as 12:00 with `Z`.
  auto local = *parse_rfc3339("2024-05-01T14:00:00.25+02:00");
  EXPECT_EQ(format_rfc3339(local.time_point(), Rfc3339Fraction::shortest), "2024-05-01T12:00:00.25Z");
  // A quarter second before the epoch is a negative count. Splitting it has to round down, to
  // second -1 plus 750 ms; cutting toward zero would name the wrong second.
  auto before_epoch = parse_rfc3339("1969-12-31T23:59:59.75Z")->time_point();
  EXPECT_EQ(format_rfc3339(before_epoch), "1969-12-31T23:59:59.750Z");
  // Outside the clock's range the time point is clamped.
  EXPECT_EQ(parse_rfc3339("9999-01-01T00:00:00Z")->time_point(),
            std::chrono::system_clock::time_point::max());
}

TEST(Uuid, RandomV4AndItsText) {
  std::set<std::string> seen;
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    Uuid id = Uuid::random_v4();
    std::string text = id.to_string();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(parse_uuid(text).value(), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF")->to_string(),
            "00112233-4455-6677-8899-aabbccddeeff");
  // The first text also lacks its hyphens, yet the length is what gets reported. Offsets count
  // from 0, so the fourth separator is at 23.
  for (auto [text, reason] :
       {std::pair{"00112233445566778899aabbccddeeff", "not 36 characters"},
        std::pair{"00112233-4455-6677-8899_aabbccddeeff", "expected '-' at offset 23"},
        std::pair{"0011223g-4455-6677-8899-aabbccddeeff", "invalid hex digit at offset 7"}}) {
    auto r = parse_uuid(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid UUID \"" + std::string(text) + "\": " + reason);
  }
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  ManualClock clock;
  const auto start_wall = clock.now();
  const auto start = clock.steady_now();
  bool woke = false;
  std::thread sleeper([&] { woke = clock.sleep_for(10s); });
  // Time may move only once the sleeper is registered. If the advances came first, its deadline
  // would lie 10 s after the new time and `join` would wait forever.
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 1u);  // still asleep: 1 s short
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.steady_now() - start, 10s);
  EXPECT_EQ(clock.now() - start_wall, 10s);
  EXPECT_EQ(format_rfc3339(clock.now()), "2024-01-01T00:00:10.000Z");
}

TEST(ManualClock, StopCutsASleepShort) {
  ManualClock clock;
  std::stop_source stop;
  // Starts as true so that the false checked below can only come from the sleep that was cut
  // short.
  bool woke = true;
  std::thread sleeper([&] { woke = clock.sleep_for(1h, stop.get_token()); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AutoAdvanceJumpsToTheDeadline) {
  ManualClock clock;
  clock.set_auto_advance(true);
  const auto start = clock.steady_now();
  // These sleeps run on the test's own thread, where no one else would advance the clock; each
  // moves it straight to its deadline, 1 + 2 + 4 + 8 = 15 s.
  for (int backoff : {1, 2, 4, 8}) EXPECT_TRUE(clock.sleep_for(seconds(backoff)));
  EXPECT_EQ(clock.steady_now() - start, 15s);
  clock.set_wall(std::chrono::system_clock::time_point{});
  EXPECT_EQ(clock.steady_now() - start, 15s);  // a wall clock change leaves steady time
}

TEST(RealClock, SleepEndsAtDeadlineOrStop) {
  Clock& clock = real_clock();
  // A deadline already past counts as reached and gives true; a stop requested beforehand gives
  // false without the hour's wait.
  EXPECT_TRUE(clock.sleep_until(clock.steady_now() - 1s));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
}

TEST(Thread, NamesTheOsThreadAndKeepsTheFullName) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // Linux allows a thread name 15 bytes plus the final NUL. `file-streaming-engine` is cut to its
  // first 15; where that would split a UTF-8 character, the cut moves back, here to 14.
  const Case cases[] = {
      {"file-streaming-engine", "file-streaming-"},
      {"short", "short"},
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},  // é would straddle byte 15
  };
  for (const Case& c : cases) {
    std::string full, os;
    start_named_thread(c.name, [&] {
      full = thread_name();
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      os = buf;
    }).join();
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(os, c.os_name);
  }
  EXPECT_EQ(thread_name(), "");  // the main thread was never named through us
}

}  // namespace
}  // namespace rovuvirod::common

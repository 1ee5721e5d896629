// RFC 3339 timestamps ("2024-02-29T23:59:58.25Z", "2024-03-01T01:59:58+02:00").
//
// Parsing is strict and takes outside input: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction of 1 to 9 digits, then "Z" or "+HH:MM"/"-HH:MM" ("T" and "Z" in
// either case, as RFC 3339 allows). Refused, with ErrorKind::invalid_argument:
// impossible dates (2023-02-29), hours past 23, minutes past 59, leap seconds
// (":60", which the system's clocks cannot hold), offsets past 23:59, a
// fraction finer than nanoseconds, and anything after the offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

struct Rfc3339Time {
  std::chrono::sys_seconds utc{};  // the instant, whole seconds in UTC
  uint32_t nanos = 0;              // 0 .. 999'999'999 past `utc`
  int32_t offset_minutes = 0;      // the offset written (0 for "Z"), -1439 .. 1439

  std::chrono::system_clock::time_point time_point() const;
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

Result<Rfc3339Time> parse_rfc3339(std::string_view text);

enum class Rfc3339Fraction : int8_t {
  shortest = -1,  // the digits needed, none for whole seconds
  none = 0,
  millis = 3,
  micros = 6,
  nanos = 9,
};

// Writes the local time at the value's offset ("Z" when it is 0). Digits past
// the precision asked are cut, not rounded, so a time never moves forward.
// Years outside 0000..9999 are a fault of the caller.
std::string format_rfc3339(const Rfc3339Time& time, Rfc3339Fraction fraction = Rfc3339Fraction::shortest);
// UTC with "Z", in milliseconds by default: "2024-05-01T12:00:00.000Z".
std::string format_rfc3339(std::chrono::system_clock::time_point time,
                           Rfc3339Fraction fraction = Rfc3339Fraction::millis);

}  // namespace rovuvirod::common

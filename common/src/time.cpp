/*
 * Converts between RFC 3339 text and a UTC second count with nanoseconds and an offset in minutes.
 * Parsing walks the text by fixed positions up to the seconds, then reads the optional fraction
 * and the required zone. Formatting goes the other way: it adds the offset to get local time,
 * splits that into calendar fields and pads them. Bad text comes back as an error naming the
 * cause, while out-of-range values given to the formatter are caught by checks.
 */
#include "rovuvirod/common/time.h"

#include <limits>

#include "describe.h"

namespace rovuvirod::common {
namespace {

using namespace std::chrono;

// Holds a view of the text, so the text must outlive the parser. digits() and literal() check
// bounds themselves, which lets parse() name positions without first testing the length.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text) {}

  Result<Rfc3339Time> parse() {
    int y = ROVU_TRY(digits(0, 4));
    ROVU_TRY(literal(4, "-"));
    int mo = ROVU_TRY(digits(5, 2));
    ROVU_TRY(literal(7, "-"));
    int d = ROVU_TRY(digits(8, 2));
    ROVU_TRY(literal(10, "Tt"));
    int h = ROVU_TRY(digits(11, 2));
    ROVU_TRY(literal(13, ":"));
    int mi = ROVU_TRY(digits(14, 2));
    ROVU_TRY(literal(16, ":"));
    int s = ROVU_TRY(digits(17, 2));

    // Ranges are checked only after the first 19 characters have the right shape. date.ok() also
    // refuses days the month lacks, such as 30 February.
    year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!date.ok()) return refuse("no such date");
    if (h > 23) return refuse("hour out of range");
    if (mi > 59) return refuse("minute out of range");
    if (s == 60) return refuse("leap second");
    if (s > 59) return refuse("second out of range");

    size_t pos = 19;
    uint32_t nanos = 0;
    if (pos < text_.size() && text_[pos] == '.') {
      size_t start = ++pos;
      while (pos < text_.size() && is_digit(text_[pos])) ++pos;
      size_t count = pos - start;
      if (count == 0) return refuse_at("expected a digit", start);
      // The limit is on digits written, so ten digits are refused even if the last is zero.
      if (count > 9) return refuse("fraction finer than nanoseconds");
      // Pads on the right to nine digits: ".5" becomes 500000000.
      for (size_t i = 0; i < 9; ++i)
        nanos = nanos * 10 + (i < count ? static_cast<uint32_t>(text_[start + i] - '0') : 0);
    }

    int offset = 0;
    if (pos < text_.size() && (text_[pos] == 'Z' || text_[pos] == 'z')) {
      ++pos;
    } else if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) {
      int sign = text_[pos] == '-' ? -1 : 1;
      int oh = ROVU_TRY(digits(pos + 1, 2));
      ROVU_TRY(literal(pos + 3, ":"));
      int om = ROVU_TRY(digits(pos + 4, 2));
      if (oh > 23 || om > 59) return refuse("offset out of range");
      // "-05:30" gives -330, so local 10:00 becomes 15:30 UTC when the offset is subtracted below.
      offset = sign * (oh * 60 + om);
      pos += 6;
    } else {
      return refuse_at("expected 'Z' or an offset", pos);
    }
    if (pos != text_.size()) return refuse_at("unexpected characters", pos);

    sys_seconds local = sys_days(date) + hours(h) + minutes(mi) + seconds(s);
    return Rfc3339Time{local - minutes(offset), nanos, offset};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::unexpected<Error> refuse(std::string_view reason) const {
    return fail(ErrorKind::invalid_argument,
                "invalid RFC 3339 time " + detail::quoted(text_) + ": " + std::string(reason));
  }
  // An offset at or past the end of the text is reported as "found the end" rather than read.
  std::unexpected<Error> refuse_at(std::string_view what, size_t offset) const {
    std::string found = offset < text_.size()
                            ? "found " + detail::describe_byte(static_cast<unsigned char>(text_[offset]))
                            : "found the end";
    return refuse(std::string(what) + " at offset " + std::to_string(offset) + ", " + found);
  }

  Result<int> digits(size_t at, size_t count) const {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (i >= text_.size() || !is_digit(text_[i])) return refuse_at("expected a digit", i);
      value = value * 10 + (text_[i] - '0');
    }
    return value;
  }

  // Any character of allowed matches, but the error names just the first, so "Tt" is reported as
  // 'T'.
  Status literal(size_t at, std::string_view allowed) const {
    if (at >= text_.size() || allowed.find(text_[at]) == std::string_view::npos)
      return refuse_at("expected '" + std::string(1, allowed[0]) + "'", at);
    return {};
  }

  std::string_view text_;
};

// Pads but never cuts. The value must not be negative, or the zeros would land before the minus
// sign.
void append_padded(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

system_clock::time_point Rfc3339Time::time_point() const {
  // system_clock counts nanoseconds in 64 bits: years 1678 to 2262. Clamp outside.
  using Tp = system_clock::time_point;
  // The one-second margin leaves room for nanos, so the sum in the last line cannot overflow. The
  // comparison is made in whole seconds, before any conversion to the finer unit.
  const auto lowest = floor<seconds>(Tp::min()).time_since_epoch() + seconds(1);
  const auto highest = floor<seconds>(Tp::max()).time_since_epoch() - seconds(1);
  if (utc.time_since_epoch() < lowest) return Tp::min();
  if (utc.time_since_epoch() > highest) return Tp::max();
  return Tp(duration_cast<system_clock::duration>(utc.time_since_epoch() + nanoseconds(nanos)));
}

Result<Rfc3339Time> parse_rfc3339(std::string_view text) {
  return Rfc3339Parser(text).parse();
}

std::string format_rfc3339(const Rfc3339Time& time, Rfc3339Fraction fraction) {
  ROVU_CHECK(time.nanos < 1'000'000'000 && time.offset_minutes > -1440 && time.offset_minutes < 1440,
             "format_rfc3339: nanos or offset out of range");
  sys_seconds local = time.utc + minutes(time.offset_minutes);
  // floor, not truncation, keeps the time of day positive before the epoch: one second before it
  // is 23:59:59 of the previous day.
  sys_days day_start = floor<days>(local);
  year_month_day date(day_start);
  hh_mm_ss clock(local - day_start);
  const int y = static_cast<int>(date.year());
  ROVU_CHECK(y >= 0 && y <= 9999, "format_rfc3339: year outside 0000..9999");

  std::string out;
  out.reserve(36);
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, clock.hours().count(), 2);
  out += ':';
  append_padded(out, clock.minutes().count(), 2);
  out += ':';
  append_padded(out, clock.seconds().count(), 2);

  // A fixed fraction's enumerator value serves as the digit count. Digits are cut, not rounded, so
  // the seconds never carry.
  int digits = static_cast<int>(fraction);
  std::string nine;
  append_padded(nine, time.nanos, 9);
  if (fraction == Rfc3339Fraction::shortest) {
    // Drops trailing zeros: 120000000 nanoseconds print as ".12", and zero leaves no digits and no
    // dot.
    digits = 9;
    while (digits > 0 && nine[static_cast<size_t>(digits) - 1] == '0') --digits;
  }
  if (digits > 0) {
    out += '.';
    out.append(nine, 0, static_cast<size_t>(digits));
  }

  if (time.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because -30 / 60 is 0 and would lose it; -30 prints as
    // "-00:30".
    int magnitude = time.offset_minutes < 0 ? -time.offset_minutes : time.offset_minutes;
    out += time.offset_minutes < 0 ? '-' : '+';
    append_padded(out, magnitude / 60, 2);
    out += ':';
    append_padded(out, magnitude % 60, 2);
  }
  return out;
}

std::string format_rfc3339(system_clock::time_point time, Rfc3339Fraction fraction) {
  // Rounding down keeps the remainder in 0..999999999 for times before the epoch too, so the
  // unsigned cast below is exact.
  auto whole = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - whole).count();
  return format_rfc3339(Rfc3339Time{whole, static_cast<uint32_t>(nanos), 0}, fraction);
}

}  // namespace rovuvirod::common

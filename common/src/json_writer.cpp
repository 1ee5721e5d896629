#include "rovuvirod/common/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {
namespace {

// Digits written in place: 20 bytes hold any 64-bit integer with its sign.
template <class T>
void append_integer(std::string& out, T value) {
  static_assert(sizeof(T) <= 8);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + 20, [&](char* o, std::size_t) {
    const std::to_chars_result r = std::to_chars(o + at, o + at + 20, value);
    return static_cast<std::size_t>(r.ptr - o);
  });
}

constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Whether any of the eight bytes needs an escape: one below 0x20, a quote
// or a backslash (the exact word tests for a byte below n, for a zero byte).
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (((word - 0x20 * kOnes) & ~word & kHigh) | has_zero(word ^ ('"' * kOnes)) |
          has_zero(word ^ ('\\' * kOnes))) != 0;
}

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = needs_escape(static_cast<unsigned char>(c));
  return table;
}();

// Eight bytes a step, the last word overlapping the one before; a text
// shorter than a word (most keys) byte by byte.
bool is_plain(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 8) {
    for (const char c : text)
      if (kNeedsEscape[static_cast<unsigned char>(c)]) return false;
    return true;
  }
  std::uint64_t word;
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    if (word_needs_escape(word)) return false;
  }
  std::memcpy(&word, text.data() + n - 8, 8);
  return !word_needs_escape(word);
}

// `text` quoted between `before` and `after` (each a byte or none) in one
// step, when no byte of it needs an escape; false, with `out` as it was,
// otherwise. Nearly every text of a document, and every key, is such.
bool append_plain_string(std::string& out, char before, std::string_view text, char after) {
  if (!is_plain(text)) return false;
  // Grown without the zero fill a resize would write first. The size the
  // callback is given may be the whole capacity: the length is ours.
  const std::size_t at = out.size(), end = at + text.size() + 2 + (before != 0) + (after != 0);
  out.resize_and_overwrite(end, [&](char* o, std::size_t) {
    o += at;
    if (before != 0) *o++ = before;
    *o++ = '"';
    std::memcpy(o, text.data(), text.size());
    o += text.size();
    *o++ = '"';
    if (after != 0) *o = after;
    return end;
  });
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (append_plain_string(out, 0, text, 0)) return;
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 0x08:
        out += 'b';
        break;
      case 0x09:
        out += 't';
        break;
      case 0x0A:
        out += 'n';
        break;
      case 0x0C:
        out += 'f';
        break;
      case 0x0D:
        out += 'r';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, run);
  out += '"';
}

namespace {

// A value m / 2^k from 1e-5 up to 1e16, m odd and 1 <= k <= 19 (a single-
// precision number widened, as most accessor bounds are), written as its
// exact decimal, which has k fractional digits. Every decimal with fewer
// significant digits has at most k - 1 fractional ones, and m * 5^(k-1) / 2
// being half an odd number puts each at least 10^-(k-1) / 2 away: past half
// a unit in the last place, 2^(E-53) for the value in [2^E, 2^(E+1)), when
// 10^(k-1) < 2^(52-E). Then the exact digits are the shortest ones and, at
// no distance, the ones the shortest form picks. Returns null otherwise.
char* put_few_fraction_bits(char* to, double value) {
  // Positive doubles order as their bits do.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value) & ~(std::uint64_t{1} << 63);
  if (bits < std::bit_cast<std::uint64_t>(1e-5) || bits >= std::bit_cast<std::uint64_t>(1e16)) return nullptr;
  // Powers of ten and of five up to the 19th.
  static constexpr auto kPowers = [](std::uint64_t base) {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * base;
    return p;
  };
  static constexpr auto kTens = kPowers(10), kFives = kPowers(5);
  const int field = static_cast<int>(bits >> 52);  // a normal number here
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int zeros = std::countr_zero(mantissa);
  const int k = 1075 - field - zeros;  // fractional bits; 52 - E is 1075 - field
  if (k < 1 || k > 19) return nullptr;
  if (1075 - field < 64 && kTens[static_cast<std::size_t>(k - 1)] >= std::uint64_t{1} << (1075 - field))
    return nullptr;
  const std::uint64_t odd = mantissa >> zeros;
  // The fraction's k decimal digits: (odd mod 2^k) * 5^k < 10^k <= 10^19.
  std::uint64_t fraction = (odd & ((std::uint64_t{1} << k) - 1)) * kFives[static_cast<std::size_t>(k)];
  if (value < 0) *to++ = '-';
  to = std::to_chars(to, to + 20, odd >> k).ptr;
  *to++ = '.';
  for (int i = k - 1; i >= 0; --i, fraction /= 10) to[i] = static_cast<char>('0' + fraction % 10);
  return to + k;
}

}  // namespace

char* put_json_f64(char* to, double value) {
  const auto put = [&to](const char* from, int count) {
    std::memcpy(to, from, static_cast<std::size_t>(count));
    to += count;
  };
  if (!std::isfinite(value)) {
    put("null", 4);
    return to;
  }
  if (value == 0) {
    put(std::signbit(value) ? "-0.0" : "0.0", std::signbit(value) ? 4 : 3);
    return to;
  }
  // Sixteenths below 2^32 (halves, quarters, whole numbers: most bounds and
  // offsets): spaced at most 2^-21 apart, so no decimal with fewer digits
  // than the exact one reads back to the same double, and the exact digits
  // are the shortest ones.
  if (const double sixteenths = std::fabs(value) * 16; sixteenths < 0x1p36) {
    const auto whole = static_cast<std::uint64_t>(sixteenths);
    if (static_cast<double>(whole) == sixteenths) {
      static constexpr std::string_view kFraction[16] = {"0",   "0625", "125", "1875", "25",  "3125",
                                                         "375", "4375", "5",   "5625", "625", "6875",
                                                         "75",  "8125", "875", "9375"};
      if (value < 0) *to++ = '-';
      to = std::to_chars(to, to + 12, whole >> 4).ptr;
      *to++ = '.';
      const std::string_view fraction = kFraction[whole & 15];
      put(fraction.data(), static_cast<int>(fraction.size()));
      return to;
    }
  }
  if (char* const written = put_few_fraction_bits(to, value)) return written;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)nn,
  // rearranged on the stack.
  char sci[40];
  const std::to_chars_result written =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  ROVU_CHECK(written.ec == std::errc(), "to_chars of a finite double");
  const char* const sci_end = written.ptr;
  const char* p = sci;
  if (*p == '-') *to++ = *p++;
  const char* e = std::find(p, sci_end, 'e');
  char digits[24];
  int n = 0;
  digits[n++] = p[0];
  for (const char* d = p + 2; d < e; ++d) digits[n++] = *d;
  int exponent = 0;
  std::from_chars(e + 2, sci_end, exponent);
  if (e[1] == '-') exponent = -exponent;

  if (exponent >= 0 && exponent <= 15) {
    const int whole = exponent + 1;
    put(digits, std::min(n, whole));
    for (int k = n; k < whole; ++k) *to++ = '0';
    *to++ = '.';
    if (n > whole)
      put(digits + whole, n - whole);
    else
      *to++ = '0';
  } else if (exponent < 0 && exponent >= -5) {
    *to++ = '0', *to++ = '.';
    for (int k = 1; k < -exponent; ++k) *to++ = '0';
    put(digits, n);
  } else {
    *to++ = digits[0];
    if (n > 1) {
      *to++ = '.';
      put(digits + 1, n - 1);
    }
    *to++ = 'e';
    *to++ = exponent < 0 ? '-' : '+';
    to = std::to_chars(to, to + 4, std::abs(exponent)).ptr;
  }
  return to;
}

void append_json_f64(std::string& out, double value) {
  // On the stack first: a number is written per accessor bound, and 17
  // digits would not fit a string's inline buffer.
  char text[kJsonF64Room];
  out.append(text, put_json_f64(text, value));
}

std::string format_json_f64(double value) {
  std::string out;
  append_json_f64(out, value);
  return out;
}

void JsonWriter::before_value() {
  if (stack_.empty()) {
    ROVU_CHECK(!wrote_, "JsonWriter: a second top-level value");
    return;
  }
  switch (stack_.back()) {
    case State::array_first:
      stack_.back() = State::array_next;
      break;
    case State::array_next:
      out_ += ',';
      break;
    case State::object_value:
      stack_.back() = State::object_key_next;
      break;
    case State::object_key_first:
    case State::object_key_next:
      ROVU_CHECK(false, "JsonWriter: a value where a key is due");
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  stack_.push_back(State::object_key_first);
  out_ += '{';
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  ROVU_CHECK(!stack_.empty() &&
                 (stack_.back() == State::object_key_first || stack_.back() == State::object_key_next),
             "JsonWriter: end_object without an open object awaiting a key");
  stack_.pop_back();
  out_ += '}';
  after_value();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  stack_.push_back(State::array_first);
  out_ += '[';
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  ROVU_CHECK(!stack_.empty() && (stack_.back() == State::array_first || stack_.back() == State::array_next),
             "JsonWriter: end_array without an open array");
  stack_.pop_back();
  out_ += ']';
  after_value();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  ROVU_CHECK(!stack_.empty() &&
                 (stack_.back() == State::object_key_first || stack_.back() == State::object_key_next),
             "JsonWriter: a key outside an object or where a value is due");
  const char comma = stack_.back() == State::object_key_next ? ',' : 0;
  stack_.back() = State::object_value;
  if (append_plain_string(out_, comma, name, ':')) return *this;
  if (comma != 0) out_ += comma;
  append_json_string(out_, name);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  after_value();
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t value) {
  before_value();
  append_integer(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t value) {
  before_value();
  append_integer(out_, value);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  before_value();
  append_json_f64(out_, value);
  after_value();
  return *this;
}

}  // namespace rovuvirod::common

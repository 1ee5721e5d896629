/*
 * Writes floating-point numbers as decimal text, letting std::to_chars choose the digits and then
 * laying them out by hand. A finite non-zero value is first written in scientific form, then split
 * into significant digits and a decimal exponent, and that exponent picks the fixed or the
 * exponent layout. Doubles and floats share one template, while halves are widened to double,
 * rounded to six digits and laid out under other limits. The writers append to the caller's string
 * and keep what it already holds.
 */
#include "rovuvirod/usd/tf/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace rovuvirod::usd::tf {
namespace {

// Splits the scientific text of std::to_chars ("d.ddde-XX") into digits and exponent.
ShortestDigits split_scientific(const char* first, const char* last) {
  // Expects the text of a finite, unsigned number, since a sign or "inf" would be taken for
  // digits. "1.25e-07" gives the digits 125, count 3 and exponent -7, with the point understood
  // after the first digit.
  ShortestDigits d{};
  const char* p = first;
  d.digits[d.count++] = *p++;
  if (p != last && *p == '.') {
    ++p;
    while (p != last && *p != 'e') d.digits[d.count++] = *p++;
  }
  // std::to_chars writes a sign after the 'e' even for positive exponents, so one character is
  // skipped there without a test.
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;
  int e = 0;
  while (p != last) e = e * 10 + (*p++ - '0');
  // The trim that follows matters for fixed-precision text: "5.00000e-01" shrinks to the single
  // digit 5. One digit is kept whatever happens.
  d.exponent = negative ? -e : e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// The type matters: 0.1f as a float needs one digit, but widened to double first it would need
// many more.
template <class F>
ShortestDigits shortest_of(F magnitude) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  return split_scientific(buf, r.ptr);
}

void append_exponent(std::string& out, int e) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

// Fixed layout of digits with exponent E (no ".0" for integers).
void write_fixed(std::string& out, const ShortestDigits& d) {
  // The digits 125 give 12500 with exponent 4, 12.5 with exponent 1 and 0.00125 with exponent -3.
  if (d.exponent >= 0) {
    int int_digits = d.exponent + 1;
    if (d.count <= int_digits) {
      out.append(d.digits, d.count);
      out.append(int_digits - d.count, '0');
    } else {
      out.append(d.digits, int_digits);
      out += '.';
      out.append(d.digits + int_digits, d.count - int_digits);
    }
  } else {
    out += "0.";
    out.append(-d.exponent - 1, '0');
    out.append(d.digits, d.count);
  }
}

// Lays the text out in a stack buffer and appends it once: this runs per
// array element.
template <class F>
void write_shortest(std::string& out, F value) {
  // NaN is handled before the sign test, so its sign bit does not show in the text.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  // The longest layouts stay near 25 characters (sign, 17 digits, point and either leading zeros
  // or an exponent), so no write below checks for space.
  char buf[64];
  char* p = buf;
  // signbit also sees negative zero, which a comparison with 0 would miss, so -0.0 becomes "-0".
  if (std::signbit(value)) *p++ = '-';
  F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out.append(buf, p);
    out += "inf";
    return;
  }
  if (magnitude == 0) {
    *p++ = '0';
    out.append(buf, p);
    return;
  }
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
  ShortestDigits d = split_scientific(sci, r.ptr);
  // Exponents from -6 to 14 use the fixed layout: 1e14 is written out with all its zeros and 1e-6
  // as 0.000001. Outside that range the text is like 1e15 or 1e-7, with no plus sign and no
  // padding of the exponent.
  if (d.exponent >= 0 && d.exponent <= 14) {
    int int_digits = d.exponent + 1;
    if (d.count <= int_digits) {
      std::memcpy(p, d.digits, d.count);
      p += d.count;
      std::memset(p, '0', int_digits - d.count);
      p += int_digits - d.count;
    } else {
      std::memcpy(p, d.digits, int_digits);
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, d.digits + int_digits, d.count - int_digits);
      p += d.count - int_digits;
    }
  } else if (d.exponent < 0 && d.exponent >= -6) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -d.exponent - 1);
    p += -d.exponent - 1;
    std::memcpy(p, d.digits, d.count);
    p += d.count;
  } else {
    *p++ = d.digits[0];
    if (d.count > 1) {
      *p++ = '.';
      std::memcpy(p, d.digits + 1, d.count - 1);
      p += d.count - 1;
    }
    *p++ = 'e';
    p = std::to_chars(p, buf + sizeof buf, d.exponent).ptr;
  }
  out.append(buf, p);
}

}  // namespace

ShortestDigits shortest_digits(double magnitude) noexcept {
  return shortest_of(magnitude);
}
ShortestDigits shortest_digits(float magnitude) noexcept {
  return shortest_of(magnitude);
}

void write_double(std::string& out, double value) {
  write_shortest(out, value);
}
void write_float(std::string& out, float value) {
  write_shortest(out, value);
}

void write_half(std::string& out, gf::Half value) {
  double x = gf::half_to_double(value);
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::signbit(x)) out += '-';
  x = std::fabs(x);
  if (std::isinf(x)) {
    out += "inf";
    return;
  }
  // Zero leaves the exponent at 0, which leads to the fixed layout and a plain "0".
  ShortestDigits d{};
  if (x == 0) {
    d.digits[0] = '0';
    d.count = 1;
  } else {
    // Exact six-digit rounding, ties to even (the conversion is correctly rounded).
    char buf[40];
    // Precision 5 means five digits after the point, six in all. The half nearest 0.1 is
    // 0.0999755859375 and comes out as 0.0999756.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 5);
    d = split_scientific(buf, r.ptr);
  }
  // These limits match printf's %g at six digits. Small halves fall below them: 2^-24 becomes
  // 5.96046e-08, its exponent padded to two digits.
  if (d.exponent >= -4 && d.exponent <= 5) {
    write_fixed(out, d);
    return;
  }
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  int e = std::abs(d.exponent);
  if (e < 10) out += '0';
  append_exponent(out, e);
}

void write_plain_decimal(std::string& out, const ShortestDigits& d, int min_fraction_digits) {
  size_t before = out.size();
  write_fixed(out, d);
  if (min_fraction_digits <= 0) return;
  // The search starts where this number began, so a point already in the string is not mistaken
  // for its own. With a minimum of 2, "5" becomes "5.00", while "1.125" keeps its three places.
  size_t dot = out.find('.', before);
  int have = dot == std::string::npos ? 0 : static_cast<int>(out.size() - dot - 1);
  if (dot == std::string::npos) out += '.';
  if (have < min_fraction_digits) out.append(min_fraction_digits - have, '0');
}

}  // namespace rovuvirod::usd::tf

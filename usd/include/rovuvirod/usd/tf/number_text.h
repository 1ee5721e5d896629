// Text forms of floating-point numbers.
//
// write_double / write_float: the shortest digits that read back to the same
// number, fixed notation for decimal exponents -6..14, scientific otherwise
// ("1e15", "1.5e-7"); "nan", "inf", "-inf", "-0". write_half: six significant
// digits laid out as C's "%g" ("6.10352e-05"). All three append to a buffer.
#pragma once

#include <cstdint>
#include <string>

#include "rovuvirod/usd/gf/half.h"

namespace rovuvirod::usd::tf {

void write_double(std::string& out, double value);
void write_float(std::string& out, float value);
void write_half(std::string& out, gf::Half value);

// The shortest round-trip decimal digits of a finite non-zero magnitude:
// digits d1..dn (no leading or trailing zeros) and the exponent E of d1.
struct ShortestDigits {
  char digits[24];
  int count;
  int exponent;
};
ShortestDigits shortest_digits(double magnitude) noexcept;
ShortestDigits shortest_digits(float magnitude) noexcept;

// Plain decimal layout of shortest digits without an exponent ("0.0001",
// "100000000000000000000"); min_fraction_digits pads a "." and zeros.
void write_plain_decimal(std::string& out, const ShortestDigits& d, int min_fraction_digits);

}  // namespace rovuvirod::usd::tf

// IEEE 754 binary16 numbers and their conversions.
//
// Widening is exact; narrowing rounds to nearest even; a double narrows
// through single precision (so 65519.998046875 and up become infinity). The
// F16C instructions serve the conversions when the processor has them; the
// software path gives identical bits.
#pragma once

#include <cstdint>

namespace rovuvirod::usd::gf {

struct Half {
  uint16_t bits = 0;

  static constexpr Half from_bits(uint16_t b) { return Half{b}; }
  constexpr bool is_nan() const { return (bits & 0x7FFF) > 0x7C00; }

  // IEEE equality: a NaN equals nothing, both zeros are equal.
  friend constexpr bool operator==(Half a, Half b) {
    if (a.is_nan() || b.is_nan()) return false;
    return a.bits == b.bits || ((a.bits | b.bits) & 0x7FFF) == 0;
  }
};

float half_to_float(Half h) noexcept;
double half_to_double(Half h) noexcept;
Half float_to_half(float f) noexcept;
Half double_to_half(double d) noexcept;

// The two implementations, for tests and benchmarks.
namespace half_detail {
float to_float_soft(Half h) noexcept;
Half from_float_soft(float f) noexcept;
bool has_f16c() noexcept;
// Only valid when has_f16c() is true.
float to_float_f16c(Half h) noexcept;
Half from_float_f16c(float f) noexcept;
}  // namespace half_detail

}  // namespace rovuvirod::usd::gf

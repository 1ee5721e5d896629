/*
 * Converts between 16-bit half floats and float or double. The public functions at the end ask
 * has_f16c() and then take either the processor's F16C instructions or the soft routines, which
 * work on the bit patterns with integers alone. Both ways of narrowing a float round to nearest
 * with ties to even. Off x86 the F16C names still exist but forward to the soft routines.
 */
#include "rovuvirod/usd/gf/half.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ROVU_HAVE_X86 1
#endif

namespace rovuvirod::usd::gf {
namespace half_detail {

float to_float_soft(Half h) noexcept {
  uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000) << 16;
  uint32_t exp = (h.bits >> 10) & 0x1F;
  uint32_t mant = h.bits & 0x3FF;
  uint32_t out;
  if (exp == 0x1F) {
    out = sign | 0x7F800000 | (mant << 13) | (mant != 0 ? 0x400000 : 0);
  } else if (exp != 0) {
    // Rebiasing adds 127 - 15 = 112: 0x3C00 has exponent 15, which becomes 127, so the result is
    // 1.0.
    out = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    out = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int shift = std::countl_zero(mant) - 21;  // leading zeros within 10 bits, plus one
    // The shift brings the top set bit to bit 10, where the mask drops it as the implicit one.
    // Bits 0x0001 give shift 10, mantissa 0 and exponent 103, which is 2^-24.
    mant = (mant << shift) & 0x3FF;
    out = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(out);
}

Half from_float_soft(float f) noexcept {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t abs = x & 0x7FFFFFFF;
  if (abs > 0x7F800000) {  // NaN: top payload bits, quiet bit set
    return Half{static_cast<uint16_t>(sign | 0x7E00 | ((abs >> 13) & 0x3FF))};
  }
  // With this cut first, the rounding below cannot carry into infinity: anything just under 65520
  // becomes 65504.
  if (abs >= 0x477FF000) return Half{static_cast<uint16_t>(sign | 0x7C00)};  // 65520 and up, infinity
  if (abs >= 0x38800000) {  // normal half range (2^-14 and up)
    uint32_t mant = abs & 0x7FFFFF;
    uint32_t exp = (abs >> 23) - 112;
    uint32_t h = (exp << 10) | (mant >> 13);
    uint32_t rest = mant & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // carries into the exponent as it should
    return Half{static_cast<uint16_t>(sign | h)};
  }
  if (abs < 0x33000000) return Half{sign};  // below 2^-25 (and 2^-25 itself, a tie to even zero, below)
  // Subnormal half: value = m * 2^-24.
  uint32_t exp = abs >> 23;
  uint32_t mant = (abs & 0x7FFFFF) | 0x800000;
  // The shift runs from 14 to 24 here, so the masks below stay within 32 bits. Rounding up from
  // 0x3FF gives 0x400, the smallest normal half.
  uint32_t shift = 126 - exp;  // bits to drop so the unit becomes 2^-24
  uint32_t h = mant >> shift;
  uint32_t rest = mant & ((1u << shift) - 1);
  uint32_t half_point = 1u << (shift - 1);
  if (rest > half_point || (rest == half_point && (h & 1))) ++h;
  return Half{static_cast<uint16_t>(sign | h)};
}

#ifdef ROVU_HAVE_X86
bool has_f16c() noexcept {
  static const bool cached = __builtin_cpu_supports("f16c");
  return cached;
}

// The attribute enables F16C for this function alone, so it may run only after has_f16c() returned
// true.
__attribute__((target("f16c"))) float to_float_f16c(Half h) noexcept {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h.bits)));
}

__attribute__((target("f16c"))) Half from_float_f16c(float f) noexcept {
  __m128i r = _mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return Half{static_cast<uint16_t>(_mm_cvtsi128_si32(r))};
}
#else
bool has_f16c() noexcept {
  return false;
}
float to_float_f16c(Half h) noexcept {
  return to_float_soft(h);
}
Half from_float_f16c(float f) noexcept {
  return from_float_soft(f);
}
#endif

}  // namespace half_detail

float half_to_float(Half h) noexcept {
  return half_detail::has_f16c() ? half_detail::to_float_f16c(h) : half_detail::to_float_soft(h);
}

double half_to_double(Half h) noexcept {
  return static_cast<double>(half_to_float(h));
}

Half float_to_half(float f) noexcept {
  return half_detail::has_f16c() ? half_detail::from_float_f16c(f) : half_detail::from_float_soft(f);
}

Half double_to_half(double d) noexcept {
  return float_to_half(static_cast<float>(d));
}

}  // namespace rovuvirod::usd::gf

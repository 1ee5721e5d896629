#include "rovuvirod/usd/gf/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace rovuvirod::usd::gf {
namespace {

uint32_t fbits(float f) {
  return std::bit_cast<uint32_t>(f);
}

TEST(Half, Widening) {
  EXPECT_TRUE(std::isinf(half_to_float(Half::from_bits(0x7C00))));
  float nan = half_to_float(Half::from_bits(0x7E00));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(fbits(nan), 0x7FC00000u);
  EXPECT_EQ(fbits(half_to_float(Half::from_bits(0x7D01))),
            0x7FE02000u);  // signalling NaN turns quiet, payload kept
  EXPECT_EQ(half_to_double(Half::from_bits(0x0001)), std::ldexp(1.0, -24));
  EXPECT_EQ(fbits(half_to_float(Half::from_bits(0x8000))), 0x80000000u);
}

TEST(Half, NarrowingRoundsToNearestEven) {
  struct Case {
    double value;
    uint16_t bits;
  } cases[] = {
      {65504.0, 0x7BFF},
      {65519.0, 0x7BFF},
      {65520.0, 0x7C00},
      {65519.999, 0x7C00},  // rounds to 65520 in single precision first
      {std::ldexp(1.0, -25), 0x0000},
      {std::ldexp(1.5, -25), 0x0001},
      {-std::ldexp(1.0, -25), 0x8000},
      {1.0 + std::ldexp(1.0, -11), 0x3C00},  // tie, to even
      {1.0 + std::ldexp(3.0, -11), 0x3C02},  // tie, to even (up)
      {std::ldexp(1023.5, -24), 0x0400},     // subnormal rounding carries into the exponent
  };
  for (const auto& c : cases) EXPECT_EQ(double_to_half(c.value).bits, c.bits) << c.value;
  EXPECT_EQ(float_to_half(std::bit_cast<float>(0x7FA00001u)).bits, 0x7F00);  // NaN keeps its top payload bits
}

TEST(Half, EqualityFollowsIeee) {
  EXPECT_EQ(Half::from_bits(0x8000), Half::from_bits(0x0000));
  EXPECT_NE(Half::from_bits(0x7E00), Half::from_bits(0x7E00));
  EXPECT_EQ(Half::from_bits(0x7C00), Half::from_bits(0x7C00));
}

// The hardware and software paths agree on every half and on every float
// that matters for rounding: each half's own value, the midpoints between
// neighbours and one unit in the last place either side of them.
TEST(Half, SoftwareAndHardwarePathsAgree) {
  if (!half_detail::has_f16c()) GTEST_SKIP() << "processor has no F16C";
  for (uint32_t b = 0; b < 0x10000; ++b) {
    Half h = Half::from_bits(static_cast<uint16_t>(b));
    float soft = half_detail::to_float_soft(h), hard = half_detail::to_float_f16c(h);
    ASSERT_EQ(fbits(soft), fbits(hard)) << std::hex << b;
    if ((b & 0x7FFF) >= 0x7C00) continue;
    float next = half_detail::to_float_soft(Half::from_bits(static_cast<uint16_t>(b + 1)));
    uint32_t mid = fbits((soft + next) / 2);
    if ((b & 0x7FFF) == 0x7BFF) mid = (b & 0x8000) ? 0xC77FF000u : 0x477FF000u;  // 65520
    for (uint32_t probe : {fbits(soft), mid - 1, mid, mid + 1}) {
      float x = std::bit_cast<float>(probe);
      ASSERT_EQ(half_detail::from_float_soft(x).bits, half_detail::from_float_f16c(x).bits)
          << std::hex << probe;
    }
  }
  for (uint64_t probe = 0; probe <= 0xFFFFFFFFu; probe += 9973) {  // a sweep of every exponent and NaN
    float x = std::bit_cast<float>(static_cast<uint32_t>(probe));
    ASSERT_EQ(half_detail::from_float_soft(x).bits, half_detail::from_float_f16c(x).bits)
        << std::hex << probe;
  }
}

}  // namespace
}  // namespace rovuvirod::usd::gf

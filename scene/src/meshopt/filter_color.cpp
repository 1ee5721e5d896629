// The colour filter: YCoCg with alpha, in 8 or 16-bit components.
//
// Alpha stores K - 1 bits of value under a marker bit at position K - 1,
// which gives the bit count K of the whole element. Y is unsigned with K
// bits; Co and Cg are signed with K - 1 bits of magnitude, both already in
// the units of Y divided by 2. So with the marker mask M (the marker bit and
// everything below it), r = Y + Co - Cg, g = Y + Cg, b = Y - Co - Cg, alpha
// widened by one bit, and each scaled by max / M to the output range.
//
// The results wrap modulo the component size rather than clamp (a hostile
// element may give any value, never an out-of-range write), and the
// rounding is round-to-nearest-even through the float's mantissa, so the
// output is the same on every IEEE machine. This file is built without
// floating-point contraction: a fused multiply-add would round once instead
// of twice.
#include <bit>
#include <cstring>
#include <limits>

#include "meshopt/meshopt.h"

namespace rovuvirod::scene::meshopt {
namespace {

static_assert(std::endian::native == std::endian::little, "components are read in place as little-endian");

// 1.5 x 2^23: adding it leaves x rounded to an integer in the low mantissa bits.
constexpr float kRoundMagic = 12582912.0f;

template <class T>
T round_to_component(float x) {
  return static_cast<T>(std::bit_cast<std::uint32_t>(x + kRoundMagic));
}

template <class T, class Signed>
void decode_color(std::uint8_t* data, std::size_t count) {
  constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
  for (std::size_t i = 0; i < count; ++i) {
    T c[4];
    std::memcpy(c, data + i * sizeof c, sizeof c);  // little-endian hosts only, like the library
    int mask = c[3];
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    const int y = c[0];
    const int co = static_cast<Signed>(c[1]);
    const int cg = static_cast<Signed>(c[2]);
    const int r = y + co - cg;
    const int g = y + cg;
    const int b = y - co - cg;
    const int a = ((c[3] << 1) & mask) | (c[3] & 1);
    // Without a marker there is no scale: infinity, which ends as 0 below.
    const float scale = mask == 0 ? std::numeric_limits<float>::infinity() : kMax / static_cast<float>(mask);
    const float rs = static_cast<float>(r) * scale;
    const float gs = static_cast<float>(g) * scale;
    const float bs = static_cast<float>(b) * scale;
    const float as = static_cast<float>(a) * scale;
    c[0] = round_to_component<T>(rs);
    c[1] = round_to_component<T>(gs);
    c[2] = round_to_component<T>(bs);
    c[3] = round_to_component<T>(as);
    std::memcpy(data + i * sizeof c, c, sizeof c);
  }
}

}  // namespace

bool decode_filter_color(std::span<std::uint8_t> data, std::size_t count, std::size_t stride) {
  if ((stride != 4 && stride != 8) || count > data.size() / stride) return false;
  if (stride == 4)
    decode_color<std::uint8_t, std::int8_t>(data.data(), count);
  else
    decode_color<std::uint16_t, std::int16_t>(data.data(), count);
  return true;
}

}  // namespace rovuvirod::scene::meshopt

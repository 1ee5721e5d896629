// The inner loops of the resizer, one set per instruction-set level. Each
// set computes exactly the same integers: 14-bit fixed-point weights, int32
// sums, (sum + 8192) >> 14 clamped to 0..255.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rovuvirod::scene::textures::kernels {

inline constexpr int kWeightBits = 14;

// Filter taps of one axis: for output i, `taps` weights starting at source
// index start[i]; `taps` is a multiple of 4 and unused weights are 0.
struct Taps {
  std::uint32_t taps = 0;
  std::vector<std::int32_t> start;
  std::vector<std::int16_t> weights;  // out_size x taps
};

struct Kernels {
  // One row: `src` holds the source pixels and at least `taps` pixels more
  // (zeros), `dst` out_size pixels.
  void (*horizontal)(const std::uint8_t* src, std::uint8_t* dst, const Taps& taps);
  // One output row of `bytes` bytes from `count` source rows (count even).
  void (*vertical)(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                   std::uint8_t* dst, std::size_t bytes);
  // c = c x a / 255 rounded, in place.
  void (*premultiply)(std::uint8_t* pixels, std::size_t count);
  // c = min(255, (R(a) x c + 128) >> 8), R(a) = 65280 / a rounded, R(0) = 0.
  void (*unpremultiply)(std::uint8_t* pixels, std::size_t count);
};

extern const Kernels kPlain;
extern const Kernels kSse41;
extern const Kernels kAvx2;

// 65280 / a rounded to nearest, 0 for a = 0.
constexpr std::array<std::uint32_t, 256> make_reciprocals() {
  std::array<std::uint32_t, 256> r{};
  for (std::uint32_t a = 1; a < 256; ++a) r[a] = (65280 + a / 2) / a;
  return r;
}
inline constexpr std::array<std::uint32_t, 256> kReciprocal = make_reciprocals();

inline std::uint8_t clamp_sum(std::int32_t sum) {
  const std::int32_t v = (sum + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Bytes [from, bytes) of one vertical output row, one at a time.
inline void vertical_scalar(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                            std::uint8_t* dst, std::size_t from, std::size_t bytes) {
  for (std::size_t x = from; x < bytes; ++x) {
    std::int32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) sum += std::int32_t{weights[k]} * rows[k][x];
    dst[x] = clamp_sum(sum);
  }
}

}  // namespace rovuvirod::scene::textures::kernels

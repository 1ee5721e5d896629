// The resizer's AVX2 kernels (this file is compiled with -mavx2 and only
// called after the processor was found to have it).
#include <immintrin.h>

#include <cstring>

#include "textures/resize_kernels.h"

namespace rovuvirod::scene::textures::kernels {
namespace {

// Filters and alpha-scales RGBA bytes in 256-bit steps, leaving what does not fill a step to
// narrower code. Both filter passes interleave samples so that one 16-bit multiply-add takes two
// samples with two weights and gives a 32-bit partial sum for one channel. Sums are rounded once,
// at the end, and saturated to bytes. The alpha passes work in place and give their last pixels to
// the kSse41 table, so that table must be usable wherever this one is chosen.
std::int32_t pair_of(const std::int16_t* w) {
  std::int32_t pair;
  std::memcpy(&pair, w, 4);
  return pair;
}

// Adding 8192 before the shift rounds to nearest: weights of 8192 on samples 100 and 101 sum to
// 1646592, which becomes 101. The shift is arithmetic, so a negative sum stays negative until
// packing clamps it to 0.
__m256i round_shift(__m256i sum) {
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

void horizontal(const std::uint8_t* src, std::uint8_t* dst, const Taps& taps) {
  // Pixels p0..p3 to [r0 r1 g0 g1 b0 b1 a0 a1 | r2 r3 g2 g3 b2 b3 a2 a3].
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const std::size_t outputs = taps.start.size();
  for (std::size_t i = 0; i < outputs; ++i) {
    const std::uint8_t* p = src + std::size_t(taps.start[i]) * 4;
    const std::int16_t* w = taps.weights.data() + i * taps.taps;
    __m256i sum = _mm256_setzero_si256();
    // Each step loads four whole pixels even where the weights are padding, which is why src must
    // stay readable past the last real pixel.
    for (std::uint32_t k = 0; k < taps.taps; k += 4) {
      const __m128i px =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4)), pairs);
      // (w0 w1) four times in the low lane, (w2 w3) four times in the high one.
      const __m256i four = _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k)));
      // The cast leaves the upper half of four undefined; spread picks only elements 0 and 1, so
      // it is never read.
      const __m256i weights = _mm256_permutevar8x32_epi32(four, spread);
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_cvtepu8_epi16(px), weights));
    }
    // The lanes hold the (w0 w1) and (w2 w3) partial sums. They are joined before rounding, as
    // rounding each half could shift the result by one.
    const __m128i total = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const __m128i shifted =
        _mm_srai_epi32(_mm_add_epi32(total, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
    const __m128i zero = _mm_setzero_si128();
    const std::int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(shifted, zero), zero));
    std::memcpy(dst + i * 4, &out, 4);
  }
}

void vertical(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
              std::uint8_t* dst, std::size_t bytes) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t x = 0;
  for (; x + 32 <= bytes; x += 32) {
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (std::uint32_t k = 0; k < count; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + x));
      const __m256i w = _mm256_set1_epi32(pair_of(weights + k));
      // Interleaving gives a0 b0 a1 b1, so after widening each multiply-add yields a x w[k] + b x
      // w[k + 1]. Rows are taken in twos, hence the even count.
      const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
      s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
    }
    // The in-lane unpacks and packs mirror each other: bytes come out in order.
    const __m256i p01 = _mm256_packs_epi32(round_shift(s0), round_shift(s1));
    const __m256i p23 = _mm256_packs_epi32(round_shift(s2), round_shift(s3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_packus_epi16(p01, p23));
  }
  vertical_scalar(rows, weights, count, dst, x, bytes);
}

void premultiply(std::uint8_t* px, std::size_t count) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + i * 4));
    const __m256i lo = _mm256_unpacklo_epi8(v, zero), hi = _mm256_unpackhi_epi8(v, zero);
    __m256i r[2];
    const __m256i parts[2] = {lo, hi};
    for (int h = 0; h < 2; ++h) {
      const __m256i x = parts[h];
      const __m256i alpha = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xFF), 0xFF);
      // The largest value, 255 x 255 + 128 = 65153, still fits an unsigned 16-bit lane, as does
      // the sum on the next line, 65407.
      const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(x, alpha), _mm256_set1_epi16(128));
      const __m256i c = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
      r[h] = _mm256_blend_epi16(c, x, 0x88);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(px + i * 4), _mm256_packus_epi16(r[0], r[1]));
  }
  kSse41.premultiply(px + i * 4, count - i);
}

void unpremultiply(std::uint8_t* px, std::size_t count) {
  const __m256i round = _mm256_set1_epi32(128), max = _mm256_set1_epi32(255);
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2, px += 8) {
    // The AND is 255 only when both alphas are. In a mixed pair the opaque pixel passes through
    // unchanged, because its reciprocal is 256 and (256 x c + 128) >> 8 is c.
    if ((px[3] & px[7]) == 255) continue;
    std::int64_t two;
    std::memcpy(&two, px, 8);
    const __m256i v = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(two));
    const auto r0 = static_cast<std::int32_t>(kReciprocal[px[3]]);
    const auto r1 = static_cast<std::int32_t>(kReciprocal[px[7]]);
    const __m256i r = _mm256_setr_epi32(r0, r0, r0, r0, r1, r1, r1, r1);
    __m256i c = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, r), round), 8);
    c = _mm256_blend_epi32(_mm256_min_epu32(c, max), v, 0x88);
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(c, c), c);
    const std::int32_t first = _mm_cvtsi128_si32(_mm256_castsi256_si128(packed));
    const std::int32_t second = _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
    std::memcpy(px, &first, 4);
    std::memcpy(px + 4, &second, 4);
  }
  // px has moved along with i, so the odd last pixel is at px itself, without the offset
  // premultiply needs.
  kSse41.unpremultiply(px, count - i);
}

}  // namespace

const Kernels kAvx2 = {horizontal, vertical, premultiply, unpremultiply};

}  // namespace rovuvirod::scene::textures::kernels

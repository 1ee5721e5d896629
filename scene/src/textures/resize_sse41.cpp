// The resizer's SSE4.1 kernels (this file is compiled with -msse4.1 and
// only called after the processor was found to have it).
#include <immintrin.h>

#include <cstring>

#include "textures/resize_kernels.h"

namespace rovuvirod::scene::textures::kernels {
namespace {

// Runs the same filter and alpha arithmetic as the wider kernels in 128-bit steps. Weights are
// read two at a time and repeated across the register, so a multiply-add against interleaved
// samples gives one 32-bit partial sum for each pair. Vertical leftovers go to vertical_scalar and
// premultiply leftovers to kPlain, while unpremultiply handles single pixels and has no remainder.
// The AVX2 alpha kernels finish their buffers through this table, so its results must match theirs
// exactly.
__m128i weight_pair(const std::int16_t* w) {
  std::int32_t pair;
  std::memcpy(&pair, w, 4);
  return _mm_set1_epi32(pair);
}

__m128i round_shift(__m128i sum) {
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

void horizontal(const std::uint8_t* src, std::uint8_t* dst, const Taps& taps) {
  // Pixels p0..p3 to [r0 r1 g0 g1 b0 b1 a0 a1 | r2 r3 g2 g3 b2 b3 a2 a3].
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i zero = _mm_setzero_si128();
  const std::size_t outputs = taps.start.size();
  for (std::size_t i = 0; i < outputs; ++i) {
    const std::uint8_t* p = src + std::size_t(taps.start[i]) * 4;
    const std::int16_t* w = taps.weights.data() + i * taps.taps;
    __m128i sum = zero;
    for (std::uint32_t k = 0; k < taps.taps; k += 4) {
      const __m128i px =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4)), pairs);
      // The low half of px holds pixels 0 and 1, the high half pixels 2 and 3, so the halves take
      // different weight pairs. Both feed one sum with a lane for each channel.
      sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weight_pair(w + k)));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weight_pair(w + k + 2)));
    }
    // The two saturating packs do the clamping: a value of 300 survives the first and becomes 255
    // in the second, and -5 becomes 0.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(round_shift(sum), zero), zero);
    const std::int32_t out = _mm_cvtsi128_si32(packed);
    std::memcpy(dst + i * 4, &out, 4);
  }
}

void vertical(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
              std::uint8_t* dst, std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  // Only full 16-byte blocks are loaded and stored here, so no row is read past its end; shorter
  // rows skip the loop entirely.
  for (; x + 16 <= bytes; x += 16) {
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (std::uint32_t k = 0; k < count; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
      const __m128i w = weight_pair(weights + k);
      const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
    }
    const __m128i p01 = _mm_packs_epi32(round_shift(s0), round_shift(s1));
    const __m128i p23 = _mm_packs_epi32(round_shift(s2), round_shift(s3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(p01, p23));
  }
  vertical_scalar(rows, weights, count, dst, x, bytes);
}

// Four pixels at 16 bits: c = (t + (t >> 8)) >> 8 with t = c x a + 128.
__m128i premultiply16(__m128i x) {
  // The selector 0xFF copies word 3 of each pixel, its alpha, over all four of its words.
  const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xFF), 0xFF);
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, alpha), _mm_set1_epi16(128));
  // Divides by 255 with rounding and no division: for c = 200 and a = 128, t is 25728, t >> 8 is
  // 100, and 25828 >> 8 gives 100.
  const __m128i c = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  // Mask 0x88 takes words 3 and 7 from x, so alpha is kept instead of being multiplied by itself.
  return _mm_blend_epi16(c, x, 0x88);
}

void premultiply(std::uint8_t* px, std::size_t count) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i * 4));
    const __m128i lo = premultiply16(_mm_unpacklo_epi8(v, zero));
    const __m128i hi = premultiply16(_mm_unpackhi_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i * 4), _mm_packus_epi16(lo, hi));
  }
  kPlain.premultiply(px + i * 4, count - i);
}

void unpremultiply(std::uint8_t* px, std::size_t count) {
  const __m128i round = _mm_set1_epi32(128), max = _mm_set1_epi32(255);
  for (std::size_t i = 0; i < count; ++i, px += 4) {
    // Opaque pixels would come out the same, so they are skipped without a write.
    if (px[3] == 255) continue;
    std::int32_t word;
    std::memcpy(&word, px, 4);
    const __m128i v = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(word));
    const __m128i r = _mm_set1_epi32(static_cast<std::int32_t>(kReciprocal[px[3]]));
    // For c = 100 and a = 128 the reciprocal is 510, and 51128 >> 8 gives 199. With alpha 0 the
    // reciprocal is 0 and the colour becomes 0.
    __m128i c = _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(v, r), round), 8);
    // A colour larger than its alpha can exceed 255 (c = 200, a = 100 gives 510), hence the
    // minimum. Mask 0xC0 keeps the alpha lane from v.
    c = _mm_blend_epi16(_mm_min_epu32(c, max), v, 0xC0);
    word = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(c, c), c));
    std::memcpy(px, &word, 4);
  }
}

}  // namespace

// The entries are positional and must follow the member order of Kernels; premultiply and
// unpremultiply share a signature, so swapping them would still compile.
const Kernels kSse41 = {horizontal, vertical, premultiply, unpremultiply};

}  // namespace rovuvirod::scene::textures::kernels

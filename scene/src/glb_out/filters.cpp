#include "glb_out/filters.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "glb_out/glb_out.h"

namespace rovuvirod::scene::glb_out {
namespace {

// The lowest exponent a component gets; values this small and zeros encode
// as 0 without costing the other values of their column any precision.
constexpr int kMinExp = -100;

float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

// The largest magnitude whose mantissa does not round up to 2^(bits - 1) at
// the highest exponent, which would decode to infinity.
const float kLargestEncodable =
    std::ldexp(static_cast<float>((1 << (kExpBits - 1)) - 1), 128 - (kExpBits - 1));

// What the filter encodes of a value: 0 for a non-finite one, and the top
// of the single-precision range held to what decodes finite.
float encodable(float v) {
  return std::clamp(finite_or_zero(v), -kLargestEncodable, kLargestEncodable);
}

// A value's biased exponent field, 0 for a non-finite one. The greatest of
// a column's gives the column's exponent with no branch per value: a normal
// float's field is e + 126 for the e with 2^(e-1) <= |v| < 2^e, and zeros
// and subnormals (field 0) fall below kMinExp.
std::uint32_t exponent_field(float v) {
  const std::uint32_t field = std::bit_cast<std::uint32_t>(v) >> 23 & 0xFF;
  return field == 0xFF ? 0 : field;
}

// A column's exponent as its words carry it: the scale 2^-e of the
// mantissas and e in the top byte.
struct ColumnScale {
  double scale;
  std::uint32_t exponent_byte;
};

ColumnScale column_scale(std::uint32_t greatest_field) {
  const int exponent = std::max(static_cast<int>(greatest_field) - 126, kMinExp);
  const int e = exponent - (kExpBits - 1);
  // 2^-e, a normal double for every exponent a column can have.
  return {std::bit_cast<double>(static_cast<std::uint64_t>(1023 - e) << 52),
          static_cast<std::uint32_t>(e) << 24};
}

// Inline, as every value of a column asks.
inline std::uint32_t exp_word(float v, const ColumnScale& column) {
  const double scaled = static_cast<double>(encodable(v)) * column.scale;
  // Rounded half away from zero: a float's 24 bits times a power of two,
  // below 2^16, take the half and the cut toward zero exactly.
  const auto m = static_cast<std::int32_t>(scaled + std::copysign(0.5, scaled));
  return (static_cast<std::uint32_t>(m) & 0xFFFFFFu) | column.exponent_byte;
}

// A copy as the exponential filter encodes it.
std::vector<float> encodable_copy(std::span<const float> data) {
  std::vector<float> copy(data.begin(), data.end());
  for (float& v : copy) v = encodable(v);
  return copy;
}

}  // namespace

namespace {

// One exponent per column, the greatest of its values', then the words.
// `components` is a std::integral_constant for the common widths, so that
// the columns unroll and stay in registers.
template <class Width, class Fields, class Scales>
void encode_columns(std::span<const float> data, Width components, Fields& fields, Scales& scales,
                    std::span<std::uint32_t> out) {
  for (std::size_t i = 0; i < data.size(); i += components)
    for (std::size_t c = 0; c < components; ++c)
      fields[c] = std::max(fields[c], exponent_field(data[i + c]));
  for (std::size_t c = 0; c < components; ++c) scales[c] = column_scale(fields[c]);
  for (std::size_t i = 0; i < data.size(); i += components)
    for (std::size_t c = 0; c < components; ++c) out[i + c] = exp_word(data[i + c], scales[c]);
}

// The common widths, a register of values at a time where SSE2 is there:
// each word is exp_word's. A block holds whole elements in whole registers,
// so that lane l of a block's register k always holds the same column; the
// rest of the list goes value by value.
template <std::size_t W>
void encode_columns(std::span<const float> data, std::span<std::uint32_t> out) {
  std::array<std::uint32_t, W> fields{};
  std::array<ColumnScale, W> scales;
#if defined(__SSE2__)
  const std::size_t n = data.size();
  std::size_t i = 0;
  // The greatest exponent field is the greatest finite magnitude's bits
  // shifted down (non-finite values count as 0): the magnitudes are below
  // 2^31, so the signed comparisons order them.
  constexpr std::size_t kFieldBlock = W == 3 ? 12 : 4;
  constexpr std::size_t kFieldRegisters = kFieldBlock / 4;
  __m128i greatest[kFieldRegisters];
  for (__m128i& g : greatest) g = _mm_setzero_si128();
  const __m128i magnitude_bits = _mm_set1_epi32(0x7FFFFFFF), infinity_bits = _mm_set1_epi32(0x7F800000);
  for (; i + kFieldBlock <= n; i += kFieldBlock)
#pragma GCC unroll 3
    for (std::size_t k = 0; k < kFieldRegisters; ++k) {
      const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i + 4 * k));
      const __m128i magnitude = _mm_and_si128(bits, magnitude_bits);
      const __m128i finite = _mm_and_si128(magnitude, _mm_cmpgt_epi32(infinity_bits, magnitude));
      const __m128i more = _mm_cmpgt_epi32(finite, greatest[k]);
      greatest[k] = _mm_or_si128(_mm_and_si128(more, finite), _mm_andnot_si128(more, greatest[k]));
    }
  for (std::size_t k = 0; k < kFieldRegisters; ++k) {
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), greatest[k]);
    for (std::size_t l = 0; l < 4; ++l) {
      std::uint32_t& field = fields[(4 * k + l) % W];
      field = std::max(field, lanes[l] >> 23);
    }
  }
  for (; i < n; i += W)
    for (std::size_t c = 0; c < W; ++c) fields[c] = std::max(fields[c], exponent_field(data[i + c]));
  for (std::size_t c = 0; c < W; ++c) scales[c] = column_scale(fields[c]);

  // Two values to a register, widened exactly; a pair whose magnitudes are
  // not both within the encodable range (non-finite, or held to its top)
  // takes exp_word's own path.
  constexpr std::size_t kWordBlock = W % 2 == 0 ? W : 2 * W;
  constexpr std::size_t kPairs = kWordBlock / 2;
  __m128d scale[kPairs];
  __m128i exponent[kPairs];
  for (std::size_t k = 0; k < kPairs; ++k) {
    const ColumnScale &low = scales[2 * k % W], &high = scales[(2 * k + 1) % W];
    scale[k] = _mm_set_pd(high.scale, low.scale);
    exponent[k] =
        _mm_set_epi32(0, 0, static_cast<int>(high.exponent_byte), static_cast<int>(low.exponent_byte));
  }
  const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5), largest = _mm_set1_pd(kLargestEncodable);
  const __m128i mantissa = _mm_set1_epi32(0xFFFFFF);
  for (i = 0; i + kWordBlock <= n; i += kWordBlock)
#pragma GCC unroll 3
    for (std::size_t k = 0; k < kPairs; ++k) {
      const float* in = data.data() + i + 2 * k;
      std::uint32_t* to = out.data() + i + 2 * k;
      const __m128d x = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in))));
      if (_mm_movemask_pd(_mm_cmple_pd(_mm_andnot_pd(sign, x), largest)) != 3) {
        to[0] = exp_word(in[0], scales[2 * k % W]);
        to[1] = exp_word(in[1], scales[(2 * k + 1) % W]);
        continue;
      }
      const __m128d scaled = _mm_mul_pd(x, scale[k]);
      const __m128d rounded = _mm_add_pd(scaled, _mm_or_pd(_mm_and_pd(scaled, sign), half));
      const __m128i m = _mm_and_si128(_mm_cvttpd_epi32(rounded), mantissa);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_or_si128(m, exponent[k]));
    }
  for (; i < n; i += W)
    for (std::size_t c = 0; c < W; ++c) out[i + c] = exp_word(data[i + c], scales[c]);
#else
  encode_columns(data, std::integral_constant<std::size_t, W>{}, fields, scales, out);
#endif
}

}  // namespace

void encode_exp_shared_component(std::span<const float> data, std::size_t components,
                                 std::span<std::uint32_t> out) {
  require(components > 0 && data.size() == out.size() && data.size() % components == 0,
          "exponential filter: element size");
  // The common widths with their columns known at compile time.
  switch (components) {
    case 1:
      return encode_columns<1>(data, out);
    case 2:
      return encode_columns<2>(data, out);
    case 3:
      return encode_columns<3>(data, out);
    case 4:
      return encode_columns<4>(data, out);
    default: {
      std::vector<std::uint32_t> fields(components, 0);
      std::vector<ColumnScale> scales(components);
      return encode_columns(data, components, fields, scales, out);
    }
  }
}

void encode_exp_separate(std::span<const float> data, std::span<std::uint32_t> out) {
  require(data.size() == out.size(), "exponential filter: output size");
  if (data.empty()) return;
  // One value per 4-byte element gives every value its own exponent.
  const std::vector<float> clean = encodable_copy(data);
  meshopt_encodeFilterExp(out.data(), clean.size(), 4, kExpBits, clean.data());
}

void decode_exp_in_place(std::span<std::uint32_t> words) {
  if (words.empty()) return;
  meshopt_decodeFilterExp(words.data(), words.size(), 4);
}

Bytes encode_octahedral(std::span<const float> elements, std::size_t width, std::size_t count) {
  require((width == 3 || width == 4) && elements.size() >= count * width, "octahedral filter: element count");
  Bytes out(count * 4);
  if (count == 0) return out;
  // Four floats an element, as the filter reads them, cleaned as they are
  // copied: every one is written, so none is zeroed first.
  ViewScratch<float> clean(count * 4);
  const auto widen = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
    const float* in = elements.data();
    float* to = clean.values().data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // An element's four floats at once (a three-wide one's fourth is the
    // next element's first, so the last is left to the loop below), each
    // kept where finite: NaN fails the comparison.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)),
                 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 lanes = _mm_castsi128_ps(_mm_set_epi32(W == 4 ? -1 : 0, -1, -1, -1));
    for (const std::size_t whole = W == 4 ? count : count - 1; i < whole; ++i, in += W, to += 4) {
      const __m128 v = _mm_loadu_ps(in);
      const __m128 finite = _mm_cmplt_ps(_mm_and_ps(v, magnitude), infinity);
      _mm_storeu_ps(to, _mm_and_ps(v, _mm_and_ps(finite, lanes)));
    }
#endif
    for (; i < count; ++i, in += W, to += 4) {
      to[0] = finite_or_zero(in[0]), to[1] = finite_or_zero(in[1]), to[2] = finite_or_zero(in[2]);
      to[3] = W == 4 ? finite_or_zero(in[W - 1]) : 0.0f;
    }
  };
  if (width == 3)
    widen(std::integral_constant<std::size_t, 3>{});
  else
    widen(std::integral_constant<std::size_t, 4>{});
  meshopt_encodeFilterOct(out.data(), count, 4, 8, clean.values().data());
  return out;
}

Vec4f normalize_rotation(const Vec4f& q) {
  const float s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (s > 0) {
    const float len = std::sqrt(s);
    const Vec4f n{q[0] / len, q[1] / len, q[2] / len, q[3] / len};
    if (std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]) && std::isfinite(n[3])) return n;
  }
  return {0, 0, 0, 1};
}

Bytes encode_quaternions(std::span<const float> elements, std::size_t count) {
  require(elements.size() >= count * 4, "quaternion filter: element count");
  Bytes out(count * 8);
  if (count == 0) return out;
  std::vector<float> unit(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const Vec4f n =
        normalize_rotation({elements[i * 4], elements[i * 4 + 1], elements[i * 4 + 2], elements[i * 4 + 3]});
    std::copy(n.begin(), n.end(), unit.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  meshopt_encodeFilterQuat(out.data(), count, 8, kExpBits, unit.data());
  return out;
}

void encode_unorm16(std::span<const float> values, std::span<std::uint16_t> out) {
  require(values.size() == out.size(), "unorm16: output size");
  std::size_t i = 0;
#if defined(__SSE2__)
  // maxps(c, 0) gives 0 for a NaN, as unorm16 does, and the clamp's value
  // otherwise. The words pack with signed saturation, so they are taken
  // down by 2^15 before and put back after.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(65535.0f),
               half = _mm_set1_ps(0.5f);
  const __m128i bias = _mm_set1_epi32(32768), back = _mm_set1_epi16(-32768);
  const auto biased = [&](const float* in) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in), zero), one);
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, full), half)), bias);
  };
  for (; i + 8 <= values.size(); i += 8) {
    const __m128i words = _mm_packs_epi32(biased(values.data() + i), biased(values.data() + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), _mm_xor_si128(words, back));
  }
#endif
  for (; i < values.size(); ++i) out[i] = unorm16(values[i]);
}

bool within_unit_square(std::span<const Vec2f> uvs) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two pairs to a register; NaN fails both comparisons.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  for (; i + 2 <= uvs.size(); i += 2) {
    const __m128 c = _mm_loadu_ps(uvs[i].data());
    if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(c, zero), _mm_cmple_ps(c, one))) != 0xF) return false;
  }
#endif
  return std::all_of(uvs.begin() + static_cast<std::ptrdiff_t>(i), uvs.end(), [](const Vec2f& uv) {
    return uv[0] >= 0.0f && uv[0] <= 1.0f && uv[1] >= 0.0f && uv[1] <= 1.0f;
  });
}

std::array<std::uint8_t, 4> quantize_weights(const Vec4f& w) {
  // Sign-magnitude bits mapped to a two's-complement key give totalOrder.
  const auto order_key = [](float v) {
    const auto bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
  };
  std::array<int, 4> q{};
  std::size_t greatest = 0;
  int sum = 0;
  for (std::size_t c = 0; c < 4; ++c) {
    q[c] = std::isnan(w[c]) ? 0 : static_cast<int>(std::clamp(std::round(w[c] * 255.0f), 0.0f, 255.0f));
    sum += q[c];
    if (order_key(w[c]) >= order_key(w[greatest])) greatest = c;
  }
  q[greatest] = std::clamp(q[greatest] + 255 - sum, 0, 255);
  return {static_cast<std::uint8_t>(q[0]), static_cast<std::uint8_t>(q[1]), static_cast<std::uint8_t>(q[2]),
          static_cast<std::uint8_t>(q[3])};
}

}  // namespace rovuvirod::scene::glb_out

#include "glb_out/filters.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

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

template <std::size_t W>
void encode_columns(std::span<const float> data, std::span<std::uint32_t> out) {
  std::array<std::uint32_t, W> fields{};
  std::array<ColumnScale, W> scales;
  encode_columns(data, std::integral_constant<std::size_t, W>{}, fields, scales, out);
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
  const auto clean = std::make_unique_for_overwrite<float[]>(count * 4);
  const auto widen = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
    const float* in = elements.data();
    float* to = clean.get();
    for (std::size_t i = 0; i < count; ++i, in += W, to += 4) {
      to[0] = finite_or_zero(in[0]), to[1] = finite_or_zero(in[1]), to[2] = finite_or_zero(in[2]);
      to[3] = W == 4 ? finite_or_zero(in[W - 1]) : 0.0f;
    }
  };
  if (width == 3)
    widen(std::integral_constant<std::size_t, 3>{});
  else
    widen(std::integral_constant<std::size_t, 4>{});
  meshopt_encodeFilterOct(out.data(), count, 4, 8, clean.get());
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

bool within_unit_square(std::span<const Vec2f> uvs) {
  return std::all_of(uvs.begin(), uvs.end(), [](const Vec2f& uv) {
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

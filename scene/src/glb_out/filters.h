// The per-value encodings of compressed GLB views: exponential, octahedral and
// quaternion filters of EXT_meshopt_compression and the normalised-integer
// quantisations of KHR_mesh_quantization.
//
// The library's filter encoders assert on their stride and bit arguments and
// turn non-finite input into undefined conversions, so everything they are
// handed here is checked or cleaned first: the arguments are constants that
// meet their rules, and NaN or infinite components become 0 (a filtered view
// cannot carry them; the plain view keeps them as they are).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::glb_out {

// Mantissa bits of every exponential filter this writer applies.
inline constexpr int kExpBits = 16;

// Room for the `size` values a view is encoded through, freed with the
// view: on the stack up to 4 KiB (a small mesh's list, with no call to the
// heap), on the heap past that. Left unset: every value is written before
// it is read.
template <class T>
class ViewScratch {
 public:
  explicit ViewScratch(std::size_t size) : size_(size) {
    if (size > kInline) heap_ = std::make_unique_for_overwrite<T[]>(size);
  }
  ViewScratch(const ViewScratch&) = delete;
  ViewScratch& operator=(const ViewScratch&) = delete;

  std::span<T> values() { return {heap_ ? heap_.get() : inline_, size_}; }

 private:
  static constexpr std::size_t kInline = 4096 / sizeof(T);
  T inline_[kInline];
  std::unique_ptr<T[]> heap_;
  std::size_t size_;
};

// Exponential filter with one exponent per component, shared by all
// elements: `data` holds `out.size()` floats, `components` to an element.
// Each word is a 24-bit signed mantissa m under an 8-bit signed exponent e,
// read back as m × 2^e. Non-finite values encode as 0, and both filters
// hold magnitudes at the top of the single-precision range to the largest
// that decodes finite.
void encode_exp_shared_component(std::span<const float> data, std::size_t components,
                                 std::span<std::uint32_t> out);

// Exponential filter with an exponent of its own for every value.
void encode_exp_separate(std::span<const float> data, std::span<std::uint32_t> out);

// Decodes exponential-filter words in place into floats, as a client does.
void decode_exp_in_place(std::span<std::uint32_t> words);

// Octahedral filter, 8 bits: 4 bytes per element of `width` floats, three
// (x, y, z; w taken as 0) or four (x, y, z, w); w is kept as a signed
// normalised byte.
Bytes encode_octahedral(std::span<const float> elements, std::size_t width, std::size_t count);

// Unit quaternion: divided by its length, or (0, 0, 0, 1) when that length
// is 0, NaN or the division leaves a non-finite component.
Vec4f normalize_rotation(const Vec4f& q);

// Quaternion filter, 16 bits: 8 bytes per quaternion, normalised first.
Bytes encode_quaternions(std::span<const float> elements, std::size_t count);

// truncate(clamp(c, 0, 1) × 65535 + 0.5), NaN giving 0. Inline, as every
// texture coordinate of a compressed mesh asks.
inline std::uint16_t unorm16(float c) {
  if (std::isnan(c)) return 0;
  return static_cast<std::uint16_t>(std::clamp(c, 0.0f, 1.0f) * 65535.0f + 0.5f);
}

// unorm16 of every value.
void encode_unorm16(std::span<const float> values, std::span<std::uint16_t> out);

// Whether every coordinate lies in [0, 1] (NaN counts as outside).
bool within_unit_square(std::span<const Vec2f> uvs);

// Four weights as unsigned normalised bytes that sum to 255 where the clamp
// allows: each rounded, the greatest (IEEE 754 totalOrder, the last of
// equals) absorbing the rounding error.
std::array<std::uint8_t, 4> quantize_weights(const Vec4f& w);

}  // namespace rovuvirod::scene::glb_out

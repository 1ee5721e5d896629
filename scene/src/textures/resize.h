// Fitting decoded textures to a longest edge: a separable Lanczos-3
// convolution on 8-bit RGBA with alpha premultiplied around the filter, and
// a triangle-filter resample to an exact size for packed channels. The
// filters run on AVX2, SSE4.1 or plain code, chosen once at run time; all
// three use the same fixed-point arithmetic and give identical bytes.
#pragma once

#include <cstdint>

#include "textures/decode.h"

namespace rovuvirod::scene::textures {

enum class SimdLevel : std::uint8_t { plain, sse41, avx2 };

// The best level this processor offers, detected on the first call.
SimdLevel simd_level();

// (width, height) fitted to a longest edge: unchanged when within it,
// otherwise each side scaled by edge / longest and rounded half away from
// zero, at least 1.
ImageSize fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// The image with its longer edge at most max_edge (at least 1). Within the
// edge the input comes back unchanged, without a copy; otherwise the source
// buffer is premultiplied in place (when any alpha is below 255), filtered,
// and released.
DecodedTexture resize_to_edge(DecodedTexture image, std::uint32_t max_edge);
DecodedTexture resize_to_edge(DecodedTexture image, std::uint32_t max_edge, SimdLevel level);

// Every channel resampled to exactly width x height with a triangle filter
// whose support widens when shrinking; no premultiplication. Equal sizes
// come back as a copy.
DecodedTexture resample_triangle(const DecodedTexture& image, std::uint32_t width, std::uint32_t height);

}  // namespace rovuvirod::scene::textures

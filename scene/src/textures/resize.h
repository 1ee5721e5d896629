// Fitting decoded textures to a longest edge: a separable Lanczos-3
// convolution on 8-bit RGBA with alpha premultiplied around the filter (on
// a whole image, or on the rows of an opaque one as they are decoded), and
// a triangle-filter resample to an exact size for packed channels. The
// filters run on AVX2, SSE4.1 or plain code, chosen once at run time; all
// three use the same fixed-point arithmetic and give identical bytes.
#pragma once

#include <cstdint>

#include <vector>

#include "textures/decode.h"
#include "textures/resize_kernels.h"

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

// Fits an opaque image to exactly `target` (at most its size in each side)
// from its rows as a decoder gives them, top to bottom: the filter and the
// bytes of resize_to_size on the whole image, holding beside the output only
// the rows, after the horizontal pass, that the vertical pass still needs.
// Everything is allocated when it is made; taking a row allocates nothing.
class RowFitter final : public RowSink {
 public:
  RowFitter(ImageSize source, ImageSize target, SimdLevel level = simd_level());

  std::uint8_t* row() override { return padded_.data(); }
  void take() override;
  // The fitted image, once every source row was taken.
  DecodedTexture finish();

 private:
  ImageSize source_;
  const kernels::Kernels* k_;
  kernels::Taps across_, down_;
  std::vector<std::uint8_t> padded_;  // one source row and the zeros the horizontal taps read past it
  std::uint32_t slots_;               // rows of the ring
  std::vector<std::uint8_t> ring_;    // filtered row r at slot r % slots_
  std::vector<const std::uint8_t*> taps_rows_;
  std::uint32_t taken_ = 0;
  std::uint32_t emitted_ = 0;
  DecodedTexture out_;
};

// Every channel resampled to exactly width x height with a triangle filter
// whose support widens when shrinking; no premultiplication. Equal sizes
// come back as a copy.
DecodedTexture resample_triangle(const DecodedTexture& image, std::uint32_t width, std::uint32_t height);

}  // namespace rovuvirod::scene::textures

// Filter weights, the two-pass convolution and the plain kernels.
#include "textures/resize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "rovuvirod/common/error.h"
#include "textures/resize_kernels.h"

namespace rovuvirod::scene::textures {
namespace kernels {
namespace {

// Resamples RGBA images with separable filters: make_taps turns a filter into integer weights for
// each output position, and the kernel set picked by kernels_for applies them across the rows,
// then down the columns. resize_to_edge does this on a whole image with lanczos3, premultiplying
// translucent pixels around it. RowFitter makes the same two passes while rows arrive: take() is
// called once per source row, a ring holds the filtered rows still needed, and finish() hands over
// the result. resample_triangle stretches to an exact size instead.
void horizontal_plain(const std::uint8_t* src, std::uint8_t* dst, const Taps& taps) {
  const std::size_t outputs = taps.start.size();
  for (std::size_t i = 0; i < outputs; ++i) {
    const std::uint8_t* p = src + std::size_t(taps.start[i]) * 4;
    const std::int16_t* w = taps.weights.data() + i * taps.taps;
    std::int32_t sum[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < taps.taps; ++k)
      for (int c = 0; c < 4; ++c) sum[c] += std::int32_t{w[k]} * p[k * 4 + c];
    for (int c = 0; c < 4; ++c) dst[i * 4 + c] = clamp_sum(sum[c]);
  }
}

void vertical_plain(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t count,
                    std::uint8_t* dst, std::size_t bytes) {
  vertical_scalar(rows, weights, count, dst, 0, bytes);
}

void premultiply_plain(std::uint8_t* px, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, px += 4)
    for (int c = 0; c < 3; ++c) {
      // Rounds c * a / 255 without dividing: 200 at alpha 128 gives t = 25728, then (25728 + 100)
      // >> 8 = 100.
      const unsigned t = unsigned{px[c]} * px[3] + 128;
      px[c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
    }
}

void unpremultiply_plain(std::uint8_t* px, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, px += 4) {
    // lanczos3 has negative lobes, so a filtered colour can come out above its alpha; the quotient
    // is then held at 255 instead of wrapping in the byte.
    const std::uint32_t r = kReciprocal[px[3]];
    for (int c = 0; c < 3; ++c)
      px[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (r * px[c] + 128) >> 8));
  }
}

}  // namespace

// The order has to match the fields of Kernels, as the entries are set by position.
const Kernels kPlain = {horizontal_plain, vertical_plain, premultiply_plain, unpremultiply_plain};

}  // namespace kernels

namespace {

using kernels::Kernels;
using kernels::Taps;

double sinc(double x) {
  // At 0 the formula would be 0 / 0; the limit is 1.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}
double lanczos3(double x) {
  return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}
double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Weights for resampling `in` samples to `out`, support widened by the
// reduction ratio, normalised to exactly 1 << kWeightBits per output.
Taps make_taps(std::uint32_t in, std::uint32_t out, double (*filter)(double), double radius) {
  const double scale = double(in) / double(out);
  // Enlarging keeps the filter at its natural width; reducing widens it so that each source sample
  // still contributes.
  const double filter_scale = std::max(scale, 1.0);
  const double support = radius * filter_scale;
  struct Window {
    std::int64_t first;
    std::vector<double> w;
  };
  std::vector<Window> windows(out);
  std::size_t widest = 0;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Sample centres lie at half positions. For 8 samples to 4 with radius 3, the scale is 2 and
    // the support 6: output 0 has its centre at 1.0 and reads samples 0 to 6, the part left of the
    // image being cut off.
    const double centre = (i + 0.5) * scale;
    const std::int64_t lo =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support + 0.5)));
    const std::int64_t hi =
        std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(centre + support + 0.5)));
    Window& win = windows[i];
    win.first = lo;
    double total = 0;
    for (std::int64_t k = lo; k < hi; ++k) {
      const double w = filter((double(k) - centre + 0.5) / filter_scale);
      win.w.push_back(w);
      total += w;
    }
    if (win.w.empty() || total == 0.0) {  // a window that caught no weight keeps its nearest sample
      win.first = std::min<std::int64_t>(static_cast<std::int64_t>(centre), in - 1);
      win.w.assign(1, 1.0);
      total = 1.0;
    }
    // Dividing by the total also makes up for weight lost where a window was cut at the image
    // border.
    for (double& w : win.w) w /= total;
    widest = std::max(widest, win.w.size());
  }
  Taps taps;
  // Each output gets the same number of taps, rounded up to a multiple of 4: a widest window of 13
  // gives 16. The unused ones keep weight 0 but are still read by the kernels.
  taps.taps = static_cast<std::uint32_t>((widest + 3) / 4 * 4);
  taps.start.resize(out);
  taps.weights.assign(std::size_t{out} * taps.taps, 0);
  const int one = 1 << kernels::kWeightBits;
  for (std::uint32_t i = 0; i < out; ++i) {
    const Window& win = windows[i];
    taps.start[i] = static_cast<std::int32_t>(win.first);
    std::int16_t* w = taps.weights.data() + std::size_t{i} * taps.taps;
    int sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < win.w.size(); ++k) {
      w[k] = static_cast<std::int16_t>(std::lround(win.w[k] * one));
      sum += w[k];
      if (w[k] > w[largest]) largest = k;
    }
    // Rounding can leave the sum slightly off, which would shift flat areas. The largest weight
    // absorbs the difference: three weights of one third miss by one unit, and the first of them
    // takes it.
    w[largest] = static_cast<std::int16_t>(w[largest] + (one - sum));
  }
  return taps;
}

// The level is not compared with the processor, so pass the result of simd_level() or a lower one.
const Kernels& kernels_for(SimdLevel level) {
  switch (level) {
    case SimdLevel::avx2:
      return kernels::kAvx2;
    case SimdLevel::sse41:
      return kernels::kSse41;
    case SimdLevel::plain:
      break;
  }
  return kernels::kPlain;
}

// Separable resampling: rows first into a (width' x height) buffer, then
// columns.
DecodedTexture convolve(const DecodedTexture& src, std::uint32_t width, std::uint32_t height,
                        double (*filter)(double), double radius, const Kernels& k) {
  const Taps across = make_taps(src.width, width, filter, radius);
  const Taps down = make_taps(src.height, height, filter, radius);

  std::vector<std::uint8_t> middle(std::size_t{width} * src.height * 4);
  // Near the right border the kernel reads up to `taps` pixels beyond the row. The zeroed tail
  // gives it valid memory there, and the weights on it are 0.
  std::vector<std::uint8_t> padded((std::size_t{src.width} + across.taps) * 4, 0);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    std::copy_n(src.pixels.data() + std::size_t{y} * src.width * 4, std::size_t{src.width} * 4,
                padded.data());
    k.horizontal(padded.data(), middle.data() + std::size_t{y} * width * 4, across);
  }

  DecodedTexture dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.assign(std::size_t{width} * height * 4, 0);
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::vector<const std::uint8_t*> rows(down.taps);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::int32_t first = down.start[y];
    const std::int16_t* w = down.weights.data() + std::size_t{y} * down.taps;
    for (std::uint32_t t = 0; t < down.taps; ++t) {
      // Padding taps carry weight 0; any valid row serves them.
      const std::uint32_t row = std::min<std::uint32_t>(std::uint32_t(first) + t, src.height - 1);
      rows[t] = middle.data() + row * row_bytes;
    }
    k.vertical(rows.data(), w, down.taps, dst.pixels.data() + y * row_bytes, row_bytes);
  }
  return dst;
}

bool has_translucency(const DecodedTexture& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] != 255) return true;
  return false;
}

}  // namespace

// Detected once, on the first call, from the widest set down to the plain one.
SimdLevel simd_level() {
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return SimdLevel::sse41;
    return SimdLevel::plain;
  }();
  return level;
}

ImageSize fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= edge) return {width, height};
  const double s = double(edge) / double(longest);
  const auto side = [s](std::uint32_t v) {
    // 300 x 200 at edge 100 gives 100 x 67. For 4000 x 1 at edge 1000 the short side rounds to 0
    // and is raised to 1 below.
    const double r = std::clamp(std::round(double(v) * s), 0.0, 4294967295.0);  // round: half away from zero
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(r));
  };
  return {side(width), side(height)};
}

DecodedTexture resize_to_edge(DecodedTexture image, std::uint32_t max_edge) {
  return resize_to_edge(std::move(image), max_edge, simd_level());
}

DecodedTexture resize_to_edge(DecodedTexture image, std::uint32_t max_edge, SimdLevel level) {
  const ImageSize target = fitted_size(image.width, image.height, max_edge);
  // An image that already fits is returned with its bytes untouched, as this function never
  // enlarges.
  if (target == image.size()) return image;
  const Kernels& k = kernels_for(level);
  // Averaging straight-alpha colours would let invisible pixels tint their neighbours. Opaque
  // images skip both conversions, which would change nothing for them.
  const bool premultiplied = has_translucency(image);
  const std::size_t count = image.size().area();
  if (premultiplied) k.premultiply(image.pixels.data(), count);
  DecodedTexture out = convolve(image, target.width, target.height, lanczos3, 3.0, k);
  if (premultiplied) k.unpremultiply(out.pixels.data(), out.size().area());
  return out;
}

// There is no premultiply step here, so the rows must be opaque for the result to match
// resize_to_edge.
RowFitter::RowFitter(ImageSize source, ImageSize target, SimdLevel level)
    : source_(source),
      k_(&kernels_for(level)),
      across_(make_taps(source.width, target.width, lanczos3, 3.0)),
      down_(make_taps(source.height, target.height, lanczos3, 3.0)),
      padded_((std::size_t{source.width} + across_.taps) * 4, 0),
      // Output row y reads rows start[y] .. start[y] + taps - 1 (clamped to
      // the last), and is made as soon as the last of them is taken: the
      // ring then holds every one of them.
      slots_(std::min(down_.taps, source.height)),
      ring_(std::size_t{slots_} * target.width * 4),
      taps_rows_(down_.taps) {
  ROVU_CHECK(target.width <= source.width && target.height <= source.height, "a fit only shrinks");
  out_.width = target.width;
  out_.height = target.height;
  out_.pixels.assign(target.area() * 4, 0);
}

void RowFitter::take() {
  ROVU_CHECK(taken_ < source_.height, "no more rows than the image has");
  const std::size_t row_bytes = std::size_t{out_.width} * 4;
  // Overwrites the oldest row in the ring. That row is no longer needed, because each output row
  // is made as soon as its last source row is in.
  k_->horizontal(padded_.data(), ring_.data() + (taken_ % slots_) * row_bytes, across_);
  ++taken_;
  // A loop, since one source row can complete several output rows, above all at the bottom, where
  // their windows are clamped to the last row.
  for (; emitted_ < out_.height; ++emitted_) {
    const std::uint32_t first = static_cast<std::uint32_t>(down_.start[emitted_]);
    // With 16 taps from row 4 the last row needed is 19, so the output is made once 20 rows are
    // taken; in an image of 18 rows it is made at 18.
    if (std::min(first + down_.taps - 1, source_.height - 1) >= taken_) return;
    for (std::uint32_t t = 0; t < down_.taps; ++t)
      taps_rows_[t] = ring_.data() + (std::min(first + t, source_.height - 1) % slots_) * row_bytes;
    k_->vertical(taps_rows_.data(), down_.weights.data() + std::size_t{emitted_} * down_.taps, down_.taps,
                 out_.pixels.data() + emitted_ * row_bytes, row_bytes);
  }
}

DecodedTexture RowFitter::finish() {
  ROVU_CHECK(emitted_ == out_.height, "every source row was taken");
  // Moves the image out, so the fitter can be finished only once.
  return std::move(out_);
}

// Filters the four channels independently, without premultiplying: pack_channels may select any of
// them as data, and alpha must not weight the others.
DecodedTexture resample_triangle(const DecodedTexture& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  return convolve(image, width, height, triangle, 1.0, kernels_for(simd_level()));
}

}  // namespace rovuvirod::scene::textures

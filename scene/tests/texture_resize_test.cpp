/*
 * Checks the resizers against four kinds of reference: written-out formulas, the plain kernels,
 * ImageMagick, and one another. resize_to_edge is the centre: the vector levels must give the
 * bytes of the plain one, and RowFitter, fed row by row, must give the bytes of the whole resize.
 * Because equality is exact, a rounding change in one kernel has to be made in all of them. Levels
 * the processor lacks are not run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "texture_fixtures.h"
#include "textures/resize.h"
#include "textures/resize_kernels.h"

namespace rovuvirod::scene::textures {
namespace {

// The comparisons rely on SimdLevel being declared from weakest to strongest. Plain is always in
// the list, so loops over it run at least once.
std::vector<SimdLevel> available_levels() {
  std::vector<SimdLevel> levels = {SimdLevel::plain};
  if (simd_level() >= SimdLevel::sse41) levels.push_back(SimdLevel::sse41);
  if (simd_level() >= SimdLevel::avx2) levels.push_back(SimdLevel::avx2);
  return levels;
}

const kernels::Kernels& kernels_of(SimdLevel level) {
  return level == SimdLevel::avx2    ? kernels::kAvx2
         : level == SimdLevel::sse41 ? kernels::kSse41
                                     : kernels::kPlain;
}

TEST(TextureResize, FittedSizes) {
  struct Case {
    std::uint32_t w, h, edge;
    ImageSize fitted;
  };
  // The short side is rounded and never falls below 1: 200 x 256 / 300 = 170.7 gives 171, 5 x 5 /
  // 10 = 2.5 gives 3, and 1 x 100 / 1000 = 0.1 gives 1. An edge larger than the image does not
  // enlarge it.
  const Case cases[] = {{300, 200, 256, {256, 171}}, {1000, 10, 100, {100, 1}},
                        {1000, 1, 100, {100, 1}},    {10, 5, 5, {5, 3}},
                        {512, 512, 512, {512, 512}}, {512, 512, 4096, {512, 512}},
                        {300, 200, 250, {250, 167}}, {1, 16384, 1, {1, 1}}};
  for (const Case& c : cases)
    EXPECT_EQ(fitted_size(c.w, c.h, c.edge), c.fitted) << c.w << "x" << c.h << " " << c.edge;
}

TEST(TextureResize, WithinTheEdgeNothingIsCopied) {
  DecodedTexture image = test::pattern(512, 512, true);
  const std::uint8_t* data = image.pixels.data();
  // The image is moved in, so the same address coming out shows that its pixels were handed
  // through.
  const DecodedTexture same = resize_to_edge(std::move(image), 512);
  EXPECT_EQ(same.pixels.data(), data);
  EXPECT_EQ(same.size(), (ImageSize{512, 512}));
}

TEST(TextureResize, EveryInstructionSetGivesTheSameBytes) {
  for (const bool alpha : {false, true})
    for (const auto& [w, h, edge] :
         {std::tuple{97u, 61u, 40u}, std::tuple{301u, 17u, 123u}, std::tuple{5u, 64u, 3u}}) {
      // Widths of 97, 301 and 5 leave one pixel over after groups of four, so the ends of rows are
      // compared too.
      const DecodedTexture source = test::pattern(w, h, alpha, w);
      const DecodedTexture reference = resize_to_edge(source, edge, SimdLevel::plain);
      EXPECT_EQ(reference.size(), fitted_size(w, h, edge));
      for (const SimdLevel level : available_levels())
        EXPECT_EQ(resize_to_edge(source, edge, level).pixels, reference.pixels)
            << static_cast<int>(level) << " " << w << "x" << h << " alpha " << alpha;
    }
}

TEST(TextureResize, PremultiplyAndDivideFollowTheirFormulas) {
  // Every (colour, alpha) pair once, on every level.
  std::vector<std::uint8_t> all(65536 * 4 + 12);  // a tail the vector loops do not cover
  // The low byte of i is the colour and the next one the alpha, so 65,536 pixels hold every pair;
  // the three extra ones start again at alpha 0.
  for (std::size_t i = 0; i < all.size() / 4; ++i) {
    all[i * 4] = all[i * 4 + 1] = all[i * 4 + 2] = static_cast<std::uint8_t>(i);
    all[i * 4 + 3] = static_cast<std::uint8_t>(i >> 8);
  }
  for (const SimdLevel level : available_levels()) {
    std::vector<std::uint8_t> pre = all, post = all;
    kernels_of(level).premultiply(pre.data(), pre.size() / 4);
    kernels_of(level).unpremultiply(post.data(), post.size() / 4);
    for (std::size_t i = 0; i < all.size() / 4; ++i) {
      const unsigned c = all[i * 4], a = all[i * 4 + 3];
      ASSERT_EQ(pre[i * 4 + 1], (c * a * 2 + 255) / 510) << c << " " << a;  // c x a / 255 rounded
      ASSERT_EQ(pre[i * 4 + 3], a);
      // 65280 is 255 x 256, so this is 255 / a in 8-bit fixed point. For a = 128 it is 510; colour
      // 50 gives (25500 + 128) >> 8 = 100, while colour 200 would give 398 and is clamped to 255.
      // Alpha 0 gives 0 without dividing.
      const unsigned reciprocal = a == 0 ? 0 : (65280 + a / 2) / a;
      ASSERT_EQ(post[i * 4 + 2], std::min(255u, (reciprocal * c + 128) >> 8)) << c << " " << a;
      ASSERT_EQ(post[i * 4 + 3], a);
    }
  }
}

TEST(TextureResize, TransparentPixelsLendNoColour) {
  // Left half opaque red, right half transparent green; a transparent border.
  DecodedTexture image;
  image.width = 64;
  image.height = 32;
  image.pixels.resize(64 * 32 * 4);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = image.pixels.data() + (y * 64 + x) * 4;
      const bool red = x < 32 && y > 0 && y < 31 && x > 0;
      p[0] = red ? 255 : 0;
      p[1] = red ? 0 : 255;
      p[2] = 0;
      p[3] = red ? 255 : 0;
    }
  const DecodedTexture small = resize_to_edge(std::move(image), 16);
  ASSERT_EQ(small.size(), (ImageSize{16, 8}));
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    const std::uint8_t* p = small.pixels.data() + i;
    // Alphas of 1 to 8 go unchecked: at alpha 4, one step of a premultiplied colour is about 64
    // steps after the division, so rounding alone could break the bounds below.
    if (p[3] == 0) {
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << i / 4;
    } else if (p[3] > 8) {
      EXPECT_GE(p[0], 245) << i / 4;  // stays red as alpha falls: no tint, no darkening
      EXPECT_LE(p[1], 10) << i / 4;
    }
  }
}

TEST(TextureResize, LanczosAgreesWithImageMagick) {
  const DecodedTexture source = test::pattern(200, 120, false);
  DecodedTexture smooth = source;  // gradients only: the noise channel is flattened
  for (std::size_t i = 2; i < smooth.pixels.size(); i += 4) smooth.pixels[i] = 90;
  // The "!" makes ImageMagick take 80 x 48 exactly, so both results line up byte for byte. The
  // bound further down is on the mean difference, as the two may round differently.
  const auto reference = test::magick_rgba(smooth, {"-filter", "Lanczos", "-resize", "80x48!"}, "rgba:");
  if (!reference) return;
  const DecodedTexture ours = resize_to_edge(smooth, 80);
  ASSERT_EQ(ours.size(), (ImageSize{80, 48}));
  ASSERT_EQ(reference->size(), ours.pixels.size());
  double total = 0;
  for (std::size_t i = 0; i < ours.pixels.size(); ++i)
    total += std::abs(int(ours.pixels[i]) - int((*reference)[i]));
  EXPECT_LT(total / double(ours.pixels.size()), 1.0);
}

// Rows fitted as a decoder hands them over give the bytes of the whole
// resize, on every level: shrinks by under two, two, more, down to one row
// or column, and images shorter than the vertical filter.
TEST(TextureResize, RowsFittedOneByOneGiveTheWholeResize) {
  const struct {
    std::uint32_t w, h, edge;
  } cases[] = {{301, 217, 200}, {256, 192, 128}, {97, 400, 23}, {640, 8, 160},
               {1000, 3, 100},  {5, 300, 7},     {64, 64, 1}};
  for (const auto& c : cases)
    for (const SimdLevel level : available_levels()) {
      const DecodedTexture source = test::pattern(c.w, c.h, false, c.w + c.h);
      const ImageSize target = fitted_size(c.w, c.h, c.edge);
      // The protocol is strict: fill row(), then call take(), once for each source row from the
      // top, and call finish() after the last.
      RowFitter fitter(source.size(), target, level);
      const std::size_t stride = std::size_t{c.w} * 4;
      for (std::uint32_t y = 0; y < c.h; ++y) {
        std::copy_n(source.pixels.data() + y * stride, stride, fitter.row());
        fitter.take();
      }
      const DecodedTexture fitted = fitter.finish();
      EXPECT_EQ(fitted.size(), target);
      EXPECT_EQ(fitted.pixels, resize_to_edge(source, c.edge, level).pixels)
          << c.w << "x" << c.h << " to " << c.edge << " on " << static_cast<int>(level);
    }
}

TEST(TextureResize, TriangleResampleToExactSizes) {
  const DecodedTexture flat = [] {
    DecodedTexture t;
    t.width = 7;
    t.height = 5;
    t.pixels.assign(7 * 5 * 4, 200);
    return t;
  }();
  // One enlargement, one shrink and one equal size. A flat image must stay at 200 throughout,
  // which fails if the weights of an output pixel do not sum to one, at the borders included.
  for (const auto& [w, h] : {std::pair{14u, 10u}, std::pair{3u, 2u}, std::pair{7u, 5u}}) {
    const DecodedTexture out = resample_triangle(flat, w, h);
    EXPECT_EQ(out.size(), (ImageSize{w, h}));
    EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200));
  }
  const DecodedTexture ramp = test::pattern(8, 8, false);
  EXPECT_EQ(resample_triangle(ramp, 8, 8).pixels, ramp.pixels);
}

}  // namespace
}  // namespace rovuvirod::scene::textures

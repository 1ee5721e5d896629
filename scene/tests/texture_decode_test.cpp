/*
 * Runs image files, built by hand or written by ImageMagick, through the texture decoders and
 * checks the resulting pixels, the error kind and text, and which limit refuses a file first.
 * Expected pixels come from literals, from the source image, from Pillow, or from a second
 * decoding route over the same bytes. The helpers that call on ImageMagick and Pillow return an
 * optional; where it is empty the test returns at once, so the checks below that point do not run.
 * Two tests lower the soft ceiling of CeilingAllocator, which is shared by the whole process, and
 * put it back before their first assertion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/testing/hostile_images.h"
#include "texture_fixtures.h"
#include "textures/codecs.h"
#include "textures/decode.h"
#include "textures/psd.h"
#include "textures/resize.h"

namespace rovuvirod::scene::textures {
namespace {

using test::Bytes;
using test::to_bytes;

// Built from the iterator range, so zero bytes inside the file are kept; a JPEG passes through
// here to reach the hostile-image helpers, which work on strings.
std::string bytes_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Joins kind and detail as "kind: detail". The JPEG scan test compares whole strings of this form,
// such as "corrupt: too many progressive scans", so the separator is part of what is tested.
std::string describe(const TextureError& e) {
  return std::string(kind_word(e.kind)) + ": " + e.detail;
}

TEST(TextureDecode, SignaturesWithoutDecoderAreUnsupported) {
  const Bytes ktx2 = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  // TGA starts with no magic number. These are an 18-byte header (type 2, 2 x 2 pixels, 32 bits)
  // and four more bytes, which must not be taken for one of the known signatures.
  const Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 8, 1, 2, 3, 4};
  // The first two entries are the shortest inputs: no bytes, and a PNG signature that breaks off
  // after three. Both must come back as Unsupported and not as Corrupt, because no format has been
  // recognised yet.
  const Bytes cases[] = {
      {},
      {0x89, 'P', 'N'},
      to_bytes("GIF89a\x01\x00\x01\x00"),
      ktx2,
      tga,
      to_bytes("DDS \x7c\0\0\0"),  // 4..19 bytes: too short for the DDS route
      to_bytes("8BPS\0\1"),        // too short for the PSD route
      {0, 0, 1, 0, 1, 0},          // ICO
      to_bytes(std::string("\0\0\0\x1c"
                           "ftypavif",
                           12)),
      to_bytes("qoif\0\0\0\1"),
      to_bytes("P6\n1 1\n255\n"),
      to_bytes("farbfeld"),
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.end()));
    // Probing and decoding choose the format separately as far as a caller can see, so both are
    // asked and must give the same kind. The detail is printed on failure but not pinned.
    const auto probed = probe_size(bytes);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().kind, TextureErrorKind::Unsupported) << probed.error().detail;
    ASSERT_FALSE(decode_texture(bytes, false));
    EXPECT_EQ(decode_texture(bytes, false).error().kind, TextureErrorKind::Unsupported);
  }
}

// The cap is on each edge and includes 16384. Area plays no part in these refusals: 20000 x 512 is
// about 10 million pixels and refused, while 16384 x 16384 is about 268 million and accepted. A
// zero edge is reported as Corrupt, not as a size over the cap.
TEST(TextureDecode, DecodeCaps) {
  struct Case {
    std::uint32_t w, h;
    std::optional<TextureError> error;
  };
  const Case cases[] = {
      {1, 1, std::nullopt},
      {16384, 16384, std::nullopt},
      {0, 10, TextureError{TextureErrorKind::Corrupt, "zero-sized image"}},
      {10, 0, TextureError{TextureErrorKind::Corrupt, "zero-sized image"}},
      {16385, 1, TextureError{TextureErrorKind::Oversized, "16385\u00d71 over the decode caps"}},
      {20000, 512, TextureError{TextureErrorKind::Oversized, "20000\u00d7512 over the decode caps"}},
  };
  for (const Case& c : cases) {
    const auto checked = check_decode_caps(c.w, c.h);
    // Turns the result into an optional error, so accepted and refused sizes go through one
    // comparison; nullopt stands for accepted.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.error) << c.w << "x" << c.h;
  }
}

TEST(TextureDecode, DdsAndPsdHeaders) {
  // 8 x 4 in DXT1 is two blocks of 8 bytes, hence 16 bytes of data. Offset 4, just after the
  // magic, holds the header's own size, which has to be 124; 100 breaks that field and leaves the
  // rest of the file sound.
  Bytes bad_size = test::dds_file(8, 4, "DXT1", 0, Bytes(16, 0));
  test::put_le32(bad_size, 4, 100);
  // Probing reads the dimensions without judging the size field, so it succeeds on a file that
  // decoding refuses. A successful probe is no promise that the file decodes.
  const auto probed = probe_size(bad_size);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, (ImageSize{8, 4}));
  EXPECT_EQ(decode_texture(bad_size, false).error(),
            (TextureError{TextureErrorKind::Corrupt, "dds: Invalid Field: Header struct size"}));

  // Declared sizes are refused before any surface is looked at.
  EXPECT_EQ(decode_texture(test::dds_file(20000, 512, "DXT1", 0, {}), false).error(),
            (TextureError{TextureErrorKind::Oversized, "20000\u00d7512 over the decode caps"}));
  // No data follows the header in this file or the one before it, so an error about the surface
  // would show that the size was checked too late.
  EXPECT_EQ(decode_texture(test::dds_file(0, 10, "DXT1", 0, {}), false).error(),
            (TextureError{TextureErrorKind::Corrupt, "zero-sized image"}));

  // A file that ends inside the header, an unknown format, too little data.
  const auto cut = decode_texture(Bytes(bad_size.begin(), bad_size.begin() + 60), false);
  const auto unknown = decode_texture(test::dds_file(4, 4, "ABCD", 0, Bytes(64, 0)), false);
  // 8 x 8 in DXT5 is four blocks of 16 bytes, 64 in all; 63 is one short. Missing data after a
  // complete header counts as Unsupported, whereas a header cut short is Corrupt.
  const auto short_data = decode_texture(test::dds_file(8, 8, "DXT5", 0, Bytes(63, 0)), false);
  // The magic and the header take 128 bytes together, so 100 ends inside the header while the
  // width and height fields are still there.
  Bytes truncated_header = test::dds_file(4, 4, "DXT1", 0, Bytes(8, 0));
  truncated_header.resize(100);
  for (const auto& [result, kind] :
       {std::pair{decode_texture(truncated_header, false), TextureErrorKind::Corrupt},
        std::pair{unknown, TextureErrorKind::Unsupported},
        std::pair{short_data, TextureErrorKind::Unsupported}}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind) << result.error().detail;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix
    // "dds: ".
    EXPECT_EQ(result.error().detail.rfind("dds: ", 0), 0u) << result.error().detail;
  }
  EXPECT_FALSE(cut);

  // The length is passed because the literal holds zero bytes. The 14 bytes are the signature,
  // version 1, six reserved zeros and a channel count of 3, the 16-bit fields being big-endian.
  Bytes psd = to_bytes(std::string("8BPS\0\1\0\0\0\0\0\0\0\3", 14));
  // 26 bytes of header, three section lengths of 4 bytes each, left at zero for empty sections,
  // and 2 bytes of compression, zero for raw. No plane data follows.
  psd.resize(26 + 4 * 3 + 2, 0);
  test::put_be32(psd, 14, 10);  // height
  test::put_be32(psd, 18, 0);   // width
  // Depth and colour mode are 16-bit big-endian fields at 22 and 24, so their low bytes are at 23
  // and 25: 8 bits a channel, mode 3 for RGB.
  psd[23] = 8;
  psd[25] = 3;
  EXPECT_EQ(decode_texture(psd, false).error(),
            (TextureError{TextureErrorKind::Corrupt, "zero-sized image"}));
  psd[25] = 4;  // CMYK
  // The width has to leave zero, or the file would still be refused for its size and the colour
  // mode would not be what is tested. The planes are missing too, so the Unsupported answer also
  // shows that the mode is judged before the amount of data.
  test::put_be32(psd, 18, 2);
  const auto cmyk = decode_texture(psd, false);
  ASSERT_FALSE(cmyk);
  EXPECT_EQ(cmyk.error().kind, TextureErrorKind::Unsupported);
  EXPECT_EQ(cmyk.error().detail.rfind("psd: ", 0), 0u);
}

TEST(TextureDecode, PsdCompositeRawAndPackBits) {
  // 3 x 2 RGB with alpha, raw; then the same rows PackBits-compressed.
  const std::uint8_t planes[4][6] = {
      {1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}, {7, 7, 7, 8, 8, 8}, {255, 0, 9, 9, 9, 255}};
  // Builds everything up to the composite image: header, three empty sections, then the
  // compression field, whose high byte is 0 and whose low byte is the argument (0 raw, 1
  // PackBits). What is appended next must be in that form.
  const auto header = [](std::uint16_t compression) {
    Bytes b = to_bytes(std::string("8BPS\0\1\0\0\0\0\0\0\0\4", 14));
    b.resize(26, 0);
    test::put_be32(b, 14, 2);
    test::put_be32(b, 18, 3);
    b[23] = 8;
    b[25] = 3;
    b.resize(26 + 12, 0);  // three empty sections
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(compression));
    return b;
  };
  Bytes raw = header(0);
  // PSD stores whole planes one after another, not pixels, so raw data is six reds, six greens,
  // six blues and six alphas.
  for (const auto& plane : planes) raw.insert(raw.end(), plane, plane + 6);
  Bytes packed = header(1);
  Bytes rows;
  for (const auto& plane : planes)
    for (int y = 0; y < 2; ++y) {
      // In PackBits a control byte n from 0 to 127 copies the next n + 1 bytes, so 2 announces
      // three literals and each row takes 4 bytes.
      rows.insert(rows.end(), {2, plane[y * 3], plane[y * 3 + 1], plane[y * 3 + 2]});  // literal run of 3
    }
  // The table of row lengths comes before any row data: one big-endian 16-bit entry per row of
  // each plane, 4 planes x 2 rows = 8 entries, each of them 4.
  for (int i = 0; i < 8; ++i) packed.insert(packed.end(), {0, 4});
  packed.insert(packed.end(), rows.begin(), rows.end());
  // Reads across the planes to interleave them: pixel 0 is 1, 10, 7, 255 and pixel 1 is 2, 20, 7,
  // 0. The second has alpha 0 and must keep its colour.
  Bytes expected;
  for (int i = 0; i < 6; ++i)
    for (const auto& plane : planes) expected.push_back(plane[i]);
  for (const Bytes& file : {raw, packed}) {
    const auto decoded = decode_texture(file, false);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->pixels, expected);
    Bytes cut = file;
    // Raw data falls from 24 bytes to 22, and the last packed row keeps 2 of its 4 bytes. Both
    // forms must give the same error instead of a partly filled image.
    cut.resize(cut.size() - 2);
    EXPECT_EQ(decode_texture(cut, false).error(),
              (TextureError{TextureErrorKind::Corrupt, "psd composite size"}));
  }
}

TEST(TextureDecode, AllocationCapIsCheckedBeforeDecoding) {
  // A 16384 x 16384 RGBA PNG header: 8-bit is exactly 1 GiB, 16-bit is 2 GiB.
  const auto header8 = test::png_header_only(16384, 16384, 8, 6),
             header16 = test::png_header_only(16384, 16384, 16, 6);
  // Opening a reader needs the header alone, so it succeeds for both files although neither has
  // pixel data. The cap is then judged from the declared size and sample depth.
  const auto reader8 = open_reader(header8), reader16 = open_reader(header16);
  ASSERT_TRUE(reader8) << describe(reader8.error());
  ASSERT_TRUE(reader16) << describe(reader16.error());
  EXPECT_TRUE(within_allocation_cap(*reader8));
  EXPECT_FALSE(within_allocation_cap(*reader16));
  // The dimensions pass the edge cap of 16384, so it is the allocation check that refuses this
  // file, before the missing pixel data could be noticed and reported as Corrupt.
  EXPECT_EQ(decode_texture(header16, false).error(),
            (TextureError{TextureErrorKind::Oversized, "Memory limit exceeded"}));
}

// The pixels a header declares are refused by the memory ceiling before any
// is decoded; a header whose pixels fit goes on to the decoder.
TEST(TextureDecode, DeclaredPixelsBeyondTheCeilingAreRefusedFirst) {
  // The large header declares 1 GiB of pixels and the small one 4 MiB. With 64 MiB of headroom the
  // first has to be refused and the second has to fit.
  const auto large = test::png_header_only(16384, 16384, 8, 6),
             small = test::png_header_only(1024, 1024, 8, 6);
  testing::internal::CaptureStderr();
  // The ceiling is set relative to what is allocated now, so the headroom does not depend on what
  // earlier tests still hold.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (std::uint64_t{64} << 20));
  const auto refused = decode_texture(large, false), decoded = decode_texture(small, false);
  // Ceiling and stderr are restored before the first ASSERT. A failing ASSERT returns from the
  // test, and a ceiling left in place would make unrelated tests fail for lack of memory.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TextureError{TextureErrorKind::Oversized, "Memory limit exceeded"}));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, TextureErrorKind::Corrupt);  // no pixel data after the header
  // The exact text holds one line for two decodes: the refused file is reported once and the one
  // that fits adds nothing.
  EXPECT_EQ(err, "rovuvirod-scene: memory soft ceiling refused an allocation\n");
}

// A JPEG's decode work, the blocks its scans visit, is read from its
// markers and bounded before any scan is decoded.
TEST(TextureDecode, JpegScanWorkIsBoundedBeforeDecoding) {
  namespace hostile = test_support::hostile;
  const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // libjpeg's own script for 64 x 64 YCbCr (4:2:0): Y's 64 blocks in 6 of
  // its 10 scans, Cb's and Cr's 16 in 4 each.
  const Bytes progressive = bytes(hostile::jpeg(64, 64, hostile::JpegColour::ycbcr, true));
  EXPECT_EQ(jpeg_header(progressive)->scan_blocks, 6 * 64 + 2 * 4 * 16);
  // Puts two stray bytes before the start-of-scan marker 0xDA. The marker walk must step over them
  // and still count the 512 blocks of the untouched file.
  const Bytes stray = bytes(hostile::with_bytes_before_marker(bytes_text(progressive), 0xDA, "\x05\x06"));
  EXPECT_EQ(jpeg_header(stray)->scan_blocks, 512u);
  EXPECT_EQ(jpeg_header(bytes(hostile::jpeg(64, 64, hostile::JpegColour::grey)))->scan_blocks, 64u);

  // 4096 x 4096 of 300 scans: 78,643,200 blocks, over the cap for one image.
  const auto bomb = probe_size(bytes(hostile::progressive_scan_jpeg(4096, 4096, 300)));
  // 4096 / 8 is 512 blocks a side, so a scan visits 262,144 blocks and 300 scans 78,643,200. At
  // 256 scans the count would be exactly the limit of 67,108,864.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(describe(bomb.error()), "oversized: JPEG scans visit 78643200 blocks, over 67108864");
  // At 64 x 64 the image itself is small; here the number of scans is refused, and the kind is
  // Corrupt where too many blocks give Oversized.
  const auto spin = probe_size(bytes(hostile::progressive_scan_jpeg(64, 64, 1001, true)));
  ASSERT_FALSE(spin);
  EXPECT_EQ(describe(spin.error()), "corrupt: too many progressive scans");

  // What the job has left: 256 x 256 of 100 scans takes 102,400 blocks.
  const Bytes small = bytes(hostile::progressive_scan_jpeg(256, 256, 100));
  // 256 / 8 is 32 blocks a side, 1,024 a scan and 102,400 for 100 scans. The budget starts one
  // block below that.
  std::uint64_t left = 102'399;
  const auto refused = decode_texture(small, false, left);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TextureErrorKind::Oversized);
  // A refused image takes nothing from the budget, so the job can still spend it on other images.
  EXPECT_EQ(left, 102'399u);
  // A budget equal to the cost is enough. The argument is passed by reference and the cost is
  // deducted from it, which leaves exactly 0.
  left = 102'400;
  const auto decoded = decode_texture(small, false, left);
  ASSERT_TRUE(decoded) << describe(decoded.error());
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(decoded->pixels[0], 128);  // flat blocks of DC 0
}

// How far one fit lies from another of the same size: the peak
// signal-to-noise ratio over the colour channels, in dB, and the largest
// difference of one sample.
struct Distance {
  // Also used as a bound, where psnr is the least and largest the greatest value allowed.
  double psnr = 0;
  int largest = 0;
};
// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. It therefore
// runs on when the sizes differ, and the loop stops at the shorter buffer. As a scale, a mean
// squared error of about 2.6 gives 44 dB and one of about 16 gives 36 dB.
Distance distance(const DecodedTexture& a, const DecodedTexture& b) {
  EXPECT_EQ(a.size(), b.size());
  double squares = 0;
  int largest = 0;
  for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    // Skips alpha, which is 255 in a decoded JPEG and would make two images look closer than they
    // are. The mean below divides by three quarters of the buffer for the same reason.
    if (i % 4 == 3) continue;
    const int d = int(a.pixels[i]) - int(b.pixels[i]);
    squares += d * d;
    largest = std::max(largest, std::abs(d));
  }
  const double mean = squares / (double(a.pixels.size()) * 3 / 4);
  // Identical images have a mean of 0, which would be a division by zero; their ratio is infinite
  // and passes any lower bound.
  return {mean == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mean), largest};
}

// Gradients, soft waves, hard-edged patches and fine noise of 16 levels: a
// texture as cameras and painters make them.
DecodedTexture photo(std::uint32_t width, std::uint32_t height) {
  DecodedTexture t;
  t.width = width;
  t.height = height;
  t.pixels.resize(std::size_t{width} * height * 4);
  std::uint32_t state = 7;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = t.pixels.data() + (std::size_t{y} * width + x) * 4;
      for (int c = 0; c < 3; ++c) {
        // A fixed seed and wrapping 32-bit arithmetic give the same image in each run. The state
        // moves on for each colour sample, so the three channels get different noise.
        state = state * 1664525u + 1013904223u;
        double v =
            128 + 60 * std::sin(x * 0.05 * (c + 1)) * std::cos(y * 0.031) + (int(state >> 24) - 128) / 8.0;
        // Integer division cuts the image into patches of 37 x 29 pixels, and those whose column
        // and row add up to a multiple of five are raised by 50. Neither side is a multiple of 8,
        // so the edges also fall inside JPEG blocks. The value stays between 52 and 254, so the
        // clamp does not flatten the pattern.
        if ((x / 37 + y / 29) % 5 == 0) v += 50;
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
      p[3] = 255;
    }
  return t;
}

// A JPEG over its edge is fitted as it is decoded: the bytes of the whole
// decode fitted, where the decoder is given every row; where its inverse
// DCT first scales the image down (only when the filter is left a factor of
// two or more), within 44 dB of them, no sample more than 8 apart, on
// images like photographs, and within 36 dB (32 apart) on white noise and
// hard sawtooth ramps.
TEST(TextureDecode, FittedJpegsFollowTheWholeDecode) {
  namespace hostile = test_support::hostile;
  const auto as_bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Source {
    const char* name;
    std::optional<Bytes> jpeg;
    Distance bound;
  };
  // The first number is the least ratio in dB, the second the largest difference of a sample; they
  // apply only to the fits whose expected scale is above 1.
  const Distance photographic{44, 8}, hard{36, 32};
  const Source sources[] = {
      {"photo 4:2:0",
       test::magick_rgba(photo(1024, 768), {"-quality", "90", "-sampling-factor", "2x2"}, "jpg:"),
       photographic},
      {"photo 4:4:4",
       test::magick_rgba(photo(1024, 768), {"-quality", "90", "-sampling-factor", "1x1"}, "jpg:"),
       photographic},
      {"white noise", test::magick_rgba(test::pattern(1024, 768, false), {"-quality", "90"}, "jpg:"), hard},
      {"grey ramps", as_bytes(hostile::jpeg(1024, 768, hostile::JpegColour::grey)), hard},
      {"progressive ramps", as_bytes(hostile::jpeg(1024, 768, hostile::JpegColour::ycbcr, true)), hard},
      {"cmyk ramps", as_bytes(hostile::jpeg(1024, 768, hostile::JpegColour::cmyk)), hard},
  };
  // The scale is the largest of 1, 2, 4 and 8 that leaves the filter a factor of at least 2. From
  // 1024 to 300 the ratio is 3.4 and halving would leave 1.7, so it stays 1; to 256 it is 4, and
  // halving leaves exactly 2; to 100 it is 10.24, where 4 leaves 2.56 but 8 only 1.28; to 60, 8
  // still leaves 2.1.
  const struct {
    std::uint32_t edge, scale;
  } fits[] = {{1000, 1}, {512, 1}, {300, 1}, {256, 2}, {200, 2}, {100, 4}, {60, 8}};
  for (const Source& source : sources) {
    if (!source.jpeg) return;
    // The block budget is passed by reference and reduced by each decode, so it has to be a
    // variable; this value leaves room for all the fits of one source.
    std::uint64_t unbounded = UINT64_MAX;
    const auto whole = decode_texture(*source.jpeg, false);
    ASSERT_TRUE(whole) << source.name << ": " << describe(whole.error());
    for (const auto& fit : fits) {
      SCOPED_TRACE(std::string(source.name) + " to " + std::to_string(fit.edge));
      const ImageSize target = fitted_size(1024, 768, fit.edge);
      EXPECT_EQ(jpeg_fit_scale({1024, 768}, target), fit.scale);
      const auto fitted = decode_fitted(*source.jpeg, false, unbounded, fit.edge);
      ASSERT_TRUE(fitted) << describe(fitted.error());
      // The reference is the slow path: the whole image decoded once, then resized to the same
      // edge. Both paths must also agree on the rounded size before pixels are compared.
      const DecodedTexture reference = resize_to_edge(*whole, fit.edge);
      ASSERT_EQ(fitted->size(), reference.size());
      // At scale 1 the decoder hands over its full-size rows, so both paths filter the same input
      // and must agree byte for byte. The bounds apply only below this branch.
      if (fit.scale == 1) {
        EXPECT_EQ(fitted->pixels, reference.pixels);
        continue;
      }
      const Distance d = distance(*fitted, reference);
      EXPECT_GE(d.psnr, source.bound.psnr);
      EXPECT_LE(d.largest, source.bound.largest);
    }
  }

  // Its pixels never exist whole: a 2048 x 2048 JPEG (16 MiB of RGBA) is
  // fitted to 1024 within 8 MiB more than the process holds.
  const auto large = test::magick_rgba(photo(2048, 2048), {"-quality", "90"}, "jpg:");
  if (!large) return;
  std::uint64_t unbounded = UINT64_MAX;
  testing::internal::CaptureStderr();
  // 8 MiB cannot hold the 16 MiB of the whole image but can hold the 4 MiB of the result. From
  // 2048 to 1024 the ratio is 2, so the inverse DCT does not shrink the image, and the saving has
  // to come from fitting rows as they arrive.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (std::uint64_t{8} << 20));
  const auto whole = decode_texture(*large, false);
  const auto fitted = decode_fitted(*large, false, unbounded, 1024);
  // Lifted before the assertions, as a failing one would leave the test with the ceiling still
  // low. The captured stderr is dropped, since the refusal message is checked in another test.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), (TextureError{TextureErrorKind::Oversized, "Memory limit exceeded"}));
  ASSERT_TRUE(fitted) << describe(fitted.error());
  EXPECT_EQ(fitted->size(), (ImageSize{1024, 1024}));
}

TEST(TextureDecode, FloatRuleOnOpenExr) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Two pixels in one row. Between them they hold NaN, infinity, a negative value and one above 1,
  // with the 2.0 and one of the 0.5 values placed in alpha.
  const Bytes file = test::exr_file({{nan, inf, 0.5f, 2.0f}, {-0.5f, 0.5f, 0.0f, 0.5f}});
  EXPECT_EQ(*probe_size(file), (ImageSize{2, 1}));
  const auto srgb = decode_texture(file, false);
  const auto linear = decode_texture(file, true);
  ASSERT_TRUE(srgb) << describe(srgb.error());
  ASSERT_TRUE(linear) << describe(linear.error());
  // NaN and negative values become 0, infinity and 2.0 become 255. A colour of 0.5 is 188 after
  // the sRGB transfer and 128 without it, while an alpha of 0.5 is 128 in both, because alpha does
  // not go through the transfer.
  EXPECT_EQ(srgb->pixels, (Bytes{0, 255, 188, 255, 0, 188, 0, 128}));
  EXPECT_EQ(linear->pixels, (Bytes{0, 255, 128, 255, 0, 128, 0, 128}));
  Bytes cut = file;
  cut.resize(cut.size() - 5);
  EXPECT_FALSE(decode_texture(cut, false));
}

TEST(TextureDecode, FaultGuardContainsAndRecovers) {
  // A DecoderFault thrown inside the guard must come out as an ordinary Corrupt error with a fixed
  // detail; the text carried by the fault, "broken", does not reach the caller.
  const auto faulted =
      guarded_decode([]() -> TextureResult<DecodedTexture> { throw DecoderFault{"broken"}; });
  EXPECT_EQ(faulted.error(), (TextureError{TextureErrorKind::Corrupt, "decoder panicked"}));
  // An ordinary decode after the fault shows that the guard leaves nothing behind that stops the
  // next image.
  EXPECT_TRUE(decode_texture(test::exr_file({{0.5f, 0.5f, 0.5f, 1.0f}}), true));
}

// Lossless formats written by ImageMagick from our pixels decode back to
// exactly those pixels; lossy ones to what Pillow decodes.
TEST(TextureDecode, CodecFormatsMatchTheirSourcesAndPillow) {
  // 13 x 7 is a multiple of neither 4 nor 8, so block formats and JPEG have to crop their last
  // column and row of blocks.
  const DecodedTexture rgba = test::pattern(13, 7, true);
  const DecodedTexture opaque = test::pattern(13, 7, false);
  struct Case {
    const char* name;
    const DecodedTexture* source;
    std::vector<std::string> options;
    std::string output;
    // Chooses the reference: true compares with the source pixels, false with Pillow's reading of
    // the same file. It is false wherever the options change the pixels, as "-colors 16" does for
    // the palette PNG.
    bool lossless;
  };
  const Case cases[] = {
      {"png rgba", &rgba, {}, "png32:", true},
      {"png rgb", &opaque, {}, "png24:", true},
      {"png palette", &opaque, {"-colors", "16"}, "png8:", false},
      {"png interlaced", &rgba, {"-interlace", "PNG"}, "png32:", true},
      {"jpeg", &opaque, {"-quality", "85"}, "jpg:", false},
      {"jpeg progressive", &opaque, {"-interlace", "JPEG"}, "jpg:", false},
      {"jpeg grey", &opaque, {"-colorspace", "Gray"}, "jpg:", false},
      {"webp lossless", &rgba, {"-define", "webp:lossless=true"}, "webp:", false},
      {"webp lossy", &opaque, {"-quality", "80"}, "webp:", false},
      {"tiff rgba", &rgba, {"-compress", "lzw"}, "tiff:", true},
      {"tiff rgb tiled", &opaque, {"-define", "tiff:tile-geometry=16x16"}, "tiff:", true},
      {"tiff palette", &opaque, {"-colors", "8", "-type", "Palette"}, "tiff:", false},
      {"bmp rgba", &rgba, {}, "bmp:", true},
      {"bmp rgb", &opaque, {"-type", "TrueColor"}, "bmp3:", true},
      {"psd rgba", &rgba, {}, "psd:", true},
      {"psd rgb", &opaque, {}, "psd:", true},
      {"dds uncompressed", &rgba, {"-define", "dds:compression=none"}, "dds:", true},
      {"dds dxt1", &opaque, {"-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"}, "dds:", false},
      {"dds dxt5", &rgba, {"-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0"}, "dds:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = test::magick_rgba(*c.source, c.options, c.output);
    if (!file) return;
    const auto decoded = decode_texture(*file, false);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    ASSERT_EQ(decoded->size(), c.source->size());
    const auto reference = c.lossless ? std::optional(*c.source) : test::pillow_decode(*file);
    if (!reference) return;
    // The comparison is exact for lossy formats too: they must match Pillow to the byte, not
    // merely come close to the source.
    EXPECT_EQ(decoded->pixels, reference->pixels);
  }
}

// Unfiltered samples of every 8-bit layout the plain route takes, and the
// RGBA8 they decode to.
struct PlainCase {
  const char* name;
  // The number the PNG header uses for the layout; channels is the sample count that goes with it
  // at 8 bits.
  int colour_type;
  int channels;
};
// The order matters: two tests below take entry 2 as the RGB layout.
constexpr PlainCase kPlainLayouts[] = {{"grey", 0, 1}, {"grey alpha", 4, 2}, {"rgb", 2, 3}, {"rgba", 6, 4}};

test::PngSpec plain_spec(const PlainCase& layout, std::uint32_t width, std::uint32_t height) {
  test::PngSpec spec;
  spec.width = width, spec.height = height, spec.colour_type = layout.colour_type;
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < std::size_t{width} * height * layout.channels; ++i) {
    // The sample is a ramp rising by 3 plus 0, 40, 80 or 120 from the top two bits of the state,
    // and the cast wraps it at 256.
    state = state * 1664525u + 1013904223u;
    // Smooth runs with noise, so that every predictor is exercised.
    spec.samples.push_back(static_cast<std::uint8_t>(i * 3 + (state >> 30) * 40));
  }
  return spec;
}

// Grey is repeated into the three colours, and a layout without alpha gets 255: the grey-alpha
// pair 9, 40 becomes 9, 9, 9, 40. The sample count must be a multiple of the channels, or the last
// pixel would read past the end.
Bytes expected_rgba(const PlainCase& layout, const Bytes& samples) {
  Bytes out;
  for (std::size_t i = 0; i < samples.size(); i += layout.channels) {
    const std::uint8_t* s = samples.data() + i;
    if (layout.channels <= 2)
      out.insert(out.end(), {s[0], s[0], s[0], layout.channels == 2 ? s[1] : std::uint8_t{255}});
    else
      out.insert(out.end(), {s[0], s[1], s[2], layout.channels == 4 ? s[3] : std::uint8_t{255}});
  }
  return out;
}

// The plain route (libdeflate, our unfiltering) reads every filter type of
// every layout it takes to exactly its samples, across split IDAT chunks
// and past ancillary chunks before them; libpng reads the same files alike.
TEST(TextureDecode, PlainPngsDecodeWithoutLibpng) {
  // Width 1 leaves a row without a left neighbour, which three of the five filters look at; 37
  // gives rows longer than one 17-byte IDAT piece.
  for (const PlainCase& layout : kPlainLayouts)
    for (const std::uint32_t width : {1u, 2u, 5u, 37u}) {
      SCOPED_TRACE(std::string(layout.name) + " width " + std::to_string(width));
      test::PngSpec spec = plain_spec(layout, width, 11);
      // Cuts the compressed stream into pieces of 17 bytes, so the route must join the IDAT chunks
      // before it inflates them.
      spec.idat_piece = 17;
      spec.before_idat = {{"tEXt", to_bytes(std::string("a\0b", 3))}};
      const Bytes file = test::png_file(spec);
      const auto plain = png_decode_plain(file);
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->size(), (ImageSize{width, 11}));
      EXPECT_EQ(plain->pixels, expected_rgba(layout, spec.samples));
      const auto decoded = decode_texture(file, false);
      ASSERT_TRUE(decoded) << describe(decoded.error());
      EXPECT_EQ(decoded->pixels, plain->pixels);
    }
}

// A file the plain route reads is clean only when libpng's pass over its
// header chunks had nothing to say about them.
TEST(TextureDecode, PlainPngsAreCleanOnlyWithSoundHeaderChunks) {
  const test::PngSpec base = plain_spec(kPlainLayouts[2], 9, 6);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> before_idat;
    bool clean;
  };
  // gAMA holds one 4-byte number, here 0xB18F = 45455, and pHYs holds 9 bytes, two 4-byte numbers
  // and a unit. The last two entries are each one byte short.
  const Case cases[] = {
      {"none", {}, true},
      {"a sound gAMA", {{"gAMA", {0, 0, 0xB1, 0x8F}}}, true},
      {"a gAMA of three bytes", {{"gAMA", {0, 0, 0xB1}}}, false},
      {"a pHYs of eight bytes", {{"pHYs", {0, 0, 0, 1, 0, 0, 0, 1}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PngSpec spec = base;
    spec.before_idat = c.before_idat;
    const Bytes file = test::png_file(spec);
    // The plain route reads the pixels in all four cases. A malformed ancillary chunk costs the
    // file only its clean flag, not its decoding.
    ASSERT_TRUE(png_decode_plain(file));
    const auto decoded = decode_texture(file, false);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(decoded->clean, c.clean);
  }
}

// What the plain route does not take goes to libpng, which reads it as
// before: other layouts, and every damage or oddity the route could
// misread, libpng's verdict included.
TEST(TextureDecode, OtherPngsGoToLibpng) {
  const PlainCase rgb = kPlainLayouts[2];
  const test::PngSpec base = plain_spec(rgb, 9, 6);
  // One expectation serves every readable case, so a change marked readable must leave the decoded
  // pixels as they were, with alpha 255.
  const Bytes pixels = expected_rgba(rgb, base.samples);
  struct Case {
    const char* name;
    void (*change)(test::PngSpec&);
    bool readable;  // by libpng
  };
  const Case cases[] = {
      {"sixteen-bit samples",
       [](test::PngSpec& s) {
         // Writing a byte twice gives v x 257 as a 16-bit sample, which comes back as exactly v
         // when reduced to 8 bits.
         Bytes wide;
         for (std::uint8_t v : s.samples) wide.insert(wide.end(), {v, v});
         s.samples = wide, s.depth = 16;
       },
       true},
      {"a transparency chunk",
       [](test::PngSpec& s) {
         // Makes the colour 1, 2, 3 transparent. No pixel has it: green minus red is 3 plus a
         // multiple of 40, modulo 256, and that is never 1. Alpha therefore stays 255.
         s.before_idat = {{"tRNS", {0, 1, 0, 2, 0, 3}}};
       },
       true},
      {"a suggested palette",
       [](test::PngSpec& s) {
         // In an RGB image a palette is only a suggestion for displays with few colours and must
         // not affect the pixels.
         s.before_idat = {{"PLTE", {1, 2, 3}}};
       },
       true},
      {"no IEND", [](test::PngSpec& s) { s.iend = false; }, true},
      {"a chunk after the image data",
       [](test::PngSpec& s) {
         // The lower-case first letter marks the chunk as ancillary, so a reader that does not
         // know it may skip it.
         s.after_idat = {{"zzZz", {1, 2}}};
       },
       true},
      {"a chunk between IDATs",
       [](test::PngSpec& s) {
         // The small piece size is needed to get more than one IDAT, as the text chunk has to
         // stand between two. PNG requires IDAT chunks to follow one another directly.
         s.idat_piece = 20;
         s.between_idat = {{"tEXt", to_bytes(std::string("a\0b", 3))}};
       },
       false},
      {"bytes after the zlib stream",
       [](test::PngSpec& s) {
         s.stream_tail = {0, 0, 0, 0};
       },
       true},
      {"a row missing", [](test::PngSpec& s) { s.drop_last_row = true; }, false},
      {"a bad Adler-32", [](test::PngSpec& s) { s.bad_adler = true; }, false},
      {"a bad IDAT CRC", [](test::PngSpec& s) { s.bad_idat_crc = true; }, false},
      {"a sixth filter type",
       [](test::PngSpec& s) {
         // PNG defines filter types 0 to 4, so 5 names none.
         s.filter_override = {0, 5};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no change carries over into the next.
    test::PngSpec spec = base;
    c.change(spec);
    const Bytes file = test::png_file(spec);
    // The plain route must decline even the readable files. The second call then asks png_decode
    // directly, so the verdict below is the one that follows the fallback.
    EXPECT_FALSE(png_decode_plain(file));
    const auto decoded = png_decode(file);
    ASSERT_EQ(decoded.has_value(), c.readable) << (decoded ? "" : describe(decoded.error()));
    if (decoded) {
      EXPECT_EQ(decoded->pixels, pixels);
    } else {
      EXPECT_EQ(decoded.error().kind, TextureErrorKind::Corrupt);
    }
  }
}

TEST(TextureDecode, AssociatedAlphaIsDividedOut) {
  const DecodedTexture rgba = test::pattern(13, 7, true);
  const auto file = test::magick_rgba(rgba, {"-define", "tiff:alpha=associated"}, "tiff:");
  if (!file) return;
  const auto decoded = decode_texture(*file, false);
  ASSERT_TRUE(decoded) << describe(decoded.error());
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    // Alpha is stored as it is and must match exactly. Colour is stored multiplied by it: at alpha
    // 51 a colour keeps a fifth of its range, so neighbouring values lie 5 apart and the tolerance
    // is 6. At alpha 0 the colour is lost and is not compared.
    const int a = rgba.pixels[i + 3];
    ASSERT_EQ(decoded->pixels[i + 3], a);
    for (int c = 0; c < 3 && a != 0; ++c)  // premultiplied storage keeps about 255 / a steps
      EXPECT_NEAR(decoded->pixels[i + c], rgba.pixels[i + c], 255.0 / a + 1) << i / 4;
  }
}

TEST(TextureDecode, SixteenBitSamplesRound) {
  // 16-bit samples v become v / 257 rounded: 65535 -> 255, 32768 -> 128.
  std::vector<std::uint16_t> values = {65535, 32768, 0, 128, 129, 385, 386, 32767, 65407, 65408};
  // Adds values spread over the whole range to the hand-picked ones near rounding borders. 385 /
  // 257 is 1.498 and gives 1, 386 / 257 is 1.502 and gives 2; keeping the high byte alone would
  // give 1 for both.
  for (std::uint32_t v = 0; v < 65536; v += 97) values.push_back(static_cast<std::uint16_t>(v));
  while (values.size() % 4 != 0) values.push_back(1);
  Bytes raw;
  for (const std::uint16_t v : values)
    raw.insert(raw.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  // Four samples make a pixel, so the list becomes one row; it was padded to a multiple of four
  // for this.
  const std::uint32_t w = static_cast<std::uint32_t>(values.size() / 4);
  for (const std::string& output : {std::string("png:"), std::string("tiff:"), std::string("psd:")}) {
    SCOPED_TRACE(output);
    const auto file = test::magick(raw, w, 1, "rgba:", 16, {}, output);
    if (!file) return;
    const auto decoded = decode_texture(*file, false);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    ASSERT_EQ(decoded->pixels.size(), values.size());
    EXPECT_EQ(decoded->pixels[0], 255);
    EXPECT_EQ(decoded->pixels[1], 128);
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(decoded->pixels[i], std::lround(values[i] / 257.0)) << values[i];
  }
}

TEST(TextureDecode, FloatTiffAndRadianceGoThroughTheFloatRule) {
  const float values[] = {0.5f, 0.25f, 1.5f, 0.0f, 0.001f, 0.75f, 0.5f, 1.0f};
  Bytes raw(sizeof values);
  // The raw bytes are the floats as this machine stores them, two RGBA pixels of 32 bits a sample.
  std::memcpy(raw.data(), values, sizeof values);
  const auto tiff = test::magick(raw, 2, 1, "rgba:", 32, {"-compress", "zip"}, "tiff:");
  if (!tiff) return;
  const auto srgb = decode_texture(*tiff, false);
  ASSERT_TRUE(srgb) << describe(srgb.error());
  EXPECT_EQ(srgb->pixels[0], 188);  // 0.5 with the sRGB transfer
  EXPECT_EQ(srgb->pixels[2], 255);  // clipped, not tone-mapped
  EXPECT_EQ(srgb->pixels[3], 0);
  EXPECT_EQ(srgb->pixels[7], 255);
  const auto linear = decode_texture(*tiff, true);
  ASSERT_TRUE(linear);
  // Without the transfer each sample is scaled by 255 and rounded: 0.25 is 63.75 and gives 64,
  // 0.75 is 191.25 and gives 191, 0.001 gives 0.
  EXPECT_EQ(linear->pixels, (Bytes{128, 64, 255, 0, 0, 191, 128, 255}));

  // Radiance keeps about 1% per sample; alpha is 255.
  const auto hdr = test::magick(raw, 2, 1, "rgba:", 32, {}, "hdr:");
  if (!hdr) return;
  const auto decoded = decode_texture(*hdr, true);
  ASSERT_TRUE(decoded) << describe(decoded.error());
  // The same as the linear TIFF values except the fourth, where the source alpha of 0 becomes 255
  // because Radiance stores no alpha. One percent of 191 is nearly 2, hence the tolerance.
  const int expected[] = {128, 64, 255, 255, 0, 191, 128, 255};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(decoded->pixels[i], expected[i], 2) << i;
}

TEST(TextureDecode, EdgeLimitOfTheCodecs) {
  // One pixel over the edge limit. The codec's own message is expected, not the "over the decode
  // caps" text of check_decode_caps, and probing must give the same error as decoding.
  const std::optional<Bytes> wide = test::png_header_only(16385, 1, 8, 0);
  EXPECT_EQ(probe_size(*wide).error(),
            (TextureError{TextureErrorKind::Oversized, "Image size exceeds limit"}));
  EXPECT_EQ(decode_texture(*wide, false).error(),
            (TextureError{TextureErrorKind::Oversized, "Image size exceeds limit"}));
}

// Damaged copies of every format end as values, never as a crash.
TEST(TextureDecode, DamagedFilesFailCleanly) {
  const DecodedTexture image = test::pattern(9, 6, true);
  std::vector<Bytes> files;
  // The order is relied on below, where entry 4 is taken to be the BMP.
  for (const char* output : {"png:", "jpg:", "webp:", "tiff:", "bmp:", "psd:", "dds:", "hdr:"}) {
    auto file = test::magick_rgba(image, {}, output);
    if (!file) return;
    files.push_back(std::move(*file));
  }
  // A BMP whose pixel array ends early is refused, not padded with zeros.
  const Bytes bmp_cut(files[4].begin(), files[4].end() - 10);
  EXPECT_EQ(decode_texture(bmp_cut, false).error(),
            (TextureError{TextureErrorKind::Corrupt, "BMP pixel array shorter than its size"}));
  // So is one whose compression field reads as negative, which the loader takes as none.
  Bytes bmp_negative = bmp_cut;
  // Bytes 30 to 33 are the compression field of the BMP header; filled with 0xFF they read as -1.
  // The file must still get the pixel array check and its error.
  std::fill(bmp_negative.begin() + 30, bmp_negative.begin() + 34, std::uint8_t{0xFF});
  EXPECT_EQ(decode_texture(bmp_negative, false).error(),
            (TextureError{TextureErrorKind::Corrupt, "BMP pixel array shorter than its size"}));
  files.push_back(test::exr_file({{0.1f, 0.2f, 0.3f, 0.4f}, {1, 2, 3, 4}}));
  files.push_back(test::dds_file(8, 8, "DX10", 98, Bytes(64, 0x5A)));
  for (const Bytes& file : files) {
    // Takes about 23 prefixes of each file, starting with the empty one. The minimum step of 1
    // keeps the loop moving for a file shorter than 23 bytes.
    for (std::size_t cut = 0; cut < file.size(); cut += std::max<std::size_t>(1, file.size() / 23)) {
      const Bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      // The linear flag alternates with the parity of the cut, so damaged input meets both
      // transfer settings.
      const auto decoded = decode_texture(part, cut % 2 == 0);
      // A damaged file may still decode, as damage can fall on bytes that do not matter. What must
      // hold then is that the buffer has four bytes for each pixel of the reported size.
      if (decoded) {
        EXPECT_EQ(decoded->pixels.size(), decoded->size().area() * 4);
      }
    }
    for (std::size_t at = 0; at < file.size(); at += 7) {
      Bytes flipped = file;
      // The mask changes with the offset, 0x5B at 0 and 0x62 at 7, so different bits are disturbed
      // from one position to the next. One byte is altered at a time, in a fresh copy.
      flipped[at] ^= static_cast<std::uint8_t>(0x5B + at);
      const auto decoded = decode_texture(flipped, false);
      if (decoded) {
        EXPECT_EQ(decoded->pixels.size(), decoded->size().area() * 4);
      }
    }
  }
}

}  // namespace
}  // namespace rovuvirod::scene::textures

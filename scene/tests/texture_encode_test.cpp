/*
 * Checks encode_texture from the outside: opaque pixels must give a JPEG, and pixels with alpha
 * below 255 a lossless WebP. Each main test first reads the container bytes by hand, so these
 * checks run without outside tools, then decodes the result through Pillow and compares pixels.
 * The JPEG path goes through segments, which splits the file into marker payloads, and scaled,
 * which computes the expected quantisation entries. The WebP path also goes back through
 * decode_texture. The last test covers one-pixel images and sizes that the encoders refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "texture_fixtures.h"
#include "textures/textures.h"

namespace rovuvirod::scene::textures {
namespace {

using test::Bytes;

// The JPEG standard's Annex K tables, in zigzag order as DQT stores them.
constexpr std::uint8_t kLuminance[64] = {
    16, 11,  12, 14, 12, 10, 16,  14,  13,  14, 18, 17,  16,  19,  24,  40,  26, 24,  22,  22, 24, 49,
    35, 37,  29, 40, 58, 51, 61,  60,  57,  51, 56, 55,  64,  72,  92,  78,  64, 68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::uint8_t kChrominance[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// This is the IJG formula for qualities of 50 and above; lower ones use another scale. Quality 90
// gives scale 20, so entry 16 becomes (320 + 50) / 100 = 3; quality 95 gives scale 10 and 210 /
// 100 = 2. The clamp keeps an entry from reaching 0, which is not a valid divisor.
std::uint8_t scaled(std::uint8_t entry, int quality) {
  const int scale = 200 - 2 * quality;
  return static_cast<std::uint8_t>(std::clamp((entry * scale + 50) / 100, 1, 255));
}

// Marker segments of a JPEG file up to the first scan: marker -> payloads.
std::multimap<std::uint8_t, Bytes> segments(const Bytes& jpeg) {
  std::multimap<std::uint8_t, Bytes> out;
  // Starts after the two-byte SOI marker, which has no length field.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    // The big-endian length counts its own two bytes but not the marker, so the payload ends at at
    // + 2 + length, which is also where the next marker starts.
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    out.emplace(marker, Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                              jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)));
    // Entropy-coded data without a length follows the scan header, so the walk cannot go on past
    // it.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return out;
}

TEST(TextureEncode, OpaqueImagesBecomeBaselineJpeg) {
  const DecodedTexture image = test::pattern(40, 24, false);
  for (const int quality : {90, 95}) {
    SCOPED_TRACE(quality);
    const auto encoded = encode_texture(image, static_cast<std::uint8_t>(quality));
    ASSERT_TRUE(encoded) << encoded.error().detail;
    EXPECT_EQ(encoded->mime, "image/jpeg");
    const Bytes& jpeg = encoded->bytes;
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 2), (Bytes{0xFF, 0xD8}));
    EXPECT_EQ(Bytes(jpeg.end() - 2, jpeg.end()), (Bytes{0xFF, 0xD9}));
    const auto parts = segments(jpeg);
    // JFIF 1.2, aspect-ratio density 1:1, no thumbnail.
    ASSERT_EQ(parts.count(0xE0), 1u);
    EXPECT_EQ(parts.find(0xE0)->second, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    // Two 8-bit tables: Annex K scaled by the IJG rule.
    Bytes tables;
    // Equal keys keep their insertion order in a multimap, so this joins the payloads in file
    // order and accepts both tables in one DQT segment or in two.
    for (auto [it, end] = parts.equal_range(0xDB); it != end; ++it)
      tables.insert(tables.end(), it->second.begin(), it->second.end());
    // Each table is one byte of precision and table number plus 64 entries, so 2 * 65 = 130. The
    // bytes 0 and 1 at offsets 0 and 65 mean 8-bit precision, tables 0 and 1.
    ASSERT_EQ(tables.size(), 130u);
    EXPECT_EQ(tables[0], 0);
    EXPECT_EQ(tables[65], 1);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(tables[1 + i], scaled(kLuminance[i], quality)) << i;
      ASSERT_EQ(tables[66 + i], scaled(kChrominance[i], quality)) << i;
    }
    EXPECT_EQ(tables[1], quality == 90 ? 3 : 2);
    // SOF0: 8 bits, 24 x 40, components 1, 2, 3 at 1x1 with tables 0, 1, 1.
    ASSERT_EQ(parts.count(0xC0), 1u);
    EXPECT_EQ(parts.find(0xC0)->second, (Bytes{8, 0, 24, 0, 40, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
    // The count is of segments, so each of the four tables (DC and AC, for luminance and
    // chrominance) must have a DHT segment of its own.
    EXPECT_EQ(parts.count(0xC4), 4u);  // the standard Huffman tables, sent in full
    const auto decoded = test::pillow_decode(jpeg);
    // Without a decode the whole test ends here, in the first round of the loop, so quality 95 is
    // then not reached.
    if (!decoded) return;
    ASSERT_EQ(decoded->size(), image.size());
    double error = 0;
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      error += std::abs(int(image.pixels[i]) - int(decoded->pixels[i]));
    // The mean runs over all four bytes of a pixel. Alpha is 255 on both sides and adds no error,
    // so 6.0 here allows a mean of 8.0 over the three colour channels.
    EXPECT_LT(error / double(image.pixels.size()), 6.0);
  }
}

TEST(TextureEncode, TranslucentImagesBecomeExactLosslessWebp) {
  DecodedTexture image = test::pattern(37, 19, false);
  // Pixel 100 lies outside the 40 pixels cleared next, so the image holds alpha values 0, 254 and
  // 255.
  image.pixels[4 * 100 + 3] = 254;
  for (std::size_t i = 0; i < 40; ++i) image.pixels[i * 4 + 3] = 0;  // colour under transparency is kept
  const auto encoded = encode_texture(image, 90);
  ASSERT_TRUE(encoded) << encoded.error().detail;
  EXPECT_EQ(encoded->mime, "image/webp");
  const Bytes& webp = encoded->bytes;
  // 12 bytes of RIFF header, 8 of chunk header, the signature byte and 4 bytes of packed fields:
  // the last index read below is 24.
  ASSERT_GE(webp.size(), 25u);
  EXPECT_EQ(std::string(webp.begin(), webp.begin() + 4), "RIFF");
  EXPECT_EQ(std::uint32_t(webp[4] | webp[5] << 8 | webp[6] << 16 | webp[7] << 24), webp.size() - 8);
  EXPECT_EQ(std::string(webp.begin() + 8, webp.begin() + 16), "WEBPVP8L");
  const std::uint32_t payload = webp[16] | webp[17] << 8 | webp[18] << 16 | webp[19] << 24;
  // RIFF chunks are padded to an even length and the size field leaves the padding out: a payload
  // of 101 bytes gives 20 + 101 + 1 = 122.
  EXPECT_EQ(20 + payload + (payload & 1), webp.size());
  EXPECT_EQ(webp[20], 0x2F);
  // The fields are packed from the low bit up: 14 bits of width, 14 of height, 1 of alpha, 3 of
  // version. The cast keeps the top byte unsigned, so the shift by 29 brings in zeros.
  const std::uint32_t bits = webp[21] | webp[22] << 8 | webp[23] << 16 | std::uint32_t(webp[24]) << 24;
  EXPECT_EQ(bits & 0x3FFF, 36u);        // width - 1
  EXPECT_EQ(bits >> 14 & 0x3FFF, 18u);  // height - 1
  EXPECT_EQ(bits >> 28 & 1, 1u);        // alpha is used
  EXPECT_EQ(bits >> 29, 0u);            // version 0
  const auto decoded = test::pillow_decode(webp);
  if (!decoded) return;
  EXPECT_EQ(decoded->pixels, image.pixels);
  // Our own decoder reads it back too.
  const auto ours = decode_texture(webp, false);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->pixels, image.pixels);
}

TEST(TextureEncode, SinglePixelsAndRefusals) {
  DecodedTexture pixel{{10, 20, 30, 255}, 1, 1};
  EXPECT_EQ(encode_texture(pixel, 90)->mime, "image/jpeg");
  pixel.pixels[3] = 7;
  const auto webp = encode_texture(pixel, 90);
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->mime, "image/webp");
  EXPECT_EQ(decode_texture(webp->bytes, false)->pixels, pixel.pixels);

  // One more than 16384, the largest width that a 14-bit field holding width - 1 can express. The
  // zero alpha sends the image to the WebP encoder, as the prefix of the error shows.
  DecodedTexture wide{std::vector<std::uint8_t>(16385 * 4, 0), 16385, 1};
  const auto refused = encode_texture(wide, 90);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TextureErrorKind::Corrupt);
  EXPECT_EQ(refused.error().detail.rfind("webp encode: ", 0), 0u) << refused.error().detail;
  // An image without pixels has no translucent one, so the refusal comes from the JPEG side.
  const DecodedTexture empty{{}, 0, 4};
  const auto jpeg_refused = encode_texture(empty, 90);
  ASSERT_FALSE(jpeg_refused);
  EXPECT_EQ(jpeg_refused.error().detail.rfind("jpeg encode: ", 0), 0u) << jpeg_refused.error().detail;
}

}  // namespace
}  // namespace rovuvirod::scene::textures

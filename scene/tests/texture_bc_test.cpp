#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "texture_fixtures.h"
#include "textures/bc.h"
#include "textures/decode.h"

namespace rovuvirod::scene::textures {
namespace {

using test::Bytes;

Bytes decode_blocks(const Bytes& blocks, std::size_t block_size,
                    void (*decode)(const std::uint8_t*, std::uint8_t*), std::uint32_t width) {
  // Blocks laid out row-major over a width x (n * 16 / width) image.
  const std::size_t count = blocks.size() / block_size, per_row = width / 4;
  Bytes out(count * 64);
  for (std::size_t b = 0; b < count; ++b) {
    std::uint8_t px[64];
    decode(blocks.data() + b * block_size, px);
    const std::size_t bx = b % per_row, by = b / per_row;
    for (int r = 0; r < 4; ++r)
      std::copy_n(px + r * 16, 16,
                  out.begin() + static_cast<std::ptrdiff_t>(((by * 4 + r) * width + bx * 4) * 4));
  }
  return out;
}

// Pillow turns BC6H halves into bytes by truncation (we round): compare the
// halves through its conversion.
void truncated_bc6h(const std::uint8_t* block, std::uint8_t* out, bool is_signed) {
  std::uint16_t half[48];
  bc::decode_bc6h_half(block, half, is_signed);
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float f = bc::half_to_float(half[i * 3 + c]);
      out[i * 4 + c] = static_cast<std::uint8_t>(std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f) * 255.0f);
    }
    out[i * 4 + 3] = 255;
  }
}

TEST(TextureBc, HandBuiltBlocksGiveTheirColours) {
  // BC1: red and blue ends, indices 0 1 2 3 on every row.
  const Bytes bc1 = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
  std::uint8_t px[64];
  bc::decode_bc1(bc1.data(), px);
  EXPECT_EQ(Bytes(px, px + 16), (Bytes{255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255}));
  // BC1 with c0 <= c1: the fourth colour is transparent black.
  const Bytes bc1_punch = {0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};
  bc::decode_bc1(bc1_punch.data(), px);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{0, 0, 0, 0}));
  // BC4: ends 200 and 100, all indices 0 then 1.
  const Bytes bc4 = {200, 100, 0, 0, 0, 0x49, 0x92, 0x24};
  bc::decode_bc4(bc4.data(), px, false);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{200, 0, 0, 255}));
  EXPECT_EQ(Bytes(px + 60, px + 64), (Bytes{100, 0, 0, 255}));
  // BC7 mode 6: every endpoint 7-bit 127 + p-bit 1 -> 255; index 0 everywhere.
  Bytes bc7(16, 0);
  bc7[0] = 0x40;  // mode 6
  for (int bit = 7; bit < 7 + 56; ++bit) bc7[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
  bc7[63 / 8] |= 1 << (63 % 8);  // p-bit of endpoint 0
  bc::decode_bc7(bc7.data(), px);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{255, 255, 255, 255}));
  // Reserved modes decode to zeros.
  const Bytes reserved(16, 0);
  bc::decode_bc7(reserved.data(), px);
  EXPECT_EQ(Bytes(px, px + 64), Bytes(64, 0));
  Bytes bc6_reserved(16, 0xFF);
  bc6_reserved[0] = 0x13;  // mode bits 10011
  bc::decode_bc6h(bc6_reserved.data(), px, false);
  EXPECT_EQ(Bytes(px, px + 4), (Bytes{0, 0, 0, 255}));
}

// Random blocks of every format against Pillow's block decoders.
TEST(TextureBc, RandomBlocksMatchPillow) {
  std::mt19937 random(7);
  const std::uint32_t width = 32, height = 32;
  const auto random_blocks = [&](std::size_t size) {
    Bytes b(std::size_t{width / 4} * (height / 4) * size);
    for (auto& v : b) v = static_cast<std::uint8_t>(random());
    return b;
  };
  struct Case {
    const char* name;
    int bcn;
    std::size_t size;
    void (*decode)(const std::uint8_t*, std::uint8_t*);
    const char* mode;
    const char* pixel_format;
  };
  const Case cases[] = {
      {"bc1", 1, 8, bc::decode_bc1, "RGBA", ""},
      {"bc2", 2, 16, bc::decode_bc2, "RGBA", ""},
      {"bc3", 3, 16, bc::decode_bc3, "RGBA", ""},
      {"bc4", 4, 8, [](const std::uint8_t* b, std::uint8_t* o) { bc::decode_bc4(b, o, false); }, "L", ""},
      {"bc5", 5, 16, [](const std::uint8_t* b, std::uint8_t* o) { bc::decode_bc5(b, o, false); }, "RGB", ""},
      {"bc6h", 6, 16, [](const std::uint8_t* b, std::uint8_t* o) { truncated_bc6h(b, o, false); }, "RGB", ""},
      {"bc6h signed", 6, 16, [](const std::uint8_t* b, std::uint8_t* o) { truncated_bc6h(b, o, true); },
       "RGB", "BC6HS"},
      {"bc7", 7, 16, bc::decode_bc7, "RGBA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blocks = random_blocks(c.size);
    if (c.bcn == 7)  // every mode, the same number of times
      for (std::size_t b = 0; b < blocks.size() / 16; ++b)
        blocks[b * 16] = static_cast<std::uint8_t>((blocks[b * 16] | 1) << (b % 8));
    // Pillow sign-extends no transformed signed endpoint; compare the modes
    // that store endpoints directly (the others: SignedBc6hEndpoints).
    if (std::string(c.name) == "bc6h signed")
      for (std::size_t b = 0; b < blocks.size() / 16; ++b)
        blocks[b * 16] = static_cast<std::uint8_t>((blocks[b * 16] & 0xE0) | (b % 2 ? 0x03 : 0x1E));
    const auto reference = test::pillow_bcn(blocks, width, height, c.bcn, c.mode, c.pixel_format);
    if (!reference) return;
    Bytes ours = decode_blocks(blocks, c.size, c.decode, width);
    if (c.bcn == 4)  // Pillow reads BC4 as grey
      for (std::size_t i = 0; i < ours.size(); i += 4) ours[i + 1] = ours[i + 2] = ours[i];
    // Pillow rounds signed interpolations a half-float step apart at times.
    const int tolerance = std::string(c.name) == "bc6h signed" ? 1 : 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      differing += std::abs(ours[i] - reference->pixels[i]) > tolerance;
    EXPECT_EQ(differing, 0u);
  }
}

// Mode 0x07 (11-bit endpoints, 9-bit deltas): the second endpoint is the
// first plus a signed delta, wrapped to 11 bits and sign-extended again.
TEST(TextureBc, SignedBc6hEndpoints) {
  const auto block = [](int e0, int delta) {
    Bytes b(16, 0);
    int at = 0;
    const auto put = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i, ++at)
        if (v >> i & 1) b[at / 8] |= static_cast<std::uint8_t>(1 << (at % 8));
    };
    put(0x07, 5);
    for (int c = 0; c < 3; ++c) put(static_cast<std::uint32_t>(e0) & 1023, 10);
    for (int c = 0; c < 3; ++c) {
      put(static_cast<std::uint32_t>(delta) & 511, 9);
      put(static_cast<std::uint32_t>(e0) >> 10 & 1, 1);
    }
    put(7, 3);                                // pixel 0: the anchor, one bit less
    for (int i = 1; i < 16; ++i) put(15, 4);  // the others: the second endpoint
    return b;
  };
  std::uint8_t px[64];
  // 462 - 100 = 362: unquantized 11600, finished 11237, half 0.0617 -> 16.
  bc::decode_bc6h(block(462, -100).data(), px, true);
  EXPECT_EQ(Bytes(px + 4, px + 8), (Bytes{16, 16, 16, 255}));
  // 100 - 200 = -100 stays negative: 0 (unextended it would read 1948: 255).
  bc::decode_bc6h(block(100, -200).data(), px, true);
  EXPECT_EQ(Bytes(px + 4, px + 8), (Bytes{0, 0, 0, 255}));
  std::uint16_t half[48];
  bc::decode_bc6h_half(block(100, -200).data(), half, true);
  EXPECT_EQ(half[3], 0x8C2B);  // -(3216 x 31 >> 5) as a signed half
}

TEST(TextureBc, DdsContainersOfBlocks) {
  std::mt19937 random(3);
  Bytes blocks(4 * 16);
  for (auto& v : blocks) v = static_cast<std::uint8_t>(random());
  // A 6 x 7 surface of 2 x 2 blocks: the edges crop the blocks.
  for (const auto& [fourcc, dxgi] : {std::pair{"DX10", 98u}, std::pair{"DXT5", 0u}}) {
    const auto decoded = decode_texture(test::dds_file(6, 7, fourcc, dxgi, blocks), false);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    const Bytes full = decode_blocks(blocks, 16, dxgi == 98 ? bc::decode_bc7 : bc::decode_bc3, 8);
    for (std::uint32_t y = 0; y < 7; ++y)
      EXPECT_TRUE(std::equal(decoded->pixels.begin() + y * 24, decoded->pixels.begin() + y * 24 + 24,
                             full.begin() + y * 32))
          << y;
  }
}

}  // namespace
}  // namespace rovuvirod::scene::textures

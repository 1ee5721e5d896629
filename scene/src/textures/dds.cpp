// DDS container parsing and top-level surface decoding.
#include "textures/dds.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/error.h"
#include "textures/bc.h"

namespace rovuvirod::scene::textures {
namespace {

constexpr std::size_t kHeaderEnd = 4 + 124;
constexpr std::size_t kDx10End = kHeaderEnd + 20;

constexpr std::uint32_t kFourCcFlag = 0x4;
constexpr std::uint32_t kAlphaPixels = 0x1;
constexpr std::uint32_t kAlphaOnly = 0x2;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kLuminance = 0x20000;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// What a surface is made of.
enum class Kind : std::uint8_t {
  bc1,
  bc2,
  bc3,
  bc4,
  bc4s,
  bc5,
  bc5s,
  bc6h,
  bc6hs,
  bc7,
  masks,  // legacy bit masks
  rgba8,
  bgra8,
  bgrx8,
  rgb10a2,
  rgba16,
  rgba16f,
  rgba32f,
  rg8,
  r8,
  a8,
  b5g6r5,
  b5g5r5a1,
  b4g4r4a4,
};

struct Format {
  Kind kind = Kind::masks;
  std::uint32_t bits = 0;                 // per pixel, uncompressed only
  std::uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A for Kind::masks
  bool luminance = false;
};

bool block_compressed(Kind k) {
  return k <= Kind::bc7;
}
std::uint32_t block_bytes(Kind k) {
  return k == Kind::bc1 || k == Kind::bc4 || k == Kind::bc4s ? 8 : 16;
}

std::uint32_t pixel_bits(const Format& f) {
  switch (f.kind) {
    case Kind::masks:
      return f.bits;
    case Kind::rgba16:
    case Kind::rgba16f:
      return 64;
    case Kind::rgba32f:
      return 128;
    case Kind::rg8:
    case Kind::b5g6r5:
    case Kind::b5g5r5a1:
    case Kind::b4g4r4a4:
      return 16;
    case Kind::r8:
    case Kind::a8:
      return 8;
    default:
      return 32;
  }
}

std::unexpected<TextureError> unsupported(std::string text) {
  return texture_fail(TextureErrorKind::Unsupported, "dds: " + text);
}

TextureResult<Format> dxgi_format(std::uint32_t dxgi) {
  Format f;
  switch (dxgi) {
    case 2:
      f.kind = Kind::rgba32f;
      break;
    case 10:
      f.kind = Kind::rgba16f;
      break;
    case 11:
      f.kind = Kind::rgba16;
      break;
    case 24:
      f.kind = Kind::rgb10a2;
      break;
    case 27:
    case 28:
    case 29:
      f.kind = Kind::rgba8;
      break;
    case 49:
      f.kind = Kind::rg8;
      break;
    case 61:
      f.kind = Kind::r8;
      break;
    case 65:
      f.kind = Kind::a8;
      break;
    case 70:
    case 71:
    case 72:
      f.kind = Kind::bc1;
      break;
    case 73:
    case 74:
    case 75:
      f.kind = Kind::bc2;
      break;
    case 76:
    case 77:
    case 78:
      f.kind = Kind::bc3;
      break;
    case 79:
    case 80:
      f.kind = Kind::bc4;
      break;
    case 81:
      f.kind = Kind::bc4s;
      break;
    case 82:
    case 83:
      f.kind = Kind::bc5;
      break;
    case 84:
      f.kind = Kind::bc5s;
      break;
    case 85:
      f.kind = Kind::b5g6r5;
      break;
    case 86:
      f.kind = Kind::b5g5r5a1;
      break;
    case 87:
    case 90:
    case 91:
      f.kind = Kind::bgra8;
      break;
    case 88:
    case 92:
    case 93:
      f.kind = Kind::bgrx8;
      break;
    case 94:
    case 95:
      f.kind = Kind::bc6h;
      break;
    case 96:
      f.kind = Kind::bc6hs;
      break;
    case 97:
    case 98:
    case 99:
      f.kind = Kind::bc7;
      break;
    case 115:
      f.kind = Kind::b4g4r4a4;
      break;
    default:
      return unsupported(fmt::format("unsupported DXGI format {}", dxgi));
  }
  return f;
}

// `pf` holds the 32-byte pixel format record.
TextureResult<Format> legacy_format(common::ByteReader& pf) {
  const std::uint32_t flags = pf.u32(4);
  const std::uint32_t code = pf.u32(8);
  Format f;
  if (flags & kFourCcFlag) {
    switch (code) {
      case fourcc("DXT1"):
        f.kind = Kind::bc1;
        return f;
      case fourcc("DXT2"):
      case fourcc("DXT3"):
        f.kind = Kind::bc2;
        return f;
      case fourcc("DXT4"):
      case fourcc("DXT5"):
        f.kind = Kind::bc3;
        return f;
      case fourcc("ATI1"):
      case fourcc("BC4U"):
        f.kind = Kind::bc4;
        return f;
      case fourcc("BC4S"):
        f.kind = Kind::bc4s;
        return f;
      case fourcc("ATI2"):
      case fourcc("BC5U"):
        f.kind = Kind::bc5;
        return f;
      case fourcc("BC5S"):
        f.kind = Kind::bc5s;
        return f;
      case 36:
        f.kind = Kind::rgba16;
        return f;
      case 113:
        f.kind = Kind::rgba16f;
        return f;
      case 116:
        f.kind = Kind::rgba32f;
        return f;
      default: {
        std::string name;
        for (int i = 0; i < 4; ++i) {
          const char c = static_cast<char>(code >> (8 * i));
          name += c >= 0x20 && c < 0x7F ? c : '?';
        }
        return unsupported("unsupported four-character code " + name);
      }
    }
  }
  if (!(flags & (kRgb | kLuminance | kAlphaOnly))) return unsupported("unsupported pixel format");
  f.bits = pf.u32(12);
  if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
    return unsupported(fmt::format("unsupported bit count {}", f.bits));
  for (int i = 0; i < 4; ++i) f.masks[i] = pf.u32(16 + 4 * i);
  if (!(flags & (kAlphaPixels | kAlphaOnly))) f.masks[3] = 0;
  f.luminance = (flags & kLuminance) != 0;
  return f;
}

// The channel under `mask`, scaled to 0..255; `fallback` without a mask.
std::uint8_t masked(std::uint32_t v, std::uint32_t mask, std::uint8_t fallback) {
  if (mask == 0) return fallback;
  const int shift = std::countr_zero(mask);
  const std::uint64_t max = mask >> shift;
  const std::uint64_t value = (v & mask) >> shift;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

std::uint8_t unit_to_byte(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 255;
  return static_cast<std::uint8_t>(f * 255.0f + 0.5f);
}

std::uint8_t scale_bits(std::uint32_t v, std::uint32_t bits) {
  const std::uint32_t max = (1u << bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// The pixel at `at` of the surface data.
void decode_pixel(const Format& f, common::ByteReader& data, std::uint64_t at, std::uint8_t* out) {
  switch (f.kind) {
    case Kind::masks: {
      std::uint32_t v = 0;
      for (std::uint32_t i = 0; i < f.bits / 8; ++i) v |= std::uint32_t{data.u8(at + i)} << (8 * i);
      if (f.luminance) {
        out[0] = out[1] = out[2] = masked(v, f.masks[0], 0);
      } else {
        const bool colour = f.masks[0] | f.masks[1] | f.masks[2];
        for (int c = 0; c < 3; ++c) out[c] = colour ? masked(v, f.masks[c], 0) : 0;
      }
      out[3] = masked(v, f.masks[3], 255);
      return;
    }
    case Kind::rgba8:
      for (int c = 0; c < 4; ++c) out[c] = data.u8(at + c);
      return;
    case Kind::bgra8:
      out[0] = data.u8(at + 2);
      out[1] = data.u8(at + 1);
      out[2] = data.u8(at);
      out[3] = data.u8(at + 3);
      return;
    case Kind::bgrx8:
      out[0] = data.u8(at + 2);
      out[1] = data.u8(at + 1);
      out[2] = data.u8(at);
      out[3] = 255;
      return;
    case Kind::rgb10a2: {
      const std::uint32_t v = data.u32(at);
      for (int c = 0; c < 3; ++c) out[c] = scale_bits(v >> (10 * c) & 1023, 10);
      out[3] = scale_bits(v >> 30, 2);
      return;
    }
    case Kind::rgba16:
      for (int c = 0; c < 4; ++c)
        out[c] = static_cast<std::uint8_t>((2u * data.u16(at + 2 * c) + 257u) / 514u);
      return;
    case Kind::rgba16f:
      for (int c = 0; c < 4; ++c) out[c] = unit_to_byte(bc::half_to_float(data.u16(at + 2 * c)));
      return;
    case Kind::rgba32f:
      for (int c = 0; c < 4; ++c) {
        out[c] = unit_to_byte(data.f32(at + 4 * c));
      }
      return;
    case Kind::rg8:
      out[0] = data.u8(at);
      out[1] = data.u8(at + 1);
      out[2] = 0;
      out[3] = 255;
      return;
    case Kind::r8:
      out[0] = data.u8(at);
      out[1] = out[2] = 0;
      out[3] = 255;
      return;
    case Kind::a8:
      out[0] = out[1] = out[2] = 0;
      out[3] = data.u8(at);
      return;
    case Kind::b5g6r5: {
      const std::uint32_t v = data.u16(at);
      out[0] = scale_bits(v >> 11, 5);
      out[1] = scale_bits(v >> 5 & 63, 6);
      out[2] = scale_bits(v & 31, 5);
      out[3] = 255;
      return;
    }
    case Kind::b5g5r5a1: {
      const std::uint32_t v = data.u16(at);
      out[0] = scale_bits(v >> 10 & 31, 5);
      out[1] = scale_bits(v >> 5 & 31, 5);
      out[2] = scale_bits(v & 31, 5);
      out[3] = v >> 15 ? 255 : 0;
      return;
    }
    case Kind::b4g4r4a4: {
      const std::uint32_t v = data.u16(at);
      out[0] = static_cast<std::uint8_t>((v >> 8 & 15) * 17);
      out[1] = static_cast<std::uint8_t>((v >> 4 & 15) * 17);
      out[2] = static_cast<std::uint8_t>((v & 15) * 17);
      out[3] = static_cast<std::uint8_t>((v >> 12) * 17);
      return;
    }
    default:
      throw DecoderFault{"block format decoded as pixels"};
  }
}

void decode_block(Kind kind, const std::uint8_t* block, std::uint8_t* out) {
  switch (kind) {
    case Kind::bc1:
      bc::decode_bc1(block, out);
      return;
    case Kind::bc2:
      bc::decode_bc2(block, out);
      return;
    case Kind::bc3:
      bc::decode_bc3(block, out);
      return;
    case Kind::bc4:
      bc::decode_bc4(block, out, false);
      return;
    case Kind::bc4s:
      bc::decode_bc4(block, out, true);
      return;
    case Kind::bc5:
      bc::decode_bc5(block, out, false);
      return;
    case Kind::bc5s:
      bc::decode_bc5(block, out, true);
      return;
    case Kind::bc6h:
      bc::decode_bc6h(block, out, false);
      return;
    case Kind::bc6hs:
      bc::decode_bc6h(block, out, true);
      return;
    case Kind::bc7:
      bc::decode_bc7(block, out);
      return;
    default:
      throw DecoderFault{"pixel format decoded as blocks"};
  }
}

}  // namespace

TextureResult<DecodedTexture> dds_decode(std::span<const std::uint8_t> bytes) {
  const auto corrupt = [](std::string text) {
    return texture_fail(TextureErrorKind::Corrupt, "dds: " + text);
  };
  common::ByteReader file(bytes);
  if (bytes.size() < 8) return corrupt("unexpected end of file");
  if (file.u32(4) != 124) return corrupt("Invalid Field: Header struct size");
  if (bytes.size() < kHeaderEnd) return corrupt("unexpected end of file");
  common::ByteReader pf = file.slice(76, 32);
  std::size_t data_start = kHeaderEnd;
  Format format;
  if ((pf.u32(4) & kFourCcFlag) && pf.u32(8) == fourcc("DX10")) {
    if (bytes.size() < kDx10End) return corrupt("unexpected end of file");
    data_start = kDx10End;
    format = ROVU_TRY(dxgi_format(file.u32(kHeaderEnd)));
  } else {
    format = ROVU_TRY(legacy_format(pf));
  }
  DecodedTexture out;
  out.height = file.u32(12);
  out.width = file.u32(16);
  if (out.width == 0 || out.height == 0 || out.width > kEdgeCap || out.height > kEdgeCap)
    throw DecoderFault{"DDS size outside the decode caps"};
  common::ByteReader surface(bytes.subspan(data_start));
  const std::size_t w = out.width, h = out.height;
  if (block_compressed(format.kind)) {
    const std::size_t bw = (w + 3) / 4, bh = (h + 3) / 4, size = block_bytes(format.kind);
    if (surface.size() / size / bw < bh) return unsupported("data too short for the surface");
    out.pixels.resize(w * h * 4);
    std::uint8_t block[64];
    for (std::size_t by = 0; by < bh; ++by)
      for (std::size_t bx = 0; bx < bw; ++bx) {
        const std::span<const std::uint8_t> in = surface.span((by * bw + bx) * size, size);
        if (in.size() != size) return unsupported("data too short for the surface");
        decode_block(format.kind, in.data(), block);
        const std::size_t rows = std::min<std::size_t>(4, h - by * 4),
                          cols = std::min<std::size_t>(4, w - bx * 4);
        for (std::size_t r = 0; r < rows; ++r)
          std::memcpy(out.pixels.data() + ((by * 4 + r) * w + bx * 4) * 4, block + r * 16, cols * 4);
      }
    return out;
  }
  const std::size_t pixel_bytes = pixel_bits(format) / 8;
  if (surface.size() / pixel_bytes / w < h) return unsupported("data too short for the surface");
  out.pixels.resize(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i)
    decode_pixel(format, surface, i * pixel_bytes, out.pixels.data() + i * 4);
  if (surface.truncated()) return unsupported("data too short for the surface");
  return out;
}

}  // namespace rovuvirod::scene::textures

// Route choice, size probe, decode caps and the float rule.
#include "textures/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "textures/codecs.h"
#include "textures/dds.h"
#include "textures/psd.h"
#include "textures/resize.h"

namespace rovuvirod::scene::textures {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

enum class Route : std::uint8_t { dds, psd, codec };

// DDS and PSD files too short for their header fields take the codec route,
// where they end unsupported.
Route route_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "DDS ") && bytes.size() >= kDdsProbeBytes) return Route::dds;
  if (starts_with(bytes, "8BPS") && bytes.size() >= kPsdProbeBytes) return Route::psd;
  return Route::codec;
}

TextureResult<CodecHeader> codec_header(CodecFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case CodecFormat::png:
      return png_header(bytes);
    case CodecFormat::jpeg:
      return jpeg_header(bytes);
    case CodecFormat::webp:
      return webp_header(bytes);
    case CodecFormat::tiff:
      return tiff_header(bytes);
    case CodecFormat::bmp:
      return bmp_header(bytes);
    case CodecFormat::hdr:
      return hdr_header(bytes);
    case CodecFormat::exr:
      return exr_header(bytes);
    case CodecFormat::none:
      return texture_fail(TextureErrorKind::Unsupported, "The image format could not be determined");
    default:
      return texture_fail(TextureErrorKind::Unsupported,
                          fmt::format("The image format {} is not supported", format_name(format)));
  }
}

// Room for the pixels of `size`, checked before any is decoded: a few
// hundred bytes of PNG may declare a gigabyte.
bool room_for(ImageSize size) {
  return has_headroom(size.area() * 4 + std::uint64_t{size.height} * sizeof(void*));
}

// The codec route's checks before any pixel is decoded: the allocation cap
// and the JPEG scan work the job has left, which the decode then takes.
TextureStatus admit(std::span<const std::uint8_t> bytes, std::uint64_t& scan_blocks_left) {
  const CodecHeader header = ROVU_TRY(open_reader(bytes));
  if (!within_allocation_cap(header)) return memory_limit_error();
  if (header.scan_blocks > scan_blocks_left)
    return texture_fail(TextureErrorKind::Oversized,
                        fmt::format("JPEG scans visit {} blocks, over the {} the job has left",
                                    header.scan_blocks, scan_blocks_left));
  scan_blocks_left -= header.scan_blocks;
  return {};
}

TextureResult<DecodedTexture> codec_decode(std::span<const std::uint8_t> bytes, bool linear,
                                           std::uint64_t& scan_blocks_left) {
  const CodecFormat format = detect_format(bytes);
  ROVU_TRY(admit(bytes, scan_blocks_left));
  switch (format) {
    case CodecFormat::png:
      return png_decode(bytes);
    case CodecFormat::jpeg:
      return jpeg_decode(bytes);
    case CodecFormat::webp:
      return webp_decode(bytes);
    case CodecFormat::tiff:
      return tiff_decode(bytes, linear);
    case CodecFormat::bmp:
      return bmp_decode(bytes);
    case CodecFormat::hdr:
      return hdr_decode(bytes, linear);
    case CodecFormat::exr:
      return exr_decode(bytes, linear);
    default:
      throw DecoderFault{"no decoder behind an opened reader"};
  }
}

}  // namespace

TextureResult<CodecHeader> open_reader(std::span<const std::uint8_t> bytes) {
  CodecHeader header = ROVU_TRY(codec_header(detect_format(bytes), bytes));
  if (header.size.width > kEdgeCap || header.size.height > kEdgeCap) return edge_limit_error();
  return header;
}

bool within_allocation_cap(const CodecHeader& header) {
  return header.size.area() * header.source_bytes_per_pixel <= kAllocationCap;
}

std::string_view kind_word(TextureErrorKind kind) {
  switch (kind) {
    case TextureErrorKind::Oversized:
      return "oversized";
    case TextureErrorKind::Unsupported:
      return "unsupported";
    case TextureErrorKind::Corrupt:
      break;
  }
  return "corrupt";
}

CodecFormat detect_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (starts_with(b, std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng)))
    return CodecFormat::png;
  if (starts_with(b, "\xFF\xD8\xFF")) return CodecFormat::jpeg;
  if (starts_with(b, "GIF89a") || starts_with(b, "GIF87a")) return CodecFormat::gif;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return CodecFormat::webp;
  if (starts_with(b, std::string_view("MM\0*", 4)) || starts_with(b, std::string_view("II*\0", 4)))
    return CodecFormat::tiff;
  if (starts_with(b, "DDS ")) return CodecFormat::dds;
  if (starts_with(b, "BM")) return CodecFormat::bmp;
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return CodecFormat::ico;
  if (starts_with(b, "#?RADIANCE")) return CodecFormat::hdr;
  if (starts_with(b, std::string_view("\0\0", 2)) && starts_with(b, "ftypavif", 4)) return CodecFormat::avif;
  if (starts_with(b, "\x76\x2F\x31\x01")) return CodecFormat::exr;
  if (starts_with(b, "qoif")) return CodecFormat::qoi;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return CodecFormat::pnm;
  if (starts_with(b, "farbfeld")) return CodecFormat::farbfeld;
  return CodecFormat::none;
}

bool has_decoder(CodecFormat format) {
  switch (format) {
    case CodecFormat::png:
    case CodecFormat::jpeg:
    case CodecFormat::webp:
    case CodecFormat::tiff:
    case CodecFormat::bmp:
    case CodecFormat::hdr:
    case CodecFormat::exr:
      return true;
    default:
      return false;
  }
}

std::string_view format_name(CodecFormat format) {
  static constexpr std::string_view kNames[] = {"unknown", "PNG",     "JPEG", "GIF", "WebP",
                                                "TIFF",    "DDS",     "BMP",  "ICO", "Radiance HDR",
                                                "AVIF",    "OpenEXR", "QOI",  "PNM", "farbfeld"};
  return kNames[static_cast<std::size_t>(format)];
}

std::unexpected<TextureError> edge_limit_error() {
  return texture_fail(TextureErrorKind::Oversized, "Image size exceeds limit");
}
std::unexpected<TextureError> memory_limit_error() {
  return texture_fail(TextureErrorKind::Oversized, "Memory limit exceeded");
}

TextureResult<ImageSize> probe_size(std::span<const std::uint8_t> bytes) {
  // route_of saw both headers whole; were one short, its size would read as
  // 0 x 0, which the decode caps refuse.
  switch (route_of(bytes)) {
    case Route::dds: {
      common::ByteReader dds(bytes);
      return ImageSize{dds.u32(16), dds.u32(12)};
    }
    case Route::psd: {
      common::ByteReader psd(bytes, std::endian::big);
      return ImageSize{psd.u32(18), psd.u32(14)};
    }
    case Route::codec:
      break;
  }
  return guarded_decode([&]() -> TextureResult<ImageSize> {
    const CodecHeader header = ROVU_TRY(open_reader(bytes));
    return header.size;
  });
}

TextureStatus check_decode_caps(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return texture_fail(TextureErrorKind::Corrupt, "zero-sized image");
  if (width > kEdgeCap || height > kEdgeCap)
    return texture_fail(TextureErrorKind::Oversized,
                        fmt::format("{}\u00d7{} over the decode caps", width, height));
  return {};
}

TextureResult<DecodedTexture> decode_texture(std::span<const std::uint8_t> bytes, bool linear) {
  std::uint64_t unbounded = UINT64_MAX;
  return decode_texture(bytes, linear, unbounded);
}

TextureResult<DecodedTexture> decode_texture(std::span<const std::uint8_t> bytes, bool linear,
                                             std::uint64_t& scan_blocks_left) {
  const ImageSize size = ROVU_TRY(probe_size(bytes));
  ROVU_TRY(check_decode_caps(size.width, size.height));
  if (!room_for(size)) return memory_limit_error();
  return guarded_decode([&]() -> TextureResult<DecodedTexture> {
    switch (route_of(bytes)) {
      case Route::dds:
        return dds_decode(bytes);
      case Route::psd:
        return psd_decode(bytes);
      case Route::codec:
        break;
    }
    return codec_decode(bytes, linear, scan_blocks_left);
  });
}

std::uint32_t jpeg_fit_scale(ImageSize size, ImageSize target) {
  // The reduced inverse DCT is a block filter, coarser than the Lanczos
  // filter the fit is made with: it never does more than half of the
  // shrink, so that the filter still makes the last factor of two or more.
  const auto twice = [](std::uint32_t side, std::uint32_t most) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{side} * 2, most));
  };
  return jpeg_scale_for(size, {twice(target.width, size.width), twice(target.height, size.height)});
}

TextureResult<DecodedTexture> decode_fitted(std::span<const std::uint8_t> bytes, bool linear,
                                            std::uint64_t& scan_blocks_left, std::uint32_t edge) {
  if (route_of(bytes) != Route::codec || detect_format(bytes) != CodecFormat::jpeg) {
    DecodedTexture whole = ROVU_TRY(decode_texture(bytes, linear, scan_blocks_left));
    return resize_to_edge(std::move(whole), edge);
  }
  const ImageSize size = ROVU_TRY(probe_size(bytes));
  ROVU_TRY(check_decode_caps(size.width, size.height));
  const ImageSize target = fitted_size(size.width, size.height, edge);
  const std::uint32_t scale = jpeg_fit_scale(size, target);
  if (!room_for(target)) return memory_limit_error();
  return guarded_decode([&]() -> TextureResult<DecodedTexture> {
    ROVU_TRY(admit(bytes, scan_blocks_left));
    RowFitter fitter(jpeg_scaled_size(size, scale), target);
    ROVU_TRY(jpeg_decode_rows(bytes, scale, fitter));
    return fitter.finish();
  });
}

void apply_float_rule(const float* in, unsigned channels, std::uint8_t* out, std::size_t pixels,
                      bool linear) {
  // c x 255 + 0.5 truncated, with NaN and negatives giving 0.
  const auto to_byte = [](float c) -> std::uint8_t {
    const float v = c * 255.0f + 0.5f;
    if (!(v >= 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
  };
  const auto clamp01 = [](float c) { return c < 0.0f ? 0.0f : c > 1.0f ? 1.0f : c; };  // NaN stays NaN
  for (std::size_t i = 0; i < pixels; ++i, in += channels, out += 4) {
    for (unsigned k = 0; k < 3; ++k) {
      float c = clamp01(in[k]);
      if (!linear) c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
      out[k] = to_byte(c);
    }
    out[3] = channels == 4 ? to_byte(clamp01(in[3])) : 255;
  }
}

}  // namespace rovuvirod::scene::textures

// The image codecs behind the codec route of texture decoding: format
// detection by signature, and per format a header read and a whole-image
// decode over a memory buffer. Each wraps a C library (libpng, with
// libdeflate for plain PNGs, libjpeg, libwebp, libtiff, OpenEXR's core
// library, stb for BMP); Radiance HDR is read here
// and maps its error paths to TextureError values; no library error escapes
// as a longjmp, an exception or a message on a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "textures/decode.h"

namespace rovuvirod::scene::textures {

enum class CodecFormat : std::uint8_t {
  none,
  png,
  jpeg,
  gif,
  webp,
  tiff,
  dds,
  bmp,
  ico,
  hdr,
  avif,
  exr,
  qoi,
  pnm,
  farbfeld,
};

// First match of the signature table; `none` when nothing matches.
CodecFormat detect_format(std::span<const std::uint8_t> bytes);
// Whether the codec route decodes this format (the others are recognised only).
bool has_decoder(CodecFormat format);
std::string_view format_name(CodecFormat format);

struct CodecHeader {
  ImageSize size;
  // Bytes per pixel of the decoded image in the source's own sample format
  // (3 for 8-bit RGB, 8 for 16-bit RGBA, 16 for float RGBA); the allocation
  // cap is checked against size.area() x this.
  std::uint32_t source_bytes_per_pixel = 4;
  // JPEG: the blocks its scans visit together, its decode work (at most
  // kImageScanBlocks; the header read refuses more). 0 for other formats.
  std::uint64_t scan_blocks = 0;
};

// The header of the detected format, read under the edge limit: `Unsupported`
// for a format without decoder, `Oversized` "Image size exceeds limit".
TextureResult<CodecHeader> open_reader(std::span<const std::uint8_t> bytes);
// Whether the decoded image fits the allocation cap in its own sample format.
bool within_allocation_cap(const CodecHeader& header);

// Per format: the header, and the whole image as RGBA8 (float samples go
// through apply_float_rule). Callers have checked the caps on the header.
TextureResult<CodecHeader> png_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> png_decode(std::span<const std::uint8_t> bytes);
// The plain PNGs that png_decode reads without libpng (see
// codec_png_plain.cpp); none for every other file, which goes to libpng.
std::optional<DecodedTexture> png_decode_plain(std::span<const std::uint8_t> bytes);
TextureResult<CodecHeader> jpeg_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> jpeg_decode(std::span<const std::uint8_t> bytes);

// The JPEG at 1 / `scale` of its size (1, 2, 4 or 8; each side rounded up,
// jpeg_scaled_size), scaled by the decoder's reduced inverse DCT, its rows
// given to `sink` as they are decoded. Callers have checked the caps.
TextureStatus jpeg_decode_rows(std::span<const std::uint8_t> bytes, std::uint32_t scale, RowSink& sink);
// The coarsest DCT scale (8, 4 or 2) at which a JPEG of `size` still covers
// `at_least` in both sides; 1 when none does.
std::uint32_t jpeg_scale_for(ImageSize size, ImageSize at_least);
ImageSize jpeg_scaled_size(ImageSize size, std::uint32_t scale);
TextureResult<CodecHeader> webp_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> webp_decode(std::span<const std::uint8_t> bytes);
TextureResult<CodecHeader> tiff_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> tiff_decode(std::span<const std::uint8_t> bytes, bool linear);
TextureResult<CodecHeader> bmp_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> bmp_decode(std::span<const std::uint8_t> bytes);
TextureResult<CodecHeader> hdr_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> hdr_decode(std::span<const std::uint8_t> bytes, bool linear);
TextureResult<CodecHeader> exr_header(std::span<const std::uint8_t> bytes);
TextureResult<DecodedTexture> exr_decode(std::span<const std::uint8_t> bytes, bool linear);

// The two encoders of the JPEG and WebP routes; failures are `Corrupt` with
// "jpeg encode: " or "webp encode: " and the encoder's text.
TextureResult<std::vector<std::uint8_t>> jpeg_encode(const DecodedTexture& image, int quality);
TextureResult<std::vector<std::uint8_t>> webp_encode_lossless(const DecodedTexture& image);

// The float rule: clamp, the sRGB transfer unless `linear`, then bytes.
// `channels` floats (3 or 4) per pixel in, 4 bytes per pixel out.
void apply_float_rule(const float* in, unsigned channels, std::uint8_t* out, std::size_t pixels, bool linear);

// Limit errors shared by every codec.
std::unexpected<TextureError> edge_limit_error();    // "Image size exceeds limit"
std::unexpected<TextureError> memory_limit_error();  // "Memory limit exceeded"

}  // namespace rovuvirod::scene::textures

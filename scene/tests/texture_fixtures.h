// Fixtures of the texture tests: images made at test time by ImageMagick
// from raw pixels we choose, decoded independently by Debian's Pillow, and a
// few files built byte by byte (OpenEXR, DDS, PSD). A missing oracle skips
// the test, or fails it under CI=true.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "textures/decode.h"

namespace rovuvirod::scene::textures::test {

using Bytes = std::vector<std::uint8_t>;

// A deterministic RGBA8 test image: gradients, a noise pattern and, when
// `alpha`, a range of alpha values including 0 and 255.
DecodedTexture pattern(std::uint32_t width, std::uint32_t height, bool alpha, std::uint32_t seed = 1);

// `convert` run on raw input: `raw_spec` like "rgba:" or "gray:", `depth` 8,
// 16 or 32, `options` placed before the output, `output` like "png:" or
// "dds:". Empty (with a skip or CI failure recorded) without ImageMagick.
std::optional<Bytes> magick(const Bytes& raw, std::uint32_t width, std::uint32_t height,
                            const std::string& raw_spec, int depth, const std::vector<std::string>& options,
                            const std::string& output);
// The same for RGBA8 pixels.
std::optional<Bytes> magick_rgba(const DecodedTexture& image, const std::vector<std::string>& options,
                                 const std::string& output);

// Pillow's decode to RGBA8 of an encoded file, or of raw BCn blocks
// (`bcn` > 0: Pillow's block decoder n, `pixel_format` its format word).
std::optional<DecodedTexture> pillow_decode(const Bytes& file);
std::optional<DecodedTexture> pillow_bcn(const Bytes& blocks, std::uint32_t width, std::uint32_t height,
                                         int bcn, const std::string& mode,
                                         const std::string& pixel_format = "");

// One-scanline uncompressed OpenEXR file with FLOAT channels R, G, B, A.
Bytes exr_file(const std::vector<std::array<float, 4>>& pixels);
// A DDS file: the legacy header with `fourcc` (or DX10 + `dxgi` when fourcc
// is "DX10"), then `data`.
Bytes dds_file(std::uint32_t width, std::uint32_t height, const std::string& fourcc, std::uint32_t dxgi,
               const Bytes& data);

// A PNG of a signature, an IHDR chunk, an empty IDAT and IEND: enough for
// the header read, never for pixels.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, int depth, int colour_type);

// A PNG built chunk by chunk from unfiltered samples (big-endian for depth
// 16), each row filtered by the next type of `filters` in turn, and the
// damage or oddities a test asks for.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  int depth = 8;
  Bytes samples;
  std::vector<int> filters = {0, 1, 2, 3, 4};
  std::size_t idat_piece = 0;  // IDAT data per chunk; 0: one chunk
  std::vector<std::pair<std::string, Bytes>> before_idat, between_idat, after_idat;
  Bytes filter_override;  // when not empty: the filter bytes written, row by row
  Bytes stream_tail;      // bytes after the zlib stream, inside the IDAT data
  bool drop_last_row = false;
  bool bad_adler = false;
  bool bad_idat_crc = false;
  bool iend = true;
};
Bytes png_file(const PngSpec& spec);

Bytes to_bytes(const std::string& s);
void put_le32(Bytes& b, std::size_t at, std::uint32_t v);
void put_be32(Bytes& b, std::size_t at, std::uint32_t v);

}  // namespace rovuvirod::scene::textures::test

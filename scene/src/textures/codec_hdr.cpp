// Radiance HDR (RGBE): the header lines, the standard "-Y h +X w" layout,
// flat and run-length scanlines. Every read is bounded by the input and
// every run must make progress, so damaged files end as errors.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

// Parses a Radiance file in two stages: read_layout walks the text header to find the image size
// and the offset of the first scanline, and hdr_decode then expands the scanlines from that
// offset. hdr_header stops after the first stage, so it never touches pixel data. Each scanline is
// gathered as interleaved four-byte pixels, turned into three floats per pixel by channel, and
// handed to apply_float_rule, which gets the matching row of the output.
struct Layout {
  ImageSize size;
  std::size_t data = 0;  // first byte of the scanlines
};

std::unexpected<TextureError> corrupt(std::string text) {
  return texture_fail(TextureErrorKind::Corrupt, "Radiance HDR: " + text);
}

TextureResult<Layout> read_layout(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
  };
  for (bool first = true;; first = false) {
    const auto line = next_line();
    if (!line) return corrupt("header without end");
    // Tested before the empty-line check, so a file that opens with a blank line fails here
    // instead of ending the header.
    if (first && !line->starts_with("#?")) return corrupt("no signature");
    if (line->empty()) break;
    // A header with no FORMAT line is accepted; one that names another format is refused.
    if (line->starts_with("FORMAT=") && *line != "FORMAT=32-bit_rle_rgbe")
      return texture_fail(TextureErrorKind::Unsupported, fmt::format("Radiance HDR: {}", *line));
  }
  const auto line = next_line();
  if (!line) return corrupt("no resolution line");
  Layout layout;
  const auto number = [](std::string_view s, std::uint32_t& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  // A missing space gives npos, and npos + 1 wraps to 0, so a later search may restart at the
  // front of the line. The npos tests below must therefore stay ahead of the substr call.
  const std::size_t space1 = line->find(' '), space2 = line->find(' ', space1 + 1),
                    space3 = line->find(' ', space2 + 1);
  if (!line->starts_with("-Y ") || space2 == std::string_view::npos || space3 == std::string_view::npos ||
      line->substr(space2 + 1, space3 - space2 - 1) != "+X")
    return texture_fail(TextureErrorKind::Unsupported, "Radiance HDR: unsupported orientation");
  // The whole token must be digits: "-Y 512 +X 1024" gives height 512 and width 1024, while
  // "1024x" fails.
  if (!number(line->substr(space1 + 1, space2 - space1 - 1), layout.size.height) ||
      !number(line->substr(space3 + 1), layout.size.width))
    return corrupt("bad resolution line");
  layout.data = at;
  return layout;
}

// The shared exponent has a bias of 128, and 8 more scales the byte to a fraction of 256. Value
// 128 with exponent 129 gives 128 * 2^-7 = 1.0.
float channel(std::uint8_t value, std::uint8_t exponent) {
  return exponent == 0 ? 0.0f : float(value) * std::ldexp(1.0f, int(exponent) - 136);
}

}  // namespace

TextureResult<CodecHeader> hdr_header(std::span<const std::uint8_t> bytes) {
  const Layout layout = ROVU_TRY(read_layout(bytes));
  return CodecHeader{layout.size, 12};
}

TextureResult<DecodedTexture> hdr_decode(std::span<const std::uint8_t> bytes, bool linear) {
  const Layout layout = ROVU_TRY(read_layout(bytes));
  const std::size_t w = layout.size.width, h = layout.size.height;
  if (w == 0 || h == 0) return texture_fail(TextureErrorKind::Corrupt, "zero-sized image");
  DecodedTexture out;
  out.width = layout.size.width;
  out.height = layout.size.height;
  out.pixels.resize(w * h * 4);
  std::vector<std::uint8_t> rgbe(w * 4);
  std::vector<float> row(w * 3);
  std::size_t at = layout.data;
  // Cannot wrap below zero, because each advance of `at` follows a check against what is left.
  const auto left = [&] { return bytes.size() - at; };
  for (std::size_t y = 0; y < h; ++y) {
    // Chosen anew for each scanline, so one file may mix both forms.
    const bool rle = w >= 8 && w < 0x8000 && left() >= 4 && bytes[at] == 2 && bytes[at + 1] == 2 &&
                     !(bytes[at + 2] & 0x80);
    if (rle) {
      // The width is big-endian: bytes 2 2 4 0 announce 1024 pixels.
      if ((std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]) != w) return corrupt("scanline width");
      at += 4;
      // The four components are stored one after another, each covering the full width; the writes
      // below interleave them.
      for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t x = 0; x < w;) {
          if (left() < 1) return corrupt("truncated scanline");
          std::size_t count = bytes[at++];
          // 131 repeats the next byte 3 times, while 3 copies 3 bytes as they are.
          if (count > 128) {
            count -= 128;
            if (count > w - x || left() < 1) return corrupt("run past the scanline");
            const std::uint8_t v = bytes[at++];
            for (std::size_t k = 0; k < count; ++k) rgbe[(x + k) * 4 + c] = v;
          } else {
            if (count == 0 || count > w - x || left() < count) return corrupt("bad literal run");
            for (std::size_t k = 0; k < count; ++k) rgbe[(x + k) * 4 + c] = bytes[at++];
          }
          x += count;
        }
    } else {
      if (left() < w * 4) return corrupt("truncated scanline");
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), w * 4, rgbe.begin());
      at += w * 4;
    }
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c) row[x * 3 + c] = channel(rgbe[x * 4 + c], rgbe[x * 4 + 3]);
    apply_float_rule(row.data(), 3, out.pixels.data() + y * w * 4, w, linear);
  }
  return out;
}

}  // namespace rovuvirod::scene::textures

/*
 * Makes the inputs and reference decodes of the texture tests in two ways. One runs outside
 * programs: magick passes raw pixels to ImageMagick through files in a temporary directory, and
 * the Pillow helpers send bytes to a Python script over stdin and parse what it prints. The other
 * builds PNG, OpenEXR and DDS files byte by byte, so a test controls each field and can ask for
 * damage. The put_ helpers overwrite bytes in place, so the builders size the buffer before they
 * call them.
 */
#include "texture_fixtures.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::textures::test {
namespace {

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed when the function returns, so a process started afterwards sees
// the full file.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads "W H\n" and W x H x 4 bytes as the Python helpers print them.
std::optional<DecodedTexture> parse_rgba(const std::string& out) {
  // Only the first newline is a separator; pixel bytes after it may also have the value 10.
  const std::size_t eol = out.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  DecodedTexture t;
  if (std::sscanf(out.c_str(), "%u %u", &t.width, &t.height) != 2) return std::nullopt;
  t.pixels.assign(out.begin() + static_cast<std::ptrdiff_t>(eol) + 1, out.end());
  // Rejects short or overlong output: "2 1" must be followed by exactly 8 bytes. The cast widens
  // the product before it can overflow 32 bits.
  if (t.pixels.size() != std::size_t{t.width} * t.height * 4) return std::nullopt;
  return t;
}

// An empty result has three sources: no Python, a script that fails, or output that parse_rgba
// rejects. Only the failing script adds a test failure here.
std::optional<DecodedTexture> run_python(const std::string& script, const Bytes& input) {
  const std::string python = test_support::find_python3();
  if (python.empty()) return std::nullopt;
  auto run = test_support::run_process({python, "-c", script}, std::string(input.begin(), input.end()));
  if (!run || !run->ok()) {
    ADD_FAILURE() << "python helper failed: " << (run ? run->err : run.error().message);
    return std::nullopt;
  }
  return parse_rgba(run->out);
}

}  // namespace

DecodedTexture pattern(std::uint32_t width, std::uint32_t height, bool alpha, std::uint32_t seed) {
  DecodedTexture t;
  t.width = width;
  t.height = height;
  t.pixels.resize(std::size_t{width} * height * 4);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform. It
      // advances once per pixel whatever `alpha` is, so one seed gives the same blue channel
      // either way. The top byte is used because the low bits of such a generator repeat after
      // short periods.
      state = state * 1664525u + 1013904223u;
      std::uint8_t* p = t.pixels.data() + (std::size_t{y} * width + x) * 4;
      // Runs from 0 in the first column to 255 in the last: with width 40, x = 39 gives 39 * 255 /
      // 39. The max avoids a division by zero for a width or height of 1.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = static_cast<std::uint8_t>(state >> 24);
      p[3] = alpha ? static_cast<std::uint8_t>((x + y) % 4 == 0 ? 0 : (x * 37 + y * 11) % 256) : 255;
    }
  // The formula gives alpha 0 at x = y = 0; this makes sure that a fully opaque pixel exists. The
  // image must therefore have at least one pixel when `alpha` is set.
  if (alpha) t.pixels[3] = 255;
  return t;
}

std::optional<Bytes> magick(const Bytes& raw, std::uint32_t width, std::uint32_t height,
                            const std::string& raw_spec, int depth, const std::vector<std::string>& options,
                            const std::string& output) {
  ROVU_REQUIRE_ORACLE(convert, "convert") std::nullopt;
  test_support::TempDir dir;
  write_file(dir / "in.raw", raw);
  // Raw data has no header, so size, depth and sample format must stand before the input they
  // describe; `options` come after it and act on the loaded image.
  std::vector<std::string> argv = {convert, "-size", std::to_string(width) + "x" + std::to_string(height),
                                   "-depth", std::to_string(depth)};
  // Makes 32-bit samples read as floats; at depths 8 and 16 they stay integers.
  if (depth == 32) argv.insert(argv.end(), {"-define", "quantum:format=floating-point"});
  argv.push_back(raw_spec + (dir / "in.raw").string());
  argv.insert(argv.end(), options.begin(), options.end());
  // The file name has no extension, so the prefix in `output` chooses the format.
  argv.push_back(output + (dir / "out").string());
  auto run = test_support::run_process(argv, std::string());
  if (!run || !run->ok()) {
    ADD_FAILURE() << "convert failed: " << (run ? run->err : run.error().message);
    return std::nullopt;
  }
  return read_file(dir / "out");
}

std::optional<Bytes> magick_rgba(const DecodedTexture& image, const std::vector<std::string>& options,
                                 const std::string& output) {
  return magick(image.pixels, image.width, image.height, "rgba:", 8, options, output);
}

std::optional<DecodedTexture> pillow_decode(const Bytes& file) {
  // The % operator binds tighter than +, so the size line is formatted first and the pixel bytes
  // are appended to it, which is the layout parse_rgba expects.
  return run_python(
      "import sys, io\n"
      "from PIL import Image\n"
      "im = Image.open(io.BytesIO(sys.stdin.buffer.read())).convert('RGBA')\n"
      "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.tobytes())\n",
      file);
}

std::optional<DecodedTexture> pillow_bcn(const Bytes& blocks, std::uint32_t width, std::uint32_t height,
                                         int bcn, const std::string& mode, const std::string& pixel_format) {
  // Python needs the trailing comma for a tuple of one: bcn 1 without a format word gives "(1,)".
  // `mode` and `pixel_format` land inside single-quoted Python literals, so they must hold no
  // quote or backslash.
  const std::string args = pixel_format.empty() ? "(" + std::to_string(bcn) + ",)"
                                                : "(" + std::to_string(bcn) + ", '" + pixel_format + "')";
  return run_python(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.frombytes('" +
          mode + "', (" + std::to_string(width) + ", " + std::to_string(height) +
          "), sys.stdin.buffer.read(), 'bcn', " + args +
          ").convert('RGBA')\n"
          "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.tobytes())\n",
      blocks);
}

Bytes png_header_only(std::uint32_t width, std::uint32_t height, int depth, int colour_type) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Up to offset 29 lie the signature (8), chunk length (4), type (4) and 13 data bytes. The last
  // three of those stay 0: deflate, standard filtering, no interlace.
  b.resize(29, 0);
  put_be32(b, 16, width);
  put_be32(b, 20, height);
  b[24] = static_cast<std::uint8_t>(depth);
  b[25] = static_cast<std::uint8_t>(colour_type);
  std::uint32_t crc = 0xFFFFFFFF;
  // The CRC covers the chunk type and data, bytes 12 to 28, but not the length before them.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= b[i];
    // `0u - (crc & 1)` is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  b.resize(33);
  put_be32(b, 29, ~crc);
  // Both chunks have no data, so their CRCs cover just the four type letters and can be written as
  // constants.
  const Bytes idat_iend = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E,
                           0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  b.insert(b.end(), idat_iend.begin(), idat_iend.end());
  return b;
}

namespace {

std::uint32_t png_crc(const Bytes& type_and_data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : type_and_data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// The length field counts `data` alone, while the CRC covers the type as well, which is why the
// two are joined in `body` first. `bad_crc` flips the lowest bit of the checksum, so the stored
// value is certain to be wrong.
void png_chunk(Bytes& out, const std::string& type, const Bytes& data, bool bad_crc = false) {
  Bytes body = to_bytes(type);
  body.insert(body.end(), data.begin(), data.end());
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_be32(out, at, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), body.begin(), body.end());
  out.resize(out.size() + 4);
  put_be32(out, out.size() - 4, png_crc(body) ^ (bad_crc ? 1u : 0u));
}

// The distances of the estimate a + b - c from a, b and c, simplified. Ties must go to a, then b,
// then c, or decoders would predict another value. With a = 10, b = 20, c = 12 they are 8, 2 and
// 6, so b is chosen.
int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The zlib stream of `raw` at zlib's default level; its Adler-32 is last.
Bytes zlib_stream(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  // compress2 has replaced the upper bound in `size` with the real length. Without the trim, the
  // last byte would not belong to the Adler-32, which png_file relies on for `bad_adler`.
  out.resize(size);
  return out;
}

}  // namespace

Bytes png_file(const PngSpec& spec) {
  const int channels = spec.colour_type == 0 || spec.colour_type == 3 ? 1
                       : spec.colour_type == 4                        ? 2
                       : spec.colour_type == 2                        ? 3
                                                                      : 4;
  // Bytes per whole pixel, the distance to the left neighbour in filtering: RGB at depth 16 gives
  // 3 * 16 / 8 = 6. Samples must fill whole bytes, so depth is 8 or 16.
  const std::size_t bpp = static_cast<std::size_t>(channels * spec.depth / 8);
  const std::size_t n = bpp * spec.width;
  Bytes filtered;
  // IHDR below still declares the full height, so the image data ends one row early.
  const std::uint32_t rows = spec.drop_last_row ? spec.height - 1 : spec.height;
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* raw = spec.samples.data() + y * n;
    // Prediction uses the unfiltered row above, as a decoder has it after undoing that row's
    // filter. The first row has none and uses zeros.
    const std::uint8_t* prior = y > 0 ? raw - n : nullptr;
    // The list is used in a cycle and must not be empty: with five filters, row 5 starts again at
    // the first.
    const int filter = spec.filters[y % spec.filters.size()];
    // An override changes just the byte written; the row is still filtered by the type from
    // `filters`, so the two can disagree on purpose or name a type that does not exist.
    filtered.push_back(spec.filter_override.empty() ? static_cast<std::uint8_t>(filter)
                                                    : spec.filter_override[y % spec.filter_override.size()]);
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? raw[i - bpp] : 0, b = prior ? prior[i] : 0,
                c = prior && i >= bpp ? prior[i - bpp] : 0;
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? paeth(a, b, c)
                                          : 0;
      // The difference wraps modulo 256: 5 - 10 is stored as 251, and a decoder gets 251 + 10 =
      // 261, which wraps back to 5.
      filtered.push_back(static_cast<std::uint8_t>(raw[i] - predicted));
    }
  }
  Bytes stream = zlib_stream(filtered);
  // Must come before the tail is appended, since the last byte belongs to the checksum only until
  // then.
  if (spec.bad_adler) stream.back() ^= 0x55;
  stream.insert(stream.end(), spec.stream_tail.begin(), spec.stream_tail.end());

  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr(13, 0);
  put_be32(ihdr, 0, spec.width);
  put_be32(ihdr, 4, spec.height);
  ihdr[8] = static_cast<std::uint8_t>(spec.depth);
  ihdr[9] = static_cast<std::uint8_t>(spec.colour_type);
  png_chunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : spec.before_idat) png_chunk(out, type, data);
  // A stream of 25 bytes with pieces of 10 becomes chunks of 10, 10 and 5, and the `between_idat`
  // chunks are written before the second and again before the third.
  const std::size_t piece = spec.idat_piece == 0 ? stream.size() : spec.idat_piece;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (at > 0)
      for (const auto& [type, data] : spec.between_idat) png_chunk(out, type, data);
    const std::size_t end = std::min(stream.size(), at + piece);
    png_chunk(out, "IDAT",
              Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(end)),
              spec.bad_idat_crc);
  }
  for (const auto& [type, data] : spec.after_idat) png_chunk(out, type, data);
  if (spec.iend) png_chunk(out, "IEND", {});
  return out;
}

Bytes to_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Overwrites four bytes and never grows the vector, so `b` must already reach at + 4. 0x1007 is
// stored as 07 10 00 00.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

Bytes exr_file(const std::vector<std::array<float, 4>>& pixels) {
  Bytes out = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  const auto text = [&](const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  };
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto f32 = [&](float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(v);
  };
  // Writes just the head of an attribute; the caller must follow with exactly `size` bytes of
  // value, or a reader loses its place in the header.
  const auto attribute = [&](const std::string& name, const std::string& type, std::uint32_t size) {
    text(name);
    text(type);
    u32(size);
  };
  const std::uint32_t w = static_cast<std::uint32_t>(pixels.size());
  // Each entry takes 2 bytes of name with its terminator, 4 of type, 4 of flags and 8 of sampling,
  // 18 in all; the last byte is the zero that ends the list.
  attribute("channels", "chlist", 4 * 18 + 1);
  // OpenEXR stores channels in alphabetical order, both here and in the pixel data.
  for (const char* name : {"A", "B", "G", "R"}) {
    text(name);
    u32(2);          // FLOAT
    u32(0);          // pLinear and reserved
    u32(1), u32(1);  // sampling
  }
  out.push_back(0);
  attribute("compression", "compression", 1);
  out.push_back(0);
  for (const char* window : {"dataWindow", "displayWindow"}) {
    attribute(window, "box2i", 16);
    // Window corners are inclusive: three pixels give 0, 0, 2, 0. An empty `pixels` would wrap w -
    // 1, so at least one is needed.
    u32(0), u32(0), u32(w - 1), u32(0);
  }
  attribute("lineOrder", "lineOrder", 1);
  out.push_back(0);
  attribute("pixelAspectRatio", "float", 4);
  f32(1.0f);
  attribute("screenWindowCenter", "v2f", 8);
  f32(0.0f), f32(0.0f);
  attribute("screenWindowWidth", "float", 4);
  f32(1.0f);
  // An empty attribute name ends the header.
  out.push_back(0);
  const std::size_t table = out.size();
  // One scanline makes one chunk, so the offset table has a single 8-byte entry. It is reserved
  // first and then filled in with the position just after it, counted from the start of the file.
  for (int i = 0; i < 8; ++i) out.push_back(0);
  const std::uint64_t chunk = out.size();
  for (int i = 0; i < 8; ++i) out[table + i] = static_cast<std::uint8_t>(chunk >> (8 * i));
  u32(0);       // y
  // Four channels of 4 bytes per pixel, without the two words of the chunk head: three pixels give
  // 48.
  u32(w * 16);  // bytes
  // The data is planar: all values of A, then B, G and R. The indices turn the RGBA order of the
  // input into that channel order.
  for (int channel : {3, 2, 1, 0})
    for (const auto& p : pixels) f32(p[channel]);
  return out;
}

Bytes dds_file(std::uint32_t width, std::uint32_t height, const std::string& fourcc, std::uint32_t dxgi,
               const Bytes& data) {
  // 4 bytes of magic and a 124-byte header make 128; the DX10 extension adds 20. Fields not set
  // below stay 0, the mipmap count among them.
  Bytes out(fourcc == "DX10" ? 148 : 128, 0);
  std::memcpy(out.data(), "DDS ", 4);
  put_le32(out, 4, 124);
  put_le32(out, 8, 0x1007);  // caps, height, width, pixel format
  put_le32(out, 12, height);
  put_le32(out, 16, width);
  put_le32(out, 76, 32);
  put_le32(out, 80, 0x4);  // four-character code
  // Copies four bytes, so `fourcc` must have four characters. "DX10" is itself the code that tells
  // a reader to expect the extension; with other codes `dxgi` is ignored.
  std::memcpy(out.data() + 84, fourcc.data(), 4);
  put_le32(out, 108, 0x1000);
  if (fourcc == "DX10") {
    put_le32(out, 128, dxgi);
    put_le32(out, 132, 3);  // 2D texture
    put_le32(out, 140, 1);  // one array layer
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace rovuvirod::scene::textures::test

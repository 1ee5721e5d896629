// Image files for the hostile scenes: PNG chunks written by hand, JPEGs by
// libjpeg, and progressive JPEGs whose bit streams are written here.
#include "rovuvirod/testing/hostile_images.h"

#include <zlib.h>

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>

#include <algorithm>
#include <array>
#include <vector>

#include "generate_internal.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support::hostile {
namespace {

using detail::deflated;

void put_be16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_be32(std::string& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}

// `before` and `after` are finished chunks, put in as they are. `data_length` is what the IDAT
// chunk declares, which png_bomb can set larger than the data; `end` false leaves out the closing
// chunk.
std::string png_file(std::string_view header, std::string_view before, std::string_view data,
                     std::uint32_t data_length, std::string_view after, bool end) {
  static constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  std::string out(kSignature, 8);
  out += png_chunk("IHDR", header);
  out += before;
  out += png_chunk("IDAT", data, data_length);
  out += after;
  if (end) out += png_chunk("IEND", "");
  return out;
}

std::string png_header(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour) {
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  header += static_cast<char>(depth);
  header += static_cast<char>(colour);
  header.append(3, '\0');
  return header;
}

// A marker segment: FF, the marker, the length, the payload.
void segment(std::string& out, std::uint8_t marker, std::string_view payload) {
  out += '\xFF';
  out += static_cast<char>(marker);
  // The length counts its own two bytes but not the marker, so a payload of 65 bytes is written as
  // 67.
  put_be16(out, static_cast<std::uint32_t>(payload.size() + 2));
  out += payload;
}

// Entropy-coded data, most significant bit first, FF bytes stuffed, the
// last byte padded with ones.
class BitWriter {
 public:
  // Bits of `code` above the lowest `bits` are ignored, and a width of 0 writes nothing, which
  // eob_runs needs for a run of one block.
  void put(std::uint32_t code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | (code >> i & 1));
      if (++filled_ == 8) flush_byte();
    }
  }
  std::string finish() {
    while (filled_ != 0) put(1, 1);
    return std::move(out_);
  }

 private:
  void flush_byte() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  std::uint8_t byte_ = 0;
  unsigned filled_ = 0;
};

// End-of-band runs over `blocks` blocks: symbol r << 4 (a 4-bit code of
// value r) and r bits, for runs of 2^r to 2^(r + 1) - 1 blocks.
std::string eob_runs(std::uint64_t blocks) {
  BitWriter bits;
  while (blocks > 0) {
    // 32767 is the longest run for r = 14, the last symbol in the AC table of
    // progressive_scan_jpeg. That table gives its 15 symbols 4-bit codes in order, so the code
    // equals r. For 16384 blocks r is 14 and the extra bits are 0: with six bits of padding, the
    // whole scan is E0 00 3F.
    const std::uint64_t run = std::min<std::uint64_t>(blocks, 32767);
    unsigned r = 0;
    while ((std::uint64_t{2} << r) <= run) ++r;
    bits.put(r, 4);
    bits.put(static_cast<std::uint32_t>(run - (std::uint64_t{1} << r)), r);
    blocks -= run;
  }
  return bits.finish();
}

}  // namespace

std::string png_chunk(std::string_view type, std::string_view data, std::optional<std::uint32_t> length,
                      bool bad_crc) {
  std::string out;
  put_be32(out, length.value_or(static_cast<std::uint32_t>(data.size())));
  // The CRC covers the type and the data really held, not the length, so a false `length` leaves
  // it correct. Inverting it gives a value that can't match.
  std::string body(type);
  body += data;
  out += body;
  auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  put_be32(out, bad_crc ? ~crc : crc);
  return out;
}

std::string png_rgb(std::uint32_t width, std::uint32_t height, std::string_view before_data,
                    std::string_view after_data) {
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool dark = (x / 8 + y / 8) % 2 == 0;
      rows.append({dark ? '\x20' : '\xE0', dark ? '\x40' : '\xC0', '\x80'});
    }
  }
  const std::string data = deflated(rows);
  return png_file(png_header(width, height, 8, 2), before_data, data, static_cast<std::uint32_t>(data.size()),
                  after_data, true);
}

std::string png_bomb(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                     std::uint64_t rows, bool chunk_overruns) {
  const std::uint64_t channels = colour == 6 ? 4 : colour == 2 ? 3 : colour == 4 ? 2 : 1;
  // One filter byte, then the samples: 1000 pixels of 8-bit RGB take 1 + 3000 bytes. The 64-bit
  // channel count keeps the product from wrapping.
  const std::uint64_t row_bytes = 1 + width * channels * depth / 8;
  // Fewer `rows` than `height` leave the image short of what its header promises; more are cut
  // off. Zeros deflate to a small fraction of their size.
  const std::string pixels(std::min<std::uint64_t>(rows, height) * row_bytes, '\0');
  const std::string data = deflated(pixels);
  // With `chunk_overruns` the IDAT chunk declares 4096 bytes more than it holds and only its CRC
  // follows, so the file ends inside the chunk.
  return png_file(png_header(width, height, depth, colour), {}, data,
                  static_cast<std::uint32_t>(chunk_overruns ? data.size() + 4096 : data.size()), {},
                  !chunk_overruns);
}

std::string_view name(JpegColour colour) {
  // Indexed by the enum's value, so the order must follow that of JpegColour.
  static constexpr std::array<std::string_view, 5> kNames = {"grey", "YCbCr", "RGB", "CMYK", "YCCK"};
  return kNames[static_cast<std::size_t>(colour)];
}

std::string jpeg(std::uint32_t width, std::uint32_t height, JpegColour colour, bool progressive) {
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);  // these settings never fail
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates the output and leaves it to the caller, hence the
  // std::free below. Pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  const bool four = colour == JpegColour::cmyk || colour == JpegColour::ycck;
  c.input_components = colour == JpegColour::grey ? 1 : four ? 4 : 3;
  c.in_color_space = colour == JpegColour::grey ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_RGB;
  // The defaults follow in_color_space, so that is set first: RGB input is stored as YCbCr, CMYK
  // as CMYK. Only rgb and ycck need an override, which must precede jpeg_simple_progression
  // because its scan script depends on the stored colour space.
  jpeg_set_defaults(&c);
  if (colour == JpegColour::rgb) jpeg_set_colorspace(&c, JCS_RGB);
  if (colour == JpegColour::ycck) jpeg_set_colorspace(&c, JCS_YCCK);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * static_cast<std::size_t>(c.input_components));
  while (c.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x)
      for (int k = 0; k < c.input_components; ++k)
        row[x * static_cast<std::size_t>(c.input_components) + static_cast<std::size_t>(k)] =
            static_cast<JSAMPLE>((x * 3 + c.next_scanline * 5 + static_cast<std::uint32_t>(k) * 60) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string with_bytes_before_marker(std::string jpeg, std::uint8_t marker, std::string_view bytes) {
  // Marker segments from SOI on, skipped by their lengths up to the first scan.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[i]) == 0xFF) {
    const auto m = static_cast<std::uint8_t>(jpeg[i + 1]);
    // Tested before the break below, so bytes can still go in ahead of the first scan header.
    if (m == marker) return jpeg.insert(i, bytes);
    if (m == 0xDA) break;
    // The length leaves out the two marker bytes: a length of 16 moves i by 18.
    i += 2 + (static_cast<std::size_t>(static_cast<std::uint8_t>(jpeg[i + 2])) << 8 |
              static_cast<std::uint8_t>(jpeg[i + 3]));
  }
  // The walk stops at the first scan, so the end marker is taken to be the file's last two bytes.
  // Any other marker not met leaves the file unchanged.
  if (marker == 0xD9 && jpeg.size() >= 2) return jpeg.insert(jpeg.size() - 2, bytes);
  return jpeg;
}

std::string progressive_scan_jpeg(std::uint32_t width, std::uint32_t height, std::uint32_t scans,
                                  bool full_band) {
  ROVU_CHECK(scans >= 1 && (full_band || scans <= kMaxDistinctScans), "a scan count the script can hold");
  std::string out = "\xFF\xD8";
  segment(out, 0xDB, std::string(1, '\0') + std::string(64, '\1'));  // quantisation table 0, all 1
  std::string frame(1, '\x08');
  put_be16(frame, height);
  put_be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);  // one component: id 1, 1x1, table 0
  segment(out, 0xC2, frame);
  // DC table 0: category 0 alone, a 1-bit code. AC table 0: the
  // end-of-band runs r << 4 for r = 0..14, 4-bit codes.
  std::string dc("\x00\x01", 2);
  dc += std::string(15, '\0');
  dc += '\0';
  segment(out, 0xC4, dc);
  std::string ac("\x10\x00\x00\x00\x0F", 5);
  ac += std::string(12, '\0');
  for (int r = 0; r <= 14; ++r) ac += static_cast<char>(r << 4);
  segment(out, 0xC4, ac);
  const std::uint64_t blocks = (std::uint64_t{width} + 7) / 8 * ((std::uint64_t{height} + 7) / 8);
  const auto scan = [&](std::uint8_t first, std::uint8_t last, std::uint8_t high, std::uint8_t low) {
    segment(out, 0xDA,
            std::string{'\x01', '\x01', '\x00', static_cast<char>(first), static_cast<char>(last),
                        static_cast<char>(high << 4 | low)});
  };
  scan(0, 0, 0, 0);
  BitWriter dc_bits;
  for (std::uint64_t b = 0; b < blocks; ++b) dc_bits.put(0, 1);
  out += dc_bits.finish();
  // Built once, because every AC scan says the same: no block has a coefficient. At 1024x1024 a
  // scan costs 3 bytes here and 10 of header, yet covers 16384 blocks.
  const std::string runs = eob_runs(blocks);
  // `scans` includes the DC scan above, so both loops start at 1. The first full-band scan stops
  // at bit 1, the second refines to bit 0, and later ones repeat that refinement.
  for (std::uint32_t s = 1; s < scans && full_band; ++s) {
    scan(1, 63, s == 1 ? 0 : 1, s == 1 ? 1 : 0);
    out += runs;
  }
  for (std::uint32_t s = 1; s < scans && !full_band; ++s) {
    // Fourteen scans per coefficient: s = 1 sends coefficient 1 down to bit 13, s = 2 refines it
    // to 12, s = 14 to 0, and s = 15 begins coefficient 2.
    const auto k = static_cast<std::uint8_t>(1 + (s - 1) / 14);
    const auto level = static_cast<std::uint8_t>((s - 1) % 14);
    // Each coefficient first at point 13, then refined one bit at a time.
    if (level == 0)
      scan(k, k, 0, 13);
    else
      scan(k, k, static_cast<std::uint8_t>(14 - level), static_cast<std::uint8_t>(13 - level));
    out += runs;
  }
  out += "\xFF\xD9";
  return out;
}

}  // namespace rovuvirod::test_support::hostile

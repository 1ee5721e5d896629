// PSD merged composite reader.
#include "textures/psd.h"

#include <fmt/format.h>

#include <algorithm>

#include "rovuvirod/common/byte_reader.h"

namespace rovuvirod::scene::textures {
namespace {

// A position in the big-endian file. A read past the end yields 0, moves to
// the end and leaves ok() false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : file_(bytes, std::endian::big) {}
  std::uint32_t u16() { return advance(file_.u16(at_), 2); }
  std::uint32_t u32() { return advance(file_.u32(at_), 4); }
  // Moves nothing when the bytes are not there, so the result is what tells the caller; reads do
  // not need this, as they pin the position to the end.
  bool skip(std::uint64_t n) {
    if (!file_.fits(at_, n)) return false;
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  bool ok() const { return !file_.truncated(); }
  std::size_t at() const { return at_; }

 private:
  std::uint32_t advance(std::uint32_t value, std::size_t n) {
    at_ = ok() ? at_ + n : file_.size();
    return value;
  }
  common::ByteReader file_;
  std::size_t at_ = 0;
};

// PackBits into `out`; returns the bytes written (short when the input ends).
std::size_t unpack_bits(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t i = 0, o = 0;
  while (i < in.size() && o < out.size()) {
    // The control byte is signed. 0 to 127 copies that many bytes plus one, -1 to -127 repeats the
    // next byte 1 - n times, and -128 does nothing: FE AA is n = -2 and writes AA three times.
    const int n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      const std::size_t count = std::min<std::size_t>({std::size_t(n) + 1, in.size() - i, out.size() - o});
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), count,
                  out.begin() + static_cast<std::ptrdiff_t>(o));
      // Advances by the announced count even when fewer bytes were copied; an index past the input
      // simply ends the loop.
      i += std::size_t(n) + 1;
      o += count;
    } else if (n != -128) {
      if (i >= in.size()) break;
      const std::size_t count = std::min<std::size_t>(std::size_t(1 - n), out.size() - o);
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(o), count, in[i++]);
      o += count;
    }
  }
  return o;
}

}  // namespace

common::Result<PsdComposite> read_psd_composite(std::span<const std::uint8_t> bytes) {
  using common::ErrorKind;
  Reader r(bytes);
  if (r.u32() != 0x38425053) return common::fail(ErrorKind::corrupt, "not a PSD file");
  const std::uint32_t version = r.u16();
  if (version != 1) return common::fail(ErrorKind::unsupported, fmt::format("version {}", version));
  // The result can be ignored: if these 6 bytes are not there, neither are the 14 bytes of fields
  // read next, and the ok() test after them fails.
  r.skip(6);
  const std::uint32_t channels = r.u16();
  PsdComposite out;
  out.height = r.u32();
  out.width = r.u32();
  const std::uint32_t depth = r.u16();
  const std::uint32_t mode = r.u16();
  if (!r.ok()) return common::fail(ErrorKind::corrupt, "truncated header");
  if (mode != 1 && mode != 3)
    return common::fail(ErrorKind::unsupported, fmt::format("colour mode {}", mode));
  if (depth != 8 && depth != 16) return common::fail(ErrorKind::unsupported, fmt::format("depth {}", depth));
  const std::uint32_t colours = mode == 3 ? 3 : 1;
  if (channels < colours || channels > 56)
    return common::fail(ErrorKind::corrupt, fmt::format("{} channels in colour mode {}", channels, mode));
  for (int section = 0; section < 3; ++section)  // colour mode data, image resources, layers and masks
    if (!r.skip(r.u32()) || !r.ok()) return common::fail(ErrorKind::corrupt, "truncated section");
  const std::uint32_t compression = r.u16();
  if (!r.ok()) return common::fail(ErrorKind::corrupt, "no image data");
  if (compression > 1)
    return common::fail(ErrorKind::unsupported, fmt::format("compression {}", compression));

  // One channel past the colours is read as alpha and further ones are ignored: an RGB file with 5
  // channels uses 4.
  const std::uint32_t used = std::min(channels, colours + 1);
  const std::size_t sample = depth / 8;
  const std::size_t w = out.width, h = out.height, row_bytes = w * sample;
  if (w == 0 || h == 0) return out;

  // Where each row of each used channel starts and how many bytes it may
  // read. Raw planes follow each other; compressed rows are listed first.
  std::vector<std::size_t> row_at(std::size_t{used} * h), row_len(std::size_t{used} * h);
  const std::size_t data_at = r.at();
  const std::size_t end = bytes.size();
  if (compression == 0) {
    for (std::size_t i = 0; i < row_at.size(); ++i) {
      // Rows that start past the end are pinned to it and get length 0, so the later subspan stays
      // inside the file.
      row_at[i] = std::min(end, data_at + std::min(end, i * row_bytes));
      row_len[i] = std::min(row_bytes, end - row_at[i]);
    }
  } else {
    // The table lists the rows of every channel, including the unused ones, so its full size
    // decides where the data starts. Only the leading entries, those of the used channels, are
    // read below.
    const std::uint64_t rows = std::uint64_t{channels} * h;
    if (rows * 2 > end - data_at) return common::fail(ErrorKind::corrupt, "truncated row table");
    std::size_t at = data_at + static_cast<std::size_t>(rows) * 2;
    for (std::size_t i = 0; i < row_at.size(); ++i) {
      const std::size_t n = r.u16();
      row_at[i] = std::min(at, end);
      row_len[i] = std::min(n, end - row_at[i]);
      at = row_at[i] + row_len[i];
    }
  }
  // The pixels every used channel can still reach bound the composite
  // before anything is allocated: a compressed byte yields at most 64.
  std::size_t bound = w * h;
  for (std::uint32_t c = 0; c < used; ++c)
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t n = row_len[c * h + y];
      // For 1000 bytes a row, 14 compressed bytes give 15 * 64 = 960 and cannot fill it, while 15
      // give 1024 and may.
      const bool may_fill = compression == 0 ? n == row_bytes : n != 0 && (n + 1) * 64 >= row_bytes;
      if (!may_fill) {
        // A raw row counts up to its last whole sample. A compressed row that falls short still
        // counts in full here, because its real length is known only after unpacking.
        bound = std::min(bound, y * w + (compression == 0 ? n / sample : w));
        break;
      }
    }
  // The fill of 255 doubles as the alpha of files that have no extra channel.
  out.rgba.assign(bound * 4, 255);
  std::vector<std::uint8_t> row(row_bytes);
  std::vector<std::size_t> arrived(used, 0);
  for (std::uint32_t c = 0; c < used; ++c)
    for (std::size_t y = 0; y < h && y * w < bound; ++y) {
      const std::span<const std::uint8_t> in = bytes.subspan(row_at[c * h + y], row_len[c * h + y]);
      std::size_t got = in.size();
      if (compression == 0)
        std::copy(in.begin(), in.end(), row.begin());
      else
        got = unpack_bits(in, row);
      // `row` is reused, so bytes past `got` belong to an earlier row and must not be read. The
      // second limit keeps the last row within the bounded buffer.
      const std::size_t pixels = std::min(got / sample, bound - y * w);
      for (std::size_t x = 0; x < pixels; ++x) {
        std::uint8_t v = row[x];
        // Divides by 257 with rounding, in integers: 32768 gives 65793 / 514 = 128, and 65535
        // gives 255.
        if (sample == 2)
          v = static_cast<std::uint8_t>((2u * (row[2 * x] << 8 | row[2 * x + 1]) + 257u) / 514u);
        std::uint8_t* px = out.rgba.data() + (y * w + x) * 4;
        if (c == colours)
          px[3] = v;
        else if (colours == 1)
          px[0] = px[1] = px[2] = v;
        else
          px[c] = v;
      }
      // Counts only the unbroken run from the first pixel. At width 100, a first row of 60 pixels
      // leaves 60, and row 1, starting at 100, no longer adds to it.
      if (arrived[c] == y * w) arrived[c] += pixels;
    }
  // Cut to the channel that got least far, so each remaining pixel has all its channels.
  out.rgba.resize(*std::min_element(arrived.begin(), arrived.end()) * 4);
  return out;
}

TextureResult<DecodedTexture> psd_decode(std::span<const std::uint8_t> bytes) {
  auto composite = read_psd_composite(bytes);
  if (!composite) return texture_fail(TextureErrorKind::Unsupported, "psd: " + composite.error().message);
  const std::uint64_t needed = std::uint64_t{composite->width} * 4 * composite->height;
  // Dividing back reveals a product that wrapped: 2^31 x 2^31 pixels need 2^64 bytes, which is
  // stored as 0 and does not give the width again.
  if (composite->height != 0 && needed / composite->height / 4 != composite->width)
    return texture_fail(TextureErrorKind::Corrupt, "psd composite size");
  if (needed > composite->rgba.size()) return texture_fail(TextureErrorKind::Corrupt, "psd composite size");
  // `clean` keeps its default of false, so a PSD is always encoded again from its pixels.
  return DecodedTexture{std::move(composite->rgba), composite->width, composite->height};
}

}  // namespace rovuvirod::scene::textures

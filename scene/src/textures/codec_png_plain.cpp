// The plain PNG route: 8-bit grey, grey with alpha, RGB and RGBA images
// without interlacing, palette or transparency chunk, whose IDAT chunks
// follow each other and hold one zlib stream of exactly the image's rows.
// Such a file is inflated in one call of libdeflate (about twice zlib's
// speed) into the tail of the RGBA buffer and unfiltered row by row towards
// its front, so no second image-sized buffer is needed.
//
// The route only ever takes files that libpng reads the same: anything it
// does not expect (another layout, a bad CRC or checksum, a stream of
// another length, a sixth filter type, chunks out of place, any chunk between
// the image data and IEND) sends the file
// to libpng, whose verdict stands. The input is hostile: every length is
// checked against the bytes before it is read.
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Chunk {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> data;
  bool crc_ok = false;
};

constexpr std::uint32_t tag(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
         std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
}
constexpr bool ancillary(std::uint32_t type) {
  return (type >> 24 & 0x20) != 0;
}

// The chunks of a PNG in order; none once the bytes end or a length runs
// past them.
class Chunks {
 public:
  explicit Chunks(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<Chunk> next() {
    if (bytes_.size() - at_ < 12) return std::nullopt;
    const std::uint32_t length = be32(bytes_.data() + at_);
    if (length > 0x7FFFFFFFu || length > bytes_.size() - at_ - 12) return std::nullopt;
    const std::uint8_t* start = bytes_.data() + at_ + 4;  // type, then data
    Chunk c;
    c.type = be32(start);
    c.data = {start + 4, length};
    // Ancillary chunks change nothing here (libpng passes over damaged ones).
    c.crc_ok =
        ancillary(c.type) || libdeflate_crc32(0, start, 4 + std::size_t{length}) == be32(start + 4 + length);
    at_ += 12 + std::size_t{length};
    return c;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 8;  // past the signature
};

// One scanline unfiltered: `row` holds its filtered bytes, `prior` the
// previous scanline unfiltered (zeros above the first), `out` receives it.
// The three lists have 16 bytes of room past the scanline's n bytes.
template <std::size_t Bpp>
bool unfilter_scalar(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prior,
                     std::uint8_t* out, std::size_t n) {
  switch (filter) {
    case 0:
      std::memcpy(out, row, n);
      return true;
    case 1:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] + (i >= Bpp ? out[i - Bpp] : 0));
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= Bpp ? out[i - Bpp] : 0;
        out[i] = static_cast<std::uint8_t>(row[i] + ((a + prior[i]) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= Bpp ? out[i - Bpp] : 0, b = prior[i], c = i >= Bpp ? prior[i - Bpp] : 0;
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i] = static_cast<std::uint8_t>(row[i] + predicted);
      }
      return true;
    default:
      return false;
  }
}

#if defined(__SSE2__)
// Three- and four-byte pixels a pixel at a time in 16-bit lanes (the
// filters chain each pixel to the one before it), and whole vectors where
// nothing chains. Loads and stores take four bytes for a three-byte pixel:
// the fourth is the next pixel's, read before it is written, or the room
// past the scanline.
template <std::size_t Bpp>
bool unfilter_simd(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out,
                   std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  auto store = [](std::uint8_t* p, __m128i v) {
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(p, &packed, 4);
  };
  auto bytes = [](__m128i v) { return _mm_and_si128(v, _mm_set1_epi16(0xFF)); };
  switch (filter) {
    case 1: {
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += Bpp) store(out + i, a = bytes(_mm_add_epi16(load(row + i), a)));
      return true;
    }
    case 2: {
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i))));
      for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
      return true;
    }
    case 3: {
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += Bpp)
        store(out + i,
              a = bytes(_mm_add_epi16(load(row + i), _mm_srli_epi16(_mm_add_epi16(a, load(prior + i)), 1))));
      return true;
    }
    case 4: {
      __m128i a = zero, c = zero;
      auto magnitude = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
      auto pick = [](__m128i mask, __m128i x, __m128i y) {
        return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
      };
      for (std::size_t i = 0; i < n; i += Bpp) {
        const __m128i b = load(prior + i);
        const __m128i to_b = _mm_sub_epi16(b, c), to_a = _mm_sub_epi16(a, c);
        const __m128i pa = magnitude(to_b), pb = magnitude(to_a), pc = magnitude(_mm_add_epi16(to_b, to_a));
        const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i predicted = pick(_mm_cmpeq_epi16(least, pa), a, pick(_mm_cmpeq_epi16(least, pb), b, c));
        store(out + i, a = bytes(_mm_add_epi16(load(row + i), predicted)));
        c = b;
      }
      return true;
    }
    default:
      return unfilter_scalar<Bpp>(filter, row, prior, out, n);
  }
}
#endif

template <std::size_t Bpp>
bool unfilter(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out,
              std::size_t n) {
#if defined(__SSE2__)
  if constexpr (Bpp >= 3) return unfilter_simd<Bpp>(filter, row, prior, out, n);
#endif
  return unfilter_scalar<Bpp>(filter, row, prior, out, n);
}

// One unfiltered scanline of `Bpp`-byte pixels as RGBA8: grey into R, G
// and B, a missing alpha 255.
template <std::size_t Bpp>
void to_rgba(const std::uint8_t* row, std::uint8_t* out, std::size_t width) {
  if constexpr (Bpp == 4) {
    std::memcpy(out, row, width * 4);
    return;
  }
  for (std::size_t x = 0; x < width; ++x, row += Bpp, out += 4) {
    if constexpr (Bpp <= 2) {
      out[0] = out[1] = out[2] = row[0];
      out[3] = Bpp == 2 ? row[1] : 0xFF;
    } else {
      out[0] = row[0], out[1] = row[1], out[2] = row[2], out[3] = 0xFF;
    }
  }
}

// Rows of `stride` bytes (filter byte first) that start `offset` bytes into
// `pixels`, unfiltered through row buffers and written as RGBA rows from the
// front. Row y of the output ends at or before row y + 1 of the input
// starts (the filtered rows take at most as much room as RGBA ones, plus
// one byte per row that the tail holds), so nothing is overwritten unread.
template <std::size_t Bpp>
bool unfilter_rows(std::vector<std::uint8_t>& pixels, std::size_t offset, std::uint32_t width,
                   std::uint32_t height) {
  constexpr std::size_t kRoom = 16;
  const std::size_t n = std::size_t{width} * Bpp, stride = n + 1;
  std::vector<std::uint8_t> row(n + kRoom), prior(n + kRoom, 0), current(n + kRoom);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels.data() + offset + y * stride;
    std::memcpy(row.data(), in + 1, n);
    if (!unfilter<Bpp>(in[0], row.data(), prior.data(), current.data(), n)) return false;
    to_rgba<Bpp>(current.data(), pixels.data() + y * width * 4, width);
    current.swap(prior);
  }
  return true;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::optional<DecodedTexture> png_decode_plain(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  Chunks chunks(bytes);

  auto chunk = chunks.next();
  if (!chunk || chunk->type != tag("IHDR") || chunk->data.size() != 13 || !chunk->crc_ok) return std::nullopt;
  const std::uint8_t* ihdr = chunk->data.data();
  const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
  const std::uint8_t depth = ihdr[8], colour = ihdr[9];
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || depth != 8 ||
      ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
    return std::nullopt;
  std::size_t bpp = 0;
  switch (colour) {
    case 0:
      bpp = 1;
      break;
    case 2:
      bpp = 3;
      break;
    case 4:
      bpp = 2;
      break;
    case 6:
      bpp = 4;
      break;
    default:
      return std::nullopt;  // a palette
  }

  // Ancillary chunks up to the first IDAT, then the IDAT run, then only
  // ancillary chunks up to IEND.
  while ((chunk = chunks.next()) && chunk->type != tag("IDAT"))
    if (!ancillary(chunk->type) || chunk->type == tag("tRNS")) return std::nullopt;
  if (!chunk) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> idat;
  std::size_t compressed = 0;
  for (; chunk && chunk->type == tag("IDAT"); chunk = chunks.next()) {
    if (!chunk->crc_ok) return std::nullopt;
    idat.push_back(chunk->data);
    compressed += chunk->data.size();
  }
  // Nothing but IEND after the image data: whether a file is clean is then
  // all in what libpng's header pass read before it.
  if (!chunk || chunk->type != tag("IEND") || !chunk->data.empty() || !chunk->crc_ok) return std::nullopt;

  const std::size_t stride = std::size_t{width} * bpp + 1;
  const std::size_t filtered = stride * height, rgba = std::size_t{width} * 4 * height;
  if (filtered / height != stride || rgba / height != std::size_t{width} * 4) return std::nullopt;

  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> stream = idat.front();
  if (idat.size() > 1) {
    joined.reserve(compressed);
    for (const auto& part : idat) joined.insert(joined.end(), part.begin(), part.end());
    stream = joined;
  }

  DecodedTexture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::max(rgba, filtered));
  const std::size_t offset = out.pixels.size() - filtered;
  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return std::nullopt;
  std::size_t used = 0, produced = 0;
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), out.pixels.data() + offset,
                                    filtered, &used, &produced) != LIBDEFLATE_SUCCESS ||
      used != stream.size() || produced != filtered)
    return std::nullopt;
  joined = {};

  bool ok = false;
  switch (bpp) {
    case 1:
      ok = unfilter_rows<1>(out.pixels, offset, width, height);
      break;
    case 2:
      ok = unfilter_rows<2>(out.pixels, offset, width, height);
      break;
    case 3:
      ok = unfilter_rows<3>(out.pixels, offset, width, height);
      break;
    default:
      ok = unfilter_rows<4>(out.pixels, offset, width, height);
      break;
  }
  if (!ok) return std::nullopt;
  out.pixels.resize(rgba);
  return out;
}

}  // namespace rovuvirod::scene::textures

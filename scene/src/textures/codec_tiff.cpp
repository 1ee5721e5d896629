// TIFF through libtiff over memory, first directory only. Contiguous grey
// and RGB images of 8, 16 and 32-bit float samples (with or without alpha)
// are read sample by sample here, so alpha stays straight and 16-bit values
// round; every other layout (palette, YCbCr, CMYK, bilevel, planes, ...)
// goes through libtiff's RGBA reader, whose associated alpha is divided out.
// Errors and warnings reach our handlers only, never standard error.
#include <tiffio.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

// TIFFRGBAImageGet packs each pixel into a 32-bit word with red in the lowest byte, so the bytes
// lie as R, G, B, A in memory only on a little-endian host; read_rgba relies on that when it
// passes the byte buffer as words.
static_assert(std::endian::native == std::endian::little, "RGBA raster bytes are read in host order");

// The client handle libtiff passes back to the mem_ callbacks, and the user data of on_error.
// libtiff keeps its address while the file is open, so it must not move and must outlive the
// TiffHandle; the callers declare it first for that reason.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
  std::string error;  // the first error libtiff reported
  bool out_of_memory = false;
};

tmsize_t mem_read(thandle_t handle, void* out, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  // A position at or past the end reads as zero bytes, and this test keeps the subtraction below
  // from wrapping. A request that runs over the end is cut: 100 bytes asked with 40 left returns
  // 40.
  if (size < 0 || file->at >= file->bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), file->bytes.size() - file->at);
  std::memcpy(out, file->bytes.data() + file->at, n);
  file->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t mem_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = file->at;
  if (whence == SEEK_END) base = file->bytes.size();
  // toff_t is unsigned, so the sum is tested before it is made. A position past the end is
  // accepted; mem_read then returns 0.
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  file->at = base + offset;
  return file->at;
}
int mem_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes.size();
}
// Zero means that no mapping was made, so libtiff fetches its bytes through mem_read.
int mem_map(thandle_t, void**, toff_t*) {
  return 0;
}
void mem_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* file = static_cast<MemoryFile*>(user);
  // The first message is kept, cut to 511 characters by the buffer. If storing it fails, the text
  // stays empty and a later message may fill it, but out_of_memory stays set and decides in
  // failure().
  if (file->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // Called from inside libtiff: a refused text must not throw through it.
    try {
      file->error = module != nullptr ? fmt::format("{}: {}", module, text) : std::string(text);
    } catch (const std::bad_alloc&) {
      file->out_of_memory = true;
    }
  }
  // Non-zero marks the message as handled, so libtiff does not call its process-wide handler as
  // well.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// libtiff reports a refused or failed allocation as text, so the error kind is found by searching
// the message. The fallback serves when no message was recorded.
TextureError failure(const MemoryFile& file, std::string_view fallback) {
  if (file.out_of_memory || file.error.find("beyond the") != std::string::npos ||
      file.error.find("memory") != std::string::npos)
    return {TextureErrorKind::Oversized, "Memory limit exceeded"};
  return {TextureErrorKind::Corrupt, file.error.empty() ? std::string(fallback) : file.error};
}

TextureResult<TiffHandle> open_tiff(MemoryFile& file) {
  // The options are freed on return, which is fine because libtiff takes its own copy of the
  // settings during the open.
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kAllocationCap));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
  // The open also reads the first directory, so layout_of can query tags straight away. The "m" in
  // the mode turns memory mapping off.
  TIFF* tif = TIFFClientOpenExt("texture", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size,
                                mem_map, mem_unmap, options.get());
  if (tif == nullptr) return std::unexpected(failure(file, "TIFF: cannot read the header"));
  return TiffHandle(tif);
}

// TIFFGetField leaves its argument untouched when a tag is absent, so these defaults show through:
// a missing width or height stays 0, which tiff_decode refuses.
struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0,
                planar = PLANARCONFIG_CONTIG;
  bool alpha = false;
  bool associated = false;
};

Layout layout_of(TIFF* tif) {
  Layout l;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  // 0xFFFF equals neither value direct_layout accepts, so an image without this tag goes to
  // read_rgba.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = 0xFFFF;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
    // Only the first extra sample is considered, and an unspecified one is taken as straight
    // alpha. The list belongs to libtiff, so it is read here and not kept.
    l.alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA ||
              extra[0] == EXTRASAMPLE_UNSPECIFIED;
    l.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  return l;
}

// Colour channels and the alpha channel's presence of the layouts read here.
bool direct_layout(const Layout& l, unsigned& colours) {
  if (l.planar != PLANARCONFIG_CONTIG) return false;
  if (l.photometric == PHOTOMETRIC_MINISBLACK)
    colours = 1;
  else if (l.photometric == PHOTOMETRIC_RGB)
    colours = 3;
  else
    return false;
  // One sample beyond the colours is accepted only as alpha: RGB passes with 3 samples, or with 4
  // if the last is alpha, while 5 go to read_rgba. This also holds samples to 4, the size of v in
  // convert_row.
  if (l.samples != colours && !(l.samples == colours + 1 && l.alpha)) return false;
  return (l.format == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16)) ||
         (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32);
}

std::uint8_t from16(std::uint16_t v) {
  // Rounds v / 257 to the nearest integer, 257 being 65535 / 255: 128 gives 513 / 514 = 0, 129
  // gives 515 / 514 = 1 and 65535 gives 131327 / 514 = 255.
  return static_cast<std::uint8_t>((2u * v + 257u) / 514u);
}

// One row of samples to RGBA8.
void convert_row(const Layout& l, unsigned colours, const std::uint8_t* in, std::uint8_t* out, bool linear,
                 float* scratch) {
  const unsigned spp = l.samples;
  const bool has_alpha = spp == colours + 1;
  // Float rows are spread to four floats a pixel, grey repeated and missing alpha 1, then
  // converted a row at a time. Integer rows never touch scratch, which is empty for them.
  if (l.format == SAMPLEFORMAT_IEEEFP) {
    const auto* f = reinterpret_cast<const float*>(in);
    for (std::uint32_t x = 0; x < l.width; ++x) {
      const float* p = f + std::size_t{x} * spp;
      float* s = scratch + std::size_t{x} * 4;
      s[0] = p[0];
      s[1] = p[colours == 3 ? 1 : 0];
      s[2] = p[colours == 3 ? 2 : 0];
      s[3] = has_alpha ? p[colours] : 1.0f;
    }
    apply_float_rule(scratch, 4, out, l.width, linear);
    return;
  }
  for (std::uint32_t x = 0; x < l.width; ++x) {
    unsigned v[4];
    unsigned max = 255;
    if (l.bits == 8) {
      const std::uint8_t* p = in + std::size_t{x} * spp;
      for (unsigned k = 0; k < spp; ++k) v[k] = p[k];
    } else {
      const auto* p = reinterpret_cast<const std::uint16_t*>(in) + std::size_t{x} * spp;
      for (unsigned k = 0; k < spp; ++k) v[k] = p[k];
      max = 65535;
    }
    unsigned rgba[4] = {v[0], v[colours == 3 ? 1 : 0], v[colours == 3 ? 2 : 0], has_alpha ? v[colours] : max};
    // Divides associated colour by alpha, rounding: 8-bit 64 at alpha 128 gives (64 * 255 + 64) /
    // 128 = 128. Colour greater than its alpha is capped at max, and zero alpha gives black
    // instead of a division by zero. The largest 16-bit sum, 65535 * 65535 + 32767, still fits 32
    // bits.
    if (has_alpha && l.associated)
      for (int k = 0; k < 3; ++k)
        rgba[k] = rgba[3] == 0 ? 0 : std::min(max, (rgba[k] * max + rgba[3] / 2) / rgba[3]);
    for (int k = 0; k < 4; ++k)
      out[std::size_t{x} * 4 + k] =
          max == 255 ? static_cast<std::uint8_t>(rgba[k]) : from16(static_cast<std::uint16_t>(rgba[k]));
  }
}

TextureStatus read_direct(TIFF* tif, MemoryFile& file, const Layout& l, unsigned colours, bool linear,
                          DecodedTexture& out) {
  const std::size_t row_bytes = std::size_t{l.width} * l.samples * (l.bits / 8);
  std::vector<float> scratch(l.format == SAMPLEFORMAT_IEEEFP ? std::size_t{l.width} * 4 : 0);
  const auto emit = [&](std::uint32_t y, const std::uint8_t* row) {
    convert_row(l, colours, row, out.pixels.data() + std::size_t{y} * l.width * 4, linear, scratch.data());
  };
  if (!TIFFIsTiled(tif)) {
    // The buffer is sized from the layout but libtiff writes its own scanline size, so the two
    // must agree or the read could run past the row.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_bytes)
      return std::unexpected(failure(file, "TIFF: unexpected scanline size"));
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < l.height; ++y) {
      // Rows are asked for in ascending order, as compressed strips cannot in general be read at
      // random.
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
        return std::unexpected(failure(file, "TIFF: read error"));
      emit(y, row.data());
    }
    return {};
  }
  std::uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const std::size_t pixel_bytes = std::size_t{l.samples} * (l.bits / 8);
  // The same agreement is needed for tiles; a zero tile side would also keep the loops below from
  // advancing.
  if (tw == 0 || th == 0 ||
      static_cast<std::uint64_t>(TIFFTileSize64(tif)) != std::uint64_t{tw} * th * pixel_bytes)
    return std::unexpected(failure(file, "TIFF: unexpected tile size"));
  std::vector<std::uint8_t> tile(std::size_t{tw} * th * pixel_bytes);
  // One scanline crosses all tiles of a tile row, so that whole row is gathered here before any
  // scanline is converted.
  std::vector<std::uint8_t> band(row_bytes * std::min(th, l.height));
  for (std::uint32_t ty = 0; ty < l.height; ty += th) {
    const std::uint32_t rows = std::min(th, l.height - ty);
    for (std::uint32_t tx = 0; tx < l.width; tx += tw) {
      if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0)
        return std::unexpected(failure(file, "TIFF: read error"));
      // Edge tiles reach past the image and only the part inside is copied. At width 100 with
      // 64-pixel tiles, the second tile gives 36 pixels a row, while the source still steps by 64.
      const std::size_t cols = std::min(tw, l.width - tx) * pixel_bytes;
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(band.data() + r * row_bytes + tx * pixel_bytes, tile.data() + r * tw * pixel_bytes, cols);
    }
    for (std::uint32_t r = 0; r < rows; ++r) emit(ty + r, band.data() + r * row_bytes);
  }
  return {};
}

TextureStatus read_rgba(TIFF* tif, MemoryFile& file, const Layout& l, DecodedTexture& out) {
  if (l.format == SAMPLEFORMAT_IEEEFP)
    return texture_fail(TextureErrorKind::Unsupported, "TIFF: float samples in this layout");
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return texture_fail(TextureErrorKind::Unsupported, message);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, message)) return texture_fail(TextureErrorKind::Unsupported, message);
  // The reader's default origin is bottom-left. This must follow TIFFRGBAImageBegin, which fills
  // img, and precede the read.
  img.req_orientation = ORIENTATION_TOPLEFT;
  const bool associated = img.alpha != 0;  // the reader premultiplies every alpha it returns
  const int ok =
      TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(out.pixels.data()), l.width, l.height);
  // Called before the result is tested, so that a failed read releases the reader's buffers too.
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::unexpected(failure(file, "TIFF: read error"));
  if (associated)
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      // Colour 100 at alpha 200 becomes (100 * 255 + 100) / 200 = 128.
      const unsigned a = out.pixels[i + 3];
      for (int k = 0; k < 3; ++k)
        out.pixels[i + k] =
            a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out.pixels[i + k] * 255u + a / 2) / a));
    }
  return {};
}

}  // namespace

TextureResult<CodecHeader> tiff_header(std::span<const std::uint8_t> bytes) {
  MemoryFile file{bytes, 0, {}};
  TiffHandle tif = ROVU_TRY(open_tiff(file));
  const Layout l = layout_of(tif.get());
  // Depths below 8 bits divide to 0 and are raised to one byte, so a bilevel image counts 1 byte a
  // pixel and 16-bit RGB counts 6.
  const std::uint32_t sample_bytes = std::max<std::uint32_t>(1, l.bits / 8);
  return CodecHeader{{l.width, l.height}, std::max<std::uint32_t>(1, l.samples) * sample_bytes};
}

TextureResult<DecodedTexture> tiff_decode(std::span<const std::uint8_t> bytes, bool linear) {
  MemoryFile file{bytes, 0, {}};
  TiffHandle tif = ROVU_TRY(open_tiff(file));
  const Layout l = layout_of(tif.get());
  if (l.width == 0 || l.height == 0) return texture_fail(TextureErrorKind::Corrupt, "zero-sized image");
  DecodedTexture out;
  out.width = l.width;
  out.height = l.height;
  // Both readers write into this buffer by position and never grow it, so it needs its full size
  // first.
  out.pixels.resize(std::size_t{l.width} * l.height * 4);
  unsigned colours = 0;
  if (direct_layout(l, colours)) {
    ROVU_TRY(read_direct(tif.get(), file, l, colours, linear, out));
  } else {
    ROVU_TRY(read_rgba(tif.get(), file, l, out));
  }
  return out;
}

}  // namespace rovuvirod::scene::textures

// JPEG through libjpeg(-turbo), both ways, over memory. libjpeg reports
// errors by calling error_exit, which longjmps back into the run_* function
// that set it; those frames hold no object with a destructor.
#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

// Progressive files re-read the image once per scan; more scans than this
// are no real encoder's output, only a way to spin the decoder.
constexpr std::uint32_t kMaxScans = 1000;

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
  int warnings = 0;
  // The scans the file's markers announce: the decoder never reads more.
  int scan_limit = 0;
  bool scan_limit_hit = false;
};

void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  errors->code = errors->mgr.msg_code;
  errors->mgr.format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}
void on_output_message(j_common_ptr) {}
// Warnings (recoverable damage: stray bytes, a truncated scan, a bad
// Huffman code) are no failure, but a file that had one is not carried as
// it is.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<JpegErrors*>(cinfo->err)->warnings;
}

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (d->input_scan_number > errors->scan_limit) {
    errors->scan_limit_hit = true;
    ERREXIT(cinfo, JERR_NOT_COMPILED);  // any code; the message is set by decode_error
  }
}

void install_errors(JpegErrors& errors, jpeg_common_struct& cinfo) {
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = on_error_exit;
  errors.mgr.output_message = on_output_message;
  errors.mgr.emit_message = on_emit_message;
}

// The scans of a file as its markers announce them, read before libjpeg
// decodes any: how many, and how many include each component id. The walk
// skips marker segments by their lengths and entropy-coded data up to the
// next marker, as the decoder does, so it sees every scan the decoder would.
struct ScanCensus {
  std::uint32_t scans = 0;
  std::array<std::uint32_t, 256> per_component{};
};

ScanCensus census_scans(std::span<const std::uint8_t> b) {
  ScanCensus census;
  const std::size_t n = b.size();
  std::size_t i = 2;  // after SOI
  while (i < n) {
    if (b[i] != 0xFF) {  // stray bytes between segments
      ++i;
      continue;
    }
    while (i < n && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= n) break;
    const std::uint8_t marker = b[i++];
    if (marker == 0xD9) break;  // EOI
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (n - i < 2) break;
    const std::size_t length = std::size_t{b[i]} << 8 | b[i + 1];
    if (length < 2) break;
    const std::size_t end = std::min(n, i + length);
    if (marker != 0xDA) {
      i = end;
      continue;
    }
    ++census.scans;
    std::array<bool, 256> seen{};
    const std::size_t components = i + 2 < end ? b[i + 2] : 0;
    for (std::size_t k = 0; k < components && i + 3 + 2 * k < end; ++k) {
      const std::uint8_t id = b[i + 3 + 2 * k];
      if (!std::exchange(seen[id], true)) ++census.per_component[id];
    }
    // Entropy-coded data: stuffed FF 00, restart markers and fill bytes
    // belong to it; any other marker ends it.
    i = end;
    while (i + 1 < n) {
      if (b[i] != 0xFF) {
        ++i;
        continue;
      }
      const std::uint8_t next = b[i + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        i += 2;
      } else if (next == 0xFF) {
        ++i;
      } else {
        break;
      }
    }
    if (i + 1 >= n) break;
  }
  return census;
}

struct DecodeJob {
  std::span<const std::uint8_t> bytes;
  const ScanCensus* census = nullptr;
  JpegErrors errors;
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 0;
  std::uint64_t scan_blocks = 0;  // the blocks the scans visit together
  bool viewer_layout = false;     // 8-bit Huffman, grey or YCbCr
  std::uint32_t scale = 1;        // the output is 1 / scale of the image
  RowSink* sink = nullptr;        // the output rows, or null for the header only
  std::uint8_t* row = nullptr;    // output width x 4 scratch for CMYK
};

int run_decode(DecodeJob& job) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  install_errors(job.errors, *reinterpret_cast<jpeg_common_struct*>(&cinfo));
  job.errors.scan_limit = static_cast<int>(job.census->scans);
  if (setjmp(job.errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  // Above the cap libjpeg would need backing store, which it refuses.
  cinfo.mem->max_memory_to_use = static_cast<long>(kAllocationCap);
  jpeg_mem_src(&cinfo, job.bytes.data(), static_cast<unsigned long>(job.bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  job.width = cinfo.image_width;
  job.height = cinfo.image_height;
  job.components = cinfo.num_components;
  job.scan_blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& info = cinfo.comp_info[c];
    job.scan_blocks += std::uint64_t{job.census->per_component[info.component_id & 0xFF]} *
                       info.width_in_blocks * info.height_in_blocks;
  }
  job.viewer_layout = cinfo.data_precision == 8 && !cinfo.arith_code &&
                      ((cinfo.num_components == 1 && cinfo.jpeg_color_space == JCS_GRAYSCALE) ||
                       (cinfo.num_components == 3 && cinfo.jpeg_color_space == JCS_YCbCr));
  if (job.sink != nullptr) {
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo.scale_num = 1;
    cinfo.scale_denom = job.scale;
    jpeg_start_decompress(&cinfo);
    const ImageSize out_size = jpeg_scaled_size({job.width, job.height}, job.scale);
    if (cinfo.output_width != out_size.width || cinfo.output_height != out_size.height ||
        cinfo.output_components != 4)
      ERREXIT(&cinfo, JERR_CONVERSION_NOTIMPL);
    // Adobe writes CMYK inverted; other writers store ink amounts.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
      std::uint8_t* out = job.sink->row();
      JSAMPROW row = cmyk ? job.row : out;
      jpeg_read_scanlines(&cinfo, &row, 1);
      for (JDIMENSION x = 0; cmyk && x < out_size.width; ++x) {
        const std::uint8_t* p = job.row + std::size_t{x} * 4;
        const unsigned k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = inverted ? p[c] : 255u - p[c];
          out[x * 4 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
        out[x * 4 + 3] = 255;
      }
      job.sink->take();
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

TextureError decode_error(const DecodeJob& job) {
  if (job.errors.scan_limit_hit) return {TextureErrorKind::Corrupt, "more scans than its markers announce"};
  switch (job.errors.code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
      return {TextureErrorKind::Oversized, "Memory limit exceeded"};
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return {TextureErrorKind::Oversized, job.errors.message};
    case JERR_BAD_PRECISION:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
      return {TextureErrorKind::Unsupported, job.errors.message};
    default:
      return {TextureErrorKind::Corrupt, job.errors.message};
  }
}

// Compressed output appended to a growing byte list.
struct VectorDestination {
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t>* out;
};

// The list grows by libjpeg's error path when memory is refused, so that
// the exception never crosses the library's frames.
void grow(j_compress_ptr cinfo, std::vector<std::uint8_t>& out, std::size_t size) {
  bool grown = true;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

void dest_init(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  grow(cinfo, *dest->out, 64 * 1024);
  dest->mgr.next_output_byte = dest->out->data();
  dest->mgr.free_in_buffer = dest->out->size();
}
boolean dest_empty(j_compress_ptr cinfo) {
  // Called with the whole buffer full, whatever free_in_buffer says.
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  grow(cinfo, *dest->out, used * 2);
  dest->mgr.next_output_byte = dest->out->data() + used;
  dest->mgr.free_in_buffer = dest->out->size() - used;
  return TRUE;
}
void dest_term(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->mgr.free_in_buffer);
}

struct EncodeJob {
  const DecodedTexture* image;
  int quality = 90;
  std::vector<std::uint8_t>* out;
  JpegErrors errors;
};

int run_encode(EncodeJob& job) {
  jpeg_compress_struct cinfo;
  VectorDestination dest;
  install_errors(job.errors, *reinterpret_cast<jpeg_common_struct*>(&cinfo));
  if (setjmp(job.errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  dest.mgr.init_destination = dest_init;
  dest.mgr.empty_output_buffer = dest_empty;
  dest.mgr.term_destination = dest_term;
  dest.out = job.out;
  cinfo.dest = &dest.mgr;
  cinfo.image_width = job.image->width;
  cinfo.image_height = job.image->height;
  // The pixels are read as RGBX: the alpha byte (255 throughout) is skipped.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);  // baseline, YCbCr ids 1..3, Annex K tables, JFIF density 1:1
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.optimize_coding = FALSE;  // the standard Huffman tables
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;  // 4:4:4
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(&cinfo, job.quality, TRUE);  // IJG scaling of the Annex K tables
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{job.image->width} * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job.image->pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// The header as libjpeg reads it, under the caps on scans and their work.
TextureResult<CodecHeader> read_header(std::span<const std::uint8_t> bytes, const ScanCensus& census) {
  if (census.scans > kMaxScans) return texture_fail(TextureErrorKind::Corrupt, "too many progressive scans");
  DecodeJob job;
  job.bytes = bytes;
  job.census = &census;
  if (run_decode(job) != 0) return std::unexpected(decode_error(job));
  if (job.scan_blocks > kImageScanBlocks)
    return texture_fail(TextureErrorKind::Oversized, fmt::format("JPEG scans visit {} blocks, over {}",
                                                                 job.scan_blocks, kImageScanBlocks));
  CodecHeader header{{job.width, job.height}, static_cast<std::uint32_t>(job.components)};
  header.scan_blocks = job.scan_blocks;
  return header;
}

}  // namespace

TextureResult<CodecHeader> jpeg_header(std::span<const std::uint8_t> bytes) {
  return read_header(bytes, census_scans(bytes));
}

std::uint32_t jpeg_scale_for(ImageSize size, ImageSize at_least) {
  for (const std::uint32_t scale : {8u, 4u, 2u}) {
    const ImageSize scaled = jpeg_scaled_size(size, scale);
    if (scaled.width >= at_least.width && scaled.height >= at_least.height) return scale;
  }
  return 1;
}

ImageSize jpeg_scaled_size(ImageSize size, std::uint32_t scale) {
  const auto side = [scale](std::uint32_t v) {
    return static_cast<std::uint32_t>((std::uint64_t{v} + scale - 1) / scale);
  };
  return {side(size.width), side(size.height)};
}

namespace {

// The rows of a file whose header has been read, at 1 / scale, into `sink`;
// whether the file may be carried as it is.
TextureResult<bool> decode_rows(std::span<const std::uint8_t> bytes, const ScanCensus& census,
                                const CodecHeader& header, std::uint32_t scale, RowSink& sink) {
  std::vector<std::uint8_t> row(std::size_t{jpeg_scaled_size(header.size, scale).width} * 4);
  DecodeJob job;
  job.bytes = bytes;
  job.census = &census;
  job.scale = scale;
  job.sink = &sink;
  job.row = row.data();
  if (run_decode(job) != 0) return std::unexpected(decode_error(job));
  return job.viewer_layout && job.errors.warnings == 0;
}

}  // namespace

TextureStatus jpeg_decode_rows(std::span<const std::uint8_t> bytes, std::uint32_t scale, RowSink& sink) {
  const ScanCensus census = census_scans(bytes);
  const CodecHeader header = ROVU_TRY(read_header(bytes, census));
  ROVU_TRY(decode_rows(bytes, census, header, scale, sink));
  return {};
}

TextureResult<DecodedTexture> jpeg_decode(std::span<const std::uint8_t> bytes) {
  const ScanCensus census = census_scans(bytes);
  const CodecHeader header = ROVU_TRY(read_header(bytes, census));
  DecodedTexture out;
  out.width = header.size.width;
  out.height = header.size.height;
  out.pixels.resize(header.size.area() * 4);
  // The rows in place, one after the other.
  struct Whole final : RowSink {
    std::uint8_t* next = nullptr;
    std::size_t stride = 0;
    std::uint8_t* row() override { return next; }
    void take() override { next += stride; }
  } whole;
  whole.next = out.pixels.data();
  whole.stride = std::size_t{out.width} * 4;
  out.clean = ROVU_TRY(decode_rows(bytes, census, header, 1, whole));
  return out;
}

TextureResult<std::vector<std::uint8_t>> jpeg_encode(const DecodedTexture& image, int quality) {
  std::vector<std::uint8_t> out;
  EncodeJob job;
  job.image = &image;
  job.quality = quality;
  job.out = &out;
  if (run_encode(job) != 0)
    return texture_fail(TextureErrorKind::Corrupt, std::string("jpeg encode: ") + job.errors.message);
  return out;
}

}  // namespace rovuvirod::scene::textures

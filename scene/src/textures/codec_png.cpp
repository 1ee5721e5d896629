// PNG through libpng, read from memory. libpng reports errors by longjmp:
// every libpng call runs inside run_png(), whose frame holds no object with
// a destructor, and the result is taken out only after it returns.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

struct PngJob {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::jmp_buf jump;
  char message[200] = {};
  bool out_of_memory = false;
  // Warnings (a chunk of the wrong length, a bad CRC on an ancillary chunk,
  // damage after the image data) are no failure, but a file that had one is
  // not carried as it is.
  int warnings = 0;
  bool reading_end = false;
  // Header.
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  png_byte channels = 0;
  // Decode target: width x height x 4 bytes, or null for the header only.
  std::uint8_t* pixels = nullptr;
  png_bytep* rows = nullptr;
};

void on_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::strncpy(job->message, message, sizeof job->message - 1);
  std::longjmp(job->jump, 1);
}
void on_warning(png_structp png, png_const_charp) {
  ++static_cast<PngJob*>(png_get_error_ptr(png))->warnings;
}

void on_read(png_structp png, png_bytep out, std::size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (length > job->bytes.size() - job->at) png_error(png, "Read Error: unexpected end of data");
  std::memcpy(out, job->bytes.data() + job->at, length);
  job->at += length;
}

// A refused block ends the read through libpng's own error path.
png_voidp on_malloc(png_structp png, png_alloc_size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr)
    if (auto* job = static_cast<PngJob*>(png_get_error_ptr(png))) job->out_of_memory = true;
  return block;
}
void on_free(png_structp, png_voidp block) {
  std::free(block);
}

// 0 on success, 1 after a libpng error (message in job).
int run_png(PngJob& job) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning, nullptr,
                                             on_malloc, on_free);
  if (png == nullptr) {
    std::strcpy(job.message, "cannot create the PNG reader");
    return 1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::strcpy(job.message, "cannot create the PNG reader");
    return 1;
  }
  if (setjmp(job.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (!job.reading_end) return 1;
    // Every row is in: what follows the image data only decides whether
    // the file is clean.
    ++job.warnings;
    return 0;
  }
  png_set_read_fn(png, &job, on_read);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the edge cap is checked by the caller
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &job.width, &job.height, &job.bit_depth, &job.colour_type, &interlace, nullptr,
               nullptr);
  job.channels = png_get_channels(png, info);
  if (job.pixels != nullptr) {
    // To 8-bit RGBA without any transfer function: palettes and low depths
    // expand, grey is copied into R, G and B, 16-bit samples become v / 257
    // rounded, and a missing alpha is 255.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{job.width} * 4) png_error(png, "unexpected row layout");
    for (png_uint_32 y = 0; y < job.height; ++y) job.rows[y] = job.pixels + std::size_t{y} * job.width * 4;
    png_read_image(png, job.rows);
    job.reading_end = true;
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

TextureError png_error_value(const PngJob& job) {
  if (job.out_of_memory) return memory_limit_error().error();
  // libpng reports what it cannot read (bad CRC, bad IHDR, truncation) alike.
  return TextureError{TextureErrorKind::Corrupt, job.message};
}

std::uint32_t source_bytes_per_pixel(const PngJob& job) {
  const std::uint32_t sample = job.bit_depth == 16 ? 2 : 1;
  if (job.colour_type == PNG_COLOR_TYPE_PALETTE) return 4;  // RGB, plus alpha from tRNS at most
  return job.channels * sample;
}

}  // namespace

TextureResult<CodecHeader> png_header(std::span<const std::uint8_t> bytes) {
  PngJob job;
  job.bytes = bytes;
  if (run_png(job) != 0) return std::unexpected(png_error_value(job));
  return CodecHeader{{job.width, job.height}, source_bytes_per_pixel(job)};
}

TextureResult<DecodedTexture> png_decode(std::span<const std::uint8_t> bytes) {
  PngJob head;
  head.bytes = bytes;
  if (run_png(head) != 0) return std::unexpected(png_error_value(head));
  const CodecHeader header{{head.width, head.height}, source_bytes_per_pixel(head)};
  if (auto plain = png_decode_plain(bytes)) {
    // The plain route takes no chunk past the image data, so the header
    // pass saw every chunk whose damage would make the file unclean.
    plain->clean = head.warnings == 0;
    return std::move(*plain);
  }
  DecodedTexture out;
  out.width = header.size.width;
  out.height = header.size.height;
  out.pixels.resize(header.size.area() * 4);
  std::vector<png_bytep> rows(out.height);
  PngJob job;
  job.bytes = bytes;
  job.pixels = out.pixels.data();
  job.rows = rows.data();
  if (run_png(job) != 0) return std::unexpected(png_error_value(job));
  if (job.width != out.width || job.height != out.height) throw DecoderFault{"PNG header changed"};
  out.clean = job.warnings == 0;
  return out;
}

}  // namespace rovuvirod::scene::textures

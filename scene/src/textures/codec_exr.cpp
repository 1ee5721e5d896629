// OpenEXR through its core C library, read from memory chunk by chunk: each
// scanline block or tile of level 0 of the first part is decoded to float
// R, G, B, A and goes through the float rule straight into the output rows,
// so no whole-image float buffer exists. Luminance-only files (Y) are grey.
#include <openexr.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

// A view, not a copy: the caller's bytes must stay alive for as long as the context reads through
// it.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
};

// Read callback for the library. A request that runs past the end is cut short and one that starts
// there returns 0, so a truncated file shows up as a short count. Testing the offset first keeps
// the subtraction from wrapping.
int64_t stream_read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                    exr_stream_error_func_ptr_t) {
  const auto* stream = static_cast<const MemoryStream*>(user);
  if (offset >= stream->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(size, stream->bytes.size() - offset);
  std::memcpy(buffer, stream->bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}
int64_t stream_size(exr_const_context_t, void* user) {
  return static_cast<int64_t>(static_cast<const MemoryStream*>(user)->bytes.size());
}
// Discards the library's messages; failures reach the caller through the result codes that EXR_TRY
// checks.
void on_error(exr_const_context_t, exr_result_t, const char*) {}

// Turns a library result into the module's error. Running out of memory and unimplemented features
// are kept apart from damaged data, which is what any other code is taken to mean.
std::unexpected<TextureError> exr_error(exr_result_t result) {
  if (result == EXR_ERR_OUT_OF_MEMORY) return memory_limit_error();
  const TextureErrorKind kind =
      result == EXR_ERR_FEATURE_NOT_IMPLEMENTED ? TextureErrorKind::Unsupported : TextureErrorKind::Corrupt;
  return texture_fail(kind, fmt::format("OpenEXR: {}", exr_get_default_error_message(result)));
}

// Evaluates the call once and returns from the enclosing function on failure. It therefore fits
// only functions whose return type can be built from the unexpected value, and cleanup has to be
// left to destructors.
#define EXR_TRY(call)                                                  \
  do {                                                                 \
    const exr_result_t exr_result_ = (call);                           \
    if (exr_result_ != EXR_ERR_SUCCESS) return exr_error(exr_result_); \
  } while (0)

// The open context of one file, finished on every path.
class ExrFile {
 public:
  ~ExrFile() {
    if (ctx_ != nullptr) exr_finish(&ctx_);
  }
  exr_context_t get() const { return ctx_; }

  // The library keeps the address of stream_ for its callbacks, so the object must stay in place
  // once it has been opened.
  TextureStatus open(std::span<const std::uint8_t> bytes) {
    stream_.bytes = bytes;
    exr_context_initializer_t init{};  // as EXR_DEFAULT_CONTEXT_INITIALIZER
    init.size = sizeof init;
    init.zip_level = -2;
    init.dwa_quality = -1.0f;
    init.error_handler_fn = on_error;
    init.user_data = &stream_;
    init.read_fn = stream_read;
    init.size_fn = stream_size;
    // Has the library refuse tiles with a side above kEdgeCap, which bounds the buffers for a
    // single tile.
    init.max_tile_width = static_cast<int>(kEdgeCap);
    init.max_tile_height = static_cast<int>(kEdgeCap);
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
    EXR_TRY(exr_start_read(&ctx_, "texture", &init));
    return {};
  }

 private:
  MemoryStream stream_;
  exr_context_t ctx_ = nullptr;
};

// Where each decoded channel goes in a float RGBA pixel; -1: not read.
int slot_of(std::string_view name, bool grey) {
  // Names must match exactly, so a layered name such as "left.R" is skipped. Y counts only in grey
  // files; alpha is read in both kinds.
  if (grey && name == "Y") return 0;
  if (name == "R") return 0;
  if (name == "G") return 1;
  if (name == "B") return 2;
  if (name == "A") return 3;
  return -1;
}

// What decoding needs from the header. The window may start at any coordinate, even a negative
// one, so output positions are always taken relative to its minimum.
struct Part {
  exr_attr_box2i_t window{};
  ImageSize size;
  bool grey = false;  // Y without R, G, B
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  std::uint32_t source_bytes_per_pixel = 0;
};

TextureResult<Part> read_part(exr_context_t ctx) {
  Part part;
  EXR_TRY(exr_get_storage(ctx, 0, &part.storage));
  if (part.storage != EXR_STORAGE_SCANLINE && part.storage != EXR_STORAGE_TILED)
    return texture_fail(TextureErrorKind::Unsupported, "OpenEXR: deep images");
  EXR_TRY(exr_get_data_window(ctx, 0, &part.window));
  // Window bounds are inclusive: 0 to 1919 is 1920 wide. The sum is done in 64 bits because the
  // extremes of two ints would overflow 32.
  const int64_t w = int64_t{part.window.max.x} - part.window.min.x + 1;
  const int64_t h = int64_t{part.window.max.y} - part.window.min.y + 1;
  if (w <= 0 || h <= 0) return texture_fail(TextureErrorKind::Corrupt, "zero-sized image");
  // A side of 2^32 is possible here and would become 0 in the cast; the limit turns it into the
  // largest value instead.
  part.size = {static_cast<std::uint32_t>(std::min<int64_t>(w, UINT32_MAX)),
               static_cast<std::uint32_t>(std::min<int64_t>(h, UINT32_MAX))};
  const exr_attr_chlist_t* channels = nullptr;
  EXR_TRY(exr_get_channels(ctx, 0, &channels));
  bool colour = false, luminance = false;
  for (int i = 0; i < channels->num_channels; ++i) {
    const std::string_view name(channels->entries[i].name.str, channels->entries[i].name.length);
    colour |= name == "R" || name == "G" || name == "B";
    luminance |= name == "Y";
  }
  // Y is used only when no colour channel exists. A file holding nothing but alpha is rejected
  // just below.
  part.grey = luminance && !colour;
  if (!colour && !luminance)
    return texture_fail(TextureErrorKind::Unsupported, "OpenEXR: no R, G, B or Y channel");
  for (int i = 0; i < channels->num_channels; ++i) {
    const exr_attr_chlist_entry_t& c = channels->entries[i];
    if (slot_of(std::string_view(c.name.str, c.name.length), part.grey) < 0) continue;
    // Only channels that will be read are checked, so a subsampled channel that is ignored anyway
    // doesn't reject the file.
    if (c.x_sampling != 1 || c.y_sampling != 1)
      return texture_fail(TextureErrorKind::Unsupported, "OpenEXR: subsampled channels");
    // Counts stored bytes of the channels that are read: half-float RGBA gives 8, while float and
    // 32-bit integer channels add 4 each.
    part.source_bytes_per_pixel += c.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
  }
  return part;
}

// Decodes chunks into a float RGBA scratch and converts them into `out`.
class ChunkReader {
 public:
  ChunkReader(exr_context_t ctx, const Part& part, bool linear, DecodedTexture& out)
      : ctx_(ctx), part_(part), linear_(linear), out_(out) {}
  ~ChunkReader() {
    // The pipeline exists only after a successful first read. It is released through the context,
    // so the reader must be destroyed before the file is closed.
    if (started_) exr_decoding_destroy(ctx_, &decoder_);
  }

  TextureStatus read(const exr_chunk_info_t& chunk, std::uint32_t x0, std::uint32_t y0) {
    // Checks the chunk against the image before anything is written. The origin is tested first,
    // so the subtractions can't wrap, and no sum of origin and size is formed that could overflow.
    if (chunk.width <= 0 || chunk.height <= 0 || x0 >= part_.size.width || y0 >= part_.size.height ||
        static_cast<std::uint32_t>(chunk.width) > part_.size.width - x0 ||
        static_cast<std::uint32_t>(chunk.height) > part_.size.height - y0)
      return texture_fail(TextureErrorKind::Corrupt, "OpenEXR: chunk outside the data window");
    const std::size_t pixels = std::size_t(chunk.width) * std::size_t(chunk.height);
    scratch_.resize(pixels * 4);
    // The scratch buffer is reused, so each chunk starts from black with alpha 1. Channels that
    // the file lacks keep these values.
    for (std::size_t i = 0; i < pixels; ++i) {
      scratch_[i * 4 + 0] = scratch_[i * 4 + 1] = scratch_[i * 4 + 2] = 0.0f;
      scratch_[i * 4 + 3] = 1.0f;
    }
    // The first chunk sets up the pipeline and later ones reuse it. The flag is raised only on
    // success, which keeps the destructor away from a pipeline that was never set up.
    if (!started_) {
      EXR_TRY(exr_decoding_initialize(ctx_, 0, &chunk, &decoder_));
      started_ = true;
    } else {
      EXR_TRY(exr_decoding_update(ctx_, 0, &chunk, &decoder_));
    }
    for (int16_t c = 0; c < decoder_.channel_count; ++c) {
      exr_coding_channel_info_t& channel = decoder_.channels[c];
      const int slot = slot_of(channel.channel_name, part_.grey);
      if (slot < 0 || channel.height == 0) {
        // A null target tells the library not to unpack this channel.
        channel.decode_to_ptr = nullptr;
        continue;
      }
      // Channels are interleaved straight into the scratch pixels: the slot offsets the start in
      // floats, and the strides are in bytes, 16 per pixel and 16 * width per row. The library
      // converts half and integer samples to float.
      channel.decode_to_ptr = reinterpret_cast<uint8_t*>(scratch_.data() + slot);
      channel.user_pixel_stride = 4 * sizeof(float);
      channel.user_line_stride = static_cast<int32_t>(chunk.width * 4 * sizeof(float));
      channel.user_data_type = EXR_PIXEL_FLOAT;
      channel.user_bytes_per_element = sizeof(float);
    }
    // Must come after the targets are filled in, since the choice of unpacking routine depends on
    // their type and strides.
    EXR_TRY(exr_decoding_choose_default_routines(ctx_, 0, &decoder_));
    EXR_TRY(exr_decoding_run(ctx_, 0, &decoder_));
    for (int32_t row = 0; row < chunk.height; ++row) {
      float* in = scratch_.data() + std::size_t(row) * chunk.width * 4;
      // Luminance was decoded into red only; green and blue copy it before conversion.
      if (part_.grey)
        for (int32_t x = 0; x < chunk.width; ++x) in[x * 4 + 1] = in[x * 4 + 2] = in[x * 4];
      // The row is found with the image width, not the chunk width, so that tiles land beside each
      // other. The arithmetic is in size_t to hold large images.
      std::uint8_t* dst = out_.pixels.data() + ((std::size_t{y0} + row) * part_.size.width + x0) * 4;
      apply_float_rule(in, 4, dst, static_cast<std::size_t>(chunk.width), linear_);
    }
    return {};
  }

 private:
  exr_context_t ctx_;
  const Part& part_;
  bool linear_;
  DecodedTexture& out_;
  exr_decode_pipeline_t decoder_{};
  bool started_ = false;
  std::vector<float> scratch_;
};

}  // namespace

// Parses the header only; no pixel data is decoded.
TextureResult<CodecHeader> exr_header(std::span<const std::uint8_t> bytes) {
  ExrFile file;
  ROVU_TRY(file.open(bytes));
  const Part part = ROVU_TRY(read_part(file.get()));
  return CodecHeader{part.size, part.source_bytes_per_pixel};
}

TextureResult<DecodedTexture> exr_decode(std::span<const std::uint8_t> bytes, bool linear) {
  ExrFile file;
  ROVU_TRY(file.open(bytes));
  const Part part = ROVU_TRY(read_part(file.get()));
  DecodedTexture out;
  out.width = part.size.width;
  out.height = part.size.height;
  out.pixels.resize(part.size.area() * 4);
  // Declared after the file, so it is destroyed first, while the context is still open.
  ChunkReader reader(file.get(), part, linear, out);
  exr_chunk_info_t chunk;
  if (part.storage == EXR_STORAGE_SCANLINE) {
    int32_t lines = 0;
    EXR_TRY(exr_get_scanlines_per_chunk(file.get(), 0, &lines));
    if (lines <= 0) return texture_fail(TextureErrorKind::Corrupt, "OpenEXR: scanlines per chunk");
    // Steps through the window's own coordinates, one chunk at a time. The counter is 64-bit so
    // that the last step can pass the largest int without overflow.
    for (int64_t y = part.window.min.y; y <= part.window.max.y; y += lines) {
      EXR_TRY(exr_read_scanline_chunk_info(file.get(), 0, static_cast<int>(y), &chunk));
      // Converts the chunk's first line to an output row. With a window starting at -10 and 16
      // lines a chunk, the chunk starting at 6 goes to row 16.
      const int64_t top = std::max<int64_t>(chunk.start_y, part.window.min.y);
      ROVU_TRY(reader.read(chunk, 0, static_cast<std::uint32_t>(top - part.window.min.y)));
    }
    return out;
  }
  int32_t tw = 0, th = 0;
  EXR_TRY(exr_get_tile_sizes(file.get(), 0, 0, 0, &tw, &th));
  if (tw <= 0 || th <= 0) return texture_fail(TextureErrorKind::Corrupt, "OpenEXR: tile size");
  // Tiles are counted from the window's corner: a width of 100 with 64-pixel tiles takes columns 0
  // and 1, starting at 0 and 64. The products are 64-bit in the loop tests, and those tests keep
  // the 32-bit products below within the image size.
  for (std::uint32_t ty = 0; std::uint64_t{ty} * th < part.size.height; ++ty)
    for (std::uint32_t tx = 0; std::uint64_t{tx} * tw < part.size.width; ++tx) {
      EXR_TRY(
          exr_read_tile_chunk_info(file.get(), 0, static_cast<int>(tx), static_cast<int>(ty), 0, 0, &chunk));
      ROVU_TRY(reader.read(chunk, tx * static_cast<std::uint32_t>(tw), ty * static_cast<std::uint32_t>(th)));
    }
  return out;
}

}  // namespace rovuvirod::scene::textures

// gzip through zlib and Zstandard through libzstd, pulled piece by piece.
#include "splat_in/streams.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // frame header peek and custom allocation
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::splat_in {
namespace {

// Turns compressed bytes in memory into a pull interface and sorts decoder failures into damage,
// too large a window and lack of memory. open_gzip and open_zstd set up a decoder and hand back a
// DecodedStream that borrows the input; read then advances both input and output until the request
// is filled or the data ends. read_exact builds on read for callers that need a fixed length. A
// failed read gives no count for the bytes already written, so the output must not be used.
constexpr unsigned kZstdWindowLogMax = 27;  // 128 MiB

std::unexpected<common::Error> corrupt(const char* text) {
  return common::fail(common::ErrorKind::corrupt, text);
}

std::unexpected<common::Error> no_memory(std::string what) {
  return common::fail(common::ErrorKind::resource_exhausted, what + " exceeds the memory limit");
}

// The decoders' working memory: the C heap, whose refusal is a null the
// decoders report as their own out-of-memory error.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  // Multiplied as size_t, since two 32-bit factors could wrap.
  return std::malloc(std::size_t{items} * size);
}
void zlib_free(voidpf, voidpf block) {
  std::free(block);
}
void* zstd_alloc(void*, std::size_t size) {
  return std::malloc(size);
}
void zstd_free(void*, void* block) {
  std::free(block);
}

// consumed_ carries the input position from one read to the next, and ended_ makes reads after the
// member's end return 0, whatever bytes follow it.
class GzipReader final : public DecodedStream {
 public:
  explicit GzipReader(std::span<const std::uint8_t> bytes) : input_(bytes) {
    stream_.zalloc = zlib_alloc;
    stream_.zfree = zlib_free;
    stream_.opaque = nullptr;
  }
  ~GzipReader() override {
    // inflateEnd may only follow a successful inflateInit2.
    if (open_) inflateEnd(&stream_);
  }
  // A copy would end the same inflate state twice.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  bool open() {
    // 16 + 15: a gzip wrapper and a 32 KiB window.
    open_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return open_;
  }

  common::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && !ended_) {
      // zlib counts in 32 bits, so the pointers and lengths are set anew each turn, and input or
      // output beyond 4 GiB goes through in several turns. Progress is the drop in the two avail
      // fields.
      const std::size_t in_left = input_.size() - consumed_;
      stream_.next_in = const_cast<Bytef*>(input_.data() + consumed_);
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      stream_.next_out = out + done;
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(n - done, UINT_MAX));
      const uInt in_before = stream_.avail_in, out_before = stream_.avail_out;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      // Counted before the status is looked at, because the call that reports the end may also
      // have delivered the last bytes.
      consumed_ += in_before - stream_.avail_in;
      done += out_before - stream_.avail_out;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status == Z_MEM_ERROR) {
        // inflate allocates its window while decoding, so a refusal can come here even after open
        // succeeded.
        return no_memory("the gzip window");
      } else if (status == Z_BUF_ERROR ||
                 (status == Z_OK && in_before == stream_.avail_in && out_before == stream_.avail_out)) {
        // A turn that moves nothing would repeat forever. With all input consumed the data is cut
        // short; otherwise the decoder is stuck.
        if (consumed_ == input_.size()) return corrupt("unexpected end of gzip data");
        return corrupt("gzip decoder made no progress");
      } else if (status != Z_OK) {
        return corrupt(stream_.msg != nullptr ? stream_.msg : zError(status));
      }
    }
    return done;
  }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t consumed_ = 0;
  z_stream stream_{};
  bool open_ = false;
  bool ended_ = false;
};

// Owns the context it is given and frees it; the input bytes stay the caller's.
class ZstdReader final : public DecodedStream {
 public:
  ZstdReader(std::span<const std::uint8_t> bytes, ZSTD_DCtx* context)
      : context_(context), input_{bytes.data(), bytes.size(), 0} {}
  ~ZstdReader() override { ZSTD_freeDCtx(context_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  common::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    ZSTD_outBuffer output{out, n, 0};
    while (output.pos < n) {
      // Used-up input alone is not the end, as the decoder may still hold output to flush. With
      // input left after a finished frame, the loop goes on into the next frame.
      if (input_.pos == input_.size && frame_done_) break;
      const std::size_t in_before = input_.pos, out_before = output.pos;
      const std::size_t status = ZSTD_decompressStream(context_, &output, &input_);
      // Tested ahead of the general error, which would turn a lack of memory into corrupt data.
      if (ZSTD_getErrorCode(status) == ZSTD_error_memory_allocation)
        return no_memory("a zstd frame's window");
      if (ZSTD_isError(status)) return corrupt(ZSTD_getErrorName(status));
      // Zero means the frame is fully decoded and flushed; any other non-error value means it is
      // not finished.
      frame_done_ = status == 0;
      if (input_.pos == in_before && output.pos == out_before) {
        if (frame_done_) break;
        return corrupt(input_.pos == input_.size ? "unexpected end of zstd data"
                                                 : "zstd decoder made no progress");
      }
    }
    return output.pos;
  }

 private:
  ZSTD_DCtx* context_;
  ZSTD_inBuffer input_;
  bool frame_done_ = false;
};

}  // namespace

common::Result<std::unique_ptr<DecodedStream>> open_gzip(std::span<const std::uint8_t> bytes) {
  auto reader = std::make_unique<GzipReader>(bytes);
  if (!reader->open()) return no_memory("the gzip decoder");
  return reader;
}

common::Result<std::unique_ptr<DecodedStream>> open_zstd(std::span<const std::uint8_t> bytes) {
  ZSTD_frameHeader header{};
  // The peek returns 0 when the header is complete and otherwise the number of bytes it would
  // need. Nothing is allocated yet.
  const std::size_t peek = ZSTD_getFrameHeader(&header, bytes.data(), bytes.size());
  if (ZSTD_isError(peek)) return corrupt(ZSTD_getErrorName(peek));
  if (peek != 0) return corrupt("incomplete zstd frame header");
  // A window of exactly 2^27 bytes still passes. Skippable frames have no window, so they go past
  // both checks.
  if (header.frameType == ZSTD_frame && header.windowSize > (std::uint64_t{1} << kZstdWindowLogMax))
    return common::fail(common::ErrorKind::out_of_range,
                        ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
  // The context and the first frame's window, which the decoder sets aside
  // before it decodes a byte: 2 KiB of data can declare 128 MiB.
  if (header.frameType == ZSTD_frame) {
    const std::size_t needed = ZSTD_estimateDStreamSize_fromFrame(bytes.data(), bytes.size());
    if (ZSTD_isError(needed) || !has_headroom(needed))
      return no_memory("a zstd window of " + std::to_string(header.windowSize) + " bytes");
  }
  ZSTD_DCtx* context = ZSTD_createDCtx_advanced(ZSTD_customMem{zstd_alloc, zstd_free, nullptr});
  if (context == nullptr) return no_memory("the zstd decoder");
  // The peek saw only the first frame; this holds later ones to the same window limit.
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  return std::make_unique<ZstdReader>(bytes, context);
}

common::Status read_exact(DecodedStream& stream, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  // read may return less than asked for, so only 0 counts as the end. With n = 0 the stream is not
  // touched.
  while (done < n) {
    const std::size_t got = ROVU_TRY(stream.read(out + done, n - done));
    if (got == 0) return corrupt(kShortRead);
    done += got;
  }
  return {};
}

}  // namespace rovuvirod::scene::splat_in

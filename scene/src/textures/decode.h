// Texture decoding: the encoded bytes of one scene image to 8-bit RGBA.
//
// The format is chosen from the leading bytes alone. DDS and PSD files are
// read by our own decoders (textures/dds, textures/psd); PNG, JPEG, WebP,
// TIFF, BMP, Radiance HDR and OpenEXR go through the image codecs
// (textures/codecs). Every decoder treats its input as hostile: sizes are
// checked against the decode caps before any pixel buffer exists, codec
// errors come back as values, and an internal fault inside a decoder is
// contained and reported as `Corrupt` "decoder panicked".
//
// Every allocation is charged to the memory soft ceiling. A refusal is not an
// error value here: it ends the process (see alloc/ceiling_allocator.h).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::scene::textures {

inline constexpr std::uint32_t kEdgeCap = 16384;                         // per edge, inclusive
inline constexpr std::uint64_t kAllocationCap = std::uint64_t{1} << 30;  // decoded buffer, inclusive

// A progressive JPEG's decode work grows with its scans, each of which may
// visit every block of the image again: a file of a few kilobytes can
// announce hundreds of passes over millions of blocks. The blocks its scans
// visit together are counted from its markers before anything is decoded,
// and bounded per image (a few seconds of decoding at most; a 16384 x 16384
// progressive colour image of ten scans visits 59 million) and per job,
// over every image and every run of the texture phase.
inline constexpr std::uint64_t kImageScanBlocks = std::uint64_t{1} << 26;
inline constexpr std::uint64_t kJobScanBlocks = std::uint64_t{1} << 27;

enum class TextureErrorKind : std::uint8_t { Oversized = 0, Unsupported = 1, Corrupt = 2 };

// "oversized", "unsupported" or "corrupt": the word the texture phase records.
std::string_view kind_word(TextureErrorKind kind);

struct TextureError {
  TextureErrorKind kind = TextureErrorKind::Corrupt;
  std::string detail;

  friend bool operator==(const TextureError&, const TextureError&) = default;
};

template <class T>
using TextureResult = std::expected<T, TextureError>;
using TextureStatus = TextureResult<void>;

[[nodiscard]] inline std::unexpected<TextureError> texture_fail(TextureErrorKind kind, std::string detail) {
  return std::unexpected(TextureError{kind, std::move(detail)});
}

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint32_t longest() const { return width > height ? width : height; }
  std::uint64_t area() const { return std::uint64_t{width} * height; }
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Straight-alpha RGBA, rows top to bottom, exactly width x height x 4 bytes;
// sRGB-encoded for colour images, raw values for data images.
struct DecodedTexture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Whether the source file may be carried as it is: its codec read it
  // without a warning, in a form every glTF viewer decodes (an 8-bit
  // Huffman JPEG in grey or YCbCr, a PNG, a WebP). A damaged or unusual file
  // that the codecs still decode (CMYK, stray bytes, bad chunk lengths) is
  // encoded again from its pixels.
  bool clean = false;

  ImageSize size() const { return {width, height}; }
};

// Where a decoder puts its output rows, top to bottom: each row (width x 4
// bytes of RGBA) is written at row(), then handed over by take(). Neither
// may allocate or throw: they run between the decoder's own calls.
class RowSink {
 public:
  virtual std::uint8_t* row() = 0;
  virtual void take() = 0;

 protected:
  ~RowSink() = default;
};

// Width and height from the headers only; no pixel is decoded and the
// allocation cap is not checked.
TextureResult<ImageSize> probe_size(std::span<const std::uint8_t> bytes);

// `Corrupt` "zero-sized image" for a zero edge; `Oversized` "W×H over the
// decode caps" for an edge over kEdgeCap.
TextureStatus check_decode_caps(std::uint32_t width, std::uint32_t height);

// The whole image at its own size. `linear` matters only for float sources:
// false applies the sRGB transfer after clamping, true clamps only.
TextureResult<DecodedTexture> decode_texture(std::span<const std::uint8_t> bytes, bool linear);
// The same within what the job has left of kJobScanBlocks: a JPEG whose
// scans would visit more blocks is `Oversized`, refused before decoding;
// one decoded takes its blocks off.
TextureResult<DecodedTexture> decode_texture(std::span<const std::uint8_t> bytes, bool linear,
                                             std::uint64_t& scan_blocks_left);

// The image decoded and fitted to a longest edge, as resize_to_edge fits
// the whole decode. A JPEG never exists whole at its own size: its rows are
// filtered as they are decoded, which gives the same bytes as the whole
// decode, and where the fit shrinks it by 4 or more, its decoder first
// scales it by 1/2, 1/4 or 1/8 in the inverse DCT, always leaving at least
// a factor of two to the filter (jpeg_fit_scale). Other images are decoded
// whole, then resized.
TextureResult<DecodedTexture> decode_fitted(std::span<const std::uint8_t> bytes, bool linear,
                                            std::uint64_t& scan_blocks_left, std::uint32_t edge);
// The DCT scale of decode_fitted for a JPEG of `size` fitted to `target`.
std::uint32_t jpeg_fit_scale(ImageSize size, ImageSize target);

// Thrown by a decoder that finds one of its own invariants broken; the fault
// guard of decode_texture turns it into `Corrupt` "decoder panicked".
struct DecoderFault {
  const char* what;
};

// Runs `decode` under the fault guard: a DecoderFault (or a logic error from
// the standard library) becomes `Corrupt` "decoder panicked". Partial results
// are released by their owners as the exception unwinds.
template <class F>
auto guarded_decode(F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const DecoderFault&) {
  } catch (const std::logic_error&) {
  }
  return texture_fail(TextureErrorKind::Corrupt, "decoder panicked");
}

}  // namespace rovuvirod::scene::textures

// WebP through libwebp: still images decoded into our own buffer, and the
// lossless encoder writing into a growing byte list. libwebp reports every
// failure as a status value.
#include <webp/decode.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {

// There is no default case: the last status, and any value outside the enumeration, gets the text
// after the switch.
std::string_view status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      break;
  }
  return "not enough data";
}

std::unexpected<TextureError> status_error(VP8StatusCode status) {
  // Running out of memory says nothing about the file, so it is kept apart from the Corrupt and
  // Unsupported kinds.
  if (status == VP8_STATUS_OUT_OF_MEMORY) return memory_limit_error();
  const TextureErrorKind kind =
      status == VP8_STATUS_UNSUPPORTED_FEATURE ? TextureErrorKind::Unsupported : TextureErrorKind::Corrupt;
  return texture_fail(kind, fmt::format("WebP: {}", status_text(status)));
}

// A refused growth fails the write (VP8_ENC_ERROR_BAD_WRITE) instead of
// throwing through the encoder.
int append_bytes(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  // custom_ptr is the list webp_encode_lossless set. The encoder hands over its output in pieces,
  // in stream order, so appending them yields the file.
  auto* out = static_cast<std::vector<std::uint8_t>*>(picture->custom_ptr);
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

// webp_encode_lossless returns both memory errors and a failed write as the memory limit before it
// asks for a text, so the texts here serve the remaining errors.
std::string_view encode_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_NULL_PARAMETER:
      return "null parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
      return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "bad dimension";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "file too big";
    default:
      return "encoder failure";
  }
}

// Frees the picture's buffers on every path.
struct PictureGuard {
  // Not owned: it points at the caller's picture, which must be declared before the guard so that
  // it still exists when the destructor runs.
  WebPPicture* picture;
  ~PictureGuard() { WebPPictureFree(picture); }
};

}  // namespace

TextureResult<CodecHeader> webp_header(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  // Only the headers are parsed here, no pixels, yet webp_decode sizes its buffer from the result.
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return status_error(status);
  // WebPDecode handles still images only, so an animation is refused before a buffer is allocated
  // for it.
  if (features.has_animation) return texture_fail(TextureErrorKind::Unsupported, "WebP: animation");
  if (features.width <= 0 || features.height <= 0)
    return texture_fail(TextureErrorKind::Corrupt, "WebP: size");
  return CodecHeader{
      {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)},
      features.has_alpha ? 4u : 3u};
}

TextureResult<DecodedTexture> webp_decode(std::span<const std::uint8_t> bytes) {
  const CodecHeader header = ROVU_TRY(webp_header(bytes));
  DecodedTexture out;
  out.width = header.size.width;
  out.height = header.size.height;
  out.pixels.resize(header.size.area() * 4);
  WebPDecoderConfig config;
  // This resets the whole config, so it must come before the output fields are set. It fails when
  // the library's ABI does not match the headers compiled against.
  if (!WebPInitDecoderConfig(&config))
    return texture_fail(TextureErrorKind::Corrupt, "WebP: version mismatch");
  config.output.colorspace = MODE_RGBA;
  // The decoder writes straight into out.pixels, which must not be resized until WebPDecode
  // returns. The stride and size below give it the bounds to check against.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(out.width * 4);
  config.output.u.RGBA.size = out.pixels.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Called before the status is tested, so both outcomes release what the decoder holds; external
  // memory is left alone, so out.pixels survives.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return status_error(status);
  if (static_cast<std::uint32_t>(config.output.width) != out.width ||
      static_cast<std::uint32_t>(config.output.height) != out.height)
    return texture_fail(TextureErrorKind::Corrupt, "WebP: frame size differs from the header");
  out.clean = true;  // the decoder has no warnings: what it reads, viewers read
  return out;
}

// image.pixels must hold width * height * 4 bytes of RGBA, since the import reads that many.
TextureResult<std::vector<std::uint8_t>> webp_encode_lossless(const DecodedTexture& image) {
  WebPConfig config;
  if (!WebPConfigInit(&config))
    return texture_fail(TextureErrorKind::Corrupt, "webp encode: version mismatch");
  config.lossless = 1;
  config.exact = 1;  // colour under fully transparent pixels is kept, not cleared
  WebPPicture picture;
  if (!WebPPictureInit(&picture))
    return texture_fail(TextureErrorKind::Corrupt, "webp encode: version mismatch");
  // Set up only once WebPPictureInit has succeeded, because freeing an uninitialised picture would
  // act on garbage pointers.
  PictureGuard guard{&picture};
  // Set before the import, which then stores ARGB; otherwise it would convert to YUV and lose
  // colour precision.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  std::vector<std::uint8_t> out;
  picture.writer = append_bytes;
  picture.custom_ptr = &out;
  // The size tests come first, so the casts to int and width * 4 (at most 65536) stay in range
  // before libwebp reads a pixel.
  const bool ok = image.width != 0 && image.height != 0 && image.width <= 16384 && image.height <= 16384 &&
                  WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4)) &&
                  WebPEncode(&config, &picture);
  if (!ok) {
    // When a size test fails, libwebp was never called and error_code is still VP8_ENC_OK, so the
    // bad dimension is reported in its place.
    const WebPEncodingError error =
        picture.error_code == VP8_ENC_OK ? VP8_ENC_ERROR_BAD_DIMENSION : picture.error_code;
    // A bad write counts as a memory error because append_bytes returns 0 only when the list could
    // not grow.
    if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
        error == VP8_ENC_ERROR_BAD_WRITE)
      return memory_limit_error();
    return texture_fail(TextureErrorKind::Corrupt, fmt::format("webp encode: {}", encode_error_text(error)));
  }
  return out;
}

}  // namespace rovuvirod::scene::textures

// BMP through stb_image, compiled here with only that loader, no stdio, our
// allocator hooks, and its assertions turned into decoder faults for the
// fault guard.
#include <cstdlib>

#include "rovuvirod/common/byte_reader.h"
#include "textures/codecs.h"

namespace rovuvirod::scene::textures {
namespace {
// A refused block is stb_image's own "outofmem" failure.
void* stb_malloc(std::size_t size) {
  return std::malloc(size);
}
[[maybe_unused]] void* stb_realloc(void* block, std::size_t size) {
  return std::realloc(block, size);
}
}  // namespace
}  // namespace rovuvirod::scene::textures

#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_MALLOC(size) ::rovuvirod::scene::textures::stb_malloc(size)
#define STBI_REALLOC(block, size) ::rovuvirod::scene::textures::stb_realloc(block, size)
#define STBI_FREE(block) std::free(block)
#define STBI_ASSERT(x) \
  ((x) ? (void)0 : throw ::rovuvirod::scene::textures::DecoderFault{"stb_image assertion: " #x})
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <climits>
#include <memory>
#include <string>

namespace rovuvirod::scene::textures {
namespace {

struct StbFree {
  void operator()(void* block) const { stbi_image_free(block); }
};

std::unexpected<TextureError> stb_error() {
  const std::string reason = stbi_failure_reason() != nullptr ? stbi_failure_reason() : "stb_image failure";
  if (reason == "outofmem" || reason == "Out of memory") return memory_limit_error();
  const TextureErrorKind kind = reason.find("not supported") != std::string::npos
                                    ? TextureErrorKind::Unsupported
                                    : TextureErrorKind::Corrupt;
  return texture_fail(kind, reason);
}

int stb_length(std::span<const std::uint8_t> bytes) {
  return bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
}

}  // namespace

// Uncompressed pixel arrays must be all there: the loader would read past
// the end as zeros, letting a few bytes claim a full-size image.
bool pixel_array_present(std::span<const std::uint8_t> b, std::uint32_t width, std::uint32_t height) {
  if (b.size() < 34) return true;  // the loader refuses such headers itself
  common::ByteReader bmp(b);
  const std::uint32_t offset = bmp.u32(10), header = bmp.u32(14), bits = bmp.u16(28),
                      compression = bmp.u32(30);
  // The loader reads the compression signed: past 2^31 it means uncompressed.
  const bool uncompressed =
      compression == 0 || compression == 3 || compression == 6 || compression > INT32_MAX;
  if (header == 12 || !uncompressed) return true;
  const std::uint64_t row = (std::uint64_t{width} * bits + 31) / 32 * 4;
  return std::uint64_t{offset} + row * height <= b.size();
}

TextureResult<CodecHeader> bmp_header(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), stb_length(bytes), &w, &h, &channels)) return stb_error();
  if (w <= 0 || h <= 0) return texture_fail(TextureErrorKind::Corrupt, "zero-sized image");
  if (!pixel_array_present(bytes, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return texture_fail(TextureErrorKind::Corrupt, "BMP pixel array shorter than its size");
  return CodecHeader{{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)},
                     static_cast<std::uint32_t>(channels)};
}

TextureResult<DecodedTexture> bmp_decode(std::span<const std::uint8_t> bytes) {
  const CodecHeader header = ROVU_TRY(bmp_header(bytes));
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, StbFree> data(
      stbi_load_from_memory(bytes.data(), stb_length(bytes), &w, &h, &channels, 4));
  if (!data) return stb_error();
  if (static_cast<std::uint32_t>(w) != header.size.width ||
      static_cast<std::uint32_t>(h) != header.size.height)
    return texture_fail(TextureErrorKind::Corrupt, "BMP size differs from its header");
  DecodedTexture out;
  out.width = header.size.width;
  out.height = header.size.height;
  out.pixels.assign(data.get(), data.get() + header.size.area() * 4);
  return out;
}

}  // namespace rovuvirod::scene::textures

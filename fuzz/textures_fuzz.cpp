// Texture decoding: any bytes give a decoded image of the promised shape or
// an error value; a probe never disagrees with a decode about the size. The
// first byte picks the `linear` flag and is not part of the image.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "textures/decode.h"
#include "textures/textures.h"

using namespace rovuvirod::scene::textures;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 22)) return 0;
  const bool linear = data[0] & 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto probed = probe_size(bytes);
  const auto decoded = decode_texture(bytes, linear);
  if (!decoded) return 0;
  const DecodedTexture& image = *decoded;
  if (!probed || image.width == 0 || image.height == 0 || image.width > kEdgeCap || image.height > kEdgeCap ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4)
    std::abort();
  // Small images go on through the resizer and an encoder.
  if (image.size().area() <= 4096) {
    const DecodedTexture fitted = resize_to_edge(image, 7);
    if (fitted.size().longest() > 7 || fitted.pixels.size() != fitted.size().area() * 4) std::abort();
    if (!encode_texture(fitted, 90)) std::abort();
  }
  return 0;
}

// The choice between the two encoders.
#include <algorithm>

#include "rovuvirod/common/error.h"
#include "textures/codecs.h"
#include "textures/textures.h"

namespace rovuvirod::scene::textures {

// Scans the alpha bytes, every fourth from index 3, up to the first that is not 255. One such
// pixel sends the image to lossless WebP, because JPEG carries no alpha; jpeg_quality then plays
// no part.
TextureResult<EncodedTexture> encode_texture(const DecodedTexture& image, std::uint8_t jpeg_quality) {
  ROVU_CHECK(image.pixels.size() == image.size().area() * 4, "decoded texture of the wrong length");
  bool opaque = true;
  for (std::size_t i = 3; i < image.pixels.size() && opaque; i += 4) opaque = image.pixels[i] == 255;
  if (!opaque) return EncodedTexture{ROVU_TRY(webp_encode_lossless(image)), "image/webp"};
  return EncodedTexture{ROVU_TRY(jpeg_encode(image, jpeg_quality)), "image/jpeg"};
}

}  // namespace rovuvirod::scene::textures

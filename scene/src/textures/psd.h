// PSD files: the merged composite only (the document's final image data),
// never the layers. Grey and RGB documents of 8 or 16 bits a channel, raw
// or PackBits-compressed, with the first extra channel as alpha. Hostile
// input: every length is checked against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "textures/decode.h"

namespace rovuvirod::scene::textures {

// The probe reads the height at byte 14 and the width at byte 18.
inline constexpr std::size_t kPsdProbeBytes = 22;

// The composite as far as the image data reaches: 4 bytes a pixel for every
// pixel whose channels are all present, so a truncated file gives a short
// composite. Errors are the reader's texts.
struct PsdComposite {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
common::Result<PsdComposite> read_psd_composite(std::span<const std::uint8_t> bytes);

// `Unsupported` "psd: ..." when the reader fails; `Corrupt` "psd composite
// size" when the composite is shorter than width x height x 4.
TextureResult<DecodedTexture> psd_decode(std::span<const std::uint8_t> bytes);

}  // namespace rovuvirod::scene::textures

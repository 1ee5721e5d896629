// DDS files: the container and its top-level surface. The header is parsed
// strictly enough to find the surface; the surface of the first layer (or
// face, or slice) at mip level 0 is decoded to RGBA8 from the uncompressed
// formats (bit masks, and the common DXGI formats) or from BC1 to BC7.
// Hostile input: every length is checked against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "textures/decode.h"

namespace rovuvirod::scene::textures {

// The probe reads the height at byte 12 and the width at byte 16.
inline constexpr std::size_t kDdsProbeBytes = 20;

// `Corrupt` "dds: ..." when the headers cannot be read; `Unsupported`
// "dds: ..." when the surface cannot be decoded. The caller has checked the
// header's size against the decode caps.
TextureResult<DecodedTexture> dds_decode(std::span<const std::uint8_t> bytes);

}  // namespace rovuvirod::scene::textures

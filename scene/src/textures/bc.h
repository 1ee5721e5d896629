// Block-compressed texture formats BC1 to BC7: each function decodes one
// 4 x 4 block (8 bytes for BC1 and BC4, 16 for the others) into 16 RGBA8
// pixels, row by row (64 bytes). Every bit pattern is a valid block: a
// reserved BC6H or BC7 mode decodes to zeros, as the formats prescribe.
//
// Channel conventions follow the sampling rules of the formats: BC4 gives
// (r, 0, 0, 255), BC5 (r, g, 0, 255). Signed BC4/BC5 values map -1..1 to
// 0..255. BC6H's half-float results are clamped to 0..1 and rounded to
// bytes, without a transfer function.
#pragma once

#include <cstdint>

namespace rovuvirod::scene::textures::bc {

void decode_bc1(const std::uint8_t* block, std::uint8_t* out);  // 3-colour blocks have 1-bit alpha
void decode_bc2(const std::uint8_t* block, std::uint8_t* out);
void decode_bc3(const std::uint8_t* block, std::uint8_t* out);
void decode_bc4(const std::uint8_t* block, std::uint8_t* out, bool is_signed);
void decode_bc5(const std::uint8_t* block, std::uint8_t* out, bool is_signed);
void decode_bc7(const std::uint8_t* block, std::uint8_t* out);

// BC6H to 16 RGB half-float values (48 halves), and to RGBA8.
void decode_bc6h_half(const std::uint8_t* block, std::uint16_t* out, bool is_signed);
void decode_bc6h(const std::uint8_t* block, std::uint8_t* out, bool is_signed);

float half_to_float(std::uint16_t half);

}  // namespace rovuvirod::scene::textures::bc

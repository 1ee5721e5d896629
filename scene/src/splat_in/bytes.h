// Little-endian field reads for the splat formats. The caller guarantees
// that the bytes read lie inside the data.
#pragma once

#include <cstdint>
#include <cstring>

namespace rovuvirod::scene::splat_in {

inline std::uint16_t u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline std::uint64_t u64_le(const std::uint8_t* p) {
  return std::uint64_t{u32_le(p)} | std::uint64_t{u32_le(p + 4)} << 32;
}

inline float f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = u32_le(p);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace rovuvirod::scene::splat_in

// The operating system's cryptographically secure random generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto {

// Fills the buffer with random bytes. A generator that cannot deliver is a
// broken platform, not an input error: the process ends with a message.
void random_bytes(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace rovuvirod::crypto

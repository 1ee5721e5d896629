// SipHash with 128-bit output and the round counts as parameters
// (SipHash-c-d-128). The key is given as its two little-endian 64-bit words.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto {

struct SipRounds {
  unsigned compression;   // c: rounds per message word
  unsigned finalization;  // d: rounds at the end, for each output word
};

inline constexpr SipRounds kSipHash13{1, 3};
inline constexpr SipRounds kSipHash24{2, 4};

// The two 64-bit output words, in order; as bytes, each little-endian.
std::array<uint64_t, 2> siphash128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data,
                                   SipRounds rounds = kSipHash13);

}  // namespace rovuvirod::crypto

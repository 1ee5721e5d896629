// Checks that the readers, the validator and the value repair run over
// every value of a list: four values to an SSE2 register in a loop without
// an exit, the rest one by one. They say only whether the whole list
// passes; a caller that needs the failing value looks for it afterwards.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace rovuvirod::scene {

// Whether no value is infinite or NaN (all exponent bits set).
inline bool all_finite(std::span<const float> values) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::uint32_t kExponent = 0x7F800000u;
  Lanes spent{};
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    Lanes bits;
    std::memcpy(&bits, values.data() + i, sizeof bits);
    spent |= reinterpret_cast<Lanes>((bits & kExponent) == kExponent);
  }
  bool finite = (spent[0] | spent[1] | spent[2] | spent[3]) == 0;
  for (; i < values.size(); ++i) finite = finite && std::isfinite(values[i]);
  return finite;
}

// Whether every index is below `limit`.
inline bool all_below(std::span<const std::uint32_t> indices, std::uint64_t limit) {
  if (limit > std::numeric_limits<std::uint32_t>::max()) return true;
  if (limit == 0) return indices.empty();
  // Unsigned order is the signed one with the top bits flipped.
  using Lanes = std::int32_t __attribute__((vector_size(16)));
  constexpr std::int32_t kFlip = std::numeric_limits<std::int32_t>::min();
  const auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(limit - 1) ^ 0x80000000u);
  Lanes past{};
  std::size_t i = 0;
  for (; i + 4 <= indices.size(); i += 4) {
    Lanes v;
    std::memcpy(&v, indices.data() + i, sizeof v);
    past |= (v ^ kFlip) > last;
  }
  bool below = (past[0] | past[1] | past[2] | past[3]) == 0;
  for (; i < indices.size(); ++i) below = below && indices[i] < limit;
  return below;
}

}  // namespace rovuvirod::scene

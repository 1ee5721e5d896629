// The perfect hash of the asset table: SipHash-1-3-128 keyed by (0, key),
// then hash-and-displace. Shared by the build-time generator and the lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "rovuvirod/crypto/siphash.h"

namespace rovuvirod::desktop {

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

struct PhfHashes {
  uint32_t g, f1, f2;
};

inline PhfHashes phf_hashes(uint64_t hash_key, std::string_view key) {
  auto h = crypto::siphash128(
      0, hash_key, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), crypto::kSipHash13);
  return {uint32_t(h[0] >> 32), uint32_t(h[0]), uint32_t(h[1])};
}

// The slot of a key in a table of `entries` slots; arithmetic wraps at 2^32.
inline uint32_t phf_slot(const PhfHashes& h, Displacement d, uint32_t entries) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

inline uint32_t phf_index(uint64_t hash_key, std::span<const Displacement> displacements, uint32_t entries,
                          std::string_view key) {
  PhfHashes h = phf_hashes(hash_key, key);
  return phf_slot(h, displacements[h.g % displacements.size()], entries);
}

}  // namespace rovuvirod::desktop

// Ed25519 signatures (RFC 8032), keys given by their 32-byte seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using Seed = std::span<const uint8_t, kSeedSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

PublicKey public_key(Seed seed);
Signature sign(Seed seed, std::span<const uint8_t> message);

// Whether 32 bytes are a usable public key: the canonical encoding of a point
// of the curve's prime-order subgroup (small-order points are refused).
bool is_public_key(std::span<const uint8_t, kPublicKeySize> public_key);

// False for a key that is not a curve point, a signature of the wrong length
// or one that does not verify.
bool verify(std::span<const uint8_t, kPublicKeySize> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

}  // namespace rovuvirod::crypto::ed25519

// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Whether `tag` is the HMAC-SHA256 of the message, compared in constant time.
bool hmac_sha256_verify(std::span<const uint8_t> key, std::span<const uint8_t> message,
                        std::span<const uint8_t> tag);

}  // namespace rovuvirod::crypto

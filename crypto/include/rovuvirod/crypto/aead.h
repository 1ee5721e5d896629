// Authenticated encryption with XChaCha20-Poly1305 (IETF construction).
//
// A sealed box is nonce (24 bytes) ‖ ciphertext ‖ tag (16 bytes); the nonce
// is random, which the 192-bit nonce makes safe for any number of messages
// under one key. Associated data is authenticated but not stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::aead {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

using Key = SecretArray<kKeySize>;

// A fresh random key.
Key generate_key();

// Encrypts under a fresh random nonce; the box is kOverhead bytes longer
// than the plaintext.
std::vector<uint8_t> seal(const Key& key, std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> associated_data = {});

// Decrypts and authenticates a box. A box too short to hold nonce and tag is
// invalid_argument; any change to the box, the key or the associated data is
// corrupt (no plaintext is released).
common::Result<SecretBytes> open(const Key& key, std::span<const uint8_t> box,
                                 std::span<const uint8_t> associated_data = {});

}  // namespace rovuvirod::crypto::aead

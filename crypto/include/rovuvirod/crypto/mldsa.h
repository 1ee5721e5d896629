// ML-DSA-87 (FIPS 204) in its pure form, with a context string.
//
// Verification is the product's use: a public key is decoded once into a
// VerifyingKey that holds what every verification needs (the expanded
// matrix, t1 in the NTT domain and the 64-byte key hash tr). Key generation
// and signing exist to produce test fixtures: they are exact, but signing
// is not hardened against timing observation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::mldsa87 {

inline constexpr size_t kPublicKeySize = 2592;
inline constexpr size_t kSecretKeySize = 4896;
inline constexpr size_t kSignatureSize = 4627;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kMaxContextSize = 255;

// An immutable, decoded public key; cheap to copy (the state is shared).
class VerifyingKey {
 public:
  // Decodes a raw public key (32-byte seed, then eight polynomials of
  // 10-bit coefficients). Fails only on a wrong length: every such byte
  // string encodes a key.
  static common::Result<VerifyingKey> decode(std::span<const uint8_t> public_key);

  // ML-DSA.Verify: whether `signature` signs `message` under `context`.
  // False for a context over 255 bytes, a signature of the wrong length, a
  // signature whose encoding does not decode (hint order and padding
  // checked), or one that does not verify.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> context,
              std::span<const uint8_t> signature) const;

  struct State;

 private:
  explicit VerifyingKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

struct KeyPair {
  std::vector<uint8_t> public_key;
  SecretBytes secret_key;
};

// ML-DSA.KeyGen from the 32-byte seed xi.
KeyPair generate_from_seed(std::span<const uint8_t, kSeedSize> seed);

// ML-DSA.Sign with the given 32 bytes of randomness (all zero gives the
// deterministic variant). Fails on a wrong key length or a context over 255
// bytes.
common::Result<std::vector<uint8_t>> sign(std::span<const uint8_t> secret_key,
                                          std::span<const uint8_t> message, std::span<const uint8_t> context,
                                          std::span<const uint8_t, 32> randomness);

}  // namespace rovuvirod::crypto::mldsa87

// ML-KEM (FIPS 203), parameter sets ML-KEM-768 and ML-KEM-1024.
//
// Keys and ciphertexts travel as their byte encodings. Decapsulation runs in
// time independent of the secret key, the ciphertext's validity and the
// shared secret; a ciphertext that does not match yields the implicit-
// rejection secret, never an error. Intermediate secrets are wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::mlkem {

enum class ParameterSet : uint8_t { ml_kem_768, ml_kem_1024 };

struct Sizes {
  size_t encapsulation_key;
  size_t decapsulation_key;
  size_t ciphertext;
};

constexpr Sizes sizes(ParameterSet set) {
  return set == ParameterSet::ml_kem_768 ? Sizes{1184, 2400, 1088} : Sizes{1568, 3168, 1568};
}

inline constexpr size_t kSeedSize = 32;  // each of d, z and the message m
inline constexpr size_t kSharedSecretSize = 32;

using Seed = std::span<const uint8_t, kSeedSize>;
using SharedSecret = SecretArray<kSharedSecretSize>;

struct KeyPair {
  std::vector<uint8_t> encapsulation_key;
  SecretBytes decapsulation_key;
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;
  SharedSecret shared_secret;
};

// Key generation from fresh randomness, or from the seeds d and z.
KeyPair generate(ParameterSet set);
KeyPair generate_from_seed(ParameterSet set, Seed d, Seed z);

// The input check of an encapsulation key: its length, and every encoded
// coefficient below the modulus (so that decoding and re-encoding is exact).
common::Status check_encapsulation_key(ParameterSet set, std::span<const uint8_t> key);

// Encapsulation to a checked key, from fresh randomness or from the message m.
common::Result<Encapsulation> encapsulate(ParameterSet set, std::span<const uint8_t> encapsulation_key);
common::Result<Encapsulation> encapsulate_from_seed(ParameterSet set,
                                                    std::span<const uint8_t> encapsulation_key, Seed m);

// Decapsulation. Fails only on lengths, or on a decapsulation key whose
// embedded hash of its encapsulation key does not match.
common::Result<SharedSecret> decapsulate(ParameterSet set, std::span<const uint8_t> decapsulation_key,
                                         std::span<const uint8_t> ciphertext);

}  // namespace rovuvirod::crypto::mlkem

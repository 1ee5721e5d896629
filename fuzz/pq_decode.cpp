// The lattice decoders that take outside bytes: ML-KEM encapsulation keys
// and ciphertexts, ML-DSA-87 public keys and signatures. The first byte
// picks the decoder, the rest is its input. None may crash, and a
// decapsulation must always yield a secret or a length error.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rovuvirod/crypto/mldsa.h"
#include "rovuvirod/crypto/mlkem.h"

using namespace rovuvirod::crypto;

namespace {

const mlkem::KeyPair& kem_keys(mlkem::ParameterSet set) {
  static const std::array<uint8_t, 32> d{1}, z{2};
  static const mlkem::KeyPair k768 = mlkem::generate_from_seed(mlkem::ParameterSet::ml_kem_768, d, z);
  static const mlkem::KeyPair k1024 = mlkem::generate_from_seed(mlkem::ParameterSet::ml_kem_1024, d, z);
  return set == mlkem::ParameterSet::ml_kem_768 ? k768 : k1024;
}

const mldsa87::VerifyingKey& dsa_key() {
  static const mldsa87::VerifyingKey key =
      *mldsa87::VerifyingKey::decode(mldsa87::generate_from_seed(std::array<uint8_t, 32>{3}).public_key);
  return key;
}

const std::array<uint8_t, 5> kMessage{'f', 'u', 'z', 'z', '\n'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  const auto set = (data[0] & 1) ? mlkem::ParameterSet::ml_kem_1024 : mlkem::ParameterSet::ml_kem_768;
  switch (data[0] % 6) {
    case 0:
    case 1: {
      // An encapsulation key from a peer: checked, then used.
      const bool valid = mlkem::check_encapsulation_key(set, input).has_value();
      if (mlkem::encapsulate(set, input).has_value() != valid) std::abort();
      break;
    }
    case 2:
    case 3: {
      // A ciphertext from a peer, against our key.
      const auto secret = mlkem::decapsulate(set, kem_keys(set).decapsulation_key.span(), input);
      if (secret.has_value() != (input.size() == mlkem::sizes(set).ciphertext)) std::abort();
      break;
    }
    case 4: {
      // A public key, then a signature by it over a fixed message.
      const auto key =
          mldsa87::VerifyingKey::decode(input.first(std::min(input.size(), mldsa87::kPublicKeySize)));
      if (key.has_value()) {
        const auto rest = input.subspan(std::min(input.size(), mldsa87::kPublicKeySize));
        (void)key->verify(kMessage, {}, rest);
      }
      break;
    }
    default: {
      // A signature (the first byte of the rest gives the context length).
      const size_t ctx_len = input.empty() ? 0 : std::min<size_t>(input[0], input.size() - 1);
      (void)dsa_key().verify(kMessage, input.subspan(1, ctx_len),
                             input.subspan(std::min(input.size(), 1 + ctx_len)));
      break;
    }
  }
  return 0;
}

/*
 * Checks ML-KEM-768 and ML-KEM-1024 for exact agreement with stored vectors, a round trip with
 * random keys, and refusal of malformed input. Two kinds of bad input are kept apart: a wrong
 * length or a key that fails its checks yields an error, while an altered ciphertext of the right
 * length still yields a secret, but a different one. The seeded functions serve the vectors, whose
 * outputs must be reproducible, and the random ones serve the other tests.
 */
#include "rovuvirod/crypto/mlkem.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rovuvirod/crypto/keccak.h"
#include "test_util.h"

namespace rovuvirod::crypto::mlkem {
namespace {

using common::ErrorKind;
using test::Bytes;
using test::from_hex;
using test::hex_field;
using test::to_hex;

constexpr ParameterSet kSets[] = {ParameterSet::ml_kem_768, ParameterSet::ml_kem_1024};

nlohmann::json vectors() {
  return nlohmann::json::parse(test::read_file(ROVUVIROD_TEST_DATA "/pq_vectors.json")).at("ml_kem");
}

// b must hold at least kSeedSize bytes, since its own size is not looked at.
Seed seed(const Bytes& b) {
  return Seed(b.data(), kSeedSize);
}

// Vectors computed by @noble/post-quantum (tests/data/gen_pq_vectors.mjs):
// key generation, encapsulation, decapsulation and implicit rejection.
TEST(MlKem, MatchesIndependentImplementation) {
  const auto cases = vectors();
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    // Any value other than 768 is taken as ML-KEM-1024.
    const ParameterSet set = c.at("set") == 768 ? ParameterSet::ml_kem_768 : ParameterSet::ml_kem_1024;
    SCOPED_TRACE(c.at("set").get<int>());
    const Bytes d = hex_field(c.at("d")), z = hex_field(c.at("z")), m = hex_field(c.at("m"));

    const KeyPair keys = generate_from_seed(set, seed(d), seed(z));
    EXPECT_EQ(to_hex(keys.encapsulation_key), c.at("ek").get<std::string>());
    // The vectors hold just a hash of the decapsulation key, so that is what is compared.
    EXPECT_EQ(to_hex(sha3_256(keys.decapsulation_key.span())), c.at("dk_sha3_256").get<std::string>());

    const auto enc = encapsulate_from_seed(set, keys.encapsulation_key, seed(m));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(to_hex(enc->ciphertext), c.at("ct").get<std::string>());
    EXPECT_EQ(to_hex(enc->shared_secret.span()), c.at("ss").get<std::string>());

    const auto ss = decapsulate(set, keys.decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(to_hex(ss->span()), c.at("ss").get<std::string>());

    // Implicit rejection: the altered ciphertext must not be reported as an error. Decapsulation
    // succeeds and returns a secret derived from z and the ciphertext, which the vectors fix as
    // well.
    Bytes bad = enc->ciphertext;
    bad[c.at("flipped_byte").get<size_t>()] ^= c.at("flipped_mask").get<uint8_t>();
    const auto rejected = decapsulate(set, keys.decapsulation_key.span(), bad);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(to_hex(rejected->span()), c.at("rejected_ss").get<std::string>());
  }
}

TEST(MlKem, RandomKeysAgreeAndSizesFollowTheSet) {
  for (const ParameterSet set : kSets) {
    const KeyPair keys = generate(set);
    EXPECT_EQ(keys.encapsulation_key.size(), sizes(set).encapsulation_key);
    EXPECT_EQ(keys.decapsulation_key.size(), sizes(set).decapsulation_key);
    const auto enc = encapsulate(set, keys.encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->ciphertext.size(), sizes(set).ciphertext);
    const auto ss = decapsulate(set, keys.decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(ss.has_value());
    EXPECT_TRUE(constant_time_equal(ss->span(), enc->shared_secret.span()));
    // A second key pair of the same set is a different key.
    EXPECT_NE(generate(set).encapsulation_key, keys.encapsulation_key);
  }
}

TEST(MlKem, EncapsulationKeyModulusCheck) {
  // The first coefficient of the key (12 bits, little-endian) set to a value:
  // q - 1 is the largest valid coefficient, q and 4095 fail the check.
  struct Case {
    uint16_t coefficient;
    bool valid;
  };
  const Case cases[] = {{0, true}, {3328, true}, {3329, false}, {4095, false}};
  for (const ParameterSet set : kSets) {
    const KeyPair keys = generate(set);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.coefficient);
      Bytes ek = keys.encapsulation_key;
      // 3329 is 0xD01, so byte 0 becomes 0x01 and the low nibble of byte 1 becomes 0xD. The high
      // nibble belongs to the second coefficient and is kept.
      ek[0] = static_cast<uint8_t>(c.coefficient);
      ek[1] = static_cast<uint8_t>((ek[1] & 0xF0) | (c.coefficient >> 8));
      EXPECT_EQ(check_encapsulation_key(set, ek).has_value(), c.valid);
      // encapsulate must refuse the same keys by itself, whether or not the caller ran the check
      // first.
      const auto enc = encapsulate(set, ek);
      EXPECT_EQ(enc.has_value(), c.valid);
      if (!c.valid) {
        EXPECT_EQ(enc.error().kind, ErrorKind::invalid_argument);
      }
    }
    // A coefficient in the last polynomial counts as much as the first.
    Bytes ek = keys.encapsulation_key;
    // The key ends in a 32-byte seed, so these are the last two bytes of the packed coefficients.
    const size_t last = sizes(set).encapsulation_key - 32 - 2;
    // Whatever bits were there, the last coefficient becomes at least 0xF0F (3855) and the one
    // before it at least 0xF00 (3840), both above 3328.
    ek[last] = 0xFF;
    ek[last + 1] |= 0xF0;
    EXPECT_FALSE(check_encapsulation_key(set, ek).has_value());
  }
}

TEST(MlKem, WrongLengthsAndADamagedKeyAreRefused) {
  for (const ParameterSet set : kSets) {
    const KeyPair keys = generate(set);
    const auto enc = encapsulate(set, keys.encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    const Bytes ek = keys.encapsulation_key;
    const Bytes dk(keys.decapsulation_key.span().begin(), keys.decapsulation_key.span().end());
    const Bytes& ct = enc->ciphertext;

    EXPECT_FALSE(encapsulate(set, std::span(ek).first(ek.size() - 1)).has_value());
    EXPECT_FALSE(decapsulate(set, dk, std::span(ct).first(ct.size() - 1)).has_value());
    Bytes longer = ct;
    longer.push_back(0);
    EXPECT_FALSE(decapsulate(set, dk, longer).has_value());
    EXPECT_FALSE(decapsulate(set, std::span(dk).first(dk.size() - 1), ct).has_value());

    // A decapsulation key whose embedded encapsulation key no longer matches
    // its stored hash fails the hash check.
    Bytes damaged = dk;
    // The decapsulation key ends in the encapsulation key, its 32-byte hash and the 32-byte z.
    // Stepping back over all three reaches the first embedded byte, for ML-KEM-768 at 2400 - 1184
    // - 64 = 1152.
    damaged[sizes(set).decapsulation_key - sizes(set).encapsulation_key - 64] ^= 1;
    const auto refused = decapsulate(set, damaged, ct);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_argument);
  }
}

}  // namespace
}  // namespace rovuvirod::crypto::mlkem

/*
 * Checks ML-DSA-87 key generation, signing and verification against JSON vectors, then with
 * damaged signatures and malformed inputs. The vectors are parsed once and shared by the tests.
 * The alteration cases change the message, the context or chosen bytes of a known good signature,
 * found through the layout offsets below. The unaltered signature is verified first, so that a
 * refusal can be put down to the change.
 */
#include "rovuvirod/crypto/mldsa.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "rovuvirod/crypto/keccak.h"
#include "test_util.h"

namespace rovuvirod::crypto::mldsa87 {
namespace {

using test::Bytes;
using test::from_hex;
using test::hex_field;
using test::to_hex;

// Layout of a signature: c~ (64), z (7 × 640), hint positions (75), then the
// running hint count after each of the 8 polynomials.
constexpr size_t kZStart = 64;
constexpr size_t kHintStart = 64 + 7 * 640;
// 64 + 4480 + 75 = 4619, and the 8 counts bring a signature to 4627 bytes.
constexpr size_t kCountStart = kHintStart + 75;

struct Vectors {
  Bytes seed, pk;
  std::string sk_hash;
  struct Sig {
    Bytes msg, ctx, sig;
    // Stays all zero when the vector's rnd is null, which is the deterministic form of signing.
    std::array<uint8_t, 32> rnd{};
  };
  std::vector<Sig> sigs;
};

// Computed by @noble/post-quantum (tests/data/gen_pq_vectors.mjs).
const Vectors& vectors() {
  static const Vectors v = [] {
    const auto j =
        nlohmann::json::parse(test::read_file(ROVUVIROD_TEST_DATA "/pq_vectors.json")).at("ml_dsa87");
    Vectors out{hex_field(j.at("seed")), hex_field(j.at("pk")), j.at("sk_sha3_256"), {}};
    for (const auto& s : j.at("signatures")) {
      Vectors::Sig sig{hex_field(s.at("msg")), hex_field(s.at("ctx")), hex_field(s.at("sig"))};
      if (!s.at("rnd").is_null()) {
        const Bytes rnd = hex_field(s.at("rnd"));
        std::copy(rnd.begin(), rnd.end(), sig.rnd.begin());
      }
      out.sigs.push_back(std::move(sig));
    }
    return out;
  }();
  return v;
}

TEST(MlDsa87, KeysAndSignaturesMatchIndependentImplementation) {
  const Vectors& v = vectors();
  ASSERT_EQ(v.sigs.size(), 3u);
  const KeyPair keys = generate_from_seed(std::span<const uint8_t, kSeedSize>(v.seed.data(), kSeedSize));
  EXPECT_EQ(to_hex(keys.public_key), to_hex(v.pk));
  // The vectors carry just a SHA3-256 hash of the secret key, so a mismatch shows that it differs
  // but not where.
  EXPECT_EQ(to_hex(sha3_256(keys.secret_key.span())), v.sk_hash);

  const auto key = VerifyingKey::decode(v.pk);
  ASSERT_TRUE(key.has_value());
  for (const auto& s : v.sigs) {
    SCOPED_TRACE(s.ctx.size());
    // The randomness is passed in as rnd, so the signature can be compared byte for byte.
    const auto sig = sign(keys.secret_key.span(), s.msg, s.ctx, s.rnd);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(to_hex(*sig), to_hex(s.sig));
    EXPECT_TRUE(key->verify(s.msg, s.ctx, s.sig));
  }
}

// Returns the index of a polynomial with at least two hints, so that hint
// positions can be reordered.
std::optional<size_t> polynomial_with_two_hints(const Bytes& sig) {
  // The counts are running totals, so a polynomial's own number of hints is the difference from
  // the total before it. Totals of 1, 2 and 5 mean 1, 1 and 3 hints, and index 2 is returned.
  uint8_t previous = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t count = sig[kCountStart + i];
    if (count - previous >= 2) return i;
    previous = count;
  }
  return std::nullopt;
}

TEST(MlDsa87, RefusesEveryAlteration) {
  const Vectors& v = vectors();
  const auto key = VerifyingKey::decode(v.pk);
  ASSERT_TRUE(key.has_value());
  const auto& base = v.sigs[1];  // a context and a message of their own
  ASSERT_TRUE(key->verify(base.msg, base.ctx, base.sig));

  struct Case {
    const char* what;
    std::function<void(Bytes& msg, Bytes& ctx, Bytes& sig)> alter;
  };
  const Case cases[] = {
      {"challenge bit", [](Bytes&, Bytes&, Bytes& sig) { sig[3] ^= 0x10; }},
      {"z bit", [](Bytes&, Bytes&, Bytes& sig) { sig[kZStart + 1000] ^= 0x01; }},
      {"z at the norm bound",
       [](Bytes&, Bytes&, Bytes& sig) {
         // Packed value 0 decodes to z = gamma1, beyond gamma1 - beta.
         sig[kZStart] = 0;
         // A coefficient takes 20 bits (640 bytes for 256 of them), so the first one covers two
         // whole bytes and the low nibble of the third. The high nibble belongs to the next
         // coefficient and is kept.
         sig[kZStart + 1] = 0;
         sig[kZStart + 2] &= 0xF0;
       }},
      {"hint positions out of order",
       [](Bytes&, Bytes&, Bytes& sig) {
         const auto poly = polynomial_with_two_hints(sig);
         ASSERT_TRUE(poly.has_value());
         // The total of the previous polynomial is the slot where this one's positions begin;
         // polynomial 0 begins at slot 0.
         const size_t first = *poly == 0 ? 0 : sig[kCountStart + *poly - 1];
         // Positions within a polynomial must rise strictly, so the swap keeps the same set of
         // hints but in a forbidden encoding.
         std::swap(sig[kHintStart + first], sig[kHintStart + first + 1]);
       }},
      {"hint padding not zero",
       [](Bytes&, Bytes&, Bytes& sig) {
         const uint8_t total = sig[kCountStart + 7];
         // With fewer than 75 hints the last slot is unused, and unused slots must be zero.
         ASSERT_LT(total, 75);
         sig[kHintStart + 74] = 1;
       }},
      {"hint count above omega", [](Bytes&, Bytes&, Bytes& sig) { sig[kCountStart + 7] = 76; }},
      {"hint counts decreasing", [](Bytes&, Bytes&, Bytes& sig) { sig[kCountStart + 7] = 0; }},
      {"truncated signature", [](Bytes&, Bytes&, Bytes& sig) { sig.pop_back(); }},
      {"longer signature", [](Bytes&, Bytes&, Bytes& sig) { sig.push_back(0); }},
      {"other message", [](Bytes& msg, Bytes&, Bytes&) { msg.back() ^= 1; }},
      {"message without its last byte", [](Bytes& msg, Bytes&, Bytes&) { msg.pop_back(); }},
      {"other context", [](Bytes&, Bytes& ctx, Bytes&) { ctx[0] ^= 0x20; }},
      {"no context", [](Bytes&, Bytes& ctx, Bytes&) { ctx.clear(); }},
      {"context over 255 bytes", [](Bytes&, Bytes& ctx, Bytes&) { ctx.resize(256, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes msg = base.msg, ctx = base.ctx, sig = base.sig;
    c.alter(msg, ctx, sig);
    EXPECT_FALSE(key->verify(msg, ctx, sig));
  }
}

TEST(MlDsa87, RefusesAnotherKeyAndMalformedInputs) {
  const Vectors& v = vectors();
  const auto& s = v.sigs[0];
  std::array<uint8_t, kSeedSize> other_seed{};
  const auto other = VerifyingKey::decode(generate_from_seed(other_seed).public_key);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->verify(s.msg, s.ctx, s.sig));

  EXPECT_FALSE(VerifyingKey::decode(std::span(v.pk).first(kPublicKeySize - 1)).has_value());
  const KeyPair keys = generate_from_seed(other_seed);
  // 256 bytes is one more than ML-DSA allows, as the context length is encoded in a single byte.
  const Bytes long_ctx(256, 'c');
  EXPECT_FALSE(sign(keys.secret_key.span(), s.msg, long_ctx, s.rnd).has_value());
  EXPECT_FALSE(sign(keys.secret_key.span().first(kSecretKeySize - 1), s.msg, s.ctx, s.rnd).has_value());
}

}  // namespace
}  // namespace rovuvirod::crypto::mldsa87

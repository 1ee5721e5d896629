// The OpenSSL wrappers: SHA-256, HMAC-SHA256, Ed25519, ECDH and the random
// generator, against published vectors (FIPS 180-4 examples, RFC 4231,
// RFC 8032, RFC 7748).
#include <gtest/gtest.h>

#include "rovuvirod/crypto/ecdh.h"
#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/crypto/sha256.h"
#include "test_util.h"

namespace rovuvirod::crypto {
namespace {

using test::Bytes;
using test::from_hex;
using test::text;
using test::to_hex;

// Each test compares a wrapper's output with a fixed hex string or with the result of a second
// party, then feeds damaged input to the calls that can refuse it. Inputs pass through from_hex or
// text into byte vectors and results return through to_hex, so a mismatch prints as readable hex.
// Table-driven tests open a SCOPED_TRACE per row, which names the failing case. The tests share no
// state and can run in any order.
TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long: with the 0x80 marker and the 8-byte length it needs 65 bytes,
  // so the padding spills into a second 64-byte block.
  EXPECT_EQ(to_hex(sha256(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key, message;
    const char* tag;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.message)), c.tag);
    const Bytes tag = from_hex(c.tag);
    EXPECT_TRUE(hmac_sha256_verify(c.key, c.message, tag));
    Bytes wrong = tag;
    // Only the last bit of the last byte changes, so a comparison that stops early would wrongly
    // accept the tag.
    wrong[31] ^= 1;
    EXPECT_FALSE(hmac_sha256_verify(c.key, c.message, wrong));
    // A correct but shortened tag must fail too: 16 matching bytes are not a 32-byte tag.
    EXPECT_FALSE(hmac_sha256_verify(c.key, c.message, std::span(tag).first(16)));
  }
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_key);
    const Bytes seed = from_hex(c.seed), message = from_hex(c.message), signature = from_hex(c.signature);
    const ed25519::Seed s(seed.data(), ed25519::kSeedSize);
    const auto public_key = ed25519::public_key(s);
    EXPECT_EQ(to_hex(public_key), c.public_key);
    // Ed25519 signing is deterministic, so the signature can be compared exactly.
    EXPECT_EQ(to_hex(ed25519::sign(s, message)), c.signature);
    EXPECT_TRUE(ed25519::verify(public_key, message, signature));

    Bytes other_message = message;
    // The appended zero byte turns the empty message into 00 and 72 into 72 00, so the message
    // length has to count.
    other_message.push_back(0);
    EXPECT_FALSE(ed25519::verify(public_key, other_message, signature));
    Bytes bad = signature;
    // Byte 10 lies in R, the first 32 bytes of the 64-byte signature.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519::verify(public_key, message, bad));
    EXPECT_FALSE(ed25519::verify(public_key, message, std::span(signature).first(63)));
  }
}

TEST(Ecdh, X25519Rfc7748Exchange) {
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto a = ecdh::PrivateKey::x25519_from_bytes(std::span<const uint8_t, 32>(alice.data(), 32));
  const auto b = ecdh::PrivateKey::x25519_from_bytes(std::span<const uint8_t, 32>(bob.data(), 32));
  EXPECT_EQ(to_hex(a.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(b.public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto ab = a.derive(b.public_key());
  const auto ba = b.derive(a.public_key());
  // A fatal assertion, because the lines below dereference both results.
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(ba->span()), to_hex(ab->span()));
  // A small-order peer key gives the all-zero secret, which is refused.
  EXPECT_FALSE(a.derive(Bytes(32, 0)).has_value());
}

TEST(Ecdh, FreshKeysAgreeAndBadPeerKeysAreRefused) {
  using ecdh::Curve;
  for (const Curve curve : {Curve::x25519, Curve::p256, Curve::p384}) {
    SCOPED_TRACE(static_cast<int>(curve));
    const auto a = ecdh::PrivateKey::generate(curve);
    const auto b = ecdh::PrivateKey::generate(curve);
    const Bytes pub = b.public_key();
    // Fatal, because the shortened key and the prefix check below rely on this size.
    ASSERT_EQ(pub.size(), ecdh::public_key_size(curve));
    const auto ab = a.derive(pub);
    const auto ba = b.derive(a.public_key());
    ASSERT_TRUE(ab.has_value() && ba.has_value());
    EXPECT_EQ(ab->size(), ecdh::shared_secret_size(curve));
    EXPECT_TRUE(constant_time_equal(ab->span(), ba->span()));
    EXPECT_NE(pub, a.public_key());

    EXPECT_FALSE(a.derive(std::span(pub).first(pub.size() - 1)).has_value());
    // X25519 keys are bare 32-byte coordinates without a format prefix, and a flipped bit just
    // gives another usable key, so the remaining checks fit only the NIST curves.
    if (curve == Curve::x25519) continue;
    // 0x04 marks an uncompressed point, X followed by Y.
    EXPECT_EQ(pub[0], 0x04);
    Bytes off_curve = pub;
    // This changes Y by one. A given X has only Y and p - Y on the curve, so the point practically
    // always falls off it.
    off_curve.back() ^= 1;
    const auto refused = a.derive(off_curve);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, common::ErrorKind::invalid_argument);
    Bytes compressed_prefix = pub;
    // 0x02 announces a compressed point, which holds X alone, so the prefix contradicts the full
    // length that follows.
    compressed_prefix[0] = 0x02;
    EXPECT_FALSE(a.derive(compressed_prefix).has_value());
  }
}

TEST(Random, FillsWithFreshBytes) {
  // Two 32-byte draws collide or come out all zero with negligible
  // probability; a generator that does nothing fails both checks.
  const auto a = random_array<32>();
  const auto b = random_array<32>();
  // Inequality catches a generator that repeats one block; the next check catches a first draw
  // left at zero.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace rovuvirod::crypto

/*
 * Checks the XChaCha20-Poly1305 box functions against a second construction built from OpenSSL
 * primitives, then checks that altered boxes are refused. A box is laid out as nonce, ciphertext
 * and tag, and the reference returns the same layout so that whole boxes can be compared. Since
 * seal draws its own nonce, the first test reads it back from the box before it calls the
 * reference.
 */
#include "rovuvirod/crypto/aead.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "test_util.h"

namespace rovuvirod::crypto::aead {
namespace {

using test::Bytes;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// XChaCha20-Poly1305 assembled from OpenSSL's ChaCha20 and
// ChaCha20-Poly1305, an implementation independent of the one under test:
// HChaCha20 is the ChaCha20 block before the final addition of the input
// words, so it is one keystream block minus those words (at positions 0-3
// and 12-15); the message is then sealed with the subkey and the nonce
// 0000 ‖ nonce[16..24).
Bytes reference_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes zeros(64, 0), block(64);
  int len = 0;
  // EVP_chacha20 takes a 16-byte IV that includes the counter word, so the first 16 nonce bytes
  // fill state words 12 to 15, as HChaCha20 needs.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), nonce.data()), 1);
  // Encrypting 64 zero bytes yields the bare keystream block.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), block.data(), &len, zeros.data(), 64), 1);
  auto word = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  const uint32_t constants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  Bytes subkey(32);
  for (int i = 0; i < 8; ++i) {
    // For i = 4 the position is 12 and its input word starts at nonce byte 0; for i = 7 they are
    // 15 and 12.
    const int pos = i < 4 ? i : i + 8;
    const uint32_t input = i < 4 ? constants[i] : word(nonce.data() + 4 * (pos - 12));
    // The subtraction wraps modulo 2^32 and so undoes the block's final addition exactly.
    const uint32_t value = word(block.data() + 4 * pos) - input;
    for (int b = 0; b < 4; ++b) subkey[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  Bytes inner_nonce(12, 0);
  std::copy(nonce.begin() + 16, nonce.end(), inner_nonce.begin() + 4);

  ctx.reset(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, subkey.data(), inner_nonce.data()), 1);
  // A null output pointer tells OpenSSL that the bytes are associated data, which must go in
  // before the plaintext.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!plaintext.empty()) {
    EXPECT_EQ(
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())),
        1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()),
            1);
  out.insert(out.begin(), nonce.begin(), nonce.end());
  return out;
}

TEST(Aead, MatchesAnIndependentConstruction) {
  // The lengths lie on both sides of one 64-byte ChaCha20 block. n % 7 gives associated data of 0,
  // 1, 0, 1, 2 and 6 bytes, so the empty case is covered too.
  for (const size_t n : {0, 1, 63, 64, 65, 1000}) {
    SCOPED_TRACE(n);
    const Bytes key_bytes = test::random_bytes(kKeySize, static_cast<uint32_t>(n));
    const Bytes plaintext = test::random_bytes(n, 3);
    const Bytes aad = test::random_bytes(n % 7, 4);
    const Key key(std::span<const uint8_t, kKeySize>(key_bytes.data(), kKeySize));
    const Bytes box = seal(key, plaintext, aad);
    // The box carries its random nonce in front.
    const Bytes nonce(box.begin(), box.begin() + kNonceSize);
    EXPECT_EQ(test::to_hex(box), test::to_hex(reference_seal(key_bytes, nonce, plaintext, aad)));
    const auto opened = open(key, box, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), plaintext);
  }
}

TEST(Aead, RefusesEveryChange) {
  const Key key = generate_key();
  const Bytes plaintext = test::text("session tokens");
  const Bytes aad = test::text("profile-1");
  const Bytes box = seal(key, plaintext, aad);
  ASSERT_EQ(box.size(), plaintext.size() + kOverhead);
  // Fresh nonces: sealing twice gives two different boxes.
  EXPECT_NE(seal(key, plaintext, aad), box);

  struct Case {
    const char* what;
    std::function<void(Bytes& box, Bytes& aad)> alter;
  };
  const Case cases[] = {
      {"nonce", [](Bytes& b, Bytes&) { b[0] ^= 1; }},
      {"ciphertext", [](Bytes& b, Bytes&) { b[kNonceSize] ^= 0x80; }},
      {"tag", [](Bytes& b, Bytes&) { b.back() ^= 1; }},
      {"truncated", [](Bytes& b, Bytes&) { b.pop_back(); }},
      {"associated data", [](Bytes&, Bytes& a) { a.push_back('x'); }},
      {"no associated data", [](Bytes&, Bytes& a) { a.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case alters fresh copies, so the changes do not add up.
    Bytes b = box, a = aad;
    c.alter(b, a);
    const auto opened = open(key, b, a);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, common::ErrorKind::corrupt);
  }
  const auto other_key = open(generate_key(), box, aad);
  ASSERT_FALSE(other_key.has_value());
  EXPECT_EQ(other_key.error().kind, common::ErrorKind::corrupt);

  // One byte less than nonce and tag together cannot be a box, so the error is invalid_argument
  // rather than corrupt. The truncated case above is still longer than that minimum and counts as
  // corrupt.
  const auto too_short = open(key, Bytes(kOverhead - 1), {});
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind, common::ErrorKind::invalid_argument);
}

}  // namespace
}  // namespace rovuvirod::crypto::aead

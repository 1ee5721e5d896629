/*
 * Compares the SHA-3 and SHAKE functions with OpenSSL's digests, both in one call and fed in
 * pieces. The piece sizes come from a seeded generator, so a split that fails does so again on the
 * next run. The lengths sit around the sponge's rate boundaries, where padding moves into another
 * block.
 */
#include "rovuvirod/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "test_util.h"

namespace rovuvirod::crypto {
namespace {

using test::Bytes;

// OpenSSL's one-shot digest, the oracle: fixed output or XOF length.
Bytes openssl_digest(const char* name, const Bytes& input, size_t out_len) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes out(out_len);
  // An XOF and a fixed digest need different final calls: EVP_DigestFinalXOF takes the wanted
  // length, while EVP_DigestFinal_ex writes the digest's own size, so out_len has to match that
  // size.
  const bool xof = (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) != 0;
  unsigned int len = 0;
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md.get(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), input.data(), input.size()), 1);
  EXPECT_EQ(xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out_len)
                : EVP_DigestFinal_ex(ctx.get(), out.data(), &len),
            1);
  return out;
}

// Cuts [0, n) into pieces of pseudo-random sizes (0 included).
std::vector<size_t> cuts(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> pieces;
  for (size_t done = 0; done < n;) {
    // A draw of 0 adds an empty piece and leaves done unchanged. The last piece is clipped to what
    // remains, so the sizes add up to n; n = 0 gives no pieces.
    const size_t piece = std::min<size_t>(n - done, rng() % 200);
    pieces.push_back(piece);
    done += piece;
  }
  return pieces;
}

// Lengths on both sides of every rate in use (72, 136, 168) and of two blocks.
const size_t kLengths[] = {0,   1,   71,  72,  73,  135, 136, 137, 167,
                           168, 169, 271, 272, 273, 335, 336, 337, 1000};

TEST(Keccak, FixedOutputHashesMatchOpenSsl) {
  for (const size_t n : kLengths) {
    SCOPED_TRACE(n);
    const Bytes input = test::random_bytes(n, static_cast<uint32_t>(n));
    const auto h256 = sha3_256(input);
    const auto h512 = sha3_512(input);
    EXPECT_EQ(Bytes(h256.begin(), h256.end()), openssl_digest("SHA3-256", input, 32));
    EXPECT_EQ(Bytes(h512.begin(), h512.end()), openssl_digest("SHA3-512", input, 64));

    // For n = 0 no update happens, so finish on a fresh object must give the hash of the empty
    // input.
    Sha3_256 incremental;
    size_t at = 0;
    for (const size_t piece : cuts(n, 1)) {
      incremental.update(std::span(input).subspan(at, piece));
      at += piece;
    }
    EXPECT_EQ(incremental.finish(), h256);
  }
}

TEST(Keccak, ShakeMatchesOpenSslForAnyAbsorbAndSqueezePieces) {
  // These lengths straddle the rates 136 (SHAKE256) and 168 (SHAKE128), so the longer outputs need
  // a further permutation while squeezing.
  const size_t kOutLengths[] = {0, 1, 32, 135, 136, 137, 167, 168, 169, 1000};
  for (const char* name : {"SHAKE128", "SHAKE256"}) {
    const bool is128 = std::string_view(name) == "SHAKE128";
    for (const size_t n : kLengths) {
      for (const size_t out_len : kOutLengths) {
        SCOPED_TRACE(std::string(name) + " in " + std::to_string(n) + " out " + std::to_string(out_len));
        const Bytes input = test::random_bytes(n, static_cast<uint32_t>(n * 7 + out_len));
        const Bytes expected = openssl_digest(name, input, out_len);

        Bytes one_shot(out_len);
        (is128 ? shake128 : shake256)(input, one_shot);
        EXPECT_EQ(one_shot, expected);

        KeccakSponge sponge = is128 ? KeccakSponge(Shake128()) : KeccakSponge(Shake256());
        size_t at = 0;
        for (const size_t piece : cuts(n, static_cast<uint32_t>(n))) {
          sponge.absorb(std::span(input).subspan(at, piece));
          at += piece;
        }
        Bytes pieces(out_len);
        at = 0;
        // Successive squeezes must continue one output stream, and an empty piece must not move
        // it.
        for (const size_t piece : cuts(out_len, static_cast<uint32_t>(out_len))) {
          sponge.squeeze(std::span(pieces).subspan(at, piece));
          at += piece;
        }
        EXPECT_EQ(pieces, expected);
      }
    }
  }
}

}  // namespace
}  // namespace rovuvirod::crypto

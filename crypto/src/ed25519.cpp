/*
 * Makes Ed25519 public keys and signatures and verifies signatures through OpenSSL, with libsodium
 * used for the separate check of a public key's point. Nothing is kept between calls: public_key
 * and sign each rebuild the OpenSSL key from the seed. Failures there trip a check, whereas verify
 * answers false for anything it cannot accept.
 */
#include "rovuvirod/crypto/ed25519.h"

#include <sodium.h>

#include "openssl_util.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::crypto::ed25519 {
namespace {

detail::Pkey private_key(Seed seed) {
  detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  ROVU_CHECK(key != nullptr, "Ed25519 key set-up failed");
  return key;
}

}  // namespace

PublicKey public_key(Seed seed) {
  const auto key = private_key(seed);
  PublicKey out;
  size_t len = out.size();
  ROVU_CHECK(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size(),
             "Ed25519 public key export failed");
  return out;
}

Signature sign(Seed seed, std::span<const uint8_t> message) {
  const auto key = private_key(seed);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  Signature out;
  size_t len = out.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message must be
  // passed whole in one call.
  ROVU_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                 EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) == 1 &&
                 len == out.size(),
             "Ed25519 signing failed");
  return out;
}

// Beyond being on the curve, the point must be canonically encoded, in the prime-order subgroup
// and not of small order.
bool is_public_key(std::span<const uint8_t, kPublicKeySize> public_key) {
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool verify(std::span<const uint8_t, kPublicKeySize> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  if (signature.size() != kSignatureSize) return false;
  detail::Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // A mismatch returns 0 and other errors may be negative, so comparing with 1 turns both into
  // false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace rovuvirod::crypto::ed25519

/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's one-shot calls, and verifies a tag by
 * recomputing it and comparing in constant time. A failed call or an unexpected digest length ends
 * in ROVU_CHECK, so no partly filled digest is returned.
 */
#include "rovuvirod/crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto {

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  unsigned int len = 0;
  ROVU_CHECK(
      EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size(),
      "SHA-256 failed");
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Sha256Digest out;
  unsigned int len = 0;
  // HMAC takes the key length as an int, so the cast below must not truncate.
  ROVU_CHECK(key.size() <= INT_MAX, "HMAC key too long");
  // HMAC refuses a null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  ROVU_CHECK(HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message.data(), message.size(),
                  out.data(), &len) != nullptr &&
                 len == out.size(),
             "HMAC-SHA256 failed");
  return out;
}

bool hmac_sha256_verify(std::span<const uint8_t> key, std::span<const uint8_t> message,
                        std::span<const uint8_t> tag) {
  // A tag of any length but 32 bytes, a shortened one included, gives false.
  return constant_time_equal(hmac_sha256(key, message), tag);
}

}  // namespace rovuvirod::crypto

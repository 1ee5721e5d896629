/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305. A sealed box is laid out as
 * nonce, ciphertext, tag, so opening takes the box, the key and the same associated data. seal
 * draws a random nonce and passes it to seal_with_nonce, which builds the box; open cuts that
 * layout apart again. A failure while sealing trips a check, while a box that does not open comes
 * back as an error result.
 */
#include "rovuvirod/crypto/aead.h"

#include <sodium.h>

#include <cstring>

#include "rovuvirod/crypto/random.h"

namespace rovuvirod::crypto::aead {
namespace {

static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// libsodium's primitives used here need no global state, but sodium_init
// picks the fastest implementations; it is safe to call more than once.
void init() {
  // The static runs sodium_init once, even when several threads arrive together, and keeps its
  // status for later calls.
  static const int status = sodium_init();
  ROVU_CHECK(status >= 0, "libsodium failed to initialise");
}

std::vector<uint8_t> seal_with_nonce(const Key& key, std::span<const uint8_t, kNonceSize> nonce,
                                     std::span<const uint8_t> plaintext,
                                     std::span<const uint8_t> associated_data) {
  init();
  std::vector<uint8_t> box(kNonceSize + plaintext.size() + kTagSize);
  std::memcpy(box.data(), nonce.data(), kNonceSize);
  unsigned long long written = 0;
  // The tag is written right behind the ciphertext, so a 5-byte plaintext gives a box of 24 + 5 +
  // 16 = 45 bytes.
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kNonceSize, &written, plaintext.data(),
                                             plaintext.size(), associated_data.data(), associated_data.size(),
                                             nullptr, nonce.data(), key.data());
  ROVU_CHECK(written == plaintext.size() + kTagSize, "XChaCha20-Poly1305 wrote an unexpected length");
  return box;
}

}  // namespace

Key generate_key() {
  Key key;
  random_bytes(key.span());
  return key;
}

std::vector<uint8_t> seal(const Key& key, std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> associated_data) {
  const auto nonce = random_array<kNonceSize>();
  return seal_with_nonce(key, nonce, plaintext, associated_data);
}

common::Result<SecretBytes> open(const Key& key, std::span<const uint8_t> box,
                                 std::span<const uint8_t> associated_data) {
  // Must come before the subtraction below, which would wrap around for a short box.
  if (box.size() < kOverhead) {
    return common::fail(common::ErrorKind::invalid_argument, "sealed box of " + std::to_string(box.size()) +
                                                                 " bytes is shorter than nonce and tag");
  }
  init();
  SecretBytes plaintext(box.size() - kOverhead);
  unsigned long long written = 0;
  const auto sealed = box.subspan(kNonceSize);
  // The nonce is read from the front of the box. A changed nonce, ciphertext, tag or associated
  // data fails here, and the buffer is dropped with the error return.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, sealed.data(),
                                                 sealed.size(), associated_data.data(),
                                                 associated_data.size(), box.data(), key.data()) != 0) {
    return common::fail(common::ErrorKind::corrupt, "sealed box failed authentication");
  }
  return plaintext;
}

}  // namespace rovuvirod::crypto::aead

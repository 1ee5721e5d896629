/*
 * Fills spans from OpenSSL's generator and can initialise the library without its configuration
 * file; a failure in either ends in ROVU_CHECK.
 */
#include "rovuvirod/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "rovuvirod/common/error.h"

namespace rovuvirod::crypto {

void random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a larger span is filled in pieces of INT_MAX bytes.
    const size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    ROVU_CHECK(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "the random generator failed");
    out = out.subspan(n);
  }
}

// Has to run before the first other use of OpenSSL, which would load the configuration by itself.
void random_without_configuration() {
  ROVU_CHECK(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1,
             "the crypto library could not be initialised");
}

}  // namespace rovuvirod::crypto

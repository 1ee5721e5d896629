/*
 * Wipes memory in a way the compiler cannot drop, and compares byte strings without stopping at
 * the first difference.
 */
#include "rovuvirod/crypto/secret.h"

#include <openssl/crypto.h>

namespace rovuvirod::crypto {

void wipe(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) {
  // The lengths are not hidden: a mismatch returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rovuvirod::crypto

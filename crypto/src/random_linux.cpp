/*
 * Fills a span straight from the Linux kernel's getrandom.
 */
#include "rovuvirod/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "rovuvirod/common/error.h"

namespace rovuvirod::crypto {

void random_bytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    // A signal can interrupt the call before any byte is written; a short read just advances the
    // span.
    if (n < 0 && errno == EINTR) continue;
    ROVU_CHECK(n > 0, "the random generator failed");
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace rovuvirod::crypto

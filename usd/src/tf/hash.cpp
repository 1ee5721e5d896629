#include "rovuvirod/usd/tf/hash.h"

#include <bit>
#include <cstring>

namespace rovuvirod::usd::tf {

// SipHash-1-3 with zero keys over the text and 0xFF, in one pass with the
// round counts fixed: every path record is hashed this way.
uint64_t hash_text(std::string_view text) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] { crypto::sip_round(v0, v1, v2, v3); };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  auto load_le = [](const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  };
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) compress(load_le(p, 8));
  uint64_t tail = (n == 0 ? 0 : load_le(p, n)) | uint64_t{0xFF} << (8 * n);
  if (n == 7) {
    compress(tail);
    tail = 0;
  }
  compress((uint64_t{text.size() + 1} & 0xff) << 56 | tail);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace rovuvirod::usd::tf

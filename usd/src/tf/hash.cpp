#include "rovuvirod/usd/tf/hash.h"

#include <bit>
#include <cstring>

namespace rovuvirod::usd::tf {

namespace {

uint64_t load_le(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The n < 8 bytes at p as a little-endian word, from at most three loads
// that may overlap, with no copy of a variable size.
[[gnu::always_inline]] inline uint64_t load_short_le(const char* p, size_t n) {
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    return uint64_t{lo} | uint64_t{hi} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// SipHash-1-3 with zero keys, its round counts fixed: the state and steps
// both hashes below run.
struct Sip13 {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  [[gnu::always_inline]] void compress(uint64_t m) {
    v3 ^= m;
    crypto::sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The hash, from the n < 8 bytes left over in `part`, then 0xFF, and the
  // length of all bytes hashed.
  [[gnu::always_inline]] uint64_t finish(uint64_t part, size_t n, size_t total) {
    uint64_t tail = part | uint64_t{0xFF} << (8 * n);
    if (n == 7) {
      compress(tail);
      tail = 0;
    }
    compress((uint64_t{total + 1} & 0xff) << 56 | tail);
    v2 ^= 0xff;
    crypto::sip_round(v0, v1, v2, v3);
    crypto::sip_round(v0, v1, v2, v3);
    crypto::sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

// Over the text and 0xFF, in one pass: every path record is hashed this way.
uint64_t hash_text(std::string_view text) {
  Sip13 sip;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) sip.compress(load_le(p));
  // The last bytes from loads in place, not copied through memory a byte at a time.
  return sip.finish(load_short_le(p, n), n, text.size());
}

// The same hash over the pieces in turn: a word that straddles pieces is
// gathered in `part`; whole words are read in place.
uint64_t hash_pieces(std::initializer_list<std::string_view> pieces) {
  Sip13 sip;
  uint64_t part = 0;  // the `fill` bytes of the word begun
  size_t fill = 0, total = 0;
  for (std::string_view piece : pieces) {
    const char* p = piece.data();
    size_t n = piece.size();
    total += n;
    if (fill + n < 8) {
      // A separator's one byte is the common short piece.
      const uint64_t bytes = n == 1 ? uint64_t{static_cast<unsigned char>(*p)} : load_short_le(p, n);
      part |= bytes << (8 * fill);
      fill += n;
      continue;
    }
    // The word begun ends in this piece: its bytes past the word shift out.
    sip.compress(part | (n >= 8 ? load_le(p) : load_short_le(p, n)) << (8 * fill));
    p += 8 - fill;
    n -= 8 - fill;
    for (; n >= 8; p += 8, n -= 8) sip.compress(load_le(p));
    part = load_short_le(p, n);
    fill = n;
  }
  return sip.finish(part, fill, total);
}

}  // namespace rovuvirod::usd::tf

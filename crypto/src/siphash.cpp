/*
 * Computes the 128-bit variant of SipHash with round counts chosen by the caller: the key seeds
 * four words, the input is mixed in as little-endian 8-byte blocks, and two finalization passes
 * yield the two output words.
 */
#include "rovuvirod/crypto/siphash.h"

#include <bit>
#include <cstring>

namespace rovuvirod::crypto {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(unsigned n) {
    for (unsigned i = 0; i < n; ++i) round();
  }

  void compress(uint64_t m, unsigned n) {
    v3 ^= m;
    rounds(n);
    v0 ^= m;
  }
};

// Builds the value from the top byte down, so the result does not depend on the host's byte order
// and p needs no alignment.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint64_t, 2> siphash128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data,
                                   SipRounds rounds) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit output variant

  // For 13 bytes whole is 8, and the tail block takes the remaining 5 bytes.
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i), rounds.compression);
  uint8_t tail[8] = {};
  if (data.size() > whole) std::memcpy(tail, data.data() + whole, data.size() - whole);
  // The length modulo 256 fills the top byte, so inputs that differ only in a few trailing zeros
  // get different blocks. An empty input or a multiple of 8 still gets this block.
  tail[7] = static_cast<uint8_t>(data.size());
  s.compress(load_le64(tail), rounds.compression);

  s.v2 ^= 0xee;
  s.rounds(rounds.finalization);
  const uint64_t first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(rounds.finalization);
  const uint64_t second = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {first, second};
}

}  // namespace rovuvirod::crypto

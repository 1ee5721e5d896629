/*
 * Implements the Keccak-f[1600] permutation, a sponge over it, and one-shot SHA-3 and SHAKE
 * functions. Input is XORed into the first rate_ bytes of the state, which is permuted each time
 * they fill up; the first squeeze pads and switches the sponge to output for good. position_ is
 * the offset within the current block in both phases.
 */
#include "rovuvirod/crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are absorbed as host words");

struct Constants {
  uint64_t round[24] = {};
  unsigned rotation[25] = {};  // by lane index x + 5y
};

// Round constants from the LFSR of FIPS 202 (rc), rotation offsets from the
// (x, y) walk of rho: derived here instead of copied, so no digit can slip.
constexpr Constants make_constants() {
  Constants c;
  uint8_t lfsr = 1;
  auto rc_bit = [&lfsr]() {
    const bool bit = lfsr & 1;
    lfsr = static_cast<uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    for (int j = 0; j < 7; ++j) {
      // The seven bits of a round land at positions 0, 1, 3, 7, 15, 31 and 63. In round 0 just the
      // first bit is set, giving 1; round 1 sets bits 1, 7 and 15, giving 0x8082.
      if (rc_bit()) c.round[round] |= uint64_t{1} << ((1 << j) - 1);
    }
  }
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    // The walk starts at (1, 0) with offset 1, then reaches (0, 2) with 3 and (2, 1) with 6. Its
    // 24 steps visit every lane but (0, 0), which keeps offset 0.
    c.rotation[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned next_y = (2 * x + 3 * y) % 5;
    x = y;
    y = next_y;
  }
  return c;
}

constexpr Constants kConstants = make_constants();

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& s) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // Adding 4 modulo 5 picks the column to the left without a negative index.
      const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) s[x + y] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    uint64_t b[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y = i / 5;
      // Writing to b keeps lanes not yet read intact. Lane 1, at (1, 0), goes to b[10], rotated by
      // 1.
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(s[i], static_cast<int>(kConstants.rotation[i]));
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, row = i - x;
      s[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
    }
    s[0] ^= kConstants.round[round];
  }
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t suffix) : rate_(rate_bytes), suffix_(suffix) {
  // A rate below 200 bytes leaves part of the state untouched by input, and whole lanes are needed
  // by the block loop in absorb.
  ROVU_CHECK(rate_bytes > 0 && rate_bytes < 200 && rate_bytes % 8 == 0, "Keccak rate out of range");
}

KeccakSponge::~KeccakSponge() {
  wipe(state_.data(), sizeof state_);
}

void KeccakSponge::absorb(std::span<const uint8_t> input) {
  ROVU_CHECK(!squeezing_, "Keccak sponge: absorb after squeeze");
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  while (!input.empty()) {
    if (position_ == 0) {
      // Whole blocks go in lane by lane.
      while (input.size() >= rate_) {
        for (size_t i = 0; i < rate_ / 8; ++i) {
          uint64_t lane;
          std::memcpy(&lane, input.data() + 8 * i, 8);
          state_[i] ^= lane;
        }
        keccak_f1600(state_);
        input = input.subspan(rate_);
      }
      if (input.empty()) break;
    }
    const size_t n = std::min(rate_ - position_, input.size());
    for (size_t i = 0; i < n; ++i) bytes[position_ + i] ^= input[i];
    position_ += n;
    input = input.subspan(n);
    // Permuting as soon as a block is full keeps position_ below rate_ between calls, so pad has a
    // byte free for the suffix.
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
  }
}

void KeccakSponge::pad() {
  auto* bytes = reinterpret_cast<uint8_t*>(state_.data());
  // When one byte is left in the block, both XORs hit it: a suffix of 0x06 then gives 0x86. That
  // is why they are XORs and not stores.
  bytes[position_] ^= suffix_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  position_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) pad();
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_.data());
  while (!out.empty()) {
    // The permutation waits until more output is wanted, so reading exactly rate_ bytes leaves
    // position_ at rate_. Splitting a read over several calls yields the same stream.
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
    const size_t n = std::min(rate_ - position_, out.size());
    std::memcpy(out.data(), bytes + position_, n);
    position_ += n;
    out = out.subspan(n);
  }
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> input) {
  Sha3_256 h;
  h.update(input);
  return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> input) {
  Sha3_512 h;
  h.update(input);
  return h.finish();
}

// The output length is not mixed in, so a shorter output is a prefix of a longer one for the same
// input.
void shake128(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(input);
  x.squeeze(out);
}

void shake256(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(input);
  x.squeeze(out);
}

}  // namespace rovuvirod::crypto

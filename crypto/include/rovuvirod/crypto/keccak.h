// Keccak-f[1600] and the SHA-3 functions built on it (FIPS 202): SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256, one-shot and incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto {

// The permutation on a state of 25 lanes; lane (x, y) is state[x + 5y].
void keccak_f1600(std::array<uint64_t, 25>& state);

// A Keccak sponge with a fixed rate and domain-separation suffix. Absorb any
// number of times, then squeeze any number of times; absorbing after the
// first squeeze is a programming error. The state is wiped on destruction,
// since the functions built on it also derive keys.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate_bytes, uint8_t suffix);
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void absorb(std::span<const uint8_t> input);
  void squeeze(std::span<uint8_t> out);

 private:
  void pad();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t position_ = 0;  // byte position within the current block
  uint8_t suffix_;
  bool squeezing_ = false;
};

// The extendable-output functions: absorb the input, then squeeze as much
// output as wanted, in pieces of any size.
class Shake128 : public KeccakSponge {
 public:
  Shake128() : KeccakSponge(168, 0x1F) {}
};
class Shake256 : public KeccakSponge {
 public:
  Shake256() : KeccakSponge(136, 0x1F) {}
};

// The fixed-output hashes, incremental.
template <size_t DigestSize>
class Sha3 {
 public:
  using Digest = std::array<uint8_t, DigestSize>;
  Sha3() : sponge_(200 - 2 * DigestSize, 0x06) {}
  void update(std::span<const uint8_t> input) { sponge_.absorb(input); }
  Digest finish() {
    Digest out;
    sponge_.squeeze(out);
    return out;
  }

 private:
  KeccakSponge sponge_;
};
using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> input);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> input);
void shake128(std::span<const uint8_t> input, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> input, std::span<uint8_t> out);

}  // namespace rovuvirod::crypto

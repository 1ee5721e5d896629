// SipHash with the round counts as parameters (SipHash-c-d) and 64- or
// 128-bit output, one-shot or streaming. The key is given as its two
// little-endian 64-bit words. The streaming form takes its input in pieces;
// finishing yields the hash of everything written, as if written at once.
// It is defined here, inline, because hashing short keys is hot.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace rovuvirod::crypto {

struct SipRounds {
  unsigned compression;   // c: rounds per message word
  unsigned finalization;  // d: rounds at the end, for each output word
};

inline constexpr SipRounds kSipHash13{1, 3};
inline constexpr SipRounds kSipHash24{2, 4};

enum class SipOutput : uint8_t { Bits64, Bits128 };

// One SipRound over the four state words.
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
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

// A value type: copying it forks the stream. finish() gives the 64-bit hash,
// or the two 64-bit words of the 128-bit one in order (as bytes, each
// little-endian).
template <SipOutput kOutput>
class SipHasher {
 public:
  using Digest = std::conditional_t<kOutput == SipOutput::Bits64, uint64_t, std::array<uint64_t, 2>>;

  explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0, SipRounds rounds = kSipHash13)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL),
        rounds_(rounds) {
    if constexpr (kOutput == SipOutput::Bits128) v1_ ^= 0xee;
  }

  void update(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t size = bytes.size();
    length_ += size;
    while (size > 0 && pending_ != 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * pending_);
      --size;
      if (++pending_ == 8) {
        compress(tail_);
        tail_ = 0;
        pending_ = 0;
      }
    }
    for (; size >= 8; p += 8, size -= 8) compress(load_le64(p));
    while (size > 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * pending_++);
      --size;
    }
  }
  void update(const void* data, size_t size) { update({static_cast<const uint8_t*>(data), size}); }
  void update_u64_le(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    update(b);
  }

  Digest finish() const {
    SipHasher s = *this;
    s.compress((s.length_ & 0xff) << 56 | s.tail_);  // the pending bytes, the length's low byte on top
    if constexpr (kOutput == SipOutput::Bits64) {
      s.v2_ ^= 0xff;
      s.rounds(s.rounds_.finalization);
      return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    } else {
      s.v2_ ^= 0xee;
      s.rounds(s.rounds_.finalization);
      const uint64_t first = s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
      s.v1_ ^= 0xdd;
      s.rounds(s.rounds_.finalization);
      return {first, s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_};
    }
  }

 private:
  static uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  void round() { sip_round(v0_, v1_, v2_, v3_); }
  void rounds(unsigned n) {
    for (unsigned i = 0; i < n; ++i) round();
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    rounds(rounds_.compression);
    v0_ ^= m;
  }
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // pending bytes, little-endian
  unsigned pending_ = 0;  // count of pending bytes
  uint64_t length_ = 0;
  SipRounds rounds_;
};

using SipHasher64 = SipHasher<SipOutput::Bits64>;
using SipHasher128 = SipHasher<SipOutput::Bits128>;

inline uint64_t siphash64(uint64_t k0, uint64_t k1, std::span<const uint8_t> data,
                          SipRounds rounds = kSipHash13) {
  SipHasher64 h(k0, k1, rounds);
  h.update(data);
  return h.finish();
}

// The two 64-bit output words, in order; as bytes, each little-endian.
inline std::array<uint64_t, 2> siphash128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data,
                                          SipRounds rounds = kSipHash13) {
  SipHasher128 h(k0, k1, rounds);
  h.update(data);
  return h.finish();
}

}  // namespace rovuvirod::crypto

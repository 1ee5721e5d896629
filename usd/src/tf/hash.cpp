#include "rovuvirod/usd/tf/hash.h"

#include <bit>
#include <cstring>

namespace rovuvirod::usd::tf {

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  // One compression round.
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0 && ntail_ != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --size;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (size >= 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    compress(m);
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
    --size;
  }
}

void SipHasher13::write_u64_le(uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

uint64_t SipHasher13::finish() const {
  SipHasher13 s = *this;
  uint64_t b = (s.length_ & 0xFF) << 56 | s.tail_;
  s.compress(b);
  s.v2_ ^= 0xFF;
  for (int i = 0; i < 3; ++i) {
    s.v0_ += s.v1_;
    s.v1_ = std::rotl(s.v1_, 13);
    s.v1_ ^= s.v0_;
    s.v0_ = std::rotl(s.v0_, 32);
    s.v2_ += s.v3_;
    s.v3_ = std::rotl(s.v3_, 16);
    s.v3_ ^= s.v2_;
    s.v0_ += s.v3_;
    s.v3_ = std::rotl(s.v3_, 21);
    s.v3_ ^= s.v0_;
    s.v2_ += s.v1_;
    s.v1_ = std::rotl(s.v1_, 17);
    s.v1_ ^= s.v2_;
    s.v2_ = std::rotl(s.v2_, 32);
  }
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

uint64_t hash_text(std::string_view text) {
  SipHasher13 h;
  h.write(text.data(), text.size());
  unsigned char ff = 0xFF;
  h.write(&ff, 1);
  return h.finish();
}

}  // namespace rovuvirod::usd::tf

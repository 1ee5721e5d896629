// SipHash-1-3 with 64-bit keys: the hash of path texts and of list-op items.
// The streaming form takes its input in pieces; finishing yields the hash of
// everything written, as if written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rovuvirod::usd::tf {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(const void* data, size_t size);
  void write_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  size_t ntail_ = 0;   // count of pending bytes
  uint64_t length_ = 0;
};

// The hash of a text as keyed maps hash a string: its bytes, then 0xFF.
uint64_t hash_text(std::string_view text);

}  // namespace rovuvirod::usd::tf

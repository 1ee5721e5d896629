// Helpers shared by the lattice schemes (ML-KEM, ML-DSA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::detail {

// Packs 256 coefficients of `bits` bits each (values already in range),
// least significant bit first, into 32 × bits bytes.
template <class T>
void pack_bits(std::span<const T, 256> values, unsigned bits, std::span<uint8_t> out) {
  uint64_t acc = 0;
  unsigned filled = 0;
  size_t o = 0;
  for (const T v : values) {
    acc |= static_cast<uint64_t>(v) << filled;
    filled += bits;
    while (filled >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

// The inverse of pack_bits: 256 values of `bits` bits from 32 × bits bytes.
template <class T>
void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<T, 256> values) {
  uint64_t acc = 0;
  unsigned filled = 0;
  size_t i = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (T& v : values) {
    while (filled < bits) {
      acc |= static_cast<uint64_t>(in[i++]) << filled;
      filled += 8;
    }
    v = static_cast<T>(acc & mask);
    acc >>= bits;
    filled -= bits;
  }
}

// Hides a value from the optimiser so that mask arithmetic on secrets is not
// turned back into branches.
template <class T>
inline T value_barrier(T v) {
  __asm__("" : "+r"(v));
  return v;
}

// An object holding secrets, wiped when it goes out of scope.
template <class T>
struct Scrubbed {
  T value{};
  Scrubbed() = default;
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  ~Scrubbed() { wipe(&value, sizeof value); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace rovuvirod::crypto::detail

// Helpers shared by the lattice schemes (ML-KEM, ML-DSA).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rovuvirod/crypto/keccak.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::detail {

// a mod Q for a < 2Q, without a branch.
template <uint32_t Q>
inline uint32_t conditional_subtract(uint32_t a) {
  uint32_t t = a - Q;
  t += (0u - (t >> 31)) & Q;
  return t;
}

template <uint32_t Q>
constexpr uint32_t pow_mod(uint64_t base, unsigned exp) {
  uint64_t result = 1;
  for (base %= Q; exp != 0; exp >>= 1) {
    if (exp & 1) result = result * base % Q;
    base = base * base % Q;
  }
  return static_cast<uint32_t>(result);
}

constexpr unsigned bit_reverse(unsigned value, unsigned bits) {
  unsigned r = 0;
  for (unsigned b = 0; b < bits; ++b) r |= ((value >> b) & 1) << (bits - 1 - b);
  return r;
}

// The number-theoretic transform on 256 coefficients (Cooley-Tukey, zetas
// in bit-reversed order from index 1), layers of length 128 down to
// `last_len`: 2 for ML-KEM (whose transform stops at degree-one pairs), 1
// for ML-DSA. `F` supplies add, sub and mul modulo q.
template <class F, class T>
void ntt(std::array<T, 256>& f, const T* zetas, unsigned last_len) {
  unsigned k = 1;
  for (unsigned len = 128; len >= last_len; len /= 2) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const T zeta = zetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const T t = F::mul(zeta, f[j + len]);
        f[j + len] = F::sub(f[j], t);
        f[j] = F::add(f[j], t);
      }
    }
  }
}

// The inverse (Gentleman-Sande, the same zetas backwards), ending with the
// multiplication by `scale`, the inverse of the number of zetas plus one.
template <class F, class T>
void inverse_ntt(std::array<T, 256>& f, const T* zetas, unsigned last_len, T scale) {
  unsigned k = 256 / last_len - 1;
  for (unsigned len = last_len; len <= 128; len *= 2) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const T zeta = zetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const T t = f[j];
        f[j] = F::add(t, f[j + len]);
        f[j + len] = F::mul(zeta, F::sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = F::mul(c, scale);
}

// Rejection sampling of a polynomial in the NTT domain from SHAKE128 of
// rho (32 bytes) ‖ first ‖ second. The output is read in triples of bytes;
// `parse` turns a triple into candidates and hands each accepted one to its
// second argument. Seeds are public, so rejection may branch.
template <class T, class Parse>
void sample_uniform(const uint8_t* rho, uint8_t first, uint8_t second, std::span<T, 256> out, Parse parse) {
  uint8_t seed[34];
  for (int i = 0; i < 32; ++i) seed[i] = rho[i];
  seed[32] = first;
  seed[33] = second;
  Shake128 xof;
  xof.absorb(seed);
  uint8_t buf[168];
  size_t n = 0;
  auto emit = [&](uint32_t value) {
    if (n < out.size()) out[n++] = static_cast<T>(value);
  };
  while (n < out.size()) {
    xof.squeeze(buf);
    for (size_t p = 0; p + 3 <= sizeof buf && n < out.size(); p += 3) parse(buf + p, emit);
  }
}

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

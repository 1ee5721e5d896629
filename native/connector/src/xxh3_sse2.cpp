// SSE2, which every x86-64 CPU has: the core where AVX2 is missing. Each
// 128-bit register holds two accumulator lanes.
#include <emmintrin.h>

#include "xxh3_kernels.h"
#include "xxh_primes.h"

namespace rovuvirod::connector::xxh3 {
namespace {

// Lanes in order: q0 holds lanes 0 and 1, q3 lanes 6 and 7. The helpers pass it by value; only
// load and store touch the caller's array.
struct Acc {
  __m128i q0, q1, q2, q3;
};

inline __m128i stripe_quarter(__m128i acc, const unsigned char* input, const unsigned char* secret) {
  // Unaligned loads, since the secret moves on by just 8 bytes per stripe and the input comes at
  // whatever address the caller has.
  const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input));
  const __m128i key = _mm_xor_si128(data, _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret)));
  // Low half of each mixed lane times its high half.
  const __m128i product = _mm_mul_epu32(key, _mm_srli_epi64(key, 32));
  // Each lane also takes its neighbour's input (lanes 0<->1).
  const __m128i swapped = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm_add_epi64(acc, _mm_add_epi64(product, swapped));
}

inline Acc stripes(Acc a, const unsigned char* input, size_t count, const unsigned char* secret) {
#pragma GCC unroll 4
  // The input advances a whole stripe but the secret only 8 bytes, so neighbouring stripes use
  // overlapping keys. Stripe 15 of a block reads secret bytes 120 to 183, still inside the 192.
  for (size_t s = 0; s < count; ++s, input += kStripe, secret += 8) {
    a.q0 = stripe_quarter(a.q0, input, secret);
    a.q1 = stripe_quarter(a.q1, input + 16, secret + 16);
    a.q2 = stripe_quarter(a.q2, input + 32, secret + 32);
    a.q3 = stripe_quarter(a.q3, input + 48, secret + 48);
  }
  return a;
}

inline __m128i scramble_quarter(__m128i acc, const unsigned char* key) {
  acc = _mm_xor_si128(acc, _mm_srli_epi64(acc, 47));
  acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  // A 64-bit lane times a 32-bit prime, from two 32x32 products.
  const __m128i prime = _mm_set1_epi32(static_cast<int>(kPrime32_1));
  // _mm_mul_epu32 reads just the low 32 bits of each lane, so no mask is needed here. The product
  // is kept modulo 2^64: of the upper half's product only the low 32 bits survive the shift below.
  const __m128i low = _mm_mul_epu32(acc, prime);
  const __m128i high = _mm_mul_epu32(_mm_srli_epi64(acc, 32), prime);
  return _mm_add_epi64(low, _mm_slli_epi64(high, 32));
}

inline Acc scrambled(Acc a, const unsigned char* key) {
  return {scramble_quarter(a.q0, key), scramble_quarter(a.q1, key + 16), scramble_quarter(a.q2, key + 32),
          scramble_quarter(a.q3, key + 48)};
}

inline Acc load(const uint64_t* acc) {
  const auto* p = reinterpret_cast<const __m128i*>(acc);
  // Aligned loads and stores: an accumulator array that is not on a 16-byte boundary faults here.
  return {_mm_load_si128(p), _mm_load_si128(p + 1), _mm_load_si128(p + 2), _mm_load_si128(p + 3)};
}

inline void store(uint64_t* acc, Acc a) {
  auto* p = reinterpret_cast<__m128i*>(acc);
  _mm_store_si128(p, a.q0);
  _mm_store_si128(p + 1, a.q1);
  _mm_store_si128(p + 2, a.q2);
  _mm_store_si128(p + 3, a.q3);
}

}  // namespace

void sse2_accumulate(uint64_t* acc, const unsigned char* input, size_t count, const unsigned char* secret) {
  store(acc, stripes(load(acc), input, count, secret));
}

void sse2_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret) {
  // The lanes stay in registers across all blocks. Each block starts again at secret offset 0 and
  // is scrambled with the last 64 secret bytes, 128 to 191.
  Acc a = load(acc);
  for (size_t b = 0; b < blocks; ++b)
    a = scrambled(stripes(a, input + b * kBlock, kStripesPerBlock, secret), secret + kScrambleKey);
  store(acc, a);
}

void sse2_scramble(uint64_t* acc, const unsigned char* key) {
  store(acc, scrambled(load(acc), key));
}

}  // namespace rovuvirod::connector::xxh3

// Built with -mavx512f (see CMakeLists.txt); called only where the CPU has it.
// One 512-bit register holds all eight accumulator lanes.
#include <immintrin.h>

#include "xxh3_kernels.h"
#include "xxh_primes.h"

namespace rovuvirod::connector::xxh3 {
namespace {

inline __m512i stripe(__m512i acc, const unsigned char* input, const unsigned char* secret) {
  const __m512i data = _mm512_loadu_si512(input);
  const __m512i key = _mm512_xor_si512(data, _mm512_loadu_si512(secret));
  // Low half of each mixed lane times its high half.
  const __m512i product = _mm512_mul_epu32(key, _mm512_srli_epi64(key, 32));
  // Each lane also takes its neighbour's input (lanes 0<->1, 2<->3, ...).
  const __m512i swapped = _mm512_shuffle_epi32(data, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(1, 0, 3, 2)));
  return _mm512_add_epi64(acc, _mm512_add_epi64(product, swapped));
}

inline __m512i stripes(__m512i acc, const unsigned char* input, size_t count, const unsigned char* secret) {
#pragma GCC unroll 4
  for (size_t s = 0; s < count; ++s) acc = stripe(acc, input + s * kStripe, secret + s * 8);
  return acc;
}

inline __m512i scrambled(__m512i acc, const unsigned char* key) {
  acc = _mm512_xor_si512(acc, _mm512_srli_epi64(acc, 47));
  acc = _mm512_xor_si512(acc, _mm512_loadu_si512(key));
  // A 64-bit lane times a 32-bit prime, from two 32x32 products.
  const __m512i prime = _mm512_set1_epi32(static_cast<int>(kPrime32_1));
  const __m512i low = _mm512_mul_epu32(acc, prime);
  const __m512i high = _mm512_mul_epu32(_mm512_srli_epi64(acc, 32), prime);
  return _mm512_add_epi64(low, _mm512_slli_epi64(high, 32));
}

}  // namespace

void avx512_accumulate(uint64_t* acc, const unsigned char* input, size_t count, const unsigned char* secret) {
  _mm512_store_si512(acc, stripes(_mm512_load_si512(acc), input, count, secret));
}

void avx512_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret) {
  __m512i a = _mm512_load_si512(acc);
  for (size_t b = 0; b < blocks; ++b)
    a = scrambled(stripes(a, input + b * kBlock, kStripesPerBlock, secret), secret + kScrambleKey);
  _mm512_store_si512(acc, a);
}

void avx512_scramble(uint64_t* acc, const unsigned char* key) {
  _mm512_store_si512(acc, scrambled(_mm512_load_si512(acc), key));
}

}  // namespace rovuvirod::connector::xxh3

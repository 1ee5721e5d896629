// Built with -mavx2 (see CMakeLists.txt); called only where the CPU has it.
// Each 256-bit register holds four accumulator lanes.
#include <immintrin.h>

#include "xxh3_kernels.h"
#include "xxh_primes.h"

namespace rovuvirod::connector::xxh3 {
namespace {

struct Acc {
  __m256i lo, hi;
};

inline __m256i stripe_half(__m256i acc, const unsigned char* input, const unsigned char* secret) {
  const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input));
  const __m256i key = _mm256_xor_si256(data, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret)));
  // Low half of each mixed lane times its high half.
  const __m256i product = _mm256_mul_epu32(key, _mm256_srli_epi64(key, 32));
  // Each lane also takes its neighbour's input (lanes 0<->1, 2<->3, ...).
  const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi64(acc, _mm256_add_epi64(product, swapped));
}

inline Acc stripes(Acc a, const unsigned char* input, size_t count, const unsigned char* secret) {
#pragma GCC unroll 4
  for (size_t s = 0; s < count; ++s) {
    a.lo = stripe_half(a.lo, input + s * kStripe, secret + s * 8);
    a.hi = stripe_half(a.hi, input + s * kStripe + 32, secret + s * 8 + 32);
  }
  return a;
}

inline __m256i scramble_half(__m256i acc, const unsigned char* key) {
  acc = _mm256_xor_si256(acc, _mm256_srli_epi64(acc, 47));
  acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
  // A 64-bit lane times a 32-bit prime, from two 32x32 products.
  const __m256i prime = _mm256_set1_epi32(static_cast<int>(kPrime32_1));
  const __m256i low = _mm256_mul_epu32(acc, prime);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(acc, 32), prime);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

inline Acc scrambled(Acc a, const unsigned char* key) {
  return {scramble_half(a.lo, key), scramble_half(a.hi, key + 32)};
}

inline Acc load(const uint64_t* acc) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(acc)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + 4))};
}

inline void store(uint64_t* acc, Acc a) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(acc), a.lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 4), a.hi);
}

}  // namespace

void avx2_accumulate(uint64_t* acc, const unsigned char* input, size_t count, const unsigned char* secret) {
  store(acc, stripes(load(acc), input, count, secret));
}

void avx2_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret) {
  Acc a = load(acc);
  for (size_t b = 0; b < blocks; ++b)
    a = scrambled(stripes(a, input + b * kBlock, kStripesPerBlock, secret), secret + kScrambleKey);
  store(acc, a);
}

void avx2_scramble(uint64_t* acc, const unsigned char* key) {
  store(acc, scrambled(load(acc), key));
}

}  // namespace rovuvirod::connector::xxh3

// The long-input core of XXH3 (stripe accumulation and the scramble that
// closes each block), one set of functions per instruction set. The vector
// sets live in files of their own built with their -m flags, so this header
// holds plain C types only: nothing inline that those files could end up
// lending to the rest of the library.
//
// Sizes: a stripe is 64 bytes, a block 16 stripes; the secret is the default
// 192-byte one; the accumulators are 8 lanes of 64 bits, aligned to 64 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rovuvirod::connector::xxh3 {

inline constexpr size_t kStripe = 64;
inline constexpr size_t kStripesPerBlock = 16;
inline constexpr size_t kBlock = kStripe * kStripesPerBlock;
inline constexpr size_t kSecretSize = 192;
// Where the scramble reads its key.
inline constexpr size_t kScrambleKey = kSecretSize - kStripe;

// Accumulates `stripes` stripes; stripe i mixes with the secret at 8 * i.
using AccumulateFn = void (*)(uint64_t* acc, const unsigned char* input, size_t stripes,
                              const unsigned char* secret);
// Accumulates `blocks` whole blocks, each followed by its scramble.
using BlocksFn = void (*)(uint64_t* acc, const unsigned char* input, size_t blocks,
                          const unsigned char* secret);
// Scrambles the accumulators with the 64-byte key.
using ScrambleFn = void (*)(uint64_t* acc, const unsigned char* key);

struct Kernel {
  const char* name;
  AccumulateFn accumulate;
  BlocksFn blocks;
  ScrambleFn scramble;
};

void scalar_accumulate(uint64_t* acc, const unsigned char* input, size_t stripes,
                       const unsigned char* secret);
void scalar_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret);
void scalar_scramble(uint64_t* acc, const unsigned char* key);

// Built only for x86-64; SSE2 runs on every such CPU, the others only where
// the CPU has their instruction set.
void sse2_accumulate(uint64_t* acc, const unsigned char* input, size_t stripes, const unsigned char* secret);
void sse2_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret);
void sse2_scramble(uint64_t* acc, const unsigned char* key);
void avx2_accumulate(uint64_t* acc, const unsigned char* input, size_t stripes, const unsigned char* secret);
void avx2_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret);
void avx2_scramble(uint64_t* acc, const unsigned char* key);
void avx512_accumulate(uint64_t* acc, const unsigned char* input, size_t stripes,
                       const unsigned char* secret);
void avx512_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret);
void avx512_scramble(uint64_t* acc, const unsigned char* key);

}  // namespace rovuvirod::connector::xxh3

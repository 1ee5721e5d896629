// XXH3 streams compiled for AVX2 (the shared library is built for the
// baseline), used where the CPU has it. Plain C types only: the file that
// defines these is built with -mavx2 and must pull in no inline code that
// other files could end up sharing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rovuvirod::connector::xxh3_avx2 {

// Whether this CPU runs the AVX2 code.
bool usable();

// A fresh stream state, reset for 64- or 128-bit digests; null when out of memory.
void* create(bool wide);
void destroy(void* state);
// 0 on success.
int update(void* state, bool wide, const void* bytes, size_t length);
uint64_t digest64(void* state);
// The high half first, as the canonical form writes it.
void digest128(void* state, uint64_t* high, uint64_t* low);

}  // namespace rovuvirod::connector::xxh3_avx2

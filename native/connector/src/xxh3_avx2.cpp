// Built with -mavx2 (see CMakeLists.txt); called only after usable().
#define XXH_INLINE_ALL
#if defined(__x86_64__)
#define XXH_VECTOR XXH_AVX2
#endif
#include <xxhash.h>

#include "xxh3_avx2.h"

namespace rovuvirod::connector::xxh3_avx2 {

void* create(bool wide) {
  XXH3_state_t* s = XXH3_createState();
  if (s == nullptr) return nullptr;
  if (wide) {
    XXH3_128bits_reset(s);
  } else {
    XXH3_64bits_reset(s);
  }
  return s;
}

void destroy(void* state) {
  XXH3_freeState(static_cast<XXH3_state_t*>(state));
}

int update(void* state, bool wide, const void* bytes, size_t length) {
  auto* s = static_cast<XXH3_state_t*>(state);
  return (wide ? XXH3_128bits_update(s, bytes, length) : XXH3_64bits_update(s, bytes, length)) == XXH_OK ? 0
                                                                                                         : -1;
}

uint64_t digest64(void* state) {
  return XXH3_64bits_digest(static_cast<XXH3_state_t*>(state));
}

void digest128(void* state, uint64_t* high, uint64_t* low) {
  const XXH128_hash_t h = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state));
  *high = h.high64;
  *low = h.low64;
}

}  // namespace rovuvirod::connector::xxh3_avx2

// Streaming xxHash digests behind an opaque handle.
#include <cstdlib>
#include <new>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "json_text.h"
#include "rovuvirod_connector.h"
#include "xxh3_avx2.h"

struct hash_stream {
  int32_t algorithm;  // 0 xxh32, 1 xxh64, 2 xxh3-64, 3 xxh3-128
  void* state;
  bool avx2;  // an XXH3 state of the AVX2 build
};

namespace rovuvirod::connector::xxh3_avx2 {

bool usable() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace rovuvirod::connector::xxh3_avx2

namespace {

namespace avx2 = rovuvirod::connector::xxh3_avx2;

constexpr std::string_view kNames[] = {"xxh32", "xxh64", "xxh3", "xxh128"};

void free_state(int32_t algorithm, void* state, bool in_avx2) {
  if (in_avx2) return avx2::destroy(state);
  switch (algorithm) {
    case 0:
      XXH32_freeState(static_cast<XXH32_state_t*>(state));
      break;
    case 1:
      XXH64_freeState(static_cast<XXH64_state_t*>(state));
      break;
    case 2:
    case 3:
      XXH3_freeState(static_cast<XXH3_state_t*>(state));
      break;  // aligned by xxHash itself
  }
}

char* hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[33];
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return rovuvirod::connector::heap_string({text, 2 * n});
}

}  // namespace

extern "C" {

void free_string(char* text) {
  std::free(text);
}

hash_stream* hash_stream_create(const char* algorithm) {
  if (!algorithm) return nullptr;
  int32_t code = -1;
  for (int32_t i = 0; i < 4; ++i)
    if (kNames[i] == algorithm) code = i;
  void* state = nullptr;
  const bool in_avx2 = code >= 2 && avx2::usable();
  if (in_avx2) state = avx2::create(code == 3);
  switch (in_avx2 ? -2 : code) {
    case -2:
      break;
    case 0:
      if (auto* s = XXH32_createState()) XXH32_reset(s, 0), state = s;
      break;
    case 1:
      if (auto* s = XXH64_createState()) XXH64_reset(s, 0), state = s;
      break;
    case 2:
      if (auto* s = XXH3_createState()) XXH3_64bits_reset(s), state = s;
      break;
    case 3:
      if (auto* s = XXH3_createState()) XXH3_128bits_reset(s), state = s;
      break;
    default:
      return nullptr;
  }
  if (!state) return nullptr;
  auto* stream = new (std::nothrow) hash_stream{code, state, in_avx2};
  if (!stream) free_state(code, state, in_avx2);
  return stream;
}

int32_t hash_stream_update(hash_stream* stream, const void* bytes, uint64_t length) {
  if (!stream) return -1;
  if (length == 0) return 0;
  if (!bytes) return -1;
  if (stream->avx2) return avx2::update(stream->state, stream->algorithm == 3, bytes, length);
  XXH_errorcode rc;
  switch (stream->algorithm) {
    case 0:
      rc = XXH32_update(static_cast<XXH32_state_t*>(stream->state), bytes, length);
      break;
    case 1:
      rc = XXH64_update(static_cast<XXH64_state_t*>(stream->state), bytes, length);
      break;
    case 2:
      rc = XXH3_64bits_update(static_cast<XXH3_state_t*>(stream->state), bytes, length);
      break;
    case 3:
      rc = XXH3_128bits_update(static_cast<XXH3_state_t*>(stream->state), bytes, length);
      break;
    default:
      return -1;
  }
  return rc == XXH_OK ? 0 : -1;
}

char* hash_stream_digest(hash_stream* stream) {
  if (!stream) return nullptr;
  if (stream->avx2 && stream->algorithm == 2) {
    XXH64_canonical_t c;
    XXH64_canonicalFromHash(&c, avx2::digest64(stream->state));
    return hex(c.digest, sizeof c.digest);
  }
  if (stream->avx2) {
    XXH128_hash_t h;
    avx2::digest128(stream->state, &h.high64, &h.low64);
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    return hex(c.digest, sizeof c.digest);
  }
  switch (stream->algorithm) {
    case 0: {
      XXH32_canonical_t c;
      XXH32_canonicalFromHash(&c, XXH32_digest(static_cast<XXH32_state_t*>(stream->state)));
      return hex(c.digest, sizeof c.digest);
    }
    case 1: {
      XXH64_canonical_t c;
      XXH64_canonicalFromHash(&c, XXH64_digest(static_cast<XXH64_state_t*>(stream->state)));
      return hex(c.digest, sizeof c.digest);
    }
    case 2: {
      XXH64_canonical_t c;
      XXH64_canonicalFromHash(&c, XXH3_64bits_digest(static_cast<XXH3_state_t*>(stream->state)));
      return hex(c.digest, sizeof c.digest);
    }
    case 3: {
      XXH128_canonical_t c;
      XXH128_canonicalFromHash(&c, XXH3_128bits_digest(static_cast<XXH3_state_t*>(stream->state)));
      return hex(c.digest, sizeof c.digest);
    }
  }
  return nullptr;
}

void hash_stream_free(hash_stream* stream) {
  if (!stream) return;
  free_state(stream->algorithm, stream->state, stream->avx2);
  delete stream;
}

}  // extern "C"

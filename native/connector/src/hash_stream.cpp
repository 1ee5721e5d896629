// Streaming xxHash digests behind an opaque handle.
#include <cstdlib>
#include <new>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "json_text.h"
#include "rovuvirod_connector.h"
#include "xxh3_stream.h"
#include "xxh64_stream.h"

struct hash_stream {
  int32_t algorithm;  // 0 xxh32, 1 xxh64, 2 xxh3-64, 3 xxh3-128
  void* state;        // the library's XXH32 state
  rovuvirod::connector::xxh64::Stream xxh64;
  rovuvirod::connector::xxh3::Stream xxh3;
};

namespace {

constexpr std::string_view kNames[] = {"xxh32", "xxh64", "xxh3", "xxh128"};

void free_state(int32_t algorithm, void* state) {
  if (algorithm == 0) XXH32_freeState(static_cast<XXH32_state_t*>(state));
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
  if (code < 0) return nullptr;
  void* state = nullptr;
  if (code == 0) {
    auto* s = XXH32_createState();
    if (!s) return nullptr;
    XXH32_reset(s, 0);
    state = s;
  }
  auto* stream = new (std::nothrow) hash_stream{code, state, {}, rovuvirod::connector::xxh3::Stream()};
  if (!stream) free_state(code, state);
  return stream;
}

int32_t hash_stream_update(hash_stream* stream, const void* bytes, uint64_t length) {
  if (!stream) return -1;
  if (length == 0) return 0;
  if (!bytes) return -1;
  XXH_errorcode rc = XXH_OK;
  switch (stream->algorithm) {
    case 0:
      rc = XXH32_update(static_cast<XXH32_state_t*>(stream->state), bytes, length);
      break;
    case 1:
      stream->xxh64.update(static_cast<const unsigned char*>(bytes), length);
      break;
    default:
      stream->xxh3.update(static_cast<const unsigned char*>(bytes), length);
      break;
  }
  return rc == XXH_OK ? 0 : -1;
}

char* hash_stream_digest(hash_stream* stream) {
  if (!stream) return nullptr;
  switch (stream->algorithm) {
    case 0: {
      XXH32_canonical_t c;
      XXH32_canonicalFromHash(&c, XXH32_digest(static_cast<XXH32_state_t*>(stream->state)));
      return hex(c.digest, sizeof c.digest);
    }
    case 1: {
      XXH64_canonical_t c;
      XXH64_canonicalFromHash(&c, stream->xxh64.digest());
      return hex(c.digest, sizeof c.digest);
    }
    case 2: {
      XXH64_canonical_t c;
      XXH64_canonicalFromHash(&c, stream->xxh3.digest64());
      return hex(c.digest, sizeof c.digest);
    }
    case 3: {
      const auto h = stream->xxh3.digest128();
      XXH128_canonical_t c;
      XXH128_canonicalFromHash(&c, XXH128_hash_t{h.low, h.high});
      return hex(c.digest, sizeof c.digest);
    }
  }
  return nullptr;
}

void hash_stream_free(hash_stream* stream) {
  if (!stream) return;
  free_state(stream->algorithm, stream->state);
  delete stream;
}

}  // extern "C"

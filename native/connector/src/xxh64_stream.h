// Streaming XXH64 (seed 0). Whole 32-byte stripes are hashed straight from
// the caller's memory, four independent lanes kept in registers across an
// update; only a tail shorter than a stripe is copied.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rovuvirod::connector::xxh64 {

// One digest in progress; a plain value (copy it to fork the stream).
class Stream {
 public:
  Stream();

  void update(const unsigned char* bytes, size_t length);
  // The digest of everything so far; the stream stays usable.
  uint64_t digest() const;

 private:
  static constexpr size_t kStripe = 32;

  void stripes(const unsigned char* input, size_t count);

  uint64_t lanes_[4];
  unsigned char buffer_[kStripe];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace rovuvirod::connector::xxh64

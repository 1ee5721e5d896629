// Streaming XXH3 (64- and 128-bit digests, no seed, the default secret) over
// a long-input core chosen per CPU: scalar everywhere, SSE2 on every x86-64,
// AVX2 and AVX-512 where the CPU has them. Every core gives the same digests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "xxh3_kernels.h"

namespace rovuvirod::connector::xxh3 {

// The cores this CPU runs: scalar first, the fastest last.
std::vector<Kernel> usable_kernels();
// The fastest of them, chosen once.
const Kernel& best_kernel();

struct Hash128 {
  uint64_t high;
  uint64_t low;
};

// One digest in progress; a plain value (copy it to fork the stream).
// Whole stripes are hashed straight from the caller's memory; only the tail
// of each update (at most kBuffer bytes) and the stripe before it are kept.
class Stream {
 public:
  explicit Stream(const Kernel& kernel = best_kernel());

  void update(const unsigned char* bytes, size_t length);
  // Digests of everything so far; the stream stays usable.
  uint64_t digest64() const;
  Hash128 digest128() const;

 private:
  // Inputs up to this length are hashed whole by the short-input routines.
  static constexpr size_t kShortMax = 240;
  static constexpr size_t kBuffer = 4 * kStripe;

  const unsigned char* buffer() const { return bytes_ + kStripe; }
  unsigned char* buffer() { return bytes_ + kStripe; }
  void finish(uint64_t* acc) const;

  alignas(64) uint64_t acc_[8];
  // The stripe before the buffer (the last one hashed), then the buffer, so
  // that the final stripe of the input is contiguous even when the buffer
  // holds less than a stripe.
  alignas(64) unsigned char bytes_[kStripe + kBuffer];
  Kernel kernel_;
  const unsigned char* secret_;
  uint64_t total_ = 0;
  size_t buffered_ = 0;
  size_t stripes_in_block_ = 0;
};

}  // namespace rovuvirod::connector::xxh3

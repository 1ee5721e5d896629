/*
 * Computes XXH64 over input that arrives in pieces. Stream::update tops up a partly filled buffer
 * first, then runs whole 32-byte stripes through the four lanes and keeps the rest, so fewer than
 * 32 bytes are buffered between calls. digest joins the lanes, mixes in the total length and the
 * buffered tail and scrambles the result, all in locals, so more input can follow.
 */
#include "xxh64_stream.h"

#include <bit>
#include <cstring>

#include "xxh_primes.h"

namespace rovuvirod::connector::xxh64 {
namespace {

uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t round(uint64_t lane, uint64_t input) {
  return std::rotl(lane + input * kPrime64_2, 31) * kPrime64_1;
}

uint64_t merge_round(uint64_t h, uint64_t lane) {
  return (h ^ round(0, lane)) * kPrime64_1 + kPrime64_4;
}

}  // namespace

// The algorithm's start values for seed 0; the sums and the negation wrap modulo 2^64 as intended.
Stream::Stream() : lanes_{kPrime64_1 + kPrime64_2, kPrime64_2, 0, 0 - kPrime64_1} {}

void Stream::stripes(const unsigned char* input, size_t count) {
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (size_t i = 0; i < count; ++i, input += kStripe) {
    a = round(a, read64(input));
    b = round(b, read64(input + 8));
    c = round(c, read64(input + 16));
    d = round(d, read64(input + 24));
  }
  lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
}

void Stream::update(const unsigned char* bytes, size_t length) {
  total_ += length;
  if (buffered_ + length < kStripe) {
    // An empty update may pass a null pointer, which memcpy must not be given.
    if (length != 0) std::memcpy(buffer_ + buffered_, bytes, length);
    buffered_ += length;
    return;
  }
  if (buffered_ != 0) {
    const size_t fill = kStripe - buffered_;
    std::memcpy(buffer_ + buffered_, bytes, fill);
    stripes(buffer_, 1);
    bytes += fill, length -= fill;
  }
  // Unlike in XXH3, a stripe is hashed as soon as it is complete: 64 bytes give two stripes and
  // leave the buffer empty.
  const size_t count = length / kStripe;
  stripes(bytes, count);
  bytes += count * kStripe, length -= count * kStripe;
  if (length != 0) std::memcpy(buffer_, bytes, length);
  buffered_ = length;
}

uint64_t Stream::digest() const {
  uint64_t h;
  // The lanes count only once a stripe has gone through them. The test uses the total, since the
  // buffer is also empty after exactly 32 bytes.
  if (total_ >= kStripe) {
    h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) +
        std::rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = merge_round(h, lane);
  } else {
    h = kPrime64_5;  // the seed (0) plus the fifth prime
  }
  h += total_;
  const unsigned char* p = buffer_;
  size_t left = buffered_;
  // The tail is taken in steps of 8, then 4, then 1: 15 bytes are one step of 8, one of 4 and
  // three single bytes. The order is part of the hash.
  for (; left >= 8; left -= 8, p += 8) h = std::rotl(h ^ round(0, read64(p)), 27) * kPrime64_1 + kPrime64_4;
  if (left >= 4) {
    h = std::rotl(h ^ (read32(p) * kPrime64_1), 23) * kPrime64_2 + kPrime64_3;
    left -= 4, p += 4;
  }
  for (; left > 0; --left, ++p) h = std::rotl(h ^ (*p * kPrime64_5), 11) * kPrime64_1;
  h ^= h >> 33;
  h *= kPrime64_2;
  h ^= h >> 29;
  h *= kPrime64_3;
  return h ^ (h >> 32);
}

}  // namespace rovuvirod::connector::xxh64

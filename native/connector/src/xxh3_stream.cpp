/*
 * Turns input arriving in pieces of any size into XXH3 digests. Stream::update collects bytes in a
 * buffer and hands whole stripes to consume, which tracks the position inside the current
 * 16-stripe block so that the secret offset and the scramble do not depend on how the input was
 * cut. The digests copy the accumulators, finish the buffered tail on that copy and merge the
 * eight lanes, so the stream itself does not change. Inputs of at most 240 bytes are still whole
 * in the buffer and go to the xxhash library instead. The vector kernels must match the scalar one
 * here bit for bit.
 */
#include "xxh3_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "xxh_primes.h"

namespace rovuvirod::connector::xxh3 {
namespace {

constexpr uint64_t kInitialAcc[8] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                                     kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
// Secret offsets of the final stripe and of the two merges.
constexpr size_t kLastStripeKey = kSecretSize - kStripe - 7;
// A merge reads 64 secret bytes: 11 to 74 for the low half and, as 192 - 64 - 11 = 117, bytes 117
// to 180 for the high half.
constexpr size_t kMergeLowKey = 11;
constexpr size_t kMergeHighKey = kSecretSize - kStripe - 11;

// XXH3 defines its lanes as little-endian; memcpy allows any alignment.
uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

const unsigned char* default_secret() {
  // Seed 0 turns the seeded secret into the default one.
  static const auto secret = [] {
    std::array<unsigned char, kSecretSize> s{};
    static_assert(XXH3_SECRET_DEFAULT_SIZE == kSecretSize);
    XXH3_generateSecret_fromSeed(s.data(), 0);
    return s;
  }();
  return secret.data();
}

// Feeds `stripes` stripes, closing blocks as they fill.
void consume(const Kernel& k, uint64_t* acc, size_t& in_block, const unsigned char* input, size_t stripes,
             const unsigned char* secret) {
  // An open block is continued first, at secret offset 8 * in_block. With 14 stripes done and 5 to
  // feed, n is 2: the block closes with a scramble and the other 3 stripes start a new block at
  // offset 0.
  if (in_block != 0) {
    const size_t n = std::min(stripes, kStripesPerBlock - in_block);
    k.accumulate(acc, input, n, secret + in_block * 8);
    input += n * kStripe, stripes -= n, in_block += n;
    if (in_block < kStripesPerBlock) return;
    k.scramble(acc, secret + kScrambleKey);
    in_block = 0;
  }
  const size_t blocks = stripes / kStripesPerBlock;
  if (blocks != 0) k.blocks(acc, input, blocks, secret);
  input += blocks * kBlock, stripes -= blocks * kStripesPerBlock;
  if (stripes != 0) k.accumulate(acc, input, stripes, secret);
  // Between 0 and 15: a full block has already been scrambled and counts as a new, empty one.
  in_block = stripes;
}

// Multiplies to the full 128 bits and folds the halves together, so the upper bits of the product
// count too.
uint64_t mul_fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t merge(const uint64_t* acc, const unsigned char* key, uint64_t start) {
  for (size_t i = 0; i < 4; ++i)
    start += mul_fold(acc[2 * i] ^ read64(key + 16 * i), acc[2 * i + 1] ^ read64(key + 16 * i + 8));
  start ^= start >> 37;
  start *= 0x165667919E3779F9u;
  return start ^ (start >> 32);
}

}  // namespace

void scalar_accumulate(uint64_t* acc, const unsigned char* input, size_t stripes,
                       const unsigned char* secret) {
  for (size_t s = 0; s < stripes; ++s, input += kStripe, secret += 8) {
    for (size_t i = 0; i < 8; ++i) {
      const uint64_t data = read64(input + 8 * i);
      const uint64_t key = data ^ read64(secret + 8 * i);
      // i ^ 1 is the other lane of the pair (0 and 1, 4 and 5). The raw input goes there, so it
      // still counts when the product below is zero.
      acc[i ^ 1] += data;
      acc[i] += (key & 0xFFFFFFFFu) * (key >> 32);
    }
  }
}

void scalar_scramble(uint64_t* acc, const unsigned char* key) {
  for (size_t i = 0; i < 8; ++i) {
    uint64_t a = acc[i];
    a ^= a >> 47;
    a ^= read64(key + 8 * i);
    acc[i] = a * kPrime32_1;
  }
}

void scalar_blocks(uint64_t* acc, const unsigned char* input, size_t blocks, const unsigned char* secret) {
  for (size_t b = 0; b < blocks; ++b, input += kBlock) {
    scalar_accumulate(acc, input, kStripesPerBlock, secret);
    scalar_scramble(acc, secret + kScrambleKey);
  }
}

std::vector<Kernel> usable_kernels() {
  std::vector<Kernel> out{{"scalar", scalar_accumulate, scalar_blocks, scalar_scramble}};
#if defined(__x86_64__)
  out.push_back({"sse2", sse2_accumulate, sse2_blocks, sse2_scramble});
  // The order of these entries matters: best_kernel takes the last one. The check must come before
  // any call, as the instructions fault on a CPU without them.
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", avx2_accumulate, avx2_blocks, avx2_scramble});
  if (__builtin_cpu_supports("avx512f"))
    out.push_back({"avx512", avx512_accumulate, avx512_blocks, avx512_scramble});
#endif
  return out;
}

const Kernel& best_kernel() {
  static const Kernel best = usable_kernels().back();
  return best;
}

Stream::Stream(const Kernel& kernel) : kernel_(kernel), secret_(default_secret()) {
  std::copy(std::begin(kInitialAcc), std::end(kInitialAcc), acc_);
}

void Stream::update(const unsigned char* bytes, size_t length) {
  // Leaves before memcpy, so an empty update may come with a null pointer.
  if (length == 0) return;
  total_ += length;
  // A buffer filled to exactly 256 bytes is kept, not hashed, because nothing is known to follow
  // it yet.
  if (buffered_ + length <= kBuffer) {
    std::memcpy(buffer() + buffered_, bytes, length);
    buffered_ += length;
    return;
  }
  // A stripe is hashed only once a byte follows it: the input's last stripe
  // is hashed apart, by the digest.
  if (buffered_ != 0) {
    // More than `fill` bytes are at hand here, so at least one follows the full buffer and all
    // four of its stripes may be hashed. With 200 buffered and 100 new bytes, fill is 56 and 44
    // remain.
    const size_t fill = kBuffer - buffered_;
    std::memcpy(buffer() + buffered_, bytes, fill);
    bytes += fill, length -= fill;
    consume(kernel_, acc_, stripes_in_block_, buffer(), kBuffer / kStripe, secret_);
    // Keeps the last hashed stripe in front of the buffer, where finish reaches back for it when
    // the tail is shorter than a stripe.
    std::memcpy(bytes_, buffer() + kBuffer - kStripe, kStripe);
    buffered_ = 0;
  }
  if (length > kBuffer) {
    // The - 1 holds back the last 1 to 64 bytes: 300 bytes give 4 stripes and leave 44, while 320
    // also give 4 and leave 64, not 0.
    const size_t stripes = (length - 1) / kStripe;
    consume(kernel_, acc_, stripes_in_block_, bytes, stripes, secret_);
    bytes += stripes * kStripe, length -= stripes * kStripe;
    std::memcpy(bytes_, bytes - kStripe, kStripe);
  }
  std::memcpy(buffer(), bytes, length);
  buffered_ = length;
}

void Stream::finish(uint64_t* acc) const {
  std::copy(acc_, acc_ + 8, acc);
  size_t in_block = stripes_in_block_;
  // Called only above 240 bytes, where update has left at least one byte buffered, so the
  // subtraction cannot wrap. The last 64 bytes are then hashed under their own key and may overlap
  // earlier ones: with 70 buffered, one stripe is consumed and the last covers bytes 6 to 69; with
  // 10, it starts 54 bytes before the buffer.
  consume(kernel_, acc, in_block, buffer(), (buffered_ - 1) / kStripe, secret_);
  kernel_.accumulate(acc, buffer() + buffered_ - kStripe, 1, secret_ + kLastStripeKey);
}

uint64_t Stream::digest64() const {
  if (total_ <= kShortMax) return XXH3_64bits(buffer(), total_);
  alignas(64) uint64_t acc[8];
  finish(acc);
  return merge(acc, secret_ + kMergeLowKey, total_ * kPrime64_1);
}

Hash128 Stream::digest128() const {
  if (total_ <= kShortMax) {
    const XXH128_hash_t h = XXH3_128bits(buffer(), total_);
    return {h.high64, h.low64};
  }
  alignas(64) uint64_t acc[8];
  finish(acc);
  return {merge(acc, secret_ + kMergeHighKey, ~(total_ * kPrime64_2)),
          merge(acc, secret_ + kMergeLowKey, total_ * kPrime64_1)};
}

}  // namespace rovuvirod::connector::xxh3

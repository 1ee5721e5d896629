// BLAKE3 tree hashing over the reference implementation's compression and
// SIMD many-input primitives.
#include "rovuvirod/crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "rovuvirod/common/error.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
extern "C" {
#include "blake3_impl.h"
}
#pragma GCC diagnostic pop

namespace rovuvirod::crypto::blake3 {
namespace {

static_assert(std::endian::native == std::endian::little, "chaining values are stored as host words");
static_assert(kChunkSize == BLAKE3_CHUNK_LEN && kHashSize == BLAKE3_OUT_LEN);

constexpr size_t kBlockSize = BLAKE3_BLOCK_LEN;
constexpr size_t kBlocksPerChunk = kChunkSize / kBlockSize;
// Chunks hashed as one batch through the SIMD path before single parent
// compressions take over; large enough that those are a negligible share.
constexpr size_t kBatchChunks = 128;
// Chunks of the parts hash_subtrees takes in one pass: 16 groups of 16
// chunks, whose last level of parents still fills 16 lanes.
constexpr size_t kPartsChunks = 256;
// Below this a part of the input is not worth a thread of its own.
constexpr size_t kMinBytesPerThread = size_t{1} << 20;

// The dispatcher caches the CPU features in a plain global on first use;
// this makes the first use happen once, before any thread of ours starts.
void detect_cpu() {
  static const size_t degree = blake3_simd_degree();
  (void)degree;
}

// Bytes of the left subtree of an input of more than one chunk: the largest
// power-of-two number of chunks that leaves at least one byte on the right.
size_t left_len(size_t len) {
  const uint64_t full_chunks = (len - 1) / kChunkSize;
  return std::bit_floor(full_chunks) * kChunkSize;
}

Hash compress_parent(const uint8_t* left_and_right, uint8_t root_flag) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, left_and_right, kBlockSize, 0, PARENT | root_flag);
  Hash out;
  std::memcpy(out.data(), cv, kHashSize);
  return out;
}

// One chunk of at most kChunkSize bytes (possibly empty).
Hash hash_chunk(const uint8_t* input, size_t len, uint64_t counter, uint8_t root_flag) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const size_t blocks = len == 0 ? 1 : (len + kBlockSize - 1) / kBlockSize;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t offset = b * kBlockSize;
    const size_t n = std::min(kBlockSize, len - offset);
    uint8_t flags = b == 0 ? CHUNK_START : 0;
    if (b + 1 == blocks) flags |= CHUNK_END | root_flag;
    uint8_t block[kBlockSize] = {};
    if (n != 0) std::memcpy(block, input + offset, n);
    blake3_compress_in_place(cv, block, static_cast<uint8_t>(n), counter, flags);
  }
  Hash out;
  std::memcpy(out.data(), cv, kHashSize);
  return out;
}

// Up to kBatchChunks chunks, more than one: all chunk values in one SIMD
// pass, then the parents level by level. Pairing neighbours and carrying an
// odd last value upwards builds exactly the BLAKE3 tree, whose left subtrees
// are complete.
Hash hash_batch(const uint8_t* input, size_t len, uint64_t counter, uint8_t root_flag) {
  uint8_t cvs[kBatchChunks * kHashSize];
  const uint8_t* inputs[kBatchChunks];
  const size_t full = len / kChunkSize;
  for (size_t i = 0; i < full; ++i) inputs[i] = input + i * kChunkSize;
  blake3_hash_many(inputs, full, kBlocksPerChunk, IV, counter, true, 0, CHUNK_START, CHUNK_END, cvs);
  size_t count = full;
  if (len % kChunkSize != 0) {
    const Hash last = hash_chunk(input + full * kChunkSize, len % kChunkSize, counter + full, 0);
    std::memcpy(cvs + full * kHashSize, last.data(), kHashSize);
    ++count;
  }
  uint8_t parents[kBatchChunks / 2 * kHashSize];
  while (count > 2) {
    const size_t pairs = count / 2;
    for (size_t i = 0; i < pairs; ++i) inputs[i] = cvs + i * 2 * kHashSize;
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, parents);
    if (count % 2 != 0) std::memmove(cvs + pairs * kHashSize, cvs + (count - 1) * kHashSize, kHashSize);
    std::memcpy(cvs, parents, pairs * kHashSize);
    count = pairs + count % 2;
  }
  return compress_parent(cvs, root_flag);
}

Hash hash_tree(const uint8_t* input, size_t len, uint64_t counter, uint8_t root_flag) {
  if (len <= kChunkSize) return hash_chunk(input, len, counter, root_flag);
  if (len <= kBatchChunks * kChunkSize) return hash_batch(input, len, counter, root_flag);
  const size_t left = left_len(len);
  uint8_t children[2 * kHashSize];
  const Hash l = hash_tree(input, left, counter, 0);
  const Hash r = hash_tree(input + left, len - left, counter + left / kChunkSize, 0);
  std::memcpy(children, l.data(), kHashSize);
  std::memcpy(children + kHashSize, r.data(), kHashSize);
  return compress_parent(children, root_flag);
}

// Parts of `chunks` whole chunks each (a power of two, at most kPartsChunks
// in all): their chunks in one SIMD pass per run of consecutive counters,
// then each level of parents of all parts in one pass. Neighbours pair up
// within a part because every part holds the same even number of values.
void hash_equal_parts(std::span<const Subtree> parts, size_t chunks, Hash* out) {
  uint8_t cvs[2][kPartsChunks * kHashSize];
  const uint8_t* inputs[kPartsChunks];
  uint64_t counters[kPartsChunks];
  size_t count = 0;
  for (const Subtree& part : parts) {
    for (size_t c = 0; c < chunks; ++c) {
      inputs[count] = part.input.data() + c * kChunkSize;
      counters[count++] = part.start_chunk + c;
    }
  }
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && counters[end] == counters[end - 1] + 1) ++end;
    blake3_hash_many(inputs + run, end - run, kBlocksPerChunk, IV, counters[run], true, 0, CHUNK_START,
                     CHUNK_END, cvs[0] + run * kHashSize);
    run = end;
  }
  int cur = 0;
  for (size_t per = chunks; per > 1; per /= 2) {
    const size_t pairs = count / 2;
    for (size_t i = 0; i < pairs; ++i) inputs[i] = cvs[cur] + i * 2 * kHashSize;
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, cvs[1 - cur]);
    cur = 1 - cur;
    count = pairs;
  }
  for (size_t i = 0; i < count; ++i) std::memcpy(out[i].data(), cvs[cur] + i * kHashSize, kHashSize);
}

Hash hash_tree_parallel(const uint8_t* input, size_t len, uint64_t counter, uint8_t root_flag,
                        unsigned threads) {
  if (threads <= 1 || len < 2 * kMinBytesPerThread) return hash_tree(input, len, counter, root_flag);
  const size_t left = left_len(len);
  Hash l;
  Hash r;
  {
    std::jthread worker;
    try {
      worker = std::jthread([&] { l = hash_tree_parallel(input, left, counter, 0, (threads + 1) / 2); });
    } catch (const std::system_error&) {
      // No thread to be had: the work is the same on this one.
      l = hash_tree_parallel(input, left, counter, 0, 1);
    }
    r = hash_tree_parallel(input + left, len - left, counter + left / kChunkSize, 0, threads / 2);
  }
  uint8_t children[2 * kHashSize];
  std::memcpy(children, l.data(), kHashSize);
  std::memcpy(children + kHashSize, r.data(), kHashSize);
  return compress_parent(children, root_flag);
}

}  // namespace

Hash hash(std::span<const uint8_t> input) {
  detect_cpu();
  return hash_tree(input.data(), input.size(), 0, ROOT);
}

Hash hash_parallel(std::span<const uint8_t> input, unsigned threads) {
  detect_cpu();
  return hash_tree_parallel(input.data(), input.size(), 0, ROOT, threads);
}

Hash hash_subtree(uint64_t start_chunk, std::span<const uint8_t> input, bool is_root) {
  // A root is the whole input, which starts at chunk 0.
  ROVU_CHECK(!is_root || start_chunk == 0, "a BLAKE3 root subtree starts at chunk 0");
  detect_cpu();
  return hash_tree(input.data(), input.size(), start_chunk, is_root ? ROOT : 0);
}

void hash_subtrees(std::span<const Subtree> parts, std::span<Hash> out) {
  ROVU_CHECK(out.size() == parts.size(), "one chaining value per part");
  detect_cpu();
  const auto chunks_of = [](const Subtree& p) -> size_t {
    const size_t n = p.input.size() / kChunkSize;
    const bool fits = p.input.size() % kChunkSize == 0 && std::has_single_bit(n) && n <= kPartsChunks;
    return fits ? n : 0;
  };
  for (size_t i = 0; i < parts.size();) {
    const size_t chunks = chunks_of(parts[i]);
    if (chunks == 0) {
      out[i] = hash_tree(parts[i].input.data(), parts[i].input.size(), parts[i].start_chunk, 0);
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < parts.size() && (end - i + 1) * chunks <= kPartsChunks && chunks_of(parts[end]) == chunks)
      ++end;
    hash_equal_parts(parts.subspan(i, end - i), chunks, out.data() + i);
    i = end;
  }
}

Hash parent_cv(const Hash& left, const Hash& right, bool is_root) {
  uint8_t children[2 * kHashSize];
  std::memcpy(children, left.data(), kHashSize);
  std::memcpy(children + kHashSize, right.data(), kHashSize);
  detect_cpu();
  return compress_parent(children, is_root ? ROOT : 0);
}

}  // namespace rovuvirod::crypto::blake3

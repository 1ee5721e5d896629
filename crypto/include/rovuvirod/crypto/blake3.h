// BLAKE3 in its default (unkeyed) mode, with the tree operations that hash
// parts of a larger input independently.
//
// An input is cut into 1024-byte chunks numbered from 0; chunk counters place
// a part at its offset (chunk × 1024) in the whole. A subtree is an aligned
// power-of-two run of chunks, or the tail of the input starting at such an
// alignment; its chaining value is what the BLAKE3 tree holds at that place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rovuvirod::crypto::blake3 {

inline constexpr size_t kChunkSize = 1024;
inline constexpr size_t kHashSize = 32;

using Hash = std::array<uint8_t, kHashSize>;

// The 32-byte BLAKE3 hash of the input.
Hash hash(std::span<const uint8_t> input);

// The same hash computed on up to `threads` threads; inputs too small to
// gain from it are hashed on the calling thread.
Hash hash_parallel(std::span<const uint8_t> input, unsigned threads);

// The chaining value of the subtree formed by `input` at chunk `start_chunk`
// of a larger input. With `is_root` the final compression carries the root
// flag; at start chunk 0 that result is hash(input).
Hash hash_subtree(uint64_t start_chunk, std::span<const uint8_t> input, bool is_root);

// One part of a larger input for hash_subtrees: its bytes, placed at chunk
// `start_chunk`.
struct Subtree {
  uint64_t start_chunk = 0;
  std::span<const uint8_t> input;
};

// The non-root chaining values of several parts, out[i] being
// hash_subtree(parts[i].start_chunk, parts[i].input, false). Neighbouring
// parts of the same power-of-two number of whole chunks are hashed together,
// their chunks and then their parents many at a time across SIMD lanes, so
// that many small subtrees cost about what one large one does.
void hash_subtrees(std::span<const Subtree> parts, std::span<Hash> out);

// The parent node of two child chaining values (left first): the parent's
// chaining value, or with `is_root` the root hash.
Hash parent_cv(const Hash& left, const Hash& right, bool is_root);

}  // namespace rovuvirod::crypto::blake3

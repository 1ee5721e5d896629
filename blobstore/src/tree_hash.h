// The BLAKE3 tree values of a blob's hash tree, on top of the crypto module.
#pragma once

#include <span>

#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/crypto/blake3.h"

namespace rovuvirod::blobstore::tree_hash {

inline Hash hash(std::span<const uint8_t> bytes) {
  return Hash{crypto::blake3::hash(bytes)};
}

// The chaining value of the bytes as the subtree at chunk `start_chunk`;
// with the root flag, the plain hash (start chunk 0).
inline Hash hash_subtree(uint64_t start_chunk, std::span<const uint8_t> bytes, bool is_root) {
  return Hash{crypto::blake3::hash_subtree(start_chunk, bytes, is_root)};
}

inline Hash parent_cv(const Hash& left, const Hash& right, bool is_root) {
  return Hash{crypto::blake3::parent_cv(left.bytes, right.bytes, is_root)};
}

inline Hash parent_cv(std::span<const uint8_t, 64> pair, bool is_root) {
  crypto::blake3::Hash l, r;
  std::copy(pair.begin(), pair.begin() + 32, l.begin());
  std::copy(pair.begin() + 32, pair.end(), r.begin());
  return Hash{crypto::blake3::parent_cv(l, r, is_root)};
}

}  // namespace rovuvirod::blobstore::tree_hash

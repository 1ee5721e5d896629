// The BLAKE3 tree values of a blob's hash tree, on top of the crypto module.
#pragma once

#include <bit>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/common/error.h"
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

// The root hash of a blob of known size from its bytes in order, in pieces
// of kPiece bytes (the last one whatever is left). An aligned piece of a
// power-of-two number of chunks is a whole subtree of the blob's tree, so
// each is hashed on its own and the values are joined on a stack as the
// tree's left-hand parts complete; the last piece closes the tree. A piece
// is small enough to stay in the core's cache between the read that brings
// it, its hashing and the write that copies it on, so that checking a copy
// costs about what the copy does; large enough to keep the hash's lanes full.
class StreamHash {
 public:
  static constexpr size_t kPiece = size_t{128} << 10;

  explicit StreamHash(uint64_t size) : size_(size) {}

  void add(std::span<const uint8_t> piece) {
    const uint64_t before = done_ / kPiece;
    const bool last = done_ + piece.size() == size_;
    if (done_ == 0 && last) {
      root_ = hash_subtree(0, piece, true);
    } else {
      Hash cv = hash_subtree(done_ / crypto::blake3::kChunkSize, piece, false);
      // Left neighbours that make a whole subtree now that more follows.
      while (stack_.size() > static_cast<size_t>(std::popcount(before))) {
        Hash right = stack_.back();
        stack_.pop_back();
        stack_.back() = parent_cv(stack_.back(), right, false);
      }
      if (last) {
        for (size_t i = stack_.size(); i-- > 0;) cv = parent_cv(stack_[i], cv, i == 0);
        root_ = cv;
      } else {
        stack_.push_back(cv);
      }
    }
    done_ += piece.size();
  }
  // The root once every byte was added (an empty blob needs no piece).
  std::optional<Hash> root() const {
    if (size_ == 0) return hash({});
    return done_ == size_ ? root_ : std::nullopt;
  }

 private:
  uint64_t size_;
  uint64_t done_ = 0;
  std::vector<Hash> stack_;
  std::optional<Hash> root_;
};

// Leaves whose expected values are known, checked together: hashing many
// small subtrees in one call keeps the SIMD lanes full through their inner
// parents, where one call per leaf would not.
class LeafCheck {
 public:
  void add(uint64_t start_chunk, std::span<const uint8_t> bytes, const Hash& expected, bool is_root) {
    if (is_root) root_ = parts_.size();
    parts_.push_back({start_chunk, bytes});
    expected_.push_back(expected);
  }
  size_t size() const { return parts_.size(); }
  // Empty again, keeping the room for the next run.
  void clear() {
    parts_.clear();
    expected_.clear();
    root_.reset();
  }
  // The first leaf (in the order added) whose bytes do not hash to its
  // expected value, if any.
  std::optional<size_t> first_mismatch() {
    got_.resize(parts_.size());
    if (root_) {
      ROVU_CHECK(parts_.size() == 1, "a root leaf is the whole blob, alone in its stream");
      got_[*root_] = crypto::blake3::hash_subtree(0, parts_[*root_].input, true);
    } else {
      crypto::blake3::hash_subtrees(parts_, got_);
    }
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (got_[i] != expected_[i].bytes) return i;
    }
    return std::nullopt;
  }

 private:
  std::vector<crypto::blake3::Subtree> parts_;
  std::vector<Hash> expected_;
  std::vector<crypto::blake3::Hash> got_;
  std::optional<size_t> root_;
};

}  // namespace rovuvirod::blobstore::tree_hash

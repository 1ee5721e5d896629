// Writes of an outboard's pairs, gathered into blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "file_io.h"
#include "io_error.h"

namespace rovuvirod::blobstore {

// The outboard's pairs come in post order but lie in pre order: a subtree's
// pairs fill one contiguous run, so a few blocks written back in runs take
// the place of one small write per pair.
class PairWriter {
 public:
  // Blocks of `slots` pairs, `blocks` of them held at once.
  explicit PairWriter(const StoreFile& file, size_t slots = 1024, size_t blocks = 8)
      : file_(file), slots_(slots), blocks_(blocks) {}

  Status write(uint64_t pos, std::span<const uint8_t, 64> pair) {
    const uint64_t index = pos / slots_;
    Block* block = nullptr;
    for (auto& b : blocks_)
      if (b.open && b.index == index) block = &b;
    if (block == nullptr) {
      block = &blocks_[0];
      for (auto& b : blocks_)
        if (!b.open || (block->open && b.used < block->used)) block = &b;
      ROVU_TRY(write_back(*block));
      block->index = index;
      block->open = true;
      block->bytes.resize(slots_ * 64);
      block->written.assign(slots_, false);
    }
    const size_t slot = static_cast<size_t>(pos % slots_);
    std::memcpy(block->bytes.data() + slot * 64, pair.data(), 64);
    block->written[slot] = true;
    block->used = ++clock_;
    return {};
  }

  Status flush() {
    for (auto& b : blocks_) ROVU_TRY(write_back(b));
    return {};
  }

 private:
  struct Block {
    uint64_t index = 0, used = 0;
    bool open = false;
    std::vector<bool> written;
    std::vector<uint8_t> bytes;
  };

  // Only the slots written since the block was taken: the others may hold
  // pairs written back before.
  Status write_back(Block& b) {
    if (!b.open) return {};
    for (size_t i = 0; i < slots_;) {
      if (!b.written[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < slots_ && b.written[j]) ++j;
      ROVU_TRY(
          file_.write_all_at((b.index * slots_ + i) * 64, std::span(b.bytes).subspan(i * 64, (j - i) * 64)));
      i = j;
    }
    b.open = false;
    return {};
  }

  const StoreFile& file_;
  size_t slots_;
  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
};

}  // namespace rovuvirod::blobstore

#include "rovuvirod/blobstore/bytes.h"

#include <array>
#include <bit>
#include <mutex>
#include <new>

namespace rovuvirod::blobstore {

namespace {

// Blocks of 64 KiB .. 4 MiB, one free list per power of two, each holding
// at most 16 MiB (and at least 4 blocks): enough for the blocks a transfer
// has in flight between the network, the decoder and the store.
constexpr int kMinShift = 16;
constexpr int kMaxShift = 22;
constexpr size_t kClassBytes = size_t{16} << 20;
// Blocks start on a page: the kernel's copy into a buffer and the hashing's
// 64-byte loads from it both slow down by a tenth or more when the buffer
// starts off a cache line, as the allocator's 16-byte alignment leaves it.
constexpr std::align_val_t kBlockAlign{4096};

class BlockPool {
 public:
  static BlockPool& instance() {
    // Never destroyed: buffers may be released by threads that outlive static destruction.
    static auto* pool = new BlockPool;
    return *pool;
  }

  std::shared_ptr<uint8_t[]> take(size_t size) {
    const int shift = std::max(kMinShift, static_cast<int>(std::bit_width(size - 1)));
    Class& c = classes_[static_cast<size_t>(shift - kMinShift)];
    uint8_t* block = nullptr;
    {
      std::lock_guard l(c.mu);
      if (!c.free.empty()) {
        block = c.free.back();
        c.free.pop_back();
      }
    }
    if (!block) block = static_cast<uint8_t*>(::operator new (size_t{1} << shift, kBlockAlign));
    return std::shared_ptr<uint8_t[]>(block, [this, shift](uint8_t* b) { give(shift, b); });
  }

 private:
  struct Class {
    std::mutex mu;
    std::vector<uint8_t*> free;
  };

  void give(int shift, uint8_t* block) {
    Class& c = classes_[static_cast<size_t>(shift - kMinShift)];
    const size_t keep = std::max<size_t>(4, kClassBytes >> shift);
    {
      std::lock_guard l(c.mu);
      if (c.free.size() < keep) {
        c.free.push_back(block);
        return;
      }
    }
    ::operator delete(block, kBlockAlign);
  }

  std::array<Class, kMaxShift - kMinShift + 1> classes_;
};

}  // namespace

ByteBuffer ByteBuffer::recycled(size_t size) {
  // Small buffers come from the allocator's own free lists, which stay warm.
  if (size < (size_t{1} << (kMinShift - 1)) || size > (size_t{1} << kMaxShift)) return ByteBuffer(size);
  return ByteBuffer(BlockPool::instance().take(size), size);
}

}  // namespace rovuvirod::blobstore

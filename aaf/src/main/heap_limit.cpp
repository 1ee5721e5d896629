// Replaces the C++ allocation functions of rovuvirod-aaf so that every heap
// block is charged to the tool's memory limit (memory_limit.h). The size
// charged is the block's usable size, which the unsized delete can learn
// again. Sanitizer builds keep the sanitizer's own operators.
#if !defined(ROVUVIROD_SANITIZED)

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "memory_limit.h"

namespace {

using rovuvirod::aaf::charge_memory;
using rovuvirod::aaf::release_memory;

// Allocates first and charges afterwards, because the usable size is known only once the block
// exists. A refused charge gives the block back, so a null result leaves the total unchanged.
void* take(std::size_t size, std::size_t alignment) noexcept {
  // malloc(0) may return null, which would look like exhausted memory, while operator new must
  // return a real pointer for size 0.
  if (size == 0) size = 1;
  void* block = nullptr;
  // The plain forms pass 0 and land on malloc, which already aligns for max_align_t. Blocks from
  // posix_memalign can be released with free too, so give_back serves both kinds.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (::posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block == nullptr) return nullptr;
  if (!charge_memory(::malloc_usable_size(block))) {
    std::free(block);
    return nullptr;
  }
  return block;
}

// The size must be read before free, after which the block may not be touched. It equals the size
// charged, which keeps the total balanced.
void give_back(void* block) noexcept {
  if (block == nullptr) return;
  release_memory(::malloc_usable_size(block));
  std::free(block);
}

// The throwing forms come through here, so a refused charge and a failed malloc look the same to
// the caller: std::bad_alloc.
void* must_take(std::size_t size, std::size_t alignment) {
  void* block = take(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) {
  return must_take(size, 0);
}
void* operator new[](std::size_t size) {
  return must_take(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return must_take(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return must_take(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms call take directly and report failure as null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return take(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return take(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
  give_back(block);
}
void operator delete[](void* block) noexcept {
  give_back(block);
}
// The size passed in is ignored: it is the requested size, and the charge was made on the usable
// one, which can be larger.
void operator delete(void* block, std::size_t) noexcept {
  give_back(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  give_back(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  give_back(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  give_back(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  give_back(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  give_back(block);
}

#endif  // !ROVUVIROD_SANITIZED

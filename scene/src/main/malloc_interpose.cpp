// Interposes the C allocation functions for the whole process, so that every
// heap block (our own, the C++ runtime's and the C libraries') is charged to
// CeilingAllocator. Each block carries a 16-byte header before the caller's
// pointer: the requested size and the distance back to the heap block.
//
// The throwing forms of operator new end the process with "memory allocation
// of <n> bytes failed" instead of throwing: a refused infallible allocation
// is the end of the run, except inside a FallibleRegion, where they throw. Code that can fail gracefully
// reserves through ReservedBytes or calls malloc and checks for null.
//
// Sanitizer builds keep the sanitizer's allocator: nothing is interposed.
#if !defined(ROVUVIROD_SANITIZED)

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "alloc/ceiling_allocator.h"

using rovuvirod::scene::CeilingAllocator;

namespace {

struct Header {
  std::size_t size;
  std::size_t offset;  // from the heap block's start to the caller's pointer
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* user) {
  return reinterpret_cast<Header*>(static_cast<char*>(user) - sizeof(Header));
}

void* block_alloc(std::size_t size, std::size_t alignment, bool zeroed) {
  std::size_t head = alignment <= 16 ? 16 : alignment;
  if (size > SIZE_MAX - head) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!CeilingAllocator::charge(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* raw = alignment <= 16 ? (zeroed ? CeilingAllocator::heap_alloc_zeroed(size + head)
                                        : CeilingAllocator::heap_alloc(size + head))
                              : CeilingAllocator::heap_alloc_aligned(alignment, size + head);
  if (raw == nullptr) {
    CeilingAllocator::uncharge(size);
    errno = ENOMEM;
    return nullptr;
  }
  void* user = static_cast<char*>(raw) + head;
  *header_of(user) = Header{size, head};
  if (zeroed && alignment > 16) std::memset(user, 0, size);
  return user;
}

void block_free(void* user) {
  if (user == nullptr) return;
  Header header = *header_of(user);
  CeilingAllocator::heap_free(static_cast<char*>(user) - header.offset);
  CeilingAllocator::uncharge(header.size);
}

bool valid_alignment(std::size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

void* must_alloc(std::size_t size, std::size_t alignment) {
  void* block = block_alloc(size, alignment, false);
  if (block == nullptr) rovuvirod::scene::allocation_refused(size);
  return block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return block_alloc(size, 16, false);
}

void free(void* block) {
  block_free(block);
}

void* calloc(std::size_t count, std::size_t size) {
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return block_alloc(total, 16, true);
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return block_alloc(size, 16, false);
  if (size == 0) {
    block_free(block);
    return nullptr;
  }
  Header header = *header_of(block);
  if (header.offset != 16) {  // an over-aligned block: move it
    void* moved = block_alloc(size, 16, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, header.size < size ? header.size : size);
    block_free(block);
    return moved;
  }
  if (size > SIZE_MAX - 16) {
    errno = ENOMEM;
    return nullptr;
  }
  void* raw = CeilingAllocator::realloc(static_cast<char*>(block) - 16, header.size + 16, size + 16);
  if (raw == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // CeilingAllocator::realloc charged the difference of the heap sizes, which
  // is the difference of the requested sizes.
  void* user = static_cast<char*>(raw) + 16;
  header_of(user)->size = size;
  return user;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* block = block_alloc(size, alignment, false);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return block_alloc(size, alignment, false);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return aligned_alloc(alignment, size);
}

void* valloc(std::size_t size) {
  return block_alloc(size, 4096, false);
}

void* pvalloc(std::size_t size) {
  if (size > SIZE_MAX - 4095) {
    errno = ENOMEM;
    return nullptr;
  }
  return block_alloc((size + 4095) & ~std::size_t{4095}, 4096, false);
}

std::size_t malloc_usable_size(void* block) {
  return block == nullptr ? 0 : header_of(block)->size;
}

}  // extern "C"

void* operator new(std::size_t size) {
  return must_alloc(size, 16);
}
void* operator new[](std::size_t size) {
  return must_alloc(size, 16);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return must_alloc(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return must_alloc(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return block_alloc(size, 16, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return block_alloc(size, 16, false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return block_alloc(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return block_alloc(size, static_cast<std::size_t>(alignment), false);
}
void operator delete(void* block) noexcept {
  block_free(block);
}
void operator delete[](void* block) noexcept {
  block_free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  block_free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  block_free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  block_free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  block_free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  block_free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  block_free(block);
}

#endif  // !ROVUVIROD_SANITIZED

// Interposes the C allocation functions for the whole process, so that every
// heap block (our own, the C++ runtime's and the C libraries') is charged to
// CeilingAllocator. Each block carries a 16-byte header before the caller's
// pointer: the requested size and the distance back to the heap block.
//
// A block is charged what it takes of the heap, not what was asked for: the
// header and the heap's own size word, rounded to the heap's 16-byte chunks.
// A conversion's lists of small blocks (paths, names, hash nodes) would
// otherwise take up to twice what the ceiling sees.
//
// The throwing forms of operator new end the process with "memory allocation
// of <n> bytes failed" instead of throwing: a refused infallible allocation
// is the end of the run, except inside a FallibleRegion, where they throw
// (or, while an exception unwinds, go past the ceiling). Code that can fail
// gracefully reserves through ReservedBytes or calls malloc and checks for null.
//
// Sanitizer builds keep the sanitizer's malloc, which cannot be replaced:
// there only operator new and delete are charged (with an estimate of the
// sanitizer's own cost of a block), and C libraries allocate unseen.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc/ceiling_allocator.h"

#if defined(ROVUVIROD_SANITIZED)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's sanitizer runtime has the call but ships no header for it.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif
#endif

using rovuvirod::scene::CeilingAllocator;

namespace {

#if !defined(ROVUVIROD_SANITIZED)

struct Header {
  std::size_t size;
  std::size_t offset;  // from the heap block's start to the caller's pointer
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* user) {
  return reinterpret_cast<Header*>(static_cast<char*>(user) - sizeof(Header));
}

// The heap's chunk for a block of `size` bytes after a header of `head`
// bytes: one size word more, rounded up to 16, at least 32. The leading and
// trailing spare of an over-aligned block goes back to the heap.
constexpr std::size_t footprint(std::size_t size, std::size_t head) {
  const std::size_t n = (size + head + sizeof(std::size_t) + 15) & ~std::size_t{15};
  return n < 32 ? 32 : n;
}
static_assert(footprint(0, 16) == 32 && footprint(8, 16) == 32 && footprint(9, 16) == 48);
static_assert(footprint(1000, 16) == 1024);

// `past_ceiling`: charged whatever the ceiling says (a waived refusal).
void* block_alloc(std::size_t size, std::size_t alignment, bool zeroed, bool past_ceiling = false) {
  std::size_t head = alignment <= 16 ? 16 : alignment;
  if (size > SIZE_MAX - head - 32) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t charged = footprint(size, head);
  if (past_ceiling) {
    CeilingAllocator::charge_past_ceiling(charged);
  } else if (!CeilingAllocator::charge(charged)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* raw = alignment <= 16 ? (zeroed ? CeilingAllocator::heap_alloc_zeroed(size + head)
                                        : CeilingAllocator::heap_alloc(size + head))
                              : CeilingAllocator::heap_alloc_aligned(alignment, size + head);
  if (raw == nullptr) {
    CeilingAllocator::uncharge(charged);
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
  CeilingAllocator::uncharge(footprint(header.size, header.offset));
}

#else

// What the sanitizer's allocator takes for a block: the block rounded to 16
// bytes behind its left redzone (which holds the chunk header, 16 bytes for
// the smallest blocks and growing with the size up to 2 KiB), then a quarter
// more for its size classes and the shadow bytes.
constexpr std::size_t footprint(std::size_t size) {
  const std::size_t redzone = size <= 48      ? 16
                              : size <= 96    ? 32
                              : size <= 448   ? 64
                              : size <= 3968  ? 128
                              : size <= 16128 ? 256
                              : size <= 32256 ? 512
                              : size <= 64512 ? 1024
                                              : 2048;
  const std::size_t chunk = ((size + 15) & ~std::size_t{15}) + redzone;
  return chunk + chunk / 4;
}

void* block_alloc(std::size_t size, std::size_t alignment, bool zeroed, bool past_ceiling = false) {
  if (size > SIZE_MAX / 2) return nullptr;
  // aligned_alloc wants a multiple of the alignment.
  if (alignment > 16) size = (size + alignment - 1) / alignment * alignment;
  const std::size_t charged = footprint(size);
  if (past_ceiling)
    CeilingAllocator::charge_past_ceiling(charged);
  else if (!CeilingAllocator::charge(charged))
    return nullptr;
  void* block = alignment <= 16 ? std::malloc(size) : std::aligned_alloc(alignment, size);
  if (block == nullptr) {
    CeilingAllocator::uncharge(charged);
    return nullptr;
  }
  if (zeroed) std::memset(block, 0, size);
  return block;
}

void block_free(void* block) {
  if (block == nullptr) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  std::free(block);
  CeilingAllocator::uncharge(footprint(size));
}

#endif

void* must_alloc(std::size_t size, std::size_t alignment) {
  void* block = block_alloc(size, alignment, false);
  if (block == nullptr && (rovuvirod::scene::refusal_waived() || rovuvirod::scene::refusal_held(size)))
    block = block_alloc(size, alignment, false, true);
  if (block == nullptr) rovuvirod::scene::allocation_refused(size);
  return block;
}

}  // namespace

#if !defined(ROVUVIROD_SANITIZED)

namespace {

bool valid_alignment(std::size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// A block for the C functions: refused above the ceiling, unless a
// CeilingWaiver lives on the thread.
void* c_block_alloc(std::size_t size, std::size_t alignment, bool zeroed) {
  return block_alloc(size, alignment, zeroed, rovuvirod::scene::ceiling_waiver_active());
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return c_block_alloc(size, 16, false);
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
  return c_block_alloc(total, 16, true);
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return c_block_alloc(size, 16, false);
  if (size == 0) {
    block_free(block);
    return nullptr;
  }
  Header header = *header_of(block);
  if (header.offset != 16) {  // an over-aligned block: move it
    void* moved = c_block_alloc(size, 16, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, header.size < size ? header.size : size);
    block_free(block);
    return moved;
  }
  if (size > SIZE_MAX - 48) {
    errno = ENOMEM;
    return nullptr;
  }
  // Growth is charged first and refused without touching the block.
  const std::size_t old_charge = footprint(header.size, 16), new_charge = footprint(size, 16);
  if (new_charge > old_charge) {
    if (rovuvirod::scene::ceiling_waiver_active()) {
      CeilingAllocator::charge_past_ceiling(new_charge - old_charge);
    } else if (!CeilingAllocator::charge(new_charge - old_charge)) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  void* raw = CeilingAllocator::heap_realloc(static_cast<char*>(block) - 16, size + 16);
  if (raw == nullptr) {
    if (new_charge > old_charge) CeilingAllocator::uncharge(new_charge - old_charge);
    errno = ENOMEM;
    return nullptr;
  }
  if (new_charge < old_charge) CeilingAllocator::uncharge(old_charge - new_charge);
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
  void* block = c_block_alloc(size, alignment, false);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return c_block_alloc(size, alignment, false);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return aligned_alloc(alignment, size);
}

void* valloc(std::size_t size) {
  return c_block_alloc(size, 4096, false);
}

void* pvalloc(std::size_t size) {
  if (size > SIZE_MAX - 4095) {
    errno = ENOMEM;
    return nullptr;
  }
  return c_block_alloc((size + 4095) & ~std::size_t{4095}, 4096, false);
}

std::size_t malloc_usable_size(void* block) {
  return block == nullptr ? 0 : header_of(block)->size;
}

}  // extern "C"

#endif  // !ROVUVIROD_SANITIZED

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

#include "alloc/ceiling_allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#if !defined(ROVUVIROD_SANITIZED)
// glibc's own allocator, beneath the interposed malloc of the program.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
#endif

namespace rovuvirod::scene {
namespace {

std::atomic<uint64_t> g_allocated{0};
std::atomic<uint64_t> g_peak{0};
// Written once by the main thread before other threads exist.
uint64_t g_ceiling = CeilingAllocator::kNoCeiling;
#if !defined(ROVUVIROD_SANITIZED)
// Set once by the main thread before other threads exist.
bool g_retaining = false;
#endif

constexpr char kRefusal[] = "rovuvirod-scene: memory soft ceiling refused an allocation\n";
static_assert(sizeof kRefusal - 1 == 59);

}  // namespace

namespace {

void raise_peak(uint64_t total) {
  uint64_t seen = g_peak.load();
  while (total > seen && !g_peak.compare_exchange_weak(seen, total)) {
  }
}

}  // namespace

bool CeilingAllocator::charge(uint64_t n) {
  uint64_t old = g_allocated.fetch_add(n);
  uint64_t total = old + n < old ? UINT64_MAX : old + n;
  if (total > g_ceiling) {
    g_allocated.fetch_sub(n);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kRefusal, sizeof kRefusal - 1);
    return false;
  }
  raise_peak(total);
  return true;
}

void CeilingAllocator::charge_past_ceiling(uint64_t n) {
  raise_peak(g_allocated.fetch_add(n) + n);
}

void CeilingAllocator::uncharge(uint64_t n) {
  g_allocated.fetch_sub(n);
}
void CeilingAllocator::set_soft_ceiling(uint64_t ceiling) {
  g_ceiling = ceiling;
}
uint64_t CeilingAllocator::soft_ceiling() {
  return g_ceiling;
}
uint64_t CeilingAllocator::allocated() {
  return g_allocated.load();
}
uint64_t CeilingAllocator::peak() {
  return g_peak.load();
}

void CeilingAllocator::retain_freed_memory() {
#if !defined(ROVUVIROD_SANITIZED)
  // Every block from the main heap (no separate mappings that a free would
  // return), and no trimming of its top. The USD reader thread shares that
  // heap: a thread's own heap grows a page at a time, one system call each,
  // and keeps what it freed apart from the main heap's.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_ARENA_MAX, 1);
  g_retaining = true;
#endif
}

#if defined(ROVUVIROD_SANITIZED)
// Sanitizer builds keep the sanitizer's allocator underneath.
void* CeilingAllocator::heap_alloc(std::size_t size) {
  return std::malloc(size);
}
void CeilingAllocator::prepare_heap(std::size_t) {}
void* CeilingAllocator::heap_alloc_zeroed(std::size_t size) {
  return std::calloc(1, size);
}
void* CeilingAllocator::heap_realloc(void* block, std::size_t size) {
  return std::realloc(block, size);
}
void* CeilingAllocator::heap_alloc_aligned(std::size_t alignment, std::size_t size) {
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void CeilingAllocator::heap_free(void* block) {
  std::free(block);
}
#else
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;

// A large block gets its pages at once: first touches page by page cost a
// fault each, which dominates the work of a phase that fills a list of
// hundreds of megabytes once (and far more so under a hypervisor). Pages
// already present are left as they are; a kernel without the advice leaves
// the pages to the first touch. Small pages: populating a block in huge
// ones was measured at four times the cost (fresh 2 MiB pages to zero),
// and the phases that read the block gained nothing from them.
//
// Retained, the heap keeps every page it was given until a trim: a block
// that lies within one populated before has its pages still, and asking for
// them again would walk its page tables for nothing (a phase's large lists
// mostly land in the pages of the phase before's). Such ranges are kept
// here, the last few, merged where they touch.
class PopulatedRanges {
 public:
  bool covers(std::uintptr_t begin, std::uintptr_t end) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i)
      if (ranges_[i].begin <= begin && end <= ranges_[i].end) return true;
    return false;
  }
  void add(std::uintptr_t begin, std::uintptr_t end) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count_;) {
      if (ranges_[i].begin <= end && begin <= ranges_[i].end) {
        begin = std::min(begin, ranges_[i].begin), end = std::max(end, ranges_[i].end);
        ranges_[i] = ranges_[--count_];
      } else {
        ++i;
      }
    }
    if (count_ == kRanges) std::copy(ranges_ + 1, ranges_ + kRanges, ranges_), --count_;  // the oldest goes
    ranges_[count_++] = {begin, end};
  }
  // After a trim, whose pages went back.
  void clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
  }

 private:
  struct Range {
    std::uintptr_t begin, end;
  };
  static constexpr std::size_t kRanges = 16;
  std::mutex mutex_;
  Range ranges_[kRanges]{};
  std::size_t count_ = 0;
};
constinit PopulatedRanges g_populated;

void* backed(void* block, std::size_t size) {
  if (block == nullptr || size < kLargeBlock) return block;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
  if (g_retaining && g_populated.covers(begin, end)) return block;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  if (g_retaining) g_populated.add(begin, end);
  return block;
}

// Before a large block that takes the heap past half its ceiling, the
// pages of the heap's free blocks go back to the system (the blocks stay in
// the heap). Everything freed keeps its pages for later blocks, large lists
// included: a phase builds its lists in the pages of those the phase before
// it freed, where fresh pages would each be faulted in and zeroed again
// (a tenth of a run). Those pages add up to resident memory that the
// ceiling no longer counts (up to 7% of the limit in instancer scenes from
// the small blocks alone). A job's peak comes with a large block, so that
// is when they are given back, and near its limit the resident peak stays
// that of the live blocks. Below half the ceiling they cannot take the job
// past its limit, and there the giving back, with the pages faulted in
// again later, would cost up to a sixth of the run. The block is charged
// already.
void release_free_pages(std::size_t size) {
  if (!g_retaining || size < kLargeBlock || g_ceiling == CeilingAllocator::kNoCeiling) return;
  if (g_allocated.load(std::memory_order_relaxed) > g_ceiling / 2) {
    ::malloc_trim(0);
    g_populated.clear();
  }
}

}  // namespace

void* CeilingAllocator::heap_alloc(std::size_t size) {
  release_free_pages(size);
  return backed(__libc_malloc(size), size);
}
// The block comes from the top of the heap unless a freed one fits; either
// way, once freed it stays in the heap, backed.
void CeilingAllocator::prepare_heap(std::size_t bytes) {
  if (!g_retaining || bytes < kLargeBlock) return;
  __libc_free(backed(__libc_malloc(bytes), bytes));
}
void* CeilingAllocator::heap_alloc_zeroed(std::size_t size) {
  release_free_pages(size);
  return backed(__libc_calloc(1, size), size);
}
void* CeilingAllocator::heap_realloc(void* block, std::size_t size) {
  release_free_pages(size);
  return backed(__libc_realloc(block, size), size);
}
void* CeilingAllocator::heap_alloc_aligned(std::size_t alignment, std::size_t size) {
  release_free_pages(size);
  return __libc_memalign(alignment, size);
}
void CeilingAllocator::heap_free(void* block) {
  __libc_free(block);
}
#endif

std::uint64_t HeapSteps::before(std::uint64_t bytes) {
  constexpr std::uint64_t kMinStep = std::uint64_t{4} << 20, kMaxStep = std::uint64_t{16} << 20;
  taken_ = taken_ + bytes < bytes ? ~std::uint64_t{0} : taken_ + bytes;
  if (prepared_ >= bytes) {
    prepared_ -= bytes;
    return 0;
  }
  prepared_ = 0;
  const std::uint64_t rest = limit_ > taken_ ? limit_ - taken_ : 0;
  const std::uint64_t step = std::min({std::max(taken_, expected_), kMaxStep, bytes + rest});
  if (step < kMinStep || bytes > step / 2) return 0;
  CeilingAllocator::prepare_heap(static_cast<std::size_t>(step));
  prepared_ = step - bytes;
  return step;
}

namespace {

// Alignment above 16: a heap block of size + alignment; the caller's pointer
// is the first multiple of the alignment strictly above its start, and the 8
// bytes before it hold the start.
void* aligned_block(std::size_t size, std::size_t alignment, bool zeroed) {
  if (size > SIZE_MAX - alignment) return nullptr;
  void* raw = zeroed ? CeilingAllocator::heap_alloc_zeroed(size + alignment)
                     : CeilingAllocator::heap_alloc(size + alignment);
  if (raw == nullptr) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t user = (start / alignment + 1) * alignment;
  std::memcpy(reinterpret_cast<void*>(user - sizeof(void*)), &raw, sizeof raw);
  return reinterpret_cast<void*>(user);
}

void* alloc_impl(std::size_t size, std::size_t alignment, bool zeroed) {
  if (!CeilingAllocator::charge(size)) return nullptr;
  void* block = alignment <= 16 ? (zeroed ? CeilingAllocator::heap_alloc_zeroed(size)
                                          : CeilingAllocator::heap_alloc(size))
                                : aligned_block(size, alignment, zeroed);
  if (block == nullptr) CeilingAllocator::uncharge(size);
  return block;
}

}  // namespace

void* CeilingAllocator::alloc(std::size_t size, std::size_t alignment) {
  return alloc_impl(size, alignment, false);
}

void* CeilingAllocator::alloc_zeroed(std::size_t size, std::size_t alignment) {
  return alloc_impl(size, alignment, true);
}

void* CeilingAllocator::realloc(void* block, std::size_t old_size, std::size_t new_size) {
  std::size_t growth = new_size > old_size ? new_size - old_size : 0;
  if (growth > 0 && !charge(growth)) return nullptr;
  void* moved = heap_realloc(block, new_size);
  if (moved == nullptr) {
    uncharge(growth);
    return nullptr;
  }
  if (new_size < old_size) uncharge(old_size - new_size);
  return moved;
}

void CeilingAllocator::dealloc(void* block, std::size_t size, std::size_t alignment) {
  if (block == nullptr) return;
  if (alignment > 16) {
    void* raw;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof raw);
    heap_free(raw);
  } else {
    heap_free(block);
  }
  uncharge(size);
}

void allocation_failed(std::size_t size) {
  char text[64] = "memory allocation of ";
  std::size_t at = std::strlen(text);
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (n > 0) text[at++] = digits[--n];
  constexpr char kTail[] = " bytes failed\n";
  std::memcpy(text + at, kTail, sizeof kTail - 1);
  at += sizeof kTail - 1;
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, at);
  std::abort();
}

namespace {
thread_local unsigned t_fallible_depth = 0;
thread_local std::size_t t_refused_bytes = 0;
thread_local std::uint64_t t_refused_in_use = 0;
thread_local std::uint64_t t_refusals = 0;
thread_local unsigned t_waived_depth = 0;
thread_local unsigned t_holding_depth = 0;
thread_local bool t_held = false;
thread_local std::size_t t_held_bytes = 0;

void drop_held_refusal() {
  t_held = false;
  t_held_bytes = 0;
}

}  // namespace

FallibleRegion::FallibleRegion() {
  ++t_fallible_depth;
}
FallibleRegion::~FallibleRegion() {
  if (--t_fallible_depth == 0) drop_held_refusal();
}
bool FallibleRegion::active() {
  return t_fallible_depth != 0;
}
void FallibleRegion::throw_held_refusal() {
  if (!t_held) return;
  drop_held_refusal();
  throw std::bad_alloc();
}
std::size_t FallibleRegion::refused_bytes() {
  return t_refused_bytes;
}
std::uint64_t FallibleRegion::refused_in_use() {
  return t_refused_in_use;
}
std::uint64_t FallibleRegion::refusals() {
  return t_refusals;
}

void allocation_refused(std::size_t size) {
  if (t_fallible_depth == 0) allocation_failed(size);
  drop_held_refusal();
  t_refused_bytes = size;
  t_refused_in_use = CeilingAllocator::allocated();
  ++t_refusals;
  throw std::bad_alloc();
}

CeilingWaiver::CeilingWaiver() {
  ++t_waived_depth;
}
CeilingWaiver::~CeilingWaiver() {
  --t_waived_depth;
}

bool ceiling_waiver_active() {
  return t_waived_depth != 0;
}

bool refusal_waived() {
  return t_waived_depth != 0 || (t_fallible_depth != 0 && std::uncaught_exceptions() > 0);
}

RefusalHolding::RefusalHolding() {
  ++t_holding_depth;
}
RefusalHolding::~RefusalHolding() {
  --t_holding_depth;
}

bool refusal_held(std::size_t size) {
  // A block is charged its heap chunk, at most this much beside its size
  // (more for the largest held blocks in sanitizer builds).
  constexpr std::size_t kChunk = 64;
  if (t_fallible_depth == 0 || t_holding_depth == 0 || size > FallibleRegion::kHeldBlock ||
      t_held_bytes + size + kChunk > FallibleRegion::kHeldBytes)
    return false;
  if (!t_held) {
    t_held = true;
    t_refused_bytes = size;
    t_refused_in_use = CeilingAllocator::allocated();
    ++t_refusals;
  }
  t_held_bytes += size + kChunk;
  return true;
}

void* mesh_alloc_hook(std::size_t size) {
  constexpr uint64_t kLargest = (uint64_t{1} << 63) - 32;
  if (size > kLargest) allocation_refused(size);
  if (!CeilingAllocator::charge(size + 16)) allocation_refused(size);
  void* raw = CeilingAllocator::heap_alloc(size + 16);
  if (raw == nullptr) {
    CeilingAllocator::uncharge(size + 16);
    allocation_refused(size);
  }
  uint64_t stored = size;
  std::memcpy(raw, &stored, sizeof stored);
  return static_cast<char*>(raw) + 16;
}

void mesh_free_hook(void* block) {
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - 16;
  uint64_t size;
  std::memcpy(&size, raw, sizeof size);
  CeilingAllocator::heap_free(raw);
  CeilingAllocator::uncharge(size + 16);
}

ReservedBytes ReservedBytes::reserve(std::size_t size) {
  ReservedBytes out;
  out.size_ = size;
  if (size != 0) out.data_ = static_cast<uint8_t*>(CeilingAllocator::alloc(size, 1));
  return out;
}

ReservedBytes::ReservedBytes(ReservedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReservedBytes& ReservedBytes::operator=(ReservedBytes&& other) noexcept {
  if (this != &other) {
    CeilingAllocator::dealloc(data_, data_ ? size_ : 0, 1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReservedBytes::~ReservedBytes() {
  CeilingAllocator::dealloc(data_, size_, 1);
}

}  // namespace rovuvirod::scene

// The process allocator's accounting: every heap block of rovuvirod-scene is
// charged here (the program interposes malloc and friends, see
// main/malloc_interpose.cpp), and any charge that would lift the total above
// the soft ceiling is refused. The peak is what the phase timings report.
//
// The three counters are process-wide atomics; the ceiling is written once by
// the run before it starts threads. Nothing here takes a lock or allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace rovuvirod::scene {

class CeilingAllocator {
 public:
  static constexpr uint64_t kNoCeiling = UINT64_MAX;

  // Block operations on the process heap, with the accounting. Sizes are the
  // ones the caller asked for; the heap's own overhead is not counted.
  static void* alloc(std::size_t size, std::size_t alignment);
  static void* alloc_zeroed(std::size_t size, std::size_t alignment);
  // Null leaves the old block valid and charged.
  static void* realloc(void* block, std::size_t old_size, std::size_t new_size);
  static void dealloc(void* block, std::size_t size, std::size_t alignment);

  // Adds n to the total; above the ceiling it takes n off again, writes the
  // refusal message to standard error in one write and returns false.
  static bool charge(uint64_t n);
  // Adds n whatever the ceiling (a waived refusal, see FallibleRegion).
  static void charge_past_ceiling(uint64_t n);
  static void uncharge(uint64_t n);

  static void set_soft_ceiling(uint64_t ceiling);
  static uint64_t soft_ceiling();
  static uint64_t allocated();
  static uint64_t peak();

  // Makes the process heap keep what is freed for later blocks, large ones
  // included, pages and all, instead of handing it back to the system: a
  // one-job process whose phases free and allocate lists of hundreds of
  // megabytes would otherwise pay for fresh pages (each one faulted in and
  // zeroed by the kernel) at every phase. Call before the first large
  // allocation. The resident memory is then that of the heap's extent, not
  // of its live blocks; past half the ceiling the free blocks' pages go back
  // before each large block, so near its limit a job holds what it uses.
  static void retain_freed_memory();

  // With freed memory retained: gives the top of the heap `bytes` of
  // resident pages at once, for the many small blocks that follow, which
  // would otherwise each fault in fresh pages one by one. Without it, or
  // for less than a large block, nothing.
  // Keep `bytes` at most 16 MiB: a thread's heaps are 64 MiB each, and a
  // block that fits none is mapped apart and unmapped again when freed.
  static void prepare_heap(std::size_t bytes);

  // The raw process heap underneath, without accounting.
  static void* heap_alloc(std::size_t size);
  static void* heap_alloc_zeroed(std::size_t size);
  static void* heap_realloc(void* block, std::size_t size);
  static void* heap_alloc_aligned(std::size_t alignment, std::size_t size);
  static void heap_free(void* block);
};

// "memory allocation of <n> bytes failed", then abort(): the end of a
// process whose infallible allocation was refused. Never allocates.
[[noreturn]] void allocation_failed(std::size_t size);

// Prepares the heap for a run of many blocks of a few hundred kilobytes or
// less, each at the top of a growing heap: their pages come in a few large
// steps (a step the size of what the run took so far, from 4 to 16 MiB)
// instead of faulting in one by one. A short run is left alone, and so is a
// block big enough to be a large block of its own. A run known to take at
// most `limit` bytes gets no step past them: pages prepared and never taken
// would add to the resident peak. A run known to take about `expected`
// bytes is not short: its first step is as large as a later one would be,
// up to what it expects, instead of its first 4 MiB faulting in page by page.
class HeapSteps {
 public:
  explicit HeapSteps(std::uint64_t limit = UINT64_MAX, std::uint64_t expected = 0)
      : limit_(limit), expected_(expected) {}

  // Before a block of `bytes` of the run; the bytes of the step it
  // prepared, or 0.
  std::uint64_t before(std::uint64_t bytes);

 private:
  std::uint64_t limit_;
  std::uint64_t expected_;
  std::uint64_t taken_ = 0;     // bytes of the run so far
  std::uint64_t prepared_ = 0;  // prepared and not yet taken
};

// While one of these lives on a thread, a refused infallible allocation on
// that thread (operator new, the meshoptimizer hooks) throws std::bad_alloc
// instead of ending the process. Every phase whose work grows with the input
// runs inside one, and so does the USD reader thread, so that a job over its
// memory limit ends with a report. Nests; move-less.
//
// While an exception unwinds the thread, a refused operator new is granted
// past the ceiling instead: destructors allocate little, and one that threw
// would end the process.
//
// A destructor may also meet the first refusal: nlohmann's lists the
// children of a container on the heap, and the glTF writer destroys such
// temporaries all the time. So under a RefusalHolding (the writer), a
// refused block of at most kHeldBlock bytes is granted past the ceiling
// too, up to kHeldBytes in all, and the refusal is held: the thread's next
// throw_held_refusal(), called where a throw is safe (between the elements
// the writer writes, and where a region's work returns), or its next
// refusal of a larger block throws it. The outermost region's end drops a
// refusal still held (refusals() has counted it). Elsewhere code goes on
// to C libraries whose refused malloc may be fatal, so refusals throw.
class FallibleRegion {
 public:
  static constexpr std::size_t kHeldBlock = 1024;
  static constexpr std::size_t kHeldBytes = 32 << 10;

  FallibleRegion();
  ~FallibleRegion();
  FallibleRegion(const FallibleRegion&) = delete;
  FallibleRegion& operator=(const FallibleRegion&) = delete;

  static bool active();
  // Throws std::bad_alloc when a refusal is held on this thread.
  static void throw_held_refusal();
  // The size of the last refusal that threw on this thread, and the bytes
  // in use when it came.
  static std::size_t refused_bytes();
  static std::uint64_t refused_in_use();
  // How many refusals have thrown on this thread: code that a library may
  // have caught one in compares it before and after.
  static std::uint64_t refusals();
};

// Inside a FallibleRegion: throws std::bad_alloc, remembering the size.
// Outside: allocation_failed(size).
[[noreturn]] void allocation_refused(std::size_t size);

// While one of these lives on a thread, a refused infallible allocation of
// that thread is granted past the ceiling: for the few bytes that describe a
// refusal that was just caught. Nests; move-less.
class CeilingWaiver {
 public:
  CeilingWaiver();
  ~CeilingWaiver();
  CeilingWaiver(const CeilingWaiver&) = delete;
  CeilingWaiver& operator=(const CeilingWaiver&) = delete;
};

// Whether a refused infallible allocation of this thread is to be granted
// past the ceiling: under a CeilingWaiver, or inside a FallibleRegion while
// an exception unwinds.
bool refusal_waived();

// Whether a CeilingWaiver lives on this thread: the C allocation functions
// then grant what they would refuse (a C library's bounded set-up that
// cannot survive a refusal, see the USD reader thread).
bool ceiling_waiver_active();

// While one lives on a thread, small refusals there are held (see
// FallibleRegion). Nests; move-less.
class RefusalHolding {
 public:
  RefusalHolding();
  ~RefusalHolding();
  RefusalHolding(const RefusalHolding&) = delete;
  RefusalHolding& operator=(const RefusalHolding&) = delete;
};

// Whether a refused infallible allocation of `size` bytes is granted past
// the ceiling with its refusal held (see FallibleRegion); records it if so.
bool refusal_held(std::size_t size);

// The hooks handed to meshoptimizer: 16-byte header holding the size,
// never return null (refusal aborts).
void* mesh_alloc_hook(std::size_t size);
void mesh_free_hook(void* block);

// A byte buffer reserved fallibly: empty data() when the ceiling or the heap
// refused. Owns its block; move-only.
class ReservedBytes {
 public:
  ReservedBytes() = default;
  static ReservedBytes reserve(std::size_t size);
  ReservedBytes(ReservedBytes&& other) noexcept;
  ReservedBytes& operator=(ReservedBytes&& other) noexcept;
  ReservedBytes(const ReservedBytes&) = delete;
  ReservedBytes& operator=(const ReservedBytes&) = delete;
  ~ReservedBytes();

  bool ok() const { return data_ != nullptr || size_ == 0; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes read once and shared, read-only, by every user.
using SharedBytes = std::shared_ptr<const ReservedBytes>;

}  // namespace rovuvirod::scene

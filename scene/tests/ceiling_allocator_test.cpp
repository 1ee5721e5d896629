// Runs with malloc interposed (as in the program), so the C allocation
// functions are charged too. Each test measures deltas of the process-wide
// counters; nothing else allocates between the measured statements.
#include "alloc/ceiling_allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene {
namespace {

// Sanitizer builds keep the sanitizer's allocator: nothing is interposed.
#if defined(ROVUVIROD_SANITIZED)
#define REQUIRE_INTERPOSITION() GTEST_SKIP() << "malloc is not interposed in sanitizer builds"
#else
#define REQUIRE_INTERPOSITION() (void)0
#endif

class CeilingTest : public ::testing::Test {
 protected:
  void TearDown() override { CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling); }

  // Lifts the peak to `ceiling - headroom` with one block, so that the peak
  // checks below do not depend on what the process did before.
  void fill_to_headroom(uint64_t headroom) {
    uint64_t base = CeilingAllocator::allocated();
    ceiling_ = std::max(base, CeilingAllocator::peak()) + 4096;
    CeilingAllocator::set_soft_ceiling(ceiling_);
    filler_ = CeilingAllocator::alloc(ceiling_ - headroom - base, 8);
    filler_size_ = ceiling_ - headroom - base;
    ASSERT_NE(filler_, nullptr);
  }
  void release_filler() { CeilingAllocator::dealloc(filler_, filler_size_, 8); }

  uint64_t ceiling_ = 0;
  void* filler_ = nullptr;
  uint64_t filler_size_ = 0;
};

// A block is charged what it takes of the heap: its size, the 16-byte
// header (or the alignment) and the heap's size word, in 16-byte chunks of
// at least 32 bytes.
TEST_F(CeilingTest, ChargesWhatBlocksTakeOfTheHeap) {
  REQUIRE_INTERPOSITION();
  uint64_t base = CeilingAllocator::allocated();
  void* a = std::malloc(1000);
  EXPECT_EQ(CeilingAllocator::allocated(), base + 1024);
  EXPECT_EQ(malloc_usable_size(a), 1000u);
  a = std::realloc(a, 3000);
  EXPECT_EQ(CeilingAllocator::allocated(), base + 3024);
  a = std::realloc(a, 10);
  EXPECT_EQ(CeilingAllocator::allocated(), base + 48);
  void* b = nullptr;
  ASSERT_EQ(posix_memalign(&b, 256, 500), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u);
  void* c = std::calloc(25, 4);
  EXPECT_EQ(static_cast<unsigned char*>(c)[99], 0);
  auto* d = new std::string(200, 'x');
  static_assert(sizeof(std::string) == 32);
  EXPECT_EQ(CeilingAllocator::allocated(), base + 48 + 768 + 128 + 64 + 240);
  delete d;
  std::free(c);
  std::free(b);
  std::free(a);
  EXPECT_EQ(CeilingAllocator::allocated(), base);

  void* e = CeilingAllocator::alloc(100, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 64, 0u);
  void* f = mesh_alloc_hook(84);
  EXPECT_EQ(CeilingAllocator::allocated(), base + 100 + 100);
  mesh_free_hook(f);
  CeilingAllocator::dealloc(e, 100, 64);
  EXPECT_EQ(CeilingAllocator::allocated(), base);
}

TEST_F(CeilingTest, RefusesAboveTheCeilingAndKeepsThePeak) {
  REQUIRE_INTERPOSITION();
  testing::internal::CaptureStderr();
  fill_to_headroom(100);
  void* granted = CeilingAllocator::alloc(100, 8);  // exactly up to the ceiling
  errno = 0;
  void* refused = std::malloc(1);
  int refused_errno = errno;
  uint64_t peak = CeilingAllocator::peak();
  uint64_t allocated = CeilingAllocator::allocated();
  CeilingAllocator::dealloc(granted, 100, 8);
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(granted, nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(refused_errno, ENOMEM);
  EXPECT_EQ(peak, ceiling_);
  EXPECT_EQ(allocated, ceiling_);
  EXPECT_EQ(err, "rovuvirod-scene: memory soft ceiling refused an allocation\n");
}

TEST_F(CeilingTest, RefusedGrowthLeavesTheBlockAndTheTotal) {
  REQUIRE_INTERPOSITION();
  void* block = std::malloc(64);
  std::memset(block, 7, 64);
  testing::internal::CaptureStderr();
  fill_to_headroom(10);
  uint64_t before = CeilingAllocator::allocated();
  // Through a pointer: the compiler cannot know that a refused realloc keeps the block.
  void* (*volatile realloc_fn)(void*, std::size_t) = std::realloc;
  void* grown = realloc_fn(block, 64 + 11);
  uint64_t after = CeilingAllocator::allocated();
  void* shrunk = realloc_fn(block, 32);  // shrinking is never refused
  uint64_t after_shrink = CeilingAllocator::allocated();
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(grown, nullptr);
  EXPECT_EQ(after, before);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(after_shrink, before - 32);
  EXPECT_EQ(static_cast<unsigned char*>(shrunk)[31], 7);
  std::free(shrunk);
}

TEST_F(CeilingTest, ReservationTurnsRefusalIntoAValue) {
  testing::internal::CaptureStderr();
  fill_to_headroom(50);
  ReservedBytes refused = ReservedBytes::reserve(51);
  bool refused_ok = refused.ok();
  ReservedBytes granted = ReservedBytes::reserve(50);
  bool granted_ok = granted.ok();
  granted = ReservedBytes();
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused_ok);
  EXPECT_TRUE(granted_ok);
}

// Inside a region the same refusals throw, for operator new and for the
// mesh library's hook alike, and the region's end restores the ending.
TEST_F(CeilingTest, RefusalInsideAFallibleRegionThrows) {
  REQUIRE_INTERPOSITION();
  testing::internal::CaptureStderr();
  fill_to_headroom(64);
  std::size_t new_refused = 0, hook_refused = 0;
  bool nested_active = false;
  {
    FallibleRegion outer;
    {
      FallibleRegion inner;
      nested_active = FallibleRegion::active();
    }
    try {
      [[maybe_unused]] void* p = ::operator new(4096);
      ::operator delete(p);
    } catch (const std::bad_alloc&) {
      new_refused = FallibleRegion::refused_bytes();
    }
    try {
      mesh_free_hook(mesh_alloc_hook(1000));
    } catch (const std::bad_alloc&) {
      hook_refused = FallibleRegion::refused_bytes();
    }
  }
  const bool active_after = FallibleRegion::active();
  const uint64_t allocated_after = CeilingAllocator::allocated();
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(nested_active);
  EXPECT_EQ(new_refused, 4096u);
  EXPECT_EQ(hook_refused, 1000u);
  EXPECT_FALSE(active_after);
  EXPECT_EQ(allocated_after, ceiling_ - 64);  // nothing stayed charged
}

// While an exception unwinds, a destructor's allocation is granted past the
// ceiling: throwing from it would end the process.
TEST_F(CeilingTest, UnwindingAllocatesPastTheCeiling) {
  REQUIRE_INTERPOSITION();
  struct CopiesWhenDestroyed {
    std::size_t& copied;
    ~CopiesWhenDestroyed() { copied = std::string(100, 'x').size(); }
  };
  testing::internal::CaptureStderr();
  fill_to_headroom(0);
  const uint64_t refusals = FallibleRegion::refusals();
  std::size_t copied = 0;
  bool refused = false;
  try {
    FallibleRegion region;
    CopiesWhenDestroyed guard{copied};
    [[maybe_unused]] void* p = ::operator new(4096);
    ::operator delete(p);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  const uint64_t refused_since = FallibleRegion::refusals() - refusals;
  const uint64_t allocated_after = CeilingAllocator::allocated();
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_EQ(copied, 100u);
  EXPECT_EQ(refused_since, 1u);
  EXPECT_EQ(allocated_after, ceiling_);  // the granted block was given back
}

// Above the ceiling the C functions answer null, but under a waiver they
// grant the block: a library's set-up that ends the process when refused
// goes past the ceiling.
TEST_F(CeilingTest, CAllocationsUnderAWaiverGoPastTheCeiling) {
  REQUIRE_INTERPOSITION();
  std::atomic<int> step{0};
  void* refused = nullptr;
  void* granted = nullptr;
  std::thread fresh([&] {
    while (step.load() != 1) std::this_thread::yield();
    refused = std::malloc(64);
    {
      CeilingWaiver waiver;
      granted = std::malloc(64);
    }
    step.store(2);
  });
  testing::internal::CaptureStderr();
  fill_to_headroom(0);
  step.store(1);
  while (step.load() != 2) std::this_thread::yield();
  const uint64_t allocated_with_block = CeilingAllocator::allocated();
  std::free(granted);
  std::free(refused);
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  fresh.join();
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(granted, nullptr);
  EXPECT_GT(allocated_with_block, ceiling_);
}

// A destructor that meets the first refusal (nlohmann's lists a container's
// children on the heap) cannot throw it: under a holding, a small block is
// granted past the ceiling and the refusal held until the next place that
// may throw, up to the held budget; a larger block is refused at once, as
// before.
TEST_F(CeilingTest, RefusalMetInADestructorIsHeldUntilItMayBeThrown) {
  REQUIRE_INTERPOSITION();
  testing::internal::CaptureStderr();
  auto members = std::make_unique<nlohmann::json>(nlohmann::json{{"a", 1}, {"b", "two"}, {"c", 3.5}});
  std::vector<void*> held;
  held.reserve(FallibleRegion::kHeldBytes / 64 + 1);
  fill_to_headroom(0);
  const uint64_t refusals = FallibleRegion::refusals();
  bool held_thrown = false, thrown_twice = false, large_thrown = false, past_budget_thrown = false;
  std::size_t held_size = 0;
  bool granted_past = false;
  uint64_t after_reset = 0;
  bool unheld_thrown = false;
  {
    FallibleRegion region;
    try {
      ::operator delete(::operator new(64));
    } catch (const std::bad_alloc&) {
      unheld_thrown = true;  // no holding: thrown at once
    }
    RefusalHolding holding;
    members.reset();  // its destructor asks for three list entries
    granted_past = CeilingAllocator::peak() > ceiling_;
    after_reset = CeilingAllocator::allocated();
    try {
      FallibleRegion::throw_held_refusal();
    } catch (const std::bad_alloc&) {
      held_thrown = true;
      held_size = FallibleRegion::refused_bytes();
    }
    try {
      FallibleRegion::throw_held_refusal();
    } catch (const std::bad_alloc&) {
      thrown_twice = true;
    }
    try {
      ::operator delete(::operator new(FallibleRegion::kHeldBlock + 1));
    } catch (const std::bad_alloc&) {
      large_thrown = true;
    }
    try {
      for (std::size_t i = 0; i <= FallibleRegion::kHeldBytes / 64; ++i) held.push_back(::operator new(64));
    } catch (const std::bad_alloc&) {
      past_budget_thrown = true;
    }
    for (void* p : held) ::operator delete(p);
    try {
      FallibleRegion::throw_held_refusal();  // the throw dropped what was held
    } catch (const std::bad_alloc&) {
      thrown_twice = true;
    }
  }
  const uint64_t refused_since = FallibleRegion::refusals() - refusals;
  const uint64_t allocated_after = CeilingAllocator::allocated();
  release_filler();
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unheld_thrown);
  EXPECT_TRUE(held_thrown);
  EXPECT_EQ(held_size, 3 * sizeof(nlohmann::json));
  EXPECT_TRUE(granted_past);
  EXPECT_FALSE(thrown_twice);
  EXPECT_TRUE(large_thrown);
  EXPECT_TRUE(past_budget_thrown);
  EXPECT_EQ(refused_since, 5u);             // unheld, held, large, the held run and its end
  EXPECT_EQ(allocated_after, after_reset);  // nothing stayed charged
}

// A run of 1 MiB blocks: a step the size of the run so far once it has
// taken 4 MiB, or from its first block the size it expects, at most 16 MiB,
// never past the run's limit; a block over half a step (of at most 16 MiB)
// prepares nothing.
TEST(HeapStepsTest, StepsGrowWithTheRunAndStopAtItsLimit) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::uint64_t limit;
    std::uint64_t expected;
    std::uint64_t blocks;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;  // block number, MiB
  };
  const Case cases[] = {
      {UINT64_MAX, 0, 40, {{4, 4}, {8, 8}, {16, 16}, {32, 16}}},
      {20 * kMiB, 0, 40, {{4, 4}, {8, 8}, {16, 5}}},
      {6 * kMiB, 0, 40, {}},
      {20 * kMiB, 12 * kMiB, 40, {{1, 12}, {13, 8}}},
      {UINT64_MAX, 40 * kMiB, 40, {{1, 16}, {17, 16}, {33, 16}}},
      // a run expected to be short waits as one that expects nothing
      {UINT64_MAX, 3 * kMiB, 40, {{4, 4}, {8, 8}, {16, 16}, {32, 16}}},
  };
  for (const Case& c : cases) {
    HeapSteps steps(c.limit, c.expected);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::uint64_t b = 1; b <= c.blocks; ++b)
      if (const std::uint64_t step = steps.before(kMiB)) seen.emplace_back(b, step / kMiB);
    EXPECT_EQ(seen, c.steps) << "limit " << c.limit << " expected " << c.expected;
  }
  HeapSteps large;
  for (int b = 0; b < 8; ++b) EXPECT_EQ(large.before(9 * kMiB), 0u) << "block " << b;
}

using CeilingDeathTest = CeilingTest;

TEST_F(CeilingDeathTest, RefusedNewEndsTheProcessWithTheMessages) {
  REQUIRE_INTERPOSITION();
  EXPECT_DEATH(
      {
        CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated());
        [[maybe_unused]] void* p = ::operator new(4096);
      },
      "rovuvirod-scene: memory soft ceiling refused an allocation\nmemory allocation of 4096 bytes failed\n");
}

// Resident memory of this process, from /proc/self/statm.
uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

// With freed memory retained, the pages of 16 MiB of freed blocks stay with
// the heap; a large block past half the ceiling gives them back first, so
// the process holds what its live blocks need. Below half the ceiling the
// freed pages are kept for the blocks that follow. Run apart: retaining
// changes the heap of the whole process.
TEST_F(CeilingDeathTest, LargeBlockPastHalfTheCeilingGivesBackFreedPages) {
  REQUIRE_INTERPOSITION();
  const auto run = [](bool past_half) {
    CeilingAllocator::retain_freed_memory();
    constexpr std::size_t kBlock = 256 << 10, kBlocks = 64, kLarge = 4 << 20;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    void* fence = std::malloc(64);  // keeps the freed run from the heap's top
    for (void* b : blocks) std::free(b);
    const uint64_t before = resident_bytes();
    const uint64_t in_use = CeilingAllocator::allocated() + kLarge;
    CeilingAllocator::set_soft_ceiling(past_half ? in_use + in_use / 2 : in_use * 4);
    void* large = std::malloc(kLarge);
    static_cast<volatile char*>(large)[0] = 1;  // a block the compiler keeps
    const uint64_t after = resident_bytes();
    std::fprintf(stderr, "resident before %llu after %llu\n", static_cast<unsigned long long>(before),
                 static_cast<unsigned long long>(after));
    const bool gave_back = after + (8 << 20) < before;
    std::free(large);
    std::free(fence);
    std::_Exit(gave_back == past_half ? 0 : 1);
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
}

// Below half the ceiling a freed large block keeps its pages, and the next
// large block of its size is built in them: no page is given back on the
// free and none is fresh after it. Run apart, as above.
TEST_F(CeilingDeathTest, FreedLargeBlockKeepsItsPagesForTheNext) {
  REQUIRE_INTERPOSITION();
  const auto run = [] {
    CeilingAllocator::retain_freed_memory();
    constexpr std::size_t kLarge = 32 << 20, kSlack = 4 << 20;
    CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 8 * kLarge);
    // Touched through the opaque fill below, so the compiler keeps the blocks.
    const auto fill = [](void* block, int value) {
      std::memset(block, value, kLarge);
      asm volatile("" : : "r"(block) : "memory");
    };
    void* first = std::malloc(kLarge);
    fill(first, 1);
    void* fence = std::malloc(64);  // keeps the freed block from the heap's top
    const uint64_t live = resident_bytes();
    std::free(first);
    const uint64_t freed = resident_bytes();
    void* second = std::malloc(kLarge);
    fill(second, 2);
    const uint64_t again = resident_bytes();
    std::fprintf(stderr, "resident live %llu freed %llu again %llu\n", static_cast<unsigned long long>(live),
                 static_cast<unsigned long long>(freed), static_cast<unsigned long long>(again));
    const bool kept = freed + kSlack > live && again < live + kSlack;
    std::free(second);
    std::free(fence);
    std::_Exit(kept ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A wide JSON tree (a glTF of many nodes, the GLB's own document) is
// destroyed by nlohmann through a list of its children on the heap: under a
// ceiling with no room, that destructor ends the process. Released leaves
// first, it needs nothing.
TEST_F(CeilingDeathTest, JsonTreesAreReleasedWithoutAllocating) {
  const auto tree = [] {
    nlohmann::json nodes = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i) nodes.push_back({{"mesh", i}, {"translation", {i, 0, 0}}});
    return nlohmann::json::object({{"nodes", std::move(nodes)}, {"asset", {{"version", "2.0"}}}});
  };
  EXPECT_EXIT(
      {
        nlohmann::json document = tree();
        CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated());
        common::release_json_value(document);
        std::_Exit(document.is_null() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        nlohmann::json document = tree();
        CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated());
        document = nlohmann::json();
      },
      "memory soft ceiling refused an allocation");
}

}  // namespace
}  // namespace rovuvirod::scene

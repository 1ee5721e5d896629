/*
 * Keeps a running total of live heap bytes and its highest value by routing the global operator
 * new and delete through malloc and free. Sizes come from malloc_usable_size at both ends, so a
 * block takes off what it added. A measurement resets the peak to the live total, runs its code,
 * then subtracts that base.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_live{0}, g_peak{0};

void* counted_alloc(size_t n) noexcept {
  // A zero-byte request asks for one byte, so null can only mean that malloc failed.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) {
    const auto size = static_cast<int64_t>(malloc_usable_size(p));
    int64_t now = g_live.fetch_add(size) + size;
    int64_t peak = g_peak.load();
    // A failed exchange reloads `peak`, so the loop ends once this thread's total is stored or
    // another thread has stored one as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read while the block is still allocated.
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

namespace rovuvirod::bench {

int64_t heap_peak_start() {
  const int64_t base = g_live.load();
  g_peak.store(base);
  return base;
}

int64_t heap_peak_since(int64_t base) {
  return g_peak.load() - base;
}

}  // namespace rovuvirod::bench

// Every unaligned form is replaced, so whatever new gives, a delete of ours
// takes back (a sanitizer's own form meeting ours is an alloc-dealloc
// mismatch; std::stable_sort's buffer uses the nothrow new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
#pragma GCC diagnostic pop

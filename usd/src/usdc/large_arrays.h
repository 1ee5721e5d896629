// Arrays a read fills. A large read spends most of its time faulting fresh
// memory in, one 4 KiB page at a time; asking for transparent huge pages
// before the first touch makes that one fault per 2 MiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rovuvirod::usd::usdc {

// Below this a block is left as it is: most of it would not fill a huge page.
inline constexpr size_t kHugePageAdviceMin = size_t{4} << 20;

// Advises huge pages over the whole pages of [p, p + n); a hint only.
inline void advise_huge_pages(void* p, size_t n) {
  if (p == nullptr || n < kHugePageAdviceMin) return;
  constexpr uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (at + n) & ~(kPage - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Room for `n` elements, advised before anything touches it.
template <class T>
void reserve_advised(std::vector<T>& v, size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// `n` value-initialised elements in advised memory.
template <class T>
std::vector<T> sized_array(size_t n) {
  std::vector<T> v;
  reserve_advised(v, n);
  v.resize(n);
  return v;
}

}  // namespace rovuvirod::usd::usdc

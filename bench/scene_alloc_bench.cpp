// What the memory ceiling costs per allocation: malloc/free through the
// interposed, charged allocator of rovuvirod-scene against glibc's allocator
// called directly (the reference). Compare the two "sizes" rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
}

namespace {

// A mix of small and medium blocks, freed in allocation order.
const std::vector<std::size_t>& sizes() {
  static const std::vector<std::size_t> s = [] {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < 64; ++i) v.push_back(16 + (i * 97) % 4000);
    return v;
  }();
  return s;
}

template <void* (*Alloc)(std::size_t), void (*Free)(void*)>
void BM_alloc_free(benchmark::State& state) {
  std::vector<void*> blocks(sizes().size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = Alloc(sizes()[i]);
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) Free(b);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

void* charged_malloc(std::size_t n) {
  return std::malloc(n);
}
void charged_free(void* p) {
  std::free(p);
}

BENCHMARK(BM_alloc_free<__libc_malloc, __libc_free>)->Name("glibc_malloc_free/sizes");
BENCHMARK(BM_alloc_free<charged_malloc, charged_free>)->Name("charged_malloc_free/sizes");

}  // namespace

BENCHMARK_MAIN();

// Blob store throughput beside `b3sum --num-threads 1` on the same file in
// the same run: import by reference (one pass that hashes and writes the
// outboard) and verified export of every chunk, in GB/s and process CPU
// seconds per GiB ("ratio" is the rate over b3sum's); metadata commits per
// second. 1 GiB in /dev/shm where it exists; ROVUVIROD_BENCH_SMOKE=1 shrinks
// it to 8 MiB.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>

#include "blob_bench_support.h"
#include "rovuvirod/blobstore/api.h"

namespace {

using namespace rovuvirod::blobstore;
using namespace rovuvirod::bench;
namespace fs = std::filesystem;

template <class F>
auto run(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

struct Fixture {
  Workspace ws{"rovuvirod-blobstore"};
  fs::path file = ws.root / "input.bin";
  uint64_t size = blob_bench_size();
  std::optional<B3sum> b3;

  Fixture() {
    if (ws.root.empty()) return;
    write_random_file(file, size);
    b3 = time_b3sum(file, ws.root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::unique_ptr<Store> open_store(const fs::path& dir) {
  fs::remove_all(dir);
  StoreOptions o = store_options(dir);
  o.gc.reset();
  return std::move(*Store::open(dir / "blobs.db", o));
}

// One timed pass over the file: wall and process CPU time.
struct Pass {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_seconds();
  void report(benchmark::State& state) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const auto& f = fixture();
    const double gb = static_cast<double>(f.size) / 1e9;
    state.counters["GBps"] = gb / wall;
    state.counters["cpu_s_per_GiB"] = cpu / gib(f.size);
    state.counters["b3sum_GBps"] = gb / f.b3->wall;
    state.counters["b3sum_cpu_s_per_GiB"] = f.b3->cpu / gib(f.size);
    state.counters["ratio"] = f.b3->wall / wall;
  }
};

asio::awaitable<Hash> import_file(const Store& store, const fs::path& file) {
  ImportPathRequest req{file, PathImportMode::try_reference};
  auto rx = co_await blobs::add_file(store.client(), std::move(req));
  Hash h;
  while (auto item = co_await rx.recv()) {
    if (auto* fin = std::get_if<ImportProgress::Finished>(&item->v)) h = fin->tag->hash();
  }
  co_return h;
}

// Import by reference: one pass that hashes and writes the outboard.
void BM_ImportFile(benchmark::State& state) {
  auto& f = fixture();
  if (!f.b3) return state.SkipWithError("b3sum missing");
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store(f.ws.root / "store");
    state.ResumeTiming();
    Pass pass;
    Hash h = run([&] { return import_file(*store, f.file); });
    pass.report(state);
    if (h.to_hex() != f.b3->hex) state.SkipWithError("the import's hash differs from b3sum's");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Verified export of every chunk: each group is hashed again against the outboard.
void BM_ExportBao(benchmark::State& state) {
  auto& f = fixture();
  if (!f.b3) return state.SkipWithError("b3sum missing");
  auto store = open_store(f.ws.root / "store");
  Hash hash = run([&] { return import_file(*store, f.file); });
  for (auto _ : state) {
    Pass pass;
    uint64_t bytes = run([&]() -> asio::awaitable<uint64_t> {
      auto all = ChunkRanges::all();
      auto rx = co_await blobs::export_bao(store->client(), hash, std::move(all));
      uint64_t n = 0;
      while (auto item = co_await rx.recv()) {
        if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) n += l->data.size();
      }
      co_return n;
    });
    pass.report(state);
    if (bytes != f.size) state.SkipWithError("export incomplete");
  }
}
BENCHMARK(BM_ExportBao)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One tag write per transaction, each a durable commit.
void BM_MetadataCommits(benchmark::State& state) {
  auto& f = fixture();
  auto store = open_store(f.ws.root / "meta");
  const int n = smoke() ? 20 : 500;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        Tag name{"t" + std::to_string(i)};
        auto r = co_await tags::set(store->client(), std::move(name), HashAndFormat{});
        if (!r) co_return;
      }
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["commits/s"] = n / s;
  }
}
BENCHMARK(BM_MetadataCommits)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Blob store throughput. ROVUVIROD_BENCH_SMOKE=1 shrinks the file to 8 MiB.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "rovuvirod/blobstore/api.h"

namespace {

using namespace rovuvirod::blobstore;
namespace fs = std::filesystem;

template <class F>
auto run(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

struct Fixture {
  fs::path dir, file;
  uint64_t size;
  double b3sum_seconds = 0;

  Fixture() {
    bool smoke = std::getenv("ROVUVIROD_BENCH_SMOKE") != nullptr;
    size = smoke ? (8u << 20) : (1ull << 30);
    dir = fs::temp_directory_path() / ("blobstore-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "input.bin";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "b3sum --num-threads 1 " + file.string() + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      b3sum_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  ~Fixture() { fs::remove_all(dir); }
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

void report_rate(benchmark::State& state, uint64_t bytes, double seconds) {
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e9 / seconds);
  if (fixture().b3sum_seconds > 0) {
    state.counters["b3sum_GB/s"] = static_cast<double>(bytes) / 1e9 / fixture().b3sum_seconds;
    state.counters["vs_b3sum"] = fixture().b3sum_seconds / seconds;
  }
}

// Import by reference: one pass that hashes and writes the outboard.
void BM_ImportFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store(f.dir / "store");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run([&]() -> asio::awaitable<bool> {
      ImportPathRequest req{f.file, PathImportMode::try_reference};
      auto rx = co_await blobs::add_file(store->client(), std::move(req));
      bool finished = false;
      while (auto item = co_await rx.recv()) {
        if (std::holds_alternative<ImportProgress::Finished>(item->v)) finished = true;
      }
      co_return finished;
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("import failed");
    report_rate(state, f.size, s);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Verified export of every chunk: each group is re-hashed against the outboard.
void BM_ExportBao(benchmark::State& state) {
  auto& f = fixture();
  auto store = open_store(f.dir / "store");
  Hash hash = run([&]() -> asio::awaitable<Hash> {
    ImportPathRequest req{f.file, PathImportMode::try_reference};
    auto rx = co_await blobs::add_file(store->client(), std::move(req));
    Hash h;
    while (auto item = co_await rx.recv()) {
      if (auto* fin = std::get_if<ImportProgress::Finished>(&item->v)) h = fin->tag->hash();
    }
    co_return h;
  });
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = run([&]() -> asio::awaitable<uint64_t> {
      auto all = ChunkRanges::all();
      auto rx = co_await blobs::export_bao(store->client(), hash, std::move(all));
      uint64_t n = 0;
      while (auto item = co_await rx.recv()) {
        if (auto* l = std::get_if<EncodedItem::Leaf>(&item->v)) n += l->data.size();
      }
      co_return n;
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (bytes != f.size) state.SkipWithError("export incomplete");
    report_rate(state, f.size, s);
  }
}
BENCHMARK(BM_ExportBao)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One tag write per transaction, each a durable commit.
void BM_MetadataCommits(benchmark::State& state) {
  auto& f = fixture();
  auto store = open_store(f.dir / "meta");
  const int n = std::getenv("ROVUVIROD_BENCH_SMOKE") ? 20 : 500;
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

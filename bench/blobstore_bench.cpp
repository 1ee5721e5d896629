// Blob store throughput beside `b3sum --num-threads 1 --no-mmap` on the same
// file in the same run: import by reference (one pass that reads the file,
// hashes it and writes the outboard) and verified export of every chunk (the
// file read again and every group hashed against the outboard). Like with
// like: b3sum and the store both read() the file from the page cache (it
// lies in /dev/shm where that exists, so no disk is timed); b3sum's start-up,
// timed on an empty file in the same round, is subtracted. Rounds are paired
// (each round runs b3sum, the import, the export and the floor back to back)
// and summed up by min and median; ratios (b3sum's time over ours, so above 1
// is faster than b3sum) are taken round by round. Floor: the same reads into
// one reused 1 MiB buffer, each hashed as its subtree, on this thread.
// Metadata commits per second apart.
//
// 1 GiB; ROVUVIROD_BENCH_SMOKE=1 shrinks it to 8 MiB; ROVUVIROD_BENCH_ROUNDS
// sets the rounds (5, 1 at smoke size).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "blob_bench_support.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/crypto/blake3.h"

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

std::unique_ptr<Store> open_store(const fs::path& dir) {
  fs::remove_all(dir);
  StoreOptions o = store_options(dir);
  o.gc.reset();
  return std::move(*Store::open(dir / "blobs.db", o));
}

// Items taken from a store stream at once, as the store's own consumers (the
// provider, the service's import) take them: one wake-up a run, not one an item.
constexpr size_t kTakeRun = 32;

asio::awaitable<Hash> import_file(const Store& store, const fs::path& file) {
  ImportPathRequest req{file, PathImportMode::try_reference};
  auto rx = co_await blobs::add_file(store.client(), std::move(req));
  Hash h;
  std::vector<ImportProgress> run;
  while (co_await rx.recv_many(run, kTakeRun)) {
    for (auto& item : run) {
      if (auto* fin = std::get_if<ImportProgress::Finished>(&item.v)) h = fin->tag->hash();
    }
    run.clear();
  }
  co_return h;
}

asio::awaitable<uint64_t> export_all(const Store& store, Hash hash) {
  auto all = ChunkRanges::all();
  auto rx = co_await blobs::export_bao(store.client(), hash, std::move(all));
  uint64_t n = 0;
  std::vector<EncodedItem> run;
  while (co_await rx.recv_many(run, kTakeRun)) {
    for (auto& item : run) {
      if (auto* l = std::get_if<EncodedItem::Leaf>(&item.v)) n += l->data.size();
    }
    run.clear();
  }
  co_return n;
}

// Wall and process CPU seconds of f().
template <class F>
std::pair<double, double> timed(F&& f) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0};
}

// The least a pass over the file costs here: 1 MiB reads into one warm
// buffer, each hashed as the subtree it is (the pieces' values are not joined).
uint8_t read_and_hash(const fs::path& file, uint64_t size, std::vector<uint8_t>& buf) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t fold = 0;
  for (uint64_t at = 0; at < size && fd >= 0;) {
    const ssize_t n =
        ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), size - at), static_cast<off_t>(at));
    if (n <= 0) break;
    fold ^= rovuvirod::crypto::blake3::hash_subtree(at / 1024, std::span(buf.data(), size_t(n)), false)[0];
    at += static_cast<uint64_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return fold;
}

void BM_PairedRounds(benchmark::State& state) {
  Workspace ws("rovuvirod-blobstore");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const uint64_t size = blob_bench_size();
  const fs::path file = ws.root / "input.bin";
  write_random_file(file, size);
  const int rounds = bench_rounds();
  const double gb = static_cast<double>(size) / 1e9;
  Series b3_rate, import_rate, export_rate, floor_rate, import_ratio, export_ratio, import_cpu, export_cpu,
      b3_cpu;
  std::vector<uint8_t> buf(size_t{1} << 20);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto b3 = b3sum_once(file, ws.root);
      if (!b3) return state.SkipWithError("b3sum missing or failing");
      auto store = open_store(ws.root / "store");
      Hash hash;
      auto [import_wall, import_s] = timed([&] { hash = run([&] { return import_file(*store, file); }); });
      if (hash.to_hex() != b3->hex) return state.SkipWithError("the import's hash differs from b3sum's");
      uint64_t exported = 0;
      auto [export_wall, export_s] = timed([&] { exported = run([&] { return export_all(*store, hash); }); });
      if (exported != size) return state.SkipWithError("export incomplete");
      store.reset();
      auto [floor_wall, floor_s] = timed([&] { benchmark::DoNotOptimize(read_and_hash(file, size, buf)); });
      b3_rate.add(gb / b3->wall);
      b3_cpu.add(b3->cpu / gib(size));
      import_rate.add(gb / import_wall);
      export_rate.add(gb / export_wall);
      floor_rate.add(gb / floor_wall);
      import_ratio.add(b3->wall / import_wall);
      export_ratio.add(b3->wall / export_wall);
      import_cpu.add(import_s / gib(size));
      export_cpu.add(export_s / gib(size));
    }
  }
  std::printf("\n%.2f GB, %d paired rounds, load average %.1f (min / median)\n", gb, rounds, load_average());
  auto row = [](const char* name, const Series& s) {
    std::printf("  %-30s %8.3f %8.3f\n", name, s.min(), s.median());
  };
  row("b3sum GB/s", b3_rate);
  row("b3sum CPU s/GiB", b3_cpu);
  row("floor (read + hash) GB/s", floor_rate);
  row("import GB/s", import_rate);
  row("import CPU s/GiB", import_cpu);
  row("import / b3sum", import_ratio);
  row("export GB/s", export_rate);
  row("export CPU s/GiB", export_cpu);
  row("export / b3sum", export_ratio);
  state.counters["b3sum_GBps"] = b3_rate.median();
  state.counters["import_GBps"] = import_rate.median();
  state.counters["import_ratio"] = import_ratio.median();
  state.counters["import_ratio_min"] = import_ratio.min();
  state.counters["export_GBps"] = export_rate.median();
  state.counters["export_ratio"] = export_ratio.median();
  state.counters["export_ratio_min"] = export_ratio.min();
  state.counters["floor_GBps"] = floor_rate.median();
}
BENCHMARK(BM_PairedRounds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One tag write per transaction, each a durable commit.
void BM_MetadataCommits(benchmark::State& state) {
  Workspace ws("rovuvirod-blobstore-meta");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  auto store = open_store(ws.root / "meta");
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

int main(int argc, char** argv) {
  return rovuvirod::bench::run_blob_benchmarks(argc, argv);
}

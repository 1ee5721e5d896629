// Fetch of one blob between two stores over the in-memory transport: GB/s
// and CPU seconds per GiB (both stores, the provider and the getter are in
// this process), beside `b3sum --num-threads 1` on the same bytes in the same
// run. Both sides verify every byte, so the fetch hashes twice; the goal is
// a fetch rate of at least 0.7 of b3sum's hashing rate ("ratio").
//
// 1 GiB, in /dev/shm where it exists so that no disk is timed;
// ROVUVIROD_BENCH_SMOKE=1 shrinks it to 8 MiB.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "blob_bench_support.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/get.h"
#include "rovuvirod/blobstore/provider.h"
#include "rovuvirod/platform/transport_memory.h"

namespace {

using namespace rovuvirod::blobstore;
using namespace rovuvirod::bench;
namespace fs = std::filesystem;
namespace transport = rovuvirod::platform::transport;

template <class F>
auto run_on(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

std::unique_ptr<Store> open_store(const fs::path& dir) {
  StoreOptions o = store_options(dir);
  o.gc.reset();
  o.threads = 2;
  auto s = Store::open(dir / "blobs.db", std::move(o));
  return s ? std::move(*s) : nullptr;
}

asio::awaitable<void> serve(std::shared_ptr<transport::Connection> connection, ServeContext context) {
  for (;;) {
    auto s = co_await connection->accept_bi();
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, origin::serve_blob_stream(std::move(*s), context), asio::detached);
  }
}

void BM_FetchVersusB3sum(benchmark::State& state) {
  const uint64_t size = blob_bench_size();
  Workspace ws("rovuvirod-fetch");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path file = ws.root / "data";
  write_random_file(file, size);

  auto provider = open_store(ws.root / "a");
  if (!provider) return state.SkipWithError("store a");
  asio::io_context io;
  std::shared_ptr<TempTag> tag;
  run_on(io, [&]() -> asio::awaitable<void> {
    ImportPathRequest import{file, PathImportMode::try_reference};
    auto rx = co_await blobs::add_file(provider->client(), std::move(import));
    while (auto item = co_await rx.recv()) {
      if (auto* f = std::get_if<ImportProgress::Finished>(&item->v)) tag = f->tag;
    }
  });
  if (!tag) return state.SkipWithError("import failed");
  const Hash hash = tag->hash();

  auto b3 = time_b3sum(file, ws.root);
  if (!b3 || b3->hex != hash.to_hex()) return state.SkipWithError("b3sum missing or disagreeing");

  double wall = 0, cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    const fs::path dir = ws.root / ("b" + std::to_string(runs));
    auto getter = open_store(dir);
    if (!getter) return state.SkipWithError("store b");
    transport::memory::Pair pair({});
    ServeContext context{pair.acceptor(), provider->client(), hash};
    // The provider's side runs on a thread of its own, as it would on its own device.
    asio::io_context provider_io;
    asio::co_spawn(provider_io, serve(pair.acceptor(), context), asio::detached);
    std::thread provider_thread([&] { provider_io.run(); });

    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run_on(io, [&]() -> asio::awaitable<bool> {
      auto get = remote::fetch_blob(pair.dialler(), {hash, ChunkRangesSeq::root_only(ChunkRanges::all())},
                                    getter->client());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, std::move(get.run), asio::detached);
      bool done = false;
      while (auto item = co_await get.items.recv()) {
        if (auto* d = std::get_if<GetProgressItem::Done>(&item->v))
          done = d->stats.counters.payload_bytes_read == size;
      }
      co_return done;
    });
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpu_seconds() - cpu0;
    wall += t;
    state.SetIterationTime(t);
    pair.dialler()->close(0, "done");
    provider_thread.join();
    if (!ok) return state.SkipWithError("fetch failed");
    getter.reset();
    fs::remove_all(dir);
    ++runs;
  }
  const double gb = static_cast<double>(size) / 1e9;
  state.counters["fetch_GBps"] = gb * runs / wall;
  state.counters["fetch_cpu_s_per_GiB"] = cpu / runs / gib(size);
  state.counters["b3sum_GBps"] = gb / b3->wall;
  state.counters["b3sum_cpu_s_per_GiB"] = b3->cpu / gib(size);
  state.counters["ratio"] = (gb * runs / wall) / (gb / b3->wall);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FetchVersusB3sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

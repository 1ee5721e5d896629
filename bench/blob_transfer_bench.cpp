// Fetch of one blob between two stores over the in-memory transport, beside
// `b3sum --num-threads 1 --no-mmap` on the same file in the same run.
//
// What is measured: the provider's store is warm (the file imported by
// reference once, before the rounds); each round fetches the whole blob
// into a fresh, empty getter store (cold), opened before the timing starts
// and closed after it ends. Counted from the fetch's start to its Done item:
// wall time, and CPU seconds per GiB of this whole process over that span,
// which holds both stores (2 runtime threads each, and their read-ahead and
// hashing threads), the provider's side on a thread of its own and the
// getter's on this one. Both sides verify every byte, so the fetch hashes
// twice; the goal is a fetch rate of at least 0.7 of b3sum's ("ratio").
// b3sum runs as a child, its start-up (timed on an empty file in the same
// round) subtracted. Like with like: the provider reads the file from the
// page cache as b3sum does (it lies in /dev/shm where that exists, so no
// disk is timed). Rounds are paired (b3sum, then a fetch into a fresh store)
// and summed up by min and median; ratios are taken round by round. Unlike
// b3sum the fetch also writes the blob into a fresh file of the getter's
// store; the time that costs alone (a warm buffer written into a fresh file
// in the same place) is shown beside it, as the bound it puts on the fetch.
// The table says the load average at its end.
//
// 1 GiB; ROVUVIROD_BENCH_SMOKE=1 shrinks it to 8 MiB; ROVUVIROD_BENCH_ROUNDS
// sets the rounds (5, 1 at smoke size).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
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

// Seconds to write `size` bytes from one warm buffer into a fresh file (then
// removed): what the getter's store pays for its data file alone, and b3sum
// does not.
double write_fresh_file(const fs::path& file, uint64_t size, const std::vector<uint8_t>& block) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < size && fd >= 0;) {
    const ssize_t n =
        ::pwrite(fd, block.data(), std::min<uint64_t>(block.size(), size - at), static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<uint64_t>(n);
  }
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  fs::remove(file);
  return t;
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

  const double gb = static_cast<double>(size) / 1e9;
  const int rounds = bench_rounds();
  Series b3_rate, b3_cpu, fresh_rate;
  VersusB3sum fetch;
  std::vector<uint8_t> block(size_t{1} << 20);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto b3 = b3sum_once(file, ws.root);
      if (!b3 || b3->hex != hash.to_hex()) return state.SkipWithError("b3sum missing or disagreeing");
      const fs::path dir = ws.root / ("b" + std::to_string(round));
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
        // Taken as the service's fetch job takes them: whatever waits, then a wait.
        bool done = false;
        for (;;) {
          auto item = get.items.try_recv();
          if (!item) {
            if (get.items.finished()) break;
            co_await get.items.wait_ready();
            continue;
          }
          if (auto* d = std::get_if<GetProgressItem::Done>(&item->v))
            done = d->stats.counters.payload_bytes_read == size;
        }
        co_return done;
      });
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = cpu_seconds() - cpu0;
      pair.dialler()->close(0, "done");
      provider_thread.join();
      if (!ok) return state.SkipWithError("fetch failed");
      getter.reset();
      fs::remove_all(dir);
      fresh_rate.add(gb / write_fresh_file(ws.root / "fresh", size, block));
      b3_rate.add(gb / b3->wall);
      b3_cpu.add(b3->cpu / gib(size));
      fetch.add(size, t, cpu, b3->wall, b3->cpu);
    }
  }
  std::printf(
      "\n%.2f GB fetched from a warm store into a fresh one over the in-memory transport, both stores and "
      "both sides in this process (CPU of all its threads, fetch start to Done); b3sum less its start-up; "
      "both on any CPU. "
      "%d paired rounds, load average %.1f (min / median)\n",
      gb, rounds, load_average());
  print_row("b3sum GB/s", b3_rate);
  print_row("b3sum CPU s/GiB", b3_cpu);
  fetch.print("fetch");
  print_row("fresh-file write GB/s", fresh_rate);
  state.counters["fetch_GBps"] = fetch.rate.median();
  state.counters["fetch_cpu_s_per_GiB"] = fetch.cpu.median();
  state.counters["b3sum_GBps"] = b3_rate.median();
  state.counters["b3sum_cpu_s_per_GiB"] = b3_cpu.median();
  state.counters["ratio"] = fetch.ratio.median();
  state.counters["ratio_min"] = fetch.ratio.min();
}
BENCHMARK(BM_FetchVersusB3sum)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return rovuvirod::bench::run_blob_benchmarks(argc, argv);
}

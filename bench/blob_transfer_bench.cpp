// Fetch of one blob between two stores over the in-memory transport: GB/s
// and CPU seconds per GiB (both stores, the provider and the getter are in
// this process), beside `b3sum --num-threads 1` on the same bytes in the same
// run. Both sides verify every byte, so the fetch hashes twice; the goal is
// a fetch rate of at least 0.7 of b3sum's hashing rate ("ratio").
//
// 1 GiB, in /dev/shm where it exists so that no disk is timed;
// ROVUVIROD_BENCH_SMOKE=1 shrinks it to 8 MiB.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/get.h"
#include "rovuvirod/blobstore/provider.h"
#include "rovuvirod/platform/transport_memory.h"

extern char** environ;

namespace {

using namespace rovuvirod::blobstore;
namespace fs = std::filesystem;
namespace transport = rovuvirod::platform::transport;

bool smoke() {
  const char* v = std::getenv("ROVUVIROD_BENCH_SMOKE");
  return v != nullptr && std::string(v) == "1";
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// A folder for the run's files and stores, removed at the end.
struct Workspace {
  fs::path root;
  Workspace() {
    std::string templ =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/rovuvirod-fetch-XXXXXX");
    if (mkdtemp(templ.data())) root = templ;
  }
  ~Workspace() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

struct ProgramRun {
  bool ok = false;
  std::string out;
  double wall = 0, cpu = 0;
};

// Runs a program with its output to a file; wall and CPU time from its rusage.
ProgramRun run_program(std::vector<std::string> args, const fs::path& out_file) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(out_file);
  std::getline(in, r.out);
  return r;
}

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
  const uint64_t size = smoke() ? uint64_t{8} << 20 : uint64_t{1} << 30;
  Workspace ws;
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path file = ws.root / "data";
  {
    std::vector<uint8_t> block(size_t{1} << 20);
    std::mt19937_64 rng(42);
    std::ofstream out(file, std::ios::binary);
    for (uint64_t done = 0; done < size; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }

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

  // b3sum on the same bytes: its best run of three, less its start-up on an empty file.
  std::ofstream(ws.root / "empty").close();
  double b3_wall = 1e30, b3_cpu = 1e30, b3_start = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto r = run_program({"b3sum", "--num-threads", "1", "--no-names", file.string()}, ws.root / "out");
    if (!r.ok || r.out != hash.to_hex()) return state.SkipWithError("b3sum missing or disagreeing");
    b3_wall = std::min(b3_wall, r.wall);
    b3_cpu = std::min(b3_cpu, r.cpu);
    b3_start = std::min(
        b3_start, run_program({"b3sum", "--no-names", (ws.root / "empty").string()}, ws.root / "out").wall);
  }
  b3_wall = std::max(b3_wall - b3_start, 1e-9);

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
  const double gib = static_cast<double>(size) / static_cast<double>(uint64_t{1} << 30);
  const double gb = static_cast<double>(size) / 1e9;
  state.counters["fetch_GBps"] = gb * runs / wall;
  state.counters["fetch_cpu_s_per_GiB"] = cpu / runs / gib;
  state.counters["b3sum_GBps"] = gb / b3_wall;
  state.counters["b3sum_cpu_s_per_GiB"] = b3_cpu / gib;
  state.counters["ratio"] = (gb * runs / wall) / (gb / b3_wall);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FetchVersusB3sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

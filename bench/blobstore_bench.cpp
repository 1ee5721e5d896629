// Blob store throughput beside `b3sum --num-threads 1 --no-mmap` on the same
// file in the same run, in two settings:
//
// In process (BM_PairedRounds): import by reference into a fresh store (cold:
// opened just before, empty; one pass that reads the file, hashes it and
// writes the outboard; counted from the add_file call to its Finished item,
// the store's open and close not counted) and verified export of every chunk
// from that store (warm: the blob just imported; the file read again and
// every group hashed against the outboard; counted from the export_bao call
// to its last item). Then the blob is imported again as a copy, so that the
// store owns its file, and exported to a file as blob.export asks (counted
// from the export_to_path call to its last item), beside a plain copy of
// the same file through one 1 MiB buffer (read and write, nothing checked)
// on this thread. The store runs its default 4 runtime threads; a large
// import or export reads and hashes on a helper thread beside its task. CPU
// time is this process's, all threads, over the same span. b3sum runs as a child with its start-up,
// timed on an empty file in the same round, subtracted (wall and CPU).
//
// Whole process (BM_WholeProcess): this program started again as a child
// that opens a fresh store, imports the file through the public library,
// waits for the Finished item and closes the store; likewise a child that
// opens that store and exports every chunk. Wall and CPU (user + system,
// from wait4) of the whole child, start-up and store open and close
// included, beside b3sum's whole process with nothing subtracted.
//
// Like with like: b3sum and the store both read() the file from the page
// cache (it lies in /dev/shm where that exists, so no disk is timed), and
// both run on the same CPUs: by default the two most idle ones when each
// round starts (the store hashes on two threads; b3sum uses one of them),
// ROVUVIROD_BENCH_CPUS=N for N of them (1: a contest on one CPU, where the
// store's two hashing threads take turns), 0 for none. Rounds
// are paired (each round runs its contestants back to back) and summed up by
// min and median; ratios (b3sum's time over ours, so above 1 is faster than
// b3sum; and our CPU per GiB over b3sum's) are taken round by round. Floor:
// the same reads into one reused 1 MiB buffer, each hashed as its subtree,
// on this thread. Metadata commits per second apart. Every table says the
// load average at its end.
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
#include <string>
#include <string_view>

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
      if (auto* failed = std::get_if<ImportProgress::Failed>(&item.v))
        std::fprintf(stderr, "import failed: %s\n", failed->error.message.c_str());
    }
    run.clear();
  }
  co_return h;
}

// The blob's size as the export reported it once Done came; 0 on a failure.
asio::awaitable<uint64_t> export_file(const Store& store, Hash hash, fs::path target) {
  ExportPathRequest req{hash, PathExportMode::copy, std::move(target)};
  auto rx = co_await blobs::export_to_path(store.client(), std::move(req));
  uint64_t size = 0;
  bool done = false;
  while (auto item = co_await rx.recv()) {
    if (auto* s = std::get_if<ExportPathProgress::Size>(&item->v)) size = s->size;
    if (std::holds_alternative<ExportPathProgress::Done>(item->v)) done = true;
    if (auto* failed = std::get_if<ExportPathProgress::Failed>(&item->v))
      std::fprintf(stderr, "export failed: %s\n", failed->error.message.c_str());
  }
  co_return done ? size : 0;
}

asio::awaitable<Hash> import_copy(const Store& store, const fs::path& file) {
  ImportPathRequest req{file, PathImportMode::copy};
  auto rx = co_await blobs::add_file(store.client(), std::move(req));
  Hash h;
  while (auto item = co_await rx.recv())
    if (auto* fin = std::get_if<ImportProgress::Finished>(&item->v)) h = fin->tag->hash();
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

// A plain copy: 1 MiB reads into one buffer, each written out, nothing checked.
void plain_copy(const fs::path& from, const fs::path& to, uint64_t size, std::vector<uint8_t>& buf) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (uint64_t at = 0; at < size && in >= 0 && out >= 0;) {
    const ssize_t n =
        ::pread(in, buf.data(), std::min<uint64_t>(buf.size(), size - at), static_cast<off_t>(at));
    if (n <= 0 || ::pwrite(out, buf.data(), size_t(n), static_cast<off_t>(at)) != n) break;
    at += static_cast<uint64_t>(n);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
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
  RoundCpus cpus;
  Series b3_rate, b3_cpu, floor_rate, copy_cpu, to_file_over_copy;
  VersusB3sum import, export_, to_file;
  std::vector<uint8_t> buf(size_t{1} << 20);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const CpuSet pinned(2);
      cpus.add(pinned);
      auto b3 = b3sum_once(file, ws.root);
      if (!b3) return state.SkipWithError("b3sum missing or failing");
      auto store = open_store(ws.root / "store");
      Hash hash;
      auto [import_wall, import_s] = timed([&] { hash = run([&] { return import_file(*store, file); }); });
      if (hash.to_hex() != b3->hex) return state.SkipWithError("the import's hash differs from b3sum's");
      uint64_t exported = 0;
      auto [export_wall, export_s] = timed([&] { exported = run([&] { return export_all(*store, hash); }); });
      if (exported != size) return state.SkipWithError("export incomplete");
      if (run([&] { return import_copy(*store, file); }) != hash)
        return state.SkipWithError("the copying import failed");
      const fs::path target = ws.root / "exported.bin";
      uint64_t written = 0;
      auto [file_wall, file_s] =
          timed([&] { written = run([&] { return export_file(*store, hash, target); }); });
      if (written != size) return state.SkipWithError("export to a file failed");
      fs::remove(target);
      store.reset();
      auto [copy_wall, copy_s] = timed([&] { plain_copy(file, target, size, buf); });
      fs::remove(target);
      copy_cpu.add(copy_s / gib(size));
      to_file_over_copy.add(file_s / copy_s);
      to_file.add(size, file_wall, file_s, b3->wall, b3->cpu);
      auto [floor_wall, floor_s] = timed([&] { benchmark::DoNotOptimize(read_and_hash(file, size, buf)); });
      b3_rate.add(gb / b3->wall);
      b3_cpu.add(b3->cpu / gib(size));
      floor_rate.add(gb / floor_wall);
      import.add(size, import_wall, import_s, b3->wall, b3->cpu);
      export_.add(size, export_wall, export_s, b3->wall, b3->cpu);
    }
  }
  std::printf(
      "\nIn process: %.2f GB by reference into a fresh store (open and close not counted), then exported "
      "from it; the store's 4 runtime threads and a hashing helper; CPU of all threads; b3sum less its "
      "start-up; both %s. %d paired rounds, load average %.1f (min / median)\n",
      gb, cpus.describe().c_str(), rounds, load_average());
  print_row("b3sum GB/s", b3_rate);
  print_row("b3sum CPU s/GiB", b3_cpu);
  print_row("floor (read + hash) GB/s", floor_rate);
  import.print("import");
  export_.print("export");
  print_row("plain copy CPU s/GiB", copy_cpu);
  to_file.print("to file");
  print_row("to file / plain copy (CPU)", to_file_over_copy);
  state.counters["b3sum_GBps"] = b3_rate.median();
  state.counters["import_GBps"] = import.rate.median();
  state.counters["import_ratio"] = import.ratio.median();
  state.counters["import_ratio_min"] = import.ratio.min();
  state.counters["export_GBps"] = export_.rate.median();
  state.counters["export_ratio"] = export_.ratio.median();
  state.counters["export_ratio_min"] = export_.ratio.min();
  state.counters["floor_GBps"] = floor_rate.median();
  state.counters["to_file_GBps"] = to_file.rate.median();
  state.counters["to_file_cpu_over_copy"] = to_file_over_copy.median();
}
BENCHMARK(BM_PairedRounds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- whole processes ----

// The child modes of this program: a fresh store at `dir` that imports
// `file` (prints the hash), or the store at `dir` that exports `hash`
// (prints the bytes exported). Exit status 1 when it fails.
int import_process(const fs::path& dir, const fs::path& file) {
  auto store = Store::open(dir / "blobs.db", store_options(dir));
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    return 1;
  }
  const Hash hash = run([&] { return import_file(**store, file); });
  store->reset();
  if (hash == Hash{}) return 1;
  std::printf("%s\n", hash.to_hex().c_str());
  return 0;
}

int export_process(const fs::path& dir, const std::string& hex) {
  auto store = Store::open(dir / "blobs.db", store_options(dir));
  auto hash = hash::parse(hex);
  if (!store || !hash) return 1;
  const uint64_t n = run([&] { return export_all(**store, *hash); });
  store->reset();
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

void BM_WholeProcess(benchmark::State& state) {
  Workspace ws("rovuvirod-blobstore-process");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const uint64_t size = blob_bench_size();
  const fs::path file = ws.root / "input.bin";
  write_random_file(file, size);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int rounds = bench_rounds();
  const double gb = static_cast<double>(size) / 1e9;
  RoundCpus cpus;
  Series b3_rate, b3_cpu;
  VersusB3sum import, export_;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const CpuSet pinned(2);
      cpus.add(pinned);
      const ProgramRun b3 = run_b3sum(file, ws.root / "out");
      if (!b3.ok) return state.SkipWithError("b3sum missing or failing");
      const fs::path dir = ws.root / "store";
      fs::remove_all(dir);
      const ProgramRun in =
          run_program({self, "--import-process", dir.string(), file.string()}, ws.root / "out");
      if (!in.ok || in.out != b3.out) return state.SkipWithError("the import failed or its hash differs");
      const ProgramRun out = run_program({self, "--export-process", dir.string(), in.out}, ws.root / "out");
      if (!out.ok || out.out != std::to_string(size)) return state.SkipWithError("the export failed");
      b3_rate.add(gb / b3.wall);
      b3_cpu.add(b3.cpu / gib(size));
      import.add(size, in.wall, in.cpu, b3.wall, b3.cpu);
      export_.add(size, out.wall, out.cpu, b3.wall, b3.cpu);
    }
  }
  std::printf(
      "\nWhole processes: %.2f GB; b3sum as it runs; ours a process that opens a fresh store, imports the "
      "file by reference through the public library and closes the store, then one that opens it and "
      "exports every chunk; start-up included on both sides; both %s. %d paired rounds, load average "
      "%.1f (min / median)\n",
      gb, cpus.describe().c_str(), rounds, load_average());
  print_row("b3sum GB/s", b3_rate);
  print_row("b3sum CPU s/GiB", b3_cpu);
  import.print("import");
  export_.print("export");
  state.counters["import_ratio"] = import.ratio.median();
  state.counters["import_cpu_ratio"] = import.cpu_ratio.median();
  state.counters["export_ratio"] = export_.ratio.median();
  state.counters["export_cpu_ratio"] = export_.cpu_ratio.median();
}
BENCHMARK(BM_WholeProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
  if (argc == 4 && std::string_view(argv[1]) == "--import-process") {
    keep_freed_memory_as_the_service_does();
    return import_process(argv[2], argv[3]);
  }
  if (argc == 4 && std::string_view(argv[1]) == "--export-process") {
    keep_freed_memory_as_the_service_does();
    return export_process(argv[2], argv[3]);
  }
  return rovuvirod::bench::run_blob_benchmarks(argc, argv);
}

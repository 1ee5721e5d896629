// Hash streams: the connector's streaming digests against xxhsum on the same
// 1 GiB file (4 MiB at smoke size) in /dev/shm (memory only), per
// algorithm. Like with like: both read the file with 64 KiB reads into one
// reused buffer (what xxhsum does); xxhsum's process start, timed on an
// empty file in the same round, is subtracted, and both digests must agree.
// Rounds are paired and summed up by min and median; the ratio xxhsum / ours
// (above 1: ours is faster) is taken round by round. Floor: the reads alone.
// Both sides run on one CPU (xxhsum inherits the benchmark's mask): reads
// into memory run at different speeds on different CPUs of this machine.
// ROVUVIROD_BENCH_ROUNDS sets the rounds (5; 1 at smoke size).
// The read buffer starts on a cache line, as xxhsum's does (strace shows its
// read address): the kernel copies into a line-aligned buffer measurably
// faster, so any other alignment would slow our side and the floor alone.
// Correlation: time of one correlation for n = 2^16 to 2^22 (2^10 to 2^12 at
// smoke size).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "paired_runs.h"
#include "rovuvirod_connector.h"
#include "rovuvirod_pffft.h"

namespace {

using rovuvirod::bench::smoke;

// A file of `size` pseudo-random bytes in /dev/shm (else the temporary
// folder), removed at exit.
struct InputFile {
  std::string path;
  explicit InputFile(std::size_t size) {
    const std::filesystem::path dir = ::access("/dev/shm", W_OK) == 0
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path();
    path = (dir / ("native_bench_" + std::to_string(::getpid()) + "_" + std::to_string(size))).string();
    std::vector<unsigned char> block(size_t{1} << 20);
    std::mt19937_64 rng(7);
    for (auto& b : block) b = static_cast<unsigned char>(rng());
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t done = 0; done < size; done += block.size())
      std::fwrite(block.data(), 1, std::min(block.size(), size - done), f);
    std::fclose(f);
  }
  ~InputFile() { std::filesystem::remove(path); }
};

const std::string& input_file() {
  static const InputFile file(smoke() ? (size_t{4} << 20) : (size_t{1} << 30));
  return file.path;
}
const std::string& empty_file() {
  static const InputFile file(0);
  return file.path;
}

const char* const kAlgorithms[] = {"xxh32", "xxh64", "xxh3", "xxh128"};
const char* const kXxhsumFlags[] = {"-H0", "-H1", "-H3", "-H2"};
constexpr std::size_t kReadSize = std::size_t{64} << 10;  // xxhsum's read size

struct alignas(64) ReadBuffer {
  unsigned char bytes[kReadSize];
};

// Reads the file in kReadSize pieces into `buffer`, handing each to `consume`.
template <class Consume>
bool read_file(const std::string& path, ReadBuffer& buffer, Consume&& consume) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ssize_t n;
  while ((n = ::read(fd, buffer.bytes, kReadSize)) > 0) consume(buffer.bytes, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

// The digest in xxhsum's output: "<hex>  <file>", or "XXH3 (<file>) = <hex>".
std::string xxhsum_digest(const std::string& out) {
  const std::size_t eq = out.find(") = ");
  const std::string rest = eq == std::string::npos ? out : out.substr(eq + 4);
  return rest.substr(0, rest.find_first_of(" \n"));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HashStreamVersusXxhsum(benchmark::State& state) {
  const char* name = kAlgorithms[state.range(0)];
  const std::string& path = input_file();
  const double gb = static_cast<double>(std::filesystem::file_size(path)) / 1e9;
  const int round_count = smoke() ? 1 : rovuvirod::bench::rounds(5);
  const auto buffer_owner = std::make_unique<ReadBuffer>();
  ReadBuffer& buffer = *buffer_owner;
  rovuvirod::bench::Series ours, theirs, floor, ratio;
  const rovuvirod::bench::OneCpu pinned;
  for (auto _ : state) {
    for (int round = 0; round < round_count; ++round) {
      auto start = std::chrono::steady_clock::now();
      hash_stream* s = hash_stream_create(name);
      read_file(path, buffer, [&](const unsigned char* p, std::size_t n) { hash_stream_update(s, p, n); });
      char* digest = hash_stream_digest(s);
      const double mine = seconds_since(start);
      const std::string our_digest = digest;
      free_string(digest);
      hash_stream_free(s);

      const auto run = rovuvirod::bench::run_child({"xxhsum", kXxhsumFlags[state.range(0)], path}, {}, true);
      const auto startup =
          rovuvirod::bench::run_child({"xxhsum", kXxhsumFlags[state.range(0)], empty_file()}, {}, true);
      if (!run.ok || !startup.ok || xxhsum_digest(run.out) != our_digest) {
        state.SkipWithError("xxhsum missing or disagreeing");
        return;
      }
      const double xxhsum_hashing = std::max(run.wall - startup.wall, 1e-9);

      start = std::chrono::steady_clock::now();
      unsigned sum = 0;
      read_file(path, buffer, [&](const unsigned char* p, std::size_t) { sum += p[0]; });
      benchmark::DoNotOptimize(sum);
      floor.add(seconds_since(start));
      ours.add(mine), theirs.add(xxhsum_hashing), ratio.add(xxhsum_hashing / mine);
    }
    state.SetIterationTime(ours.min());
  }
  state.counters["ours_GBps_median"] = gb / ours.median();
  state.counters["xxhsum_GBps_median"] = gb / theirs.median();
  state.counters["floor_GBps_median"] = gb / floor.median();
  state.counters["ratio_min"] = ratio.min();
  state.counters["ratio_median"] = ratio.median();
  state.counters["cpu"] = pinned.cpu();
  state.SetLabel(std::string(name) + " vs xxhsum " + kXxhsumFlags[state.range(0)]);
}
BENCHMARK(BM_HashStreamVersusXxhsum)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Correlate(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const bool phat = state.range(1) != 0;
  rovuvirod_pffft_context* c = rovuvirod_pffft_create(n);
  std::vector<double> a(n), b(n), out(n);
  std::mt19937 rng(1);
  std::normal_distribution<double> dist;
  for (uint32_t i = 0; i < n; ++i) a[i] = dist(rng), b[(i + 17) % n] = a[i];
  for (auto _ : state) {
    rovuvirod_pffft_correlate(c, a.data(), b.data(), out.data(), phat ? 1 : 0);
    benchmark::DoNotOptimize(out.data());
  }
  rovuvirod_pffft_destroy(c);
  state.SetItemsProcessed(state.iterations() * n);
}

void correlation_sizes(benchmark::internal::Benchmark* b) {
  int first = smoke() ? 10 : 16, last = smoke() ? 12 : 22;
  for (int log2 = first; log2 <= last; ++log2)
    for (int phat : {0, 1}) b->Args({int64_t{1} << log2, phat});
}
BENCHMARK(BM_Correlate)->Apply(correlation_sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

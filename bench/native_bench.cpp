// Hash streams: bytes per second through the connector's streaming digest,
// reading a file in 1 MiB pieces, against xxhsum over the same file (1 GiB; 4
// MiB at smoke size). Correlation: time of one correlation for n = 2^16 to
// 2^22 (2^10 to 2^12 at smoke size).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "rovuvirod_connector.h"
#include "rovuvirod_pffft.h"

namespace {

using rovuvirod::bench::smoke;

// The input file, written once per run and removed at exit.
struct InputFile {
  std::string path;
  InputFile() {
    path = (std::filesystem::temp_directory_path() / ("native_bench_" + std::to_string(::getpid()))).string();
    size_t size = smoke() ? (size_t{4} << 20) : (size_t{1} << 30);
    std::vector<unsigned char> block(size_t{1} << 20);
    std::mt19937_64 rng(7);
    for (auto& b : block) b = static_cast<unsigned char>(rng());
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t done = 0; done < size; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  ~InputFile() { std::filesystem::remove(path); }
};

const std::string& input_file() {
  static const InputFile file;
  return file.path;
}

const char* const kAlgorithms[] = {"xxh32", "xxh64", "xxh3", "xxh128"};
const char* const kXxhsumFlags[] = {"-H0", "-H1", "-H3", "-H2"};

void BM_HashStream(benchmark::State& state) {
  const char* name = kAlgorithms[state.range(0)];
  const std::string& path = input_file();
  std::vector<unsigned char> buffer(size_t{1} << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    hash_stream* s = hash_stream_create(name);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      hash_stream_update(s, buffer.data(), static_cast<uint64_t>(n));
      bytes += n;
    }
    char* digest = hash_stream_digest(s);
    benchmark::DoNotOptimize(digest);
    free_string(digest);
    hash_stream_free(s);
    ::close(fd);
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(name);
}
BENCHMARK(BM_HashStream)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Xxhsum(benchmark::State& state) {
  const std::string command =
      std::string("xxhsum ") + kXxhsumFlags[state.range(0)] + " '" + input_file() + "' > /dev/null";
  int64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("xxhsum failed");
      return;
    }
    bytes += static_cast<int64_t>(std::filesystem::file_size(input_file()));
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::string("xxhsum ") + kXxhsumFlags[state.range(0)]);
}
BENCHMARK(BM_Xxhsum)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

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

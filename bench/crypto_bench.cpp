// Crypto throughput and latency.
//
// BLAKE3: GB/s of one thread on 1 GiB in memory, against `b3sum --num-threads
// 1` on the same bytes in the same run, read from a file in /dev/shm (memory
// only); the ratio ours / b3sum is printed as a counter (goal: at least
// 0.95). b3sum is timed both with its memory mapping and with plain reads,
// and its faster run counts; its process start, measured apart on an empty
// file, is subtracted. ML-KEM and ML-DSA-87: microseconds
// per operation. ROVUVIROD_BENCH_SMOKE=1 shrinks the data to 4 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/blake3.h"
#include "rovuvirod/crypto/mldsa.h"
#include "rovuvirod/crypto/mlkem.h"

namespace {

using namespace rovuvirod::crypto;
using Clock = std::chrono::steady_clock;

using rovuvirod::bench::smoke;

std::vector<uint8_t> make_data(size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// A temporary file that removes itself.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(dir) + "/rovuvirod-bench-XXXXXX";
    const int fd = mkstemp(templ.data());
    if (fd < 0) return;
    close(fd);
    path = templ;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Runs b3sum on a file; returns its first output word and the wall time.
std::pair<std::string, double> run_b3sum(const std::string& path, bool mmap) {
  const std::string command = std::string("b3sum --num-threads 1 --no-names ") + (mmap ? "" : "--no-mmap ") +
                              "'" + path + "' 2>/dev/null";
  const auto start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", 0};
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || status != 0) return {"", seconds};
  return {std::string(line, std::strlen(line) > 64 ? 64 : std::strlen(line)), seconds};
}

void BM_Blake3VersusB3sum(benchmark::State& state) {
  const size_t size = smoke() ? size_t{4} << 20 : size_t{1} << 30;
  const auto data = make_data(size);
  const TempFile file(data);
  const TempFile empty(std::vector<uint8_t>{});
  if (file.path.empty() || empty.path.empty()) {
    state.SkipWithError("no temporary file");
    return;
  }
  const std::string expected = rovuvirod::common::hex_encode(blake3::hash(data));
  double ours = 1e30, theirs = 1e30, startup = 1e30;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto h = blake3::hash(data);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(h);
    state.SetIterationTime(t);
    ours = std::min(ours, t);
    for (const bool mmap : {true, false}) {
      const auto [digest, b3sum_time] = run_b3sum(file.path, mmap);
      if (digest != expected) {
        state.SkipWithError("b3sum missing or disagreeing");
        return;
      }
      theirs = std::min(theirs, b3sum_time);
    }
    startup = std::min(startup, run_b3sum(empty.path, false).second);
  }
  const double gb = static_cast<double>(size) / 1e9;
  const double b3sum_hashing = std::max(theirs - startup, 1e-9);
  state.counters["ours_GBps"] = gb / ours;
  state.counters["b3sum_GBps"] = gb / b3sum_hashing;
  state.counters["ratio"] = b3sum_hashing / ours;
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_Blake3VersusB3sum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Blake3Subtree16KiB(benchmark::State& state) {
  const auto data = make_data(16384);
  uint64_t chunk = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(blake3::hash_subtree(chunk, data, false));
    chunk += 16;
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_Blake3Subtree16KiB);

void BM_MlKem(benchmark::State& state, mlkem::ParameterSet set, int op) {
  const auto keys = mlkem::generate(set);
  const auto enc = mlkem::encapsulate(set, keys.encapsulation_key);
  for (auto _ : state) {
    if (op == 0) benchmark::DoNotOptimize(mlkem::generate(set));
    if (op == 1) benchmark::DoNotOptimize(mlkem::encapsulate(set, keys.encapsulation_key));
    if (op == 2)
      benchmark::DoNotOptimize(mlkem::decapsulate(set, keys.decapsulation_key.span(), enc->ciphertext));
  }
}
BENCHMARK_CAPTURE(BM_MlKem, keygen_768, mlkem::ParameterSet::ml_kem_768, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlKem, encaps_768, mlkem::ParameterSet::ml_kem_768, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlKem, decaps_768, mlkem::ParameterSet::ml_kem_768, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlKem, keygen_1024, mlkem::ParameterSet::ml_kem_1024, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlKem, encaps_1024, mlkem::ParameterSet::ml_kem_1024, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MlKem, decaps_1024, mlkem::ParameterSet::ml_kem_1024, 2)->Unit(benchmark::kMicrosecond);

struct MlDsaFixture {
  mldsa87::KeyPair keys = mldsa87::generate_from_seed(std::array<uint8_t, 32>{7});
  std::vector<uint8_t> message = std::vector<uint8_t>(200, 'm');
  std::vector<uint8_t> context = std::vector<uint8_t>(26, 'c');
  std::vector<uint8_t> signature =
      *mldsa87::sign(keys.secret_key.span(), message, context, std::array<uint8_t, 32>{});
};

void BM_MlDsa87DecodeKey(benchmark::State& state) {
  const MlDsaFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(mldsa87::VerifyingKey::decode(f.keys.public_key));
}
BENCHMARK(BM_MlDsa87DecodeKey)->Unit(benchmark::kMicrosecond);

void BM_MlDsa87Verify(benchmark::State& state) {
  const MlDsaFixture f;
  const auto key = mldsa87::VerifyingKey::decode(f.keys.public_key);
  if (!key->verify(f.message, f.context, f.signature)) state.SkipWithError("signature does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(key->verify(f.message, f.context, f.signature));
}
BENCHMARK(BM_MlDsa87Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

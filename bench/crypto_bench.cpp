// Crypto throughput and latency.
//
// BLAKE3 against `b3sum --num-threads 1 --no-mmap` (its fastest mode on one
// thread: its memory-mapped mode faults every page in and is several times
// slower) on the same 1 GiB file in /dev/shm (memory only). Like with like:
// both read the file with 64 KiB reads into one reused buffer (what b3sum
// does) and hash it on one thread; b3sum's process start, timed on an empty
// file in the same round, is subtracted. Rounds are paired and summed up by
// min and median; the ratio b3sum / ours (above 1: ours is faster) is taken
// round by round; both sides run on one CPU (b3sum inherits the mask), since
// reads into memory run at different speeds on different CPUs here. Floors:
// reading the file alone with the same reads, and ours on the same bytes
// already in memory. ML-KEM and ML-DSA-87:
// microseconds per operation. ROVUVIROD_BENCH_SMOKE=1 shrinks the data to
// 4 MiB and runs one round; ROVUVIROD_BENCH_ROUNDS sets the rounds (5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paired_runs.h"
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

constexpr size_t kReadSize = size_t{64} << 10;  // b3sum's read size without mmap
constexpr uint64_t kReadChunks = kReadSize / blake3::kChunkSize;

// The file read with kReadSize reads into one buffer, each read handed to
// `consume` with its offset; false when the file cannot be read.
template <class Consume>
bool read_file(const std::string& path, std::vector<uint8_t>& buffer, Consume&& consume) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  buffer.resize(kReadSize);
  uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    size_t have = 0;  // a short read is topped up, so every read but the last is whole
    while (have < kReadSize) {
      const ssize_t n = ::read(fd, buffer.data() + have, kReadSize - have);
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += size_t(n);
    }
    if (!ok || have == 0) break;
    consume(std::span<const uint8_t>(buffer.data(), have), offset, have < kReadSize);
    offset += have;
    if (have < kReadSize) break;
  }
  ::close(fd);
  return ok;
}

// BLAKE3 of a file, streamed: every whole read is an aligned subtree of 64
// chunks whose chaining value joins a stack merged like a binary counter;
// the last read closes the tree from the right, the final parent as root.
std::string hash_file(const std::string& path, std::vector<uint8_t>& buffer) {
  const uint64_t size = std::filesystem::file_size(path);
  std::vector<blake3::Hash> stack;
  uint64_t reads = 0;
  std::string digest;
  const bool ok = read_file(path, buffer, [&](std::span<const uint8_t> part, uint64_t offset, bool) {
    const bool last = offset + part.size() == size;
    blake3::Hash cv = blake3::hash_subtree(offset / blake3::kChunkSize, part, last && stack.empty());
    if (!last) {
      stack.push_back(cv);
      for (uint64_t n = ++reads; n % 2 == 0; n /= 2) {
        const blake3::Hash right = stack.back();
        stack.pop_back();
        stack.back() = blake3::parent_cv(stack.back(), right, false);
      }
      return;
    }
    while (!stack.empty()) {
      const blake3::Hash left = stack.back();
      stack.pop_back();
      cv = blake3::parent_cv(left, cv, stack.empty());
    }
    digest = rovuvirod::common::hex_encode(cv);
  });
  if (size == 0) digest = rovuvirod::common::hex_encode(blake3::hash({}));
  return ok ? digest : std::string();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
  static_assert(kReadChunks == 64, "a read is an aligned power-of-two subtree");
  const int round_count = smoke() ? 1 : rovuvirod::bench::rounds(5);
  rovuvirod::bench::Series ours, ours_memory, theirs, floor, ratio;
  std::vector<uint8_t> buffer;
  const rovuvirod::bench::OneCpu pinned;
  for (auto _ : state) {
    for (int round = 0; round < round_count; ++round) {
      auto start = Clock::now();
      if (hash_file(file.path, buffer) != expected) {
        state.SkipWithError("our streamed hash disagrees");
        return;
      }
      const double mine = seconds_since(start);
      const auto run = rovuvirod::bench::run_child(
          {"b3sum", "--num-threads", "1", "--no-mmap", "--no-names", file.path}, {}, true);
      const auto startup = rovuvirod::bench::run_child(
          {"b3sum", "--num-threads", "1", "--no-mmap", "--no-names", empty.path}, {}, true);
      if (!run.ok || run.out.substr(0, 64) != expected || !startup.ok) {
        state.SkipWithError("b3sum missing or disagreeing");
        return;
      }
      const double b3sum_hashing = std::max(run.wall - startup.wall, 1e-9);
      start = Clock::now();
      uint64_t sum = 0;
      read_file(file.path, buffer, [&](std::span<const uint8_t> part, uint64_t, bool) { sum += part[0]; });
      benchmark::DoNotOptimize(sum);
      floor.add(seconds_since(start));
      start = Clock::now();
      benchmark::DoNotOptimize(blake3::hash(data));
      ours_memory.add(seconds_since(start));
      ours.add(mine), theirs.add(b3sum_hashing), ratio.add(b3sum_hashing / mine);
    }
    state.SetIterationTime(ours.min());
  }
  const double gb = static_cast<double>(size) / 1e9;
  state.counters["ours_GBps_median"] = gb / ours.median();
  state.counters["b3sum_GBps_median"] = gb / theirs.median();
  state.counters["ratio_min"] = ratio.min();
  state.counters["ratio_median"] = ratio.median();
  std::printf("\nBLAKE3 of %.2f GB, %d paired rounds, one thread on CPU %d, 64 KiB reads (GB/s: best, median)\n",
              gb, round_count, pinned.cpu());
  std::printf("  ours, reading the file         %7.3f %7.3f\n", gb / ours.min(), gb / ours.median());
  std::printf("  b3sum --no-mmap (start taken)  %7.3f %7.3f\n", gb / theirs.min(), gb / theirs.median());
  std::printf("  floor: the reads alone         %7.3f %7.3f\n", gb / floor.min(), gb / floor.median());
  std::printf("  ours, bytes already in memory  %7.3f %7.3f\n", gb / ours_memory.min(),
              gb / ours_memory.median());
  std::printf("  b3sum time / ours: min %.3f, median %.3f\n", ratio.min(), ratio.median());
}
BENCHMARK(BM_Blake3VersusB3sum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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

// The same 16 KiB groups, 16 consecutive ones at a time: one call per group
// beside one hash_subtrees call for all of them (what verifying a run of
// leaves does).
void BM_Blake3Groups(benchmark::State& state) {
  const bool at_once = state.range(0) != 0;
  constexpr size_t kGroups = 16, kGroup = 16384;
  const auto data = make_data(kGroups * kGroup);
  std::vector<blake3::Subtree> parts(kGroups);
  std::vector<blake3::Hash> out(kGroups);
  uint64_t chunk = 0;
  for (auto _ : state) {
    for (size_t g = 0; g < kGroups; ++g)
      parts[g] = {chunk + g * 16, std::span<const uint8_t>(data).subspan(g * kGroup, kGroup)};
    if (at_once) {
      blake3::hash_subtrees(parts, out);
    } else {
      for (size_t g = 0; g < kGroups; ++g)
        out[g] = blake3::hash_subtree(parts[g].start_chunk, parts[g].input, false);
    }
    benchmark::DoNotOptimize(out.data());
    chunk += kGroups * 16;
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_Blake3Groups)->ArgName("at_once")->Arg(0)->Arg(1);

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

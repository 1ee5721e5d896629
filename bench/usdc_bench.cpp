// Binary layers: open a generated mesh layer of 10M points (about 240 MB,
// written once under ./usdc_bench and read from the page cache into memory
// by every run) and read every field, in GB/s of layer bytes. The floor is
// LZ4 decompression of the same bytes plus one memcpy of the result (what
// reading them could cost at least if the file were one compressed block),
// into buffers touched once before the rounds: warm memory, so that the
// floor holds no page faults. Rounds are paired (the floor, then the read)
// and summed up by min and median; vs_floor (our time over the floor's) is
// taken round by round. Each round is also printed with the minor page
// faults of its read. The first round of the process is the one that takes
// fresh memory, as the converter does, which reads one layer and exits:
// "first read GB/s" is the figure that counts for it. The heap keeps what
// is freed, as the converter's does, so the later rounds reuse the pages of
// the arrays the round before them released ("warm"). Fresh memory has a
// floor of its own: "fresh pages GB/s" is the rate at which the system
// hands this process a block of the arrays' size, faulted in at once in
// small pages, by one thread and by four at once. The reader faults in the
// absent pages of a large array with up to four threads (as many as the
// process may run on), so pin the bench to at least four idle cores. (The
// converter's own heap faults its large blocks in as it hands them out, by
// one thread, and the reader then finds them resident.) The goal: a first
// read of 2 GB/s or more. Heap peak during the read comes from counting
// operator new. ROVUVIROD_BENCH_ROUNDS sets the rounds (5, 1 at smoke
// size).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "heap_counter.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace {

using namespace rovuvirod::usd;
using VT = vt::ValueType;
using vt::Value;

size_t point_count() {
  return rovuvirod::bench::smoke() ? 10000 : 10000000;
}

// A mesh: points, normals, quads with their indices, an extent, a few scalars.
std::vector<uint8_t> make_layer() {
  {
    size_t n = point_count();
    sdf::Data d;
    auto P = [](const char* s) { return sdf::Path::from_text_unchecked(s); };
    d.create_spec(sdf::Path::absolute_root(), sdf::SpecType::PseudoRoot);
    d.set_field(sdf::Path::absolute_root(), "primChildren",
                Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_str("Mesh")}));
    d.create_spec(P("/Mesh"), sdf::SpecType::Prim);
    d.set_field(P("/Mesh"), "specifier", Value::make<VT::Specifier>(vt::Specifier::Def));
    d.set_field(P("/Mesh"), "typeName", Value::make<VT::Token>(tf::Token::from_str("Mesh")));
    std::vector<gf::Vec3f> points(n), normals(n);
    for (size_t i = 0; i < n; ++i) {
      float f = static_cast<float>(i);
      points[i] = gf::Vec3f{{f * 0.5f, f * 0.25f + 1.0f, -f}};
      normals[i] = gf::Vec3f{{0.0f, 1.0f, static_cast<float>(i % 7) * 0.1f}};
    }
    std::vector<int32_t> indices(n), counts(n / 4, 4);
    for (size_t i = 0; i < n; ++i) indices[i] = static_cast<int32_t>((i * 7919) % n);
    auto attr = [&](const char* path, Value v) {
      d.create_spec(P(path), sdf::SpecType::Attribute);
      d.set_field(P(path), "typeName", Value::make<VT::Token>(tf::Token::from_str("point3f[]")));
      d.set_field(P(path), "default", std::move(v));
    };
    attr("/Mesh.points", Value::make<VT::Vec3fVec>(std::move(points)));
    attr("/Mesh.normals", Value::make<VT::Vec3fVec>(std::move(normals)));
    attr("/Mesh.faceVertexIndices", Value::make<VT::IntVec>(std::move(indices)));
    attr("/Mesh.faceVertexCounts", Value::make<VT::IntVec>(std::move(counts)));
    attr("/Mesh.extent", Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{{{0, 1, -1}}, {{1, 2, 0}}}));
    auto written = usdc::write_to_buffer(d);
    if (!written) std::abort();
    auto v = written->bytes.view();
    return std::vector<uint8_t>(v.begin(), v.end());
  }
}

// The layer, written to ./usdc_bench once and read back from the page cache
// by every later run: the reading process has not built the layer, so its
// first read takes fresh memory as a converter's does.
const std::vector<uint8_t>& layer_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    const std::filesystem::path file =
        rovuvirod::bench::work_dir("usdc_bench") / ("mesh_" + std::to_string(point_count()) + ".usdc");
    if (!std::filesystem::exists(file)) {
      const std::vector<uint8_t> made = make_layer();
      const std::filesystem::path part = file.string() + ".part";
      std::ofstream(part, std::ios::binary)
          .write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
      std::filesystem::rename(part, file);
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> read(std::filesystem::file_size(file));
    in.read(reinterpret_cast<char*>(read.data()), static_cast<std::streamsize>(read.size()));
    return read;
  }();
  return bytes;
}

size_t read_every_field(const ar::AssetBytes& bytes) {
  auto crate = usdc::read_crate(bytes);
  if (!crate) std::abort();
  size_t fields = 0;
  for (const auto& path : (*crate)->spec_paths()) {
    auto names = (*crate)->list_fields(path);
    for (const auto& name : *names) {
      auto v = (*crate)->get_field(path, name);
      if (!v || !*v) std::abort();
      benchmark::DoNotOptimize(v->value().get().type());
      ++fields;
    }
  }
  return fields;
}

// LZ4 decompression of the same bytes into a warm buffer and a copy of the
// result into another, in seconds.
struct Floor {
  std::vector<char> packed, out, copy;
  int packed_size = 0;
  explicit Floor(const std::vector<uint8_t>& bytes)
      : packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(bytes.size())))),
        out(bytes.size()),
        copy(bytes.size()) {
    packed_size = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), packed.data(),
                                       static_cast<int>(bytes.size()), static_cast<int>(packed.size()));
  }
  double seconds() {
    auto t0 = std::chrono::steady_clock::now();
    if (LZ4_decompress_safe(packed.data(), out.data(), packed_size, static_cast<int>(out.size())) !=
        static_cast<int>(out.size()))
      std::abort();
    std::memcpy(copy.data(), out.data(), out.size());
    benchmark::DoNotOptimize(copy.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

int rounds() {
  const char* v = std::getenv("ROVUVIROD_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : rovuvirod::bench::smoke() ? 1 : 5;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Seconds to get `bytes` of fresh memory faulted in, small pages, by
// `threads` threads at once, each asking for its share in one call.
double fresh_pages_seconds(size_t bytes, size_t threads) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  const size_t share = (bytes / threads + 4095) & ~size_t{4095};
  auto populate = [&](size_t i) {
    const size_t at = std::min(i * share, bytes);
    (void)::madvise(static_cast<char*>(p) + at, std::min(share, bytes - at), MADV_POPULATE_WRITE);
  };
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(populate, i);
    populate(0);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::munmap(p, bytes);
  return s;
}

void BM_ReadEveryField(benchmark::State& state) {
  // The converter's heap: nothing mapped apart, nothing trimmed.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  const auto& bytes = layer_bytes();
  Floor floor(bytes);
  const ar::AssetBytes shared = ar::AssetBytes::shared(bytes);
  const double gb = static_cast<double>(bytes.size()) / 1e9;
  std::vector<double> read_rate, floor_rate, vs_floor;
  std::vector<long> faults;
  int64_t peak = 0;
  const int n = rounds();
  for (auto _ : state) {
    for (int round = 0; round < n; ++round) {
      const double floor_s = floor.seconds();
      const int64_t base = rovuvirod::bench::heap_peak_start();
      const long faults0 = minor_faults();
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_every_field(shared));
      const double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      faults.push_back(minor_faults() - faults0);
      peak = std::max(peak, rovuvirod::bench::heap_peak_since(base));
      read_rate.push_back(gb / read_s);
      floor_rate.push_back(gb / floor_s);
      vs_floor.push_back(read_s / floor_s);
    }
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\n%.1f MB layer, %d paired rounds, load average %.1f\n", gb * 1e3, n, load[0]);
  // Round by round: the first touches fresh memory, as a one-off reading process does.
  for (size_t i = 0; i < read_rate.size(); ++i)
    std::printf("  round %-2zu read GB/s %8.3f  floor GB/s %8.3f  page faults %8ld\n", i + 1, read_rate[i],
                floor_rate[i], faults[i]);
  std::printf("  %-18s %8s %8s\n", "", "min", "median");
  std::printf("  %-18s %8.3f %8.3f\n", "read GB/s", *std::min_element(read_rate.begin(), read_rate.end()),
              median(read_rate));
  std::printf("  %-18s %8.3f %8.3f\n", "floor GB/s", *std::min_element(floor_rate.begin(), floor_rate.end()),
              median(floor_rate));
  std::printf("  %-18s %8.3f %8.3f\n", "read / floor time",
              *std::min_element(vs_floor.begin(), vs_floor.end()), median(vs_floor));
  // The arrays the read makes, as fresh memory after the rounds.
  auto fresh = [&](size_t threads) {
    return static_cast<double>(peak) / 1e9 / fresh_pages_seconds(static_cast<size_t>(peak), threads);
  };
  const double fresh_one = fresh(1), fresh_four = fresh(4);
  std::printf(
      "  first read GB/s %8.3f, warm reads (median) %8.3f; fresh pages GB/s %8.3f by one thread, %8.3f by "
      "four (%.0f MB)\n",
      read_rate.front(), read_rate.size() > 1 ? median({read_rate.begin() + 1, read_rate.end()}) : 0.0,
      fresh_one, fresh_four, static_cast<double>(peak) / 1e6);
  state.SetBytesProcessed(static_cast<int64_t>(n) * static_cast<int64_t>(bytes.size()));
  state.counters["points"] = static_cast<double>(point_count());
  state.counters["file_MB"] = gb * 1e3;
  state.counters["read_GBps"] = median(read_rate);
  state.counters["read_GBps_best"] = *std::max_element(read_rate.begin(), read_rate.end());
  state.counters["read_GBps_first"] = read_rate.front();
  state.counters["floor_GBps"] = median(floor_rate);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["vs_floor"] = median(vs_floor);
}
BENCHMARK(BM_ReadEveryField)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

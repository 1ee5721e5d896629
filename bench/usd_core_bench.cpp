// USD core: path parsing and record making, value equality and text output
// of large float arrays. Each has a floor to compare with: std::to_chars for
// number text, memcmp for equality, a plain string copy for path records.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/usda/stream_out.h"
#include "rovuvirod/usd/vt/value.h"

namespace {

using rovuvirod::usd::sdf::Path;
using rovuvirod::usd::vt::StreamOut;
using rovuvirod::usd::vt::Value;
using rovuvirod::usd::vt::ValueType;

using rovuvirod::bench::smoke;
size_t array_size() {
  return smoke() ? 1000 : 1000000;
}

std::vector<std::string> sample_paths() {
  std::vector<std::string> out;
  size_t n = smoke() ? 100 : 100000;
  for (size_t i = 0; i < n; ++i) {
    std::string p = "/World/Set_" + std::to_string(i % 97) + "/Geom/Mesh_" + std::to_string(i);
    if (i % 3 == 0) p += ".primvars:displayColor";
    if (i % 7 == 0) p = "/World/Asset{lod=high}Geom/Part_" + std::to_string(i) + ".points";
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<float> sample_floats() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> v(array_size());
  for (auto& x : v) x = dist(rng);
  return v;
}

size_t total_bytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

void BM_PathParse(benchmark::State& state) {
  auto texts = sample_paths();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(Path::parse(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total_bytes(texts)));
}
BENCHMARK(BM_PathParse);

// Making a shared record without validation (what readers do for known-good paths).
void BM_PathRecord(benchmark::State& state) {
  auto texts = sample_paths();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(Path::from_text_unchecked(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total_bytes(texts)));
}
BENCHMARK(BM_PathRecord);

void BM_PathRecordFloor_StringCopy(benchmark::State& state) {
  auto texts = sample_paths();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(std::string(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total_bytes(texts)));
}
BENCHMARK(BM_PathRecordFloor_StringCopy);

void BM_PathCopyAndCompare(benchmark::State& state) {
  auto texts = sample_paths();
  std::vector<Path> paths;
  for (const auto& t : texts) paths.push_back(Path::from_text_unchecked(t));
  for (auto _ : state) {
    for (const auto& p : paths) {
      Path copy = p;
      benchmark::DoNotOptimize(copy == p);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_PathCopyAndCompare);

void BM_FloatArrayEquality(benchmark::State& state) {
  auto floats = sample_floats();
  Value a = Value::make<ValueType::FloatVec>(floats), b = Value::make<ValueType::FloatVec>(floats);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(floats.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(floats.size() * sizeof(float)));
}
BENCHMARK(BM_FloatArrayEquality);

void BM_FloatArrayEqualityFloor_Memcmp(benchmark::State& state) {
  auto a = sample_floats(), b = a;
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size() * sizeof(float)));
}
BENCHMARK(BM_FloatArrayEqualityFloor_Memcmp);

void BM_FloatArrayText(benchmark::State& state) {
  Value v = Value::make<ValueType::FloatVec>(sample_floats());
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    buf.clear();
    StreamOut out{buf, nullptr};
    benchmark::DoNotOptimize(rovuvirod::usd::vt::write_value(out, v, 0));
    bytes = buf.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(array_size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FloatArrayText);

void BM_FloatArrayTextFloor_ToChars(benchmark::State& state) {
  auto floats = sample_floats();
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    buf.clear();
    char tmp[32];
    for (float f : floats) {
      auto r = std::to_chars(tmp, tmp + sizeof tmp, f);
      buf.append(tmp, r.ptr);
      buf += ", ";
    }
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(floats.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FloatArrayTextFloor_ToChars);

}  // namespace

BENCHMARK_MAIN();

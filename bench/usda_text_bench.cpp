// Text layer parse and write throughput on a generated layer of about 50 MB
// (many prims, large float arrays), with the peak resident memory of one
// parse and one write, and the ratio of the parse time to a plain
// std::from_chars pass over the same number texts (the floor a reader of
// this text cannot beat). ROVUVIROD_BENCH_SMOKE=1 shrinks the layer to 1 MB.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/usda/text_format.h"

namespace {

using namespace rovuvirod::usd;
using Clock = std::chrono::steady_clock;

using rovuvirod::bench::smoke;

struct Corpus {
  std::string text;
  std::vector<std::pair<size_t, size_t>> floats;  // spans of float texts
  std::vector<std::pair<size_t, size_t>> ints;    // spans of integer texts
};

// Prims with point, normal and index arrays, written as the canonical writer would.
Corpus make_corpus(size_t target_bytes) {
  Corpus c;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> coord(-100.0f, 100.0f);
  std::string& t = c.text;
  t.reserve(target_bytes + (1 << 16));
  t += "#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Y\"\n)\n\ndef Xform \"World\"\n{\n";
  for (int prim = 0; t.size() < target_bytes; ++prim) {
    if (prim > 0) t += '\n';
    t += "    def Mesh \"mesh_" + std::to_string(prim) + "\" (\n        kind = \"component\"\n    )\n    {\n";
    t += "        int[] faceVertexIndices = [";
    for (int i = 0; i < 3000; ++i) {
      if (i > 0) t += ", ";
      size_t at = t.size();
      t += std::to_string(rng() % 1000);
      c.ints.emplace_back(at, t.size() - at);
    }
    t += "]\n        point3f[] points = [";
    for (int i = 0; i < 1000; ++i) {
      t += i > 0 ? ", (" : "(";
      for (int k = 0; k < 3; ++k) {
        if (k > 0) t += ", ";
        size_t at = t.size();
        tf::write_float(t, coord(rng));
        c.floats.emplace_back(at, t.size() - at);
      }
      t += ')';
    }
    t += "]\n        uniform token subdivisionScheme = \"none\"\n    }\n";
  }
  t += "}\n\n";
  return c;
}

const Corpus& corpus() {
  static const Corpus c = make_corpus(smoke() ? (1u << 20) : 50u * 1000 * 1000);
  return c;
}

// Peak resident memory since the last reset, in MiB (Linux: clear_refs 5
// resets the peak).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in MiB.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}
double peak_mib() {
  return status_mib("VmHWM:");
}
double rss_mib() {
  return status_mib("VmRSS:");
}

// One std::from_chars pass over every number text of the corpus.
double from_chars_seconds(const Corpus& c) {
  auto start = Clock::now();
  double sum = 0;
  for (auto [at, len] : c.floats) {
    float v = 0;
    std::from_chars(c.text.data() + at, c.text.data() + at + len, v);
    sum += v;
  }
  for (auto [at, len] : c.ints) {
    int v = 0;
    std::from_chars(c.text.data() + at, c.text.data() + at + len, v);
    sum += v;
  }
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Parse(benchmark::State& state) {
  const Corpus& c = corpus();
  double before = rss_mib();
  reset_peak();
  {
    auto data = usda::parse_layer(c.text);
    if (!data) state.SkipWithError("parse failed");
  }
  state.counters["peak_extra_MiB"] = peak_mib() - before;
  double parse_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto data = usda::parse_layer(c.text);
    parse_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(data);
  }
  double per_parse = parse_seconds / static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = static_cast<double>(c.text.size()) / 1e6 / per_parse;
  state.counters["layer_MB"] = static_cast<double>(c.text.size()) / 1e6;
  state.counters["ratio_to_from_chars"] = per_parse / from_chars_seconds(c);
  state.SetBytesProcessed(static_cast<int64_t>(c.text.size() * state.iterations()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 3);

void BM_Write(benchmark::State& state) {
  const Corpus& c = corpus();
  auto data = usda::parse_layer(c.text);
  if (!data) {
    state.SkipWithError("parse failed");
    return;
  }
  double before = rss_mib();
  reset_peak();
  size_t written = 0;
  {
    auto bytes = usda::write_to_bytes(*data);
    if (!bytes || std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) != c.text)
      state.SkipWithError("write differs from the canonical text");
    written = bytes ? bytes->size() : 0;
  }
  state.counters["peak_extra_MiB"] = peak_mib() - before;
  for (auto _ : state) {
    auto bytes = usda::write_to_bytes(*data);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(written * state.iterations()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 3);

}  // namespace

BENCHMARK_MAIN();

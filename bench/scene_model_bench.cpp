// Posed bounds and presentation analysis over 1M, 4M and 10M vertices or
// points, against the memory-bandwidth floor: one plain pass over the same
// vertex data. Peak memory is the peak resident size above the resident size
// before the run (the kernel's high-water mark, reset before each run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "bench_support.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/scene/pose.h"
#include "rovuvirod/scene/present.h"

namespace rs = rovuvirod::scene;

namespace {

using rovuvirod::bench::smoke;

// A wavy height field of about n vertices in one mesh placed by one node;
// `height` 0.1 keeps it planar, 0.5 makes it rough enough for the interior
// test.
rs::Scene terrain(std::size_t n, float height = 0.1f) {
  const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(n)));
  rs::Primitive p;
  p.positions.reserve(std::size_t{side} * side);
  for (std::uint32_t z = 0; z < side; ++z)
    for (std::uint32_t x = 0; x < side; ++x)
      p.positions.push_back({x * 0.01f, height * std::sin(x * 0.05f) * std::cos(z * 0.05f), z * 0.01f});
  p.indices.reserve(std::size_t{side - 1} * (side - 1) * 6);
  for (std::uint32_t z = 0; z + 1 < side; ++z)
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t i = z * side + x;
      for (std::uint32_t v : {i, i + side, i + 1, i + 1, i + side, i + side + 1}) p.indices.push_back(v);
    }
  rs::Scene s;
  s.meshes.emplace_back().primitives.push_back(std::move(p));
  rs::Node node;
  node.mesh = 0;
  node.translation = {1, 2, 3};
  s.nodes.push_back(std::move(node));
  s.roots = {0};
  return s;
}

// A hollow ball of n points: a capture taken from inside a room.
rs::Scene shell(std::size_t n) {
  rs::Primitive p;
  p.points = true;
  p.positions.reserve(n);
  const double golden = M_PI * (3 - std::sqrt(5.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double y = 1 - 2 * (i + 0.5) / static_cast<double>(n), r = std::sqrt(1 - y * y), a = golden * i;
    p.positions.push_back({static_cast<float>(5 * r * std::cos(a)), static_cast<float>(5 * y),
                           static_cast<float>(5 * r * std::sin(a))});
  }
  rs::Scene s;
  s.meshes.emplace_back().primitives.push_back(std::move(p));
  rs::Node node;
  node.mesh = 0;
  s.nodes.push_back(std::move(node));
  s.roots = {0};
  return s;
}

// The floor: one pass reading every position once (a min/max box).
double plain_pass(const rs::Scene& s) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (const rs::Vec3f& p : s.meshes[0].primitives[0].positions)
    for (float c : p) lo = std::min(lo, c), hi = std::max(hi, c);
  return static_cast<double>(hi) - lo;
}

std::size_t size_of(const benchmark::State& state) {
  return smoke() ? 10'000 : static_cast<std::size_t>(state.range(0)) * 1'000'000;
}

// A field of /proc/self/status in KiB.
double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  return 0;
}

template <class Work>
void measure(benchmark::State& state, const rs::Scene& scene, Work&& work) {
  // Seconds of the plain pass, for the ratio.
  double floor_s = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_pass(scene));
    floor_s =
        std::min(floor_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
  const double before = status_kib("VmRSS");
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  const double peak = status_kib("VmHWM");
  state.counters["vertices"] = static_cast<double>(scene.meshes[0].primitives[0].positions.size());
  state.counters["x_plain_pass"] = total / static_cast<double>(state.iterations()) / std::max(floor_s, 1e-9);
  state.counters["peak_MiB_above_scene"] = std::max(peak - before, 0.0) / 1024;
}

void BM_PosedBoundsMesh(benchmark::State& state) {
  const rs::Scene s = terrain(size_of(state));
  measure(state, s, [&] {
    const rs::Pose pose = rs::pose_default_animation(s);
    benchmark::DoNotOptimize(rs::posed_bounds(s, pose));
  });
}

void BM_PresentMesh(benchmark::State& state) {
  const rs::Scene s = terrain(size_of(state));
  measure(state, s, [&] { benchmark::DoNotOptimize(rs::present::analyze(s, std::nullopt)); });
}

void BM_PresentRoughMesh(benchmark::State& state) {
  const rs::Scene s = terrain(size_of(state), 0.5f);
  measure(state, s, [&] { benchmark::DoNotOptimize(rs::present::analyze(s, std::nullopt)); });
}

void BM_PresentPointCloud(benchmark::State& state) {
  const rs::Scene s = shell(size_of(state));
  measure(state, s, [&] { benchmark::DoNotOptimize(rs::present::analyze(s, std::nullopt)); });
}

}  // namespace

// Ascending sizes, so each run's allocator peak is its own.
BENCHMARK(BM_PosedBoundsMesh)->Arg(1)->Arg(4)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentMesh)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PresentRoughMesh)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PresentPointCloud)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();

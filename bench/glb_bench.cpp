// GLB writing of a 4M-triangle mesh (positions, normals, one UV set) in
// plain and compressed mode: input MB/s and output bytes, beside Debian's
// gltfpack (0.18, the same codec version) on the same mesh in the same run.
// gltfpack 0.18 has no float-position switch, so it runs twice: "-cc" (its
// filters, 14-bit integer positions: smaller than float positions) and
// "-cc -noq" (every attribute float, no filters). The ratios ours / gltfpack
// are counters: speed_* (MB/s; above 1 is faster) and size_* (output bytes;
// below 1 is smaller). gltfpack reads the plain file from memory-backed
// storage; its process start, timed on a two-triangle file, is subtracted.
// ROVUVIROD_BENCH_SMOKE=1 shrinks the mesh to 8K triangles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "glb_out/glb_out.h"

namespace {

using namespace rovuvirod::scene;
using Clock = std::chrono::steady_clock;

using rovuvirod::bench::smoke;

// An n × n height field with normals and UVs: 2 (n - 1)² triangles.
Scene grid(std::uint32_t n) {
  Primitive p;
  p.positions.reserve(std::size_t{n} * n);
  p.normals.emplace();
  p.normals->reserve(std::size_t{n} * n);
  p.uv_sets.resize(1);
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      // Height 0.3 sin(0.05 x) cos(0.04 y) over a 0.01 spacing, and its normal.
      const float h = 0.3f * std::sin(0.05f * fx) * std::cos(0.04f * fy);
      p.positions.push_back({fx * 0.01f, h, -fy * 0.01f});
      const float dx = 0.3f * 0.05f * std::cos(0.05f * fx) * std::cos(0.04f * fy) / 0.01f;
      const float dz = 0.3f * 0.04f * std::sin(0.05f * fx) * std::sin(0.04f * fy) / 0.01f;
      const float len = std::sqrt(dx * dx + 1.0f + dz * dz);
      p.normals->push_back({-dx / len, 1.0f / len, -dz / len});
      p.uv_sets[0].push_back({fx / static_cast<float>(n - 1), fy / static_cast<float>(n - 1)});
    }
  p.indices.reserve(std::size_t{n - 1} * (n - 1) * 6);
  for (std::uint32_t y = 0; y + 1 < n; ++y)
    for (std::uint32_t x = 0; x + 1 < n; ++x) {
      const std::uint32_t i = y * n + x;
      p.indices.insert(p.indices.end(), {i, i + n, i + 1, i + 1, i + n, i + n + 1});
    }
  Scene s;
  s.meshes.push_back(Mesh{std::nullopt, {std::move(p)}, {}, {}});
  Node node;
  node.mesh = 0;
  s.nodes.push_back(node);
  s.roots.push_back(0);
  return s;
}

const Scene& bench_scene() {
  static const Scene scene = grid(smoke() ? 65 : 1415);
  return scene;
}

double input_megabytes(const Scene& s) {
  const Primitive& p = s.meshes[0].primitives[0];
  const std::size_t bytes =
      p.positions.size() * 12 + p.normals->size() * 12 + p.uv_sets[0].size() * 8 + p.indices.size() * 4;
  return static_cast<double>(bytes) / 1e6;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& name) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = std::string(dir) + "/rovuvirod-glb-bench-" + std::to_string(getpid()) + "-" + name;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Seconds of one gltfpack run, and its output size; none when it cannot run.
std::optional<std::pair<double, std::uintmax_t>> run_gltfpack(const std::string& flags,
                                                              const std::string& in) {
  const TempFile out("gltfpack.glb");
  const std::string command = "gltfpack " + flags + " -i '" + in + "' -o '" + out.path + "' >/dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return std::pair{seconds, std::filesystem::file_size(out.path)};
}

struct Reference {
  const char* name;
  const char* flags;
  double seconds = 0;
  std::uintmax_t bytes = 0;
};

// gltfpack on the plain file of the mesh, best of three, its start-up cost
// taken off; empty when gltfpack cannot run.
const std::vector<Reference>& gltfpack_references() {
  static const std::vector<Reference> references = [] {
    std::vector<Reference> out = {{"cc", "-cc"}, {"cc_noq", "-cc -noq"}};
    const TempFile tiny("tiny.glb");
    write_file(tiny.path, *glb_out::write_glb(grid(2), job::Recipe::render, nullptr));
    const TempFile in("input.glb");
    write_file(in.path, *glb_out::write_glb(bench_scene(), job::Recipe::render, nullptr));
    for (Reference& r : out) {
      double startup = 1e9, best = 1e9;
      for (int run = 0; run < 3; ++run) {
        const auto t = run_gltfpack(r.flags, tiny.path);
        const auto m = run_gltfpack(r.flags, in.path);
        if (!t || !m) return std::vector<Reference>{};
        startup = std::min(startup, t->first);
        best = std::min(best, m->first);
        r.bytes = m->second;
      }
      r.seconds = std::max(best - startup, 1e-9);
    }
    return out;
  }();
  return references;
}

void BM_WriteGlb(benchmark::State& state, job::Recipe recipe) {
  const Scene& scene = bench_scene();
  const auto& references = gltfpack_references();
  double fastest = 1e9;
  std::size_t output = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto glb = glb_out::write_glb(scene, recipe, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!glb) {
      state.SkipWithError(glb.error().text.c_str());
      return;
    }
    output = glb->size();
    benchmark::DoNotOptimize(glb->data());
    state.SetIterationTime(seconds);
    fastest = std::min(fastest, seconds);
  }
  const double mb = input_megabytes(scene);
  state.counters["triangles"] = static_cast<double>(scene.meshes[0].primitives[0].indices.size() / 3);
  state.counters["MBps"] = mb / fastest;
  state.counters["output_bytes"] = static_cast<double>(output);
  if (references.empty()) state.SetLabel("gltfpack not run");
  for (const Reference& r : references) {
    const std::string suffix = std::string("_") + r.name;
    state.counters["gltfpack_MBps" + suffix] = mb / r.seconds;
    state.counters["gltfpack_bytes" + suffix] = static_cast<double>(r.bytes);
    state.counters["speed" + suffix] = r.seconds / fastest;
    state.counters["size" + suffix] = static_cast<double>(output) / static_cast<double>(r.bytes);
  }
}

BENCHMARK_CAPTURE(BM_WriteGlb, plain, job::Recipe::render)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteGlb, compressed, job::Recipe::device)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

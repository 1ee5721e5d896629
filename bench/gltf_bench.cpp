// The glTF reader on a GLB of 4M triangles (a bumpy torus: positions,
// normals, 32-bit indices), plain and meshopt-compressed.
//
// In process: `read_gltf` on the plain file's bytes in memory against
// copying the same bytes into a fresh buffer (goal: within 3x).
// Whole programs, in the same run: the converter with the device recipe on
// both files, beside Debian's `assimp export <file> out.glb` and
// `gltfpack -cc` of the plain file (neither reads meshopt-compressed
// views); wait4 gives CPU time and resident peak.
//
// The files are written once under the working directory (the compressed
// one by `gltfpack -c`); ROVUVIROD_BENCH_SMOKE=1 shrinks the torus to a few
// thousand triangles.
//
// Measured on the shared 8-core build machine under heavy load (load average
// 22 to 48, so wall times are several times the CPU times), 2026-12-17;
// ours best of 3, assimp one run:
//   run                  wall s    cpu s   peak MB   GLB MB
//   assimp export plain  93.295   21.943    1705.8    96.00
//   gltfpack -cc plain   61.048    7.932     256.1    11.46
//   ours meshopt         24.287    8.229     802.7     3.59
//   ours plain          124.197   18.725     794.7     3.54
//   in process: read_gltf 630 ms CPU, copying the 96 MB 597 ms CPU (1.06x)
//   our phases on the plain file (ms, first round): read 458, decode 3410,
//   normalize 894, present 14764, reduce 297530, encode 2797, write 350
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "gltf_in/gltf_in.h"
#include "scene_job.h"
#include "timed_runs.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuvirod::scene;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("gltf_bench");
  return d;
}

int rings() {
  return smoke() ? 64 : 2000;
}
int sides() {
  return smoke() ? 32 : 1000;
}
std::size_t triangles() {
  return std::size_t{2} * rings() * sides();
}

void put_u32(std::ofstream& out, std::uint32_t v) {
  out.write(reinterpret_cast<const char*>(&v), 4);
}

// An indexed torus whose tube radius ripples, so that it curves everywhere.
void write_torus_glb(const fs::path& path) {
  const int n = rings(), m = sides();
  const std::size_t vertices = std::size_t(n) * m;
  std::vector<float> positions(vertices * 3), normals(vertices * 3);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      const double u = 2 * M_PI * i / n, v = 2 * M_PI * j / m;
      const double r = 0.3 * (1 + 0.08 * std::sin(7 * u) * std::sin(5 * v));
      const double ring = 1 + r * std::cos(v);
      float* p = &positions[(std::size_t(i) * m + j) * 3];
      float* q = &normals[(std::size_t(i) * m + j) * 3];
      p[0] = float(ring * std::cos(u)), p[1] = float(r * std::sin(v)), p[2] = float(ring * std::sin(u));
      q[0] = float(std::cos(v) * std::cos(u)), q[1] = float(std::sin(v)),
      q[2] = float(std::cos(v) * std::sin(u));
    }
  std::vector<std::uint32_t> indices;
  indices.reserve(triangles() * 3);
  auto at = [&](int i, int j) { return std::uint32_t((i % n) * m + (j % m)); };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      for (std::uint32_t k :
           {at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i + 1, j)})
        indices.push_back(k);

  const std::uint64_t pos_bytes = positions.size() * 4, idx_bytes = indices.size() * 4;
  const std::uint64_t bin = 2 * pos_bytes + idx_bytes;
  nlohmann::json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}}}, {"indices", 2}}}}}}},
      {"buffers", {{{"byteLength", bin}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", pos_bytes}, {"target", 34962}},
        {{"buffer", 0}, {"byteOffset", pos_bytes}, {"byteLength", pos_bytes}, {"target", 34962}},
        {{"buffer", 0}, {"byteOffset", 2 * pos_bytes}, {"byteLength", idx_bytes}, {"target", 34963}}}},
      {"accessors",
       {{{"bufferView", 0},
         {"componentType", 5126},
         {"count", vertices},
         {"type", "VEC3"},
         {"min", {-1.4, -0.33, -1.4}},
         {"max", {1.4, 0.33, 1.4}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
        {{"bufferView", 2}, {"componentType", 5125}, {"count", indices.size()}, {"type", "SCALAR"}}}}};
  std::string text = doc.dump();
  text.resize((text.size() + 3) & ~std::size_t{3}, ' ');
  std::ofstream out(path, std::ios::binary);
  put_u32(out, 0x46546C67);
  put_u32(out, 2);
  put_u32(out, std::uint32_t(12 + 8 + text.size() + 8 + bin));
  put_u32(out, std::uint32_t(text.size()));
  put_u32(out, 0x4E4F534A);
  out << text;
  put_u32(out, std::uint32_t(bin));
  put_u32(out, 0x004E4942);
  out.write(reinterpret_cast<const char*>(positions.data()), std::streamsize(pos_bytes));
  out.write(reinterpret_cast<const char*>(normals.data()), std::streamsize(pos_bytes));
  out.write(reinterpret_cast<const char*>(indices.data()), std::streamsize(idx_bytes));
}

using Run = rovuvirod::bench::TimedRun;
using rovuvirod::bench::have_program;
using rovuvirod::bench::run_timed;

const fs::path& plain() {
  static const fs::path p = [] {
    const fs::path path = dir() / (smoke() ? "smoke_torus.glb" : "torus.glb");
    if (!fs::exists(path)) {
      const fs::path partial = path.string() + ".part";
      write_torus_glb(partial);
      fs::rename(partial, path);
    }
    return path;
  }();
  return p;
}

// The meshopt-compressed file, made once by the packer; none without it.
const fs::path& packed() {
  static const fs::path p = [] {
    const fs::path path = dir() / (smoke() ? "smoke_torus_meshopt.glb" : "torus_meshopt.glb");
    if (!fs::exists(path) && have_program("gltfpack")) {
      Run run;
      const fs::path partial = dir() / "partial_meshopt.glb";
      if (run_timed({"gltfpack", "-c", "-i", plain().string(), "-o", partial.string()}, {}, run))
        fs::rename(partial, path);
    }
    return path;
  }();
  return p;
}

bool g_failed = false;
rovuvirod::bench::BestRuns<std::string> g_best;

void ours(benchmark::State& state, const fs::path& source, const std::string& name) {
  const fs::path job = dir() / (name + ".job.json"), out = dir() / (name + ".glb"),
                 report = dir() / (name + ".report.json"), log = dir() / (name + ".log");
  std::ofstream(job, std::ios::binary)
      << rovuvirod::bench::device_job("gltf", source.filename().string(), triangles() / 4, 4294967296);
  for (auto _ : state) {
    Run run;
    if (!rovuvirod::bench::run_converter(ROVUVIROD_SCENE_EXE, {job, source, out, report, log}, run)) {
      g_failed = true;
      state.SkipWithError("rovuvirod-scene did not convert the GLB");
      return;
    }
    g_best.keep(state, name, run);
  }
}

void tool(benchmark::State& state, std::vector<std::string> argv, const fs::path& out,
          const std::string& name) {
  for (auto _ : state) {
    Run run;
    if (!run_timed(argv, {}, run)) {
      state.SkipWithError((name + " failed").c_str());
      return;
    }
    run.bytes = fs::file_size(out);
    g_best.keep(state, name, run);
  }
}

// The reader in process, and the copy it is measured against.
std::shared_ptr<ReservedBytes> load(const fs::path& path) {
  auto bytes = std::make_shared<ReservedBytes>(ReservedBytes::reserve(fs::file_size(path)));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes->data()), std::streamsize(bytes->size()));
  return bytes;
}

void read_plain(benchmark::State& state) {
  const SharedBytes bytes = load(plain());
  const gltf_in::DependencyResolver none =
      [](std::string_view) -> job::JobResult<std::optional<SharedBytes>> {
    return std::optional<SharedBytes>();
  };
  for (auto _ : state) {
    job::ConversionContext ctx;
    auto scene = gltf_in::read_gltf(bytes, {.recipe = job::Recipe::device}, none, ctx);
    if (!scene) {
      g_failed = true;
      state.SkipWithError("the plain GLB did not read");
      return;
    }
    benchmark::DoNotOptimize(scene->meshes.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes->size()));
}

void copy_plain(benchmark::State& state) {
  const SharedBytes bytes = load(plain());
  for (auto _ : state) {
    auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(bytes->size());
    std::memcpy(copy.get(), bytes->data(), bytes->size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes->size()));
}

void print_table() {
  std::printf("\nGLB of %zu triangles (plain %.1f MB), device recipe with a budget of %zu triangles\n",
              triangles(), double(fs::file_size(plain())) / 1e6, triangles() / 4);
  std::printf("%-24s %9s %9s %9s %10s\n", "run", "wall s", "cpu s", "peak MB", "GLB MB");
  for (const auto& [name, r] : g_best.rows())
    std::printf("%-24s %9.3f %9.3f %9.1f %10.2f\n", name.c_str(), r.wall, r.cpu, r.peak_mb,
                double(r.bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plain();  // generated before any timing
  packed();
  const int rounds = smoke() ? 1 : 3;
  benchmark::RegisterBenchmark("gltf/read_plain_in_memory", read_plain)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gltf/copy_plain_bytes", copy_plain)->Unit(benchmark::kMillisecond);
  const std::vector<std::pair<std::string, fs::path>> inputs = {{"plain", plain()}, {"meshopt", packed()}};
  for (const auto& [kind, source] : inputs) {
    if (!fs::exists(source)) continue;
    benchmark::RegisterBenchmark(("gltf/ours_device_" + kind).c_str(),
                                 [source, kind](benchmark::State& s) { ours(s, source, "ours " + kind); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds);
    // The packer does not read its own compressed output back.
    if (kind == "plain" && have_program("gltfpack")) {
      const fs::path out = dir() / ("gltfpack_" + kind + ".glb");
      benchmark::RegisterBenchmark(("gltf/gltfpack_cc_" + kind).c_str(),
                                   [source, out, kind](benchmark::State& s) {
                                     tool(s, {"gltfpack", "-cc", "-i", source.string(), "-o", out.string()},
                                          out, "gltfpack -cc " + kind);
                                   })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(rounds);
    }
    // One run of assimp: it takes long.
    if (kind == "plain" && have_program("assimp")) {
      const fs::path out = dir() / "assimp_plain.glb";
      benchmark::RegisterBenchmark(
          "gltf/assimp_export_plain",
          [source, out](benchmark::State& s) {
            tool(s, {"assimp", "export", source.string(), out.string()}, out, "assimp export plain");
          })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

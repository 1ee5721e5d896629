// The attribute-aware simplifier on a 4M-triangle mesh cut to 25%, beside
// Debian's `gltfpack -si 0.25` on the same mesh in the same run.
//
// The mesh (a bumpy latitude-longitude sphere with normals and UVs) is
// written once as a plain GLB under the working directory; ROVUVIROD_BENCH_SMOKE=1
// shrinks it to a few thousand triangles. Both sides start from that GLB's
// data and both results are written as plain GLBs (gltfpack with -noq), so
// the output sizes compare. The error column is measured the same way for
// both: the root mean square distance from a sample of the original
// vertices to the nearest kept vertex, relative to the mesh's extent. The
// gltfpack run without -si shows what its reading and writing cost alone.
//
// Measured on the shared 8-core build machine under load (best of 3),
// 2026-12-17, 4,190,208 triangles to 1,047,552:
//   run                 seconds  rms dist   GLB MB   peak MB
//   gltfpack (no -si)    10.686  0          100.64
//   gltfpack -si 0.25    13.533  0.001729    25.16
//   ours, normals + UV   12.787  0.002294    29.44    970.9
//   ours, positions       9.070  0.002254    29.43    970.9
// (ours runs in this process, without the converter's heap policy).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "simplify/simplify.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using rovuvirod::bench::smoke;

struct Mesh {
  std::vector<float> positions, normals, uvs;  // 3, 3 and 2 per vertex
  std::vector<std::uint32_t> indices;
  std::size_t vertices() const { return positions.size() / 3; }
};

Mesh bumpy_sphere(int segments) {
  const int rings = segments / 2;
  Mesh m;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      const double theta = M_PI * r / rings, phi = 2 * M_PI * s / segments;
      const double n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      const double bump = 1 + 0.02 * std::sin(40 * phi) * std::sin(20 * theta);
      for (int a = 0; a < 3; ++a) {
        m.positions.push_back(float(n[a] * bump));
        m.normals.push_back(float(n[a]));
      }
      m.uvs.insert(m.uvs.end(), {float(s) / segments, float(r) / rings});
    }
  auto at = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      if (r > 0) m.indices.insert(m.indices.end(), {at(r, s), at(r, s + 1), at(r + 1, s)});
      if (r + 1 < rings) m.indices.insert(m.indices.end(), {at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
    }
  return m;
}

// A plain GLB of one primitive: POSITION, NORMAL, TEXCOORD_0, 32-bit indices.
void write_glb(const fs::path& path, const Mesh& m) {
  std::vector<std::uint8_t> bin;
  auto append = [&](const void* data, std::size_t bytes) {
    const std::size_t at = bin.size();
    bin.resize(at + bytes);
    std::memcpy(bin.data() + at, data, bytes);
    return at;
  };
  const std::size_t n = m.vertices();
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (std::size_t v = 0; v < n; ++v)
    for (int a = 0; a < 3; ++a)
      lo[a] = std::min(lo[a], m.positions[3 * v + a]), hi[a] = std::max(hi[a], m.positions[3 * v + a]);
  const std::size_t offsets[4] = {append(m.positions.data(), n * 12), append(m.normals.data(), n * 12),
                                  append(m.uvs.data(), n * 8),
                                  append(m.indices.data(), m.indices.size() * 4)};
  const std::size_t lengths[4] = {n * 12, n * 12, n * 8, m.indices.size() * 4};
  nlohmann::json views = nlohmann::json::array(), accessors = nlohmann::json::array();
  const char* types[4] = {"VEC3", "VEC3", "VEC2", "SCALAR"};
  for (int i = 0; i < 4; ++i) {
    views.push_back({{"buffer", 0}, {"byteOffset", offsets[i]}, {"byteLength", lengths[i]}});
    nlohmann::json a = {{"bufferView", i},
                        {"componentType", i == 3 ? 5125 : 5126},
                        {"count", i == 3 ? m.indices.size() : n},
                        {"type", types[i]}};
    if (i == 0) a["min"] = {lo[0], lo[1], lo[2]}, a["max"] = {hi[0], hi[1], hi[2]};
    accessors.push_back(a);
  }
  const nlohmann::json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers", {{{"byteLength", bin.size()}}}},
      {"bufferViews", views},
      {"accessors", accessors},
      {"meshes",
       {{{"primitives",
          {{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}}, {"indices", 3}}}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"scenes", {{{"nodes", {0}}}}},
      {"scene", 0}};
  std::string json = doc.dump();
  json.resize((json.size() + 3) & ~std::size_t(3), ' ');
  bin.resize((bin.size() + 3) & ~std::size_t(3), 0);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  u32(0x46546C67), u32(2), u32(std::uint32_t(12 + 8 + json.size() + 8 + bin.size()));
  u32(std::uint32_t(json.size())), u32(0x4E4F534A);
  out.write(json.data(), std::streamsize(json.size()));
  u32(std::uint32_t(bin.size())), u32(0x004E4942);
  out.write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
}

// The float positions and the triangle count of a plain GLB (gltfpack -noq
// writes its positions as floats).
struct Read {
  std::vector<float> positions;
  std::size_t triangles = 0;
};
Read read_glb(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t json_length = 0;
  std::memcpy(&json_length, bytes.data() + 12, 4);
  const auto doc = nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + json_length);
  const char* bin = bytes.data() + 20 + json_length + 8;
  Read r;
  for (const auto& mesh : doc["meshes"])
    for (const auto& prim : mesh["primitives"]) {
      const auto& acc = doc["accessors"][prim["attributes"]["POSITION"].get<int>()];
      const auto& view = doc["bufferViews"][acc["bufferView"].get<int>()];
      const std::size_t count = acc["count"],
                        offset = view.value("byteOffset", 0) + acc.value("byteOffset", 0);
      const std::size_t stride = view.value("byteStride", 12);
      for (std::size_t v = 0; v < count; ++v) {
        float p[3];
        std::memcpy(p, bin + offset + v * stride, 12);
        r.positions.insert(r.positions.end(), p, p + 3);
      }
      r.triangles += doc["accessors"][prim["indices"].get<int>()]["count"].get<std::size_t>() / 3;
    }
  return r;
}

// RMS distance from every k-th original vertex to the nearest kept vertex,
// over the original extent, through a uniform grid of the kept vertices.
double nearest_rms(const Mesh& original, const std::vector<float>& kept) {
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (std::size_t i = 0; i < original.positions.size(); ++i)
    lo[i % 3] = std::min(lo[i % 3], original.positions[i]),
           hi[i % 3] = std::max(hi[i % 3], original.positions[i]);
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  const int cells = std::max(1, int(std::cbrt(double(kept.size() / 3))));
  auto cell_of = [&](const float* p, int a) {
    return std::clamp(int((p[a] - lo[a]) / extent * cells), 0, cells - 1);
  };
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> grid;
  auto key = [&](int x, int y, int z) { return (std::int64_t(x) * cells + y) * cells + z; };
  for (std::size_t v = 0; v < kept.size() / 3; ++v)
    grid[key(cell_of(&kept[3 * v], 0), cell_of(&kept[3 * v], 1), cell_of(&kept[3 * v], 2))].push_back(
        std::uint32_t(v));
  const std::size_t step = std::max<std::size_t>(1, original.vertices() / 20000);
  double sum = 0;
  std::size_t samples = 0;
  for (std::size_t v = 0; v < original.vertices(); v += step) {
    const float* p = &original.positions[3 * v];
    double best = INFINITY;
    const int c[3] = {cell_of(p, 0), cell_of(p, 1), cell_of(p, 2)};
    for (int r = 1; r <= cells && !std::isfinite(best); ++r)
      for (int x = c[0] - r; x <= c[0] + r; ++x)
        for (int y = c[1] - r; y <= c[1] + r; ++y)
          for (int z = c[2] - r; z <= c[2] + r; ++z) {
            const auto it = grid.find(key(x, y, z));
            if (x < 0 || y < 0 || z < 0 || x >= cells || y >= cells || z >= cells || it == grid.end())
              continue;
            for (std::uint32_t k : it->second) {
              const double dx = p[0] - kept[3 * k], dy = p[1] - kept[3 * k + 1], dz = p[2] - kept[3 * k + 2];
              best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
          }
    sum += best;
    ++samples;
  }
  return std::sqrt(sum / double(samples)) / extent;
}

struct Result {
  double seconds = 0;
  std::size_t triangles = 0;
  double reported_error = NAN;
  double rms = 0;
  std::uintmax_t bytes = 0;
  double peak_mb = 0;
};
std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::absolute("scene_reduce_bench");
    fs::create_directories(p);
    return p;
  }();
  return d;
}

const Mesh& mesh() {
  static const Mesh m = [] {
    Mesh made = bumpy_sphere(smoke() ? 64 : 2048);
    const fs::path in = dir() / (smoke() ? "smoke_sphere.glb" : "sphere.glb");
    if (!fs::exists(in)) write_glb(in, made);
    return made;
  }();
  return m;
}

fs::path input() {
  mesh();
  return dir() / (smoke() ? "smoke_sphere.glb" : "sphere.glb");
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ours(benchmark::State& state, bool attributes) {
  const Mesh& m = mesh();
  std::vector<float> attrs;
  const float weights[5] = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
  if (attributes)
    for (std::size_t v = 0; v < m.vertices(); ++v)
      attrs.insert(attrs.end(), {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2], m.uvs[2 * v],
                                 m.uvs[2 * v + 1]});
  const std::size_t k = attributes ? 5 : 0;
  const std::size_t target = m.indices.size() / 12 * 3;
  std::vector<std::uint32_t> out;
  std::size_t count = 0;
  Result best;
  for (auto _ : state) {
    out.assign(m.indices.size(), 0);
    float error = 0;
    const double start = now();
    count = rovuvirod::scene::simplify::simplify_with_attributes(
        out.data(), m.indices.data(), m.indices.size(), m.positions.data(), m.vertices(), 12,
        k ? attrs.data() : nullptr, k * 4, k ? weights : nullptr, k, nullptr, target, 0.01f,
        rovuvirod::scene::simplify::kLockBorder, &error);
    const double seconds = now() - start;
    state.SetIterationTime(seconds);
    if (best.seconds == 0 || seconds < best.seconds) best = {seconds, count / 3, error, 0, 0, 0};
  }
  out.resize(count);
  // Compact and write the kept mesh as a plain GLB for its size.
  Mesh kept;
  std::vector<std::uint32_t> remap(m.vertices(), ~0u);
  for (std::uint32_t v : out) {
    if (remap[v] == ~0u) {
      remap[v] = std::uint32_t(kept.vertices());
      kept.positions.insert(kept.positions.end(), &m.positions[3 * v], &m.positions[3 * v] + 3);
      kept.normals.insert(kept.normals.end(), &m.normals[3 * v], &m.normals[3 * v] + 3);
      kept.uvs.insert(kept.uvs.end(), &m.uvs[2 * v], &m.uvs[2 * v] + 2);
    }
    kept.indices.push_back(remap[v]);
  }
  const fs::path path = dir() / (attributes ? "ours_attributes.glb" : "ours_positions.glb");
  write_glb(path, kept);
  best.bytes = fs::file_size(path);
  best.rms = nearest_rms(m, kept.positions);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  best.peak_mb = usage.ru_maxrss / 1024.0;
  state.counters["triangles"] = double(best.triangles);
  state.counters["error"] = best.reported_error;
  results()[attributes ? "ours, normals + UV" : "ours, positions"] = best;
}

void gltfpack(benchmark::State& state, bool simplify) {
  const fs::path out = dir() / (simplify ? "gltfpack_si.glb" : "gltfpack_copy.glb");
  const std::string in = input().string(), target = out.string();
  std::vector<std::string> args = {"gltfpack", "-i", in, "-o", target, "-noq"};
  if (simplify) args.insert(args.end(), {"-si", "0.25"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result best;
  for (auto _ : state) {
    const double start = now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, "gltfpack", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("gltfpack failed");
      return;
    }
    const double seconds = now() - start;
    state.SetIterationTime(seconds);
    // Its resident peak starts from this process's, so it is not reported.
    if (best.seconds == 0 || seconds < best.seconds) best = {seconds, 0, NAN, 0, 0, NAN};
  }
  const Read r = read_glb(out);
  best.triangles = r.triangles;
  best.bytes = fs::file_size(out);
  best.rms = nearest_rms(mesh(), r.positions);
  state.counters["triangles"] = double(best.triangles);
  results()[simplify ? "gltfpack -si 0.25" : "gltfpack (no -si)"] = best;
}

void print_table() {
  std::printf("\n%zu triangles to %zu (25%%), error limit 0.01\n", mesh().indices.size() / 3,
              mesh().indices.size() / 12);
  std::printf("%-20s %9s %10s %10s %10s %10s %9s\n", "run", "seconds", "triangles", "reported", "rms dist",
              "GLB MB", "peak MB");
  for (const auto& [name, r] : results())
    std::printf("%-20s %9.3f %10zu %10.5f %10.6f %10.2f %9.1f\n", name.c_str(), r.seconds, r.triangles,
                r.reported_error, r.rms, double(r.bytes) / 1e6, r.peak_mb);
  std::printf(
      "(gltfpack's seconds include reading and writing its GLB; its run without -si shows that share.\n"
      " peak MB of ours is this process, input mesh included; a spawned tool's would start from it.)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int iterations = smoke() ? 1 : 3;
  for (bool attributes : {true, false})
    benchmark::RegisterBenchmark(attributes ? "simplify/ours_attributes" : "simplify/ours_positions",
                                 [attributes](benchmark::State& s) { ours(s, attributes); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  if (std::system("command -v gltfpack >/dev/null 2>&1") == 0)
    for (bool simplify : {true, false})
      benchmark::RegisterBenchmark(simplify ? "simplify/gltfpack_si" : "simplify/gltfpack_copy",
                                   [simplify](benchmark::State& s) { gltfpack(s, simplify); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return 0;
}

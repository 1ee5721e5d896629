// The attribute-aware simplifier on 4M-triangle meshes cut to a quarter,
// beside Debian's meshopt_simplify (the library's C++ function, positions
// only) on the same mesh in the same process and run, and the npm mesh
// optimiser's simplifyWithAttributes on the same targets for the error.
//
// Two meshes with normals and UVs, weighted as the reducer weighs them
// (normals 0.5, UVs 1.0), error limit 0.01, border locked: a bumpy
// latitude-longitude sphere (seams along one meridian and at the poles),
// smooth at the scale of its triangles; and a rough fBm terrain (1414 x 1414
// quads, 12 octaves), whose normals turn from one vertex to the next.
// ROVUVIROD_BENCH_SMOKE=1 shrinks both to a few thousand triangles. Rounds are paired (each runs every
// contestant once, the order turning) and summed up by min and median; the
// ratio ours / meshopt_simplify is taken round by round. Every contestant
// starts from the same arrays and writes into a destination allocated and
// touched before the rounds.
//
// Errors: each simplifier reports its own (relative to the mesh extent, but
// not measured alike); the surface columns measure every result the same
// way: the distance from the original vertices to the simplified surface
// and from the simplified triangles' centres to the original surface, over
// the mesh extent, as root mean square and as maximum over both sides. The
// npm simplifier runs once in node (WebAssembly; its time is not a
// yardstick here). ROVUVIROD_BENCH_ROUNDS sets the rounds (5).
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fbm_terrain.h"
#include "paired_runs.h"
#include "simplify/simplify.h"

namespace {

namespace fs = std::filesystem;
using rovuvirod::bench::Series;
using rovuvirod::bench::smoke;
namespace simplify = rovuvirod::scene::simplify;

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

Mesh fbm_terrain(int cells) {
  auto t = rovuvirod::scene::test::fbm_terrain(cells);
  return {std::move(t.positions), std::move(t.normals), std::move(t.uvs), std::move(t.indices)};
}

// Normals (0.5) and UVs (1.0), as the reducer weighs them.
const std::vector<float> kWeights = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
constexpr float kErrorLimit = 0.01f;

// One mesh, its attribute record and its target.
struct Subject {
  Subject(std::string n, Mesh m) : name(std::move(n)), mesh(std::move(m)) {
    attributes.reserve(mesh.vertices() * 5);
    for (std::size_t v = 0; v < mesh.vertices(); ++v)
      attributes.insert(attributes.end(), {mesh.normals[3 * v], mesh.normals[3 * v + 1],
                                           mesh.normals[3 * v + 2], mesh.uvs[2 * v], mesh.uvs[2 * v + 1]});
  }
  std::size_t target_indices() const { return mesh.indices.size() / 12 * 3; }
  std::string name;
  Mesh mesh;
  std::vector<float> attributes;
};

// ---- the surface distance, measured alike for every result ----

using V3 = std::array<double, 3>;
V3 sub(const V3& a, const V3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(const V3& a, const V3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Squared distance from p to the triangle abc (closest-point regions).
double triangle_distance2(const V3& p, const V3& a, const V3& b, const V3& c) {
  const V3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto at = [&](double u, double v) {
    const V3 q = {a[0] + u * ab[0] + v * ac[0], a[1] + u * ab[1] + v * ac[1], a[2] + u * ab[2] + v * ac[2]};
    const V3 d = sub(p, q);
    return dot(d, d);
  };
  if (d1 <= 0 && d2 <= 0) return at(0, 0);
  const V3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return at(1, 0);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return at(d1 / (d1 - d3), 0);
  const V3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return at(0, 1);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return at(0, d2 / (d2 - d6));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return at(1 - w, w);
  }
  const double denom = 1 / (va + vb + vc);
  return at(vb * denom, vc * denom);
}

// Triangles binned by their boxes into a uniform grid, for nearest-surface queries.
class SurfaceGrid {
 public:
  SurfaceGrid(const std::vector<float>& positions, const std::vector<std::uint32_t>& indices)
      : positions_(positions), indices_(indices) {
    for (int a = 0; a < 3; ++a) lo_[a] = INFINITY, hi_[a] = -INFINITY;
    for (std::size_t i = 0; i < positions.size(); ++i)
      lo_[i % 3] = std::min(lo_[i % 3], double(positions[i])),
              hi_[i % 3] = std::max(hi_[i % 3], double(positions[i]));
    const double extent = std::max({hi_[0] - lo_[0], hi_[1] - lo_[1], hi_[2] - lo_[2], 1e-30});
    n_ = std::clamp(int(std::cbrt(double(indices.size() / 3))), 1, 256);
    cell_ = extent / n_;
    std::vector<std::uint32_t> count(std::size_t(n_) * n_ * n_ + 1, 0);
    auto each_cell = [&](std::size_t t, auto&& fn) {
      int c0[3], c1[3];
      for (int a = 0; a < 3; ++a) {
        double mn = INFINITY, mx = -INFINITY;
        for (int k = 0; k < 3; ++k) {
          const double x = positions[3 * indices[3 * t + k] + a];
          mn = std::min(mn, x), mx = std::max(mx, x);
        }
        c0[a] = cell_of(mn, a), c1[a] = cell_of(mx, a);
      }
      for (int z = c0[2]; z <= c1[2]; ++z)
        for (int y = c0[1]; y <= c1[1]; ++y)
          for (int x = c0[0]; x <= c1[0]; ++x) fn(key(x, y, z));
    };
    for (std::size_t t = 0; t < indices.size() / 3; ++t) each_cell(t, [&](std::size_t k) { ++count[k + 1]; });
    for (std::size_t k = 1; k < count.size(); ++k) count[k] += count[k - 1];
    start_ = count;
    items_.resize(count.back());
    for (std::size_t t = 0; t < indices.size() / 3; ++t)
      each_cell(t, [&](std::size_t k) { items_[count[k]++] = std::uint32_t(t); });
  }

  // Distance from p to the nearest triangle.
  double distance(const V3& p) const {
    int c[3];
    for (int a = 0; a < 3; ++a) c[a] = cell_of(p[a], a);
    double best = INFINITY;
    for (int r = 0; r <= n_; ++r) {
      for (int z = c[2] - r; z <= c[2] + r; ++z)
        for (int y = c[1] - r; y <= c[1] + r; ++y)
          for (int x = c[0] - r; x <= c[0] + r; ++x) {
            if (std::max({std::abs(x - c[0]), std::abs(y - c[1]), std::abs(z - c[2])}) != r) continue;
            if (x < 0 || y < 0 || z < 0 || x >= n_ || y >= n_ || z >= n_) continue;
            const std::size_t k = key(x, y, z);
            for (std::uint32_t i = start_[k]; i < start_[k + 1]; ++i) {
              const std::uint32_t t = items_[i];
              best = std::min(best, triangle_distance2(p, corner(t, 0), corner(t, 1), corner(t, 2)));
            }
          }
      // A triangle not seen yet lies in cells r + 1 or more away, at least
      // r whole cells from p.
      const double seen = double(r) * cell_;
      if (best <= seen * seen) break;
    }
    return std::sqrt(best);
  }
  double extent() const { return cell_ * n_; }

 private:
  int cell_of(double x, int a) const { return std::clamp(int((x - lo_[a]) / cell_), 0, n_ - 1); }
  std::size_t key(int x, int y, int z) const { return (std::size_t(z) * n_ + y) * n_ + x; }
  V3 corner(std::uint32_t t, int k) const {
    const float* p = &positions_[3 * indices_[3 * std::size_t(t) + k]];
    return {p[0], p[1], p[2]};
  }
  const std::vector<float>& positions_;
  const std::vector<std::uint32_t>& indices_;
  double lo_[3], hi_[3], cell_ = 1;
  int n_ = 1;
  std::vector<std::uint32_t> start_, items_;
};

struct SurfaceError {
  double rms = 0, max = 0;
};

// Both sides: original vertices to the result, result triangle centres to
// the original.
SurfaceError surface_error(const Mesh& m, const SurfaceGrid& original,
                           const std::vector<std::uint32_t>& result) {
  const SurfaceGrid simplified(m.positions, result);
  double sum = 0, most = 0;
  std::size_t samples = 0;
  auto add = [&](double d) {
    sum += d * d, most = std::max(most, d);
    ++samples;
  };
  const std::size_t step = std::max<std::size_t>(1, m.vertices() / 100000);
  for (std::size_t v = 0; v < m.vertices(); v += step)
    add(simplified.distance({m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]}));
  const std::size_t tstep = std::max<std::size_t>(1, result.size() / 3 / 100000);
  for (std::size_t t = 0; t < result.size() / 3; t += tstep) {
    V3 c = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) c[a] += m.positions[3 * result[3 * t + k] + a] / 3;
    add(original.distance(c));
  }
  const double extent = original.extent();
  return {std::sqrt(sum / double(std::max<std::size_t>(samples, 1))) / extent, most / extent};
}

// ---- the contestants ----

struct Outcome {
  std::size_t indices = 0;
  float error = NAN;  // as the simplifier reports it
};

struct Contestant {
  Contestant(std::string n, std::function<Outcome(std::vector<std::uint32_t>&)> r)
      : name(std::move(n)), run(std::move(r)) {}
  std::string name;
  std::function<Outcome(std::vector<std::uint32_t>&)> run;
  Series seconds;
  Outcome last;
  std::vector<std::uint32_t> destination;
};

Outcome run_meshopt(const Subject& s, std::vector<std::uint32_t>& out) {
  const Mesh& m = s.mesh;
  Outcome o;
  o.indices =
      meshopt_simplify(out.data(), m.indices.data(), m.indices.size(), m.positions.data(), m.vertices(), 12,
                       s.target_indices(), kErrorLimit, meshopt_SimplifyLockBorder, &o.error);
  return o;
}

Outcome run_ours(const Subject& s, std::vector<std::uint32_t>& out, bool with_attributes) {
  const Mesh& m = s.mesh;
  const std::size_t k = with_attributes ? kWeights.size() : 0;
  Outcome o;
  o.indices = simplify::simplify_with_attributes(
      out.data(), m.indices.data(), m.indices.size(), m.positions.data(), m.vertices(), 12,
      k ? s.attributes.data() : nullptr, k * 4, k ? kWeights.data() : nullptr, k, nullptr, s.target_indices(),
      kErrorLimit, simplify::kLockBorder, &o.error);
  return o;
}

// The npm simplifier through node on raw files: its result and reported error.
struct NpmResult {
  bool ok = false;
  std::vector<std::uint32_t> indices;
  double error = NAN;
};
NpmResult run_npm(const Subject& s, bool with_attributes) {
  NpmResult r;
  const fs::path modules = fs::path(ROVUVIROD_SOURCE_ROOT) / "testing/oracles/node_modules";
  if (!rovuvirod::bench::have_program("node") || !fs::exists(modules / "meshoptimizer")) return r;
  const fs::path folder =
      fs::absolute("scene_reduce_bench") / s.name / (with_attributes ? "npm_attributes" : "npm_positions");
  fs::create_directories(folder);
  const Mesh& m = s.mesh;
  auto write = [&](const char* name, const void* data, std::size_t bytes) {
    std::ofstream(folder / name, std::ios::binary)
        .write(static_cast<const char*>(data), std::streamsize(bytes));
  };
  write("indices.u32", m.indices.data(), m.indices.size() * 4);
  write("positions.f32", m.positions.data(), m.positions.size() * 4);
  if (with_attributes) write("attributes.f32", s.attributes.data(), s.attributes.size() * 4);
  const nlohmann::json request = {{"weights", with_attributes ? kWeights : std::vector<float>{}},
                                  {"target", s.target_indices()},
                                  {"error", kErrorLimit},
                                  {"flags", {"LockBorder"}}};
  std::ofstream(folder / "request.json") << request.dump();
  const auto run =
      rovuvirod::bench::run_child({"node", std::string(ROVUVIROD_SOURCE_ROOT) + "/bench/simplify_oracle.mjs",
                                   modules.string(), folder.string()},
                                  {}, true);
  const auto answer = nlohmann::json::parse(run.out, nullptr, false);
  if (!run.ok || answer.is_discarded()) return r;
  r.error = answer["error"].get<double>();
  r.indices.resize(answer["count"].get<std::size_t>());
  std::ifstream(folder / "result.u32", std::ios::binary)
      .read(reinterpret_cast<char*>(r.indices.data()), std::streamsize(r.indices.size() * 4));
  r.ok = true;
  return r;
}

void run_all(benchmark::State& state, const Subject& s) {
  const Mesh& m = s.mesh;
  std::vector<Contestant> contestants;
  contestants.emplace_back("meshopt_simplify (0.18)", [&](auto& out) { return run_meshopt(s, out); });
  contestants.emplace_back("ours, positions", [&](auto& out) { return run_ours(s, out, false); });
  contestants.emplace_back("ours, normals + UV", [&](auto& out) { return run_ours(s, out, true); });
  for (Contestant& c : contestants) c.destination.assign(m.indices.size(), 0);
  const int rounds = smoke() ? 1 : rovuvirod::bench::rounds(5);
  std::map<std::string, Series> ratio;  // ours / meshopt_simplify, per round
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < contestants.size(); ++i) {
        Contestant& c = contestants[(i + std::size_t(round)) % contestants.size()];
        const double start = rovuvirod::bench::now_seconds();
        c.last = c.run(c.destination);
        c.seconds.add(rovuvirod::bench::now_seconds() - start);
      }
      for (std::size_t i = 1; i < contestants.size(); ++i)
        ratio[contestants[i].name].add(contestants[i].seconds.values.back() /
                                       contestants[0].seconds.values.back());
    }
    state.SetIterationTime(contestants[2].seconds.min());
  }

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf(
      "\n%s: %zu triangles to %zu (a quarter), error limit %.2f, border locked; %d paired rounds, "
      "load average %.1f\n",
      s.name.c_str(), m.indices.size() / 3, s.target_indices() / 3, double(kErrorLimit), rounds, load[0]);
  std::printf("%-26s %9s %9s %10s %10s %10s %10s\n", "run", "s min", "median", "triangles", "reported",
              "surf rms", "surf max");
  const SurfaceGrid original(m.positions, m.indices);
  std::map<std::string, SurfaceError> surface;
  std::map<std::string, double> reported;
  for (Contestant& c : contestants) {
    c.destination.resize(c.last.indices);
    const SurfaceError e = surface_error(m, original, c.destination);
    surface[c.name] = e;
    reported[c.name] = c.last.error;
    std::printf("%-26s %9.3f %9.3f %10zu %10.5f %10.6f %10.6f\n", c.name.c_str(), c.seconds.min(),
                c.seconds.median(), c.last.indices / 3, double(c.last.error), e.rms, e.max);
  }
  for (const bool with_attributes : {false, true}) {
    const NpmResult npm = run_npm(s, with_attributes);
    if (!npm.ok) {
      std::printf("npm meshoptimizer: not run (node or testing/oracles/node_modules missing)\n");
      break;
    }
    const SurfaceError e = surface_error(m, original, npm.indices);
    const std::string name = with_attributes ? "npm, normals + UV" : "npm, positions";
    surface[name] = e;
    reported[name] = npm.error;
    std::printf("%-26s %9s %9s %10zu %10.5f %10.6f %10.6f\n", name.c_str(), "-", "-", npm.indices.size() / 3,
                npm.error, e.rms, e.max);
  }
  for (const auto& [name, r] : ratio)
    std::printf("time %s / meshopt_simplify: min %.3f, median %.3f\n", name.c_str(), r.min(), r.median());
  for (const auto& [ours, theirs] : {std::pair<std::string, std::string>{"ours, positions", "npm, positions"},
                                     {"ours, normals + UV", "npm, normals + UV"}})
    if (surface.count(theirs) && surface[theirs].rms > 0)
      std::printf("%s / %s: reported error %.3f, surface rms %.3f, max %.3f\n", ours.c_str(), theirs.c_str(),
                  reported[ours] / reported[theirs], surface[ours].rms / surface[theirs].rms,
                  surface[ours].max / surface[theirs].max);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Subject sphere("bumpy_sphere", bumpy_sphere(smoke() ? 64 : 2048));
  const Subject terrain("fbm_terrain", fbm_terrain(smoke() ? 48 : 1414));
  for (const Subject* s : {&sphere, &terrain})
    benchmark::RegisterBenchmark(("simplify/" + s->name).c_str(),
                                 [s](benchmark::State& st) { run_all(st, *s); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

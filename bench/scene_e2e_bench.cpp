// The whole scene converter with the device recipe (a triangle budget of a
// quarter) on a closed bumpy torus as binary STL, beside `gltfpack -si 0.25
// -cc` on the same triangles in the same run.
//
// Like with like: both programs get the same triangle soup (three corners a
// triangle, positions only: the STL for ours, a plain GLB without indices
// for gltfpack, which reads no STL), both weld it, cut it to a quarter and
// write a compressed GLB; both inputs are read once before the first round
// so that both come from the page cache. Rounds are paired (each round runs
// every contestant once) and summed up by min and median; the ratio ours /
// gltfpack is taken round by round. Sizes: 1M and 4M triangles, for the
// time per triangle as the mesh grows; a 12-triangle room (a box seen from
// inside, the presentation's walkable space) shows the cost of a small
// scene. ROVUVIROD_SCENE_BASELINE=<another rovuvirod-scene> adds it as a
// contestant (before and after a change, in one run);
// ROVUVIROD_BENCH_ROUNDS sets the rounds (5); ROVUVIROD_BENCH_SMOKE=1
// shrinks the meshes to a few thousand triangles and runs one round.
//
// Files go under ./scene_e2e_bench and are kept for the next run.
#include <benchmark/benchmark.h>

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
#include "paired_runs.h"
#include "scene_job.h"

namespace {

namespace fs = std::filesystem;
using rovuvirod::bench::ChildRun;
using rovuvirod::bench::run_child;
using rovuvirod::bench::Series;
using rovuvirod::bench::smoke;

using Point = std::array<float, 3>;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("scene_e2e_bench");
  return d;
}

// A mesh as shared corners and triangles.
struct Mesh {
  std::vector<Point> points;
  std::vector<std::uint32_t> indices;
  std::vector<Point> soup() const {
    std::vector<Point> out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) out[i] = points[indices[i]];
    return out;
  }
};

// A torus of `rings` x `sides` quads, two triangles each, its tube radius
// rippled so that the surface curves in every direction. Grid indices wrap,
// so the mesh is closed.
Mesh torus(int rings, int sides) {
  auto point = [&](int i, int j) {
    const double u = 2 * M_PI * i / rings, v = 2 * M_PI * j / sides;
    const double r = 0.3 * (1 + 0.08 * std::sin(7 * u) * std::sin(5 * v) + 0.03 * std::sin(31 * u + 3 * v));
    const double ring = 1 + r * std::cos(v);
    return Point{float(ring * std::cos(u)), float(ring * std::sin(u)), float(r * std::sin(v))};
  };
  Mesh m;
  m.points.resize(std::size_t(rings) * sides);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) m.points[std::size_t(i) * sides + j] = point(i, j);
  auto at = [&](int i, int j) { return std::uint32_t((i % rings) * sides + j % sides); };
  m.indices.reserve(std::size_t(6) * rings * sides);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j)
      m.indices.insert(m.indices.end(),
                       {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
  return m;
}

// The unit box with its faces turned inwards: a room of 12 triangles.
Mesh room() {
  return {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
          {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 5, 1, 0, 4, 5,
           2, 7, 3, 2, 6, 7, 1, 6, 2, 1, 5, 6, 0, 7, 4, 0, 3, 7}};
}

void write_stl(const fs::path& path, const std::vector<Point>& soup) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = "bench mesh";
  out.write(header, 80);
  const std::uint32_t triangles = std::uint32_t(soup.size() / 3);
  out.write(reinterpret_cast<const char*>(&triangles), 4);
  char record[50] = {};  // normals are left 0: readers recompute them
  for (std::size_t i = 0; i < soup.size(); i += 3) {
    std::memcpy(record + 12, soup[i].data(), 12);
    std::memcpy(record + 24, soup[i + 1].data(), 12);
    std::memcpy(record + 36, soup[i + 2].data(), 12);
    out.write(record, 50);
  }
}

// A plain GLB of one primitive: POSITION and, unless `soup`, 32-bit indices.
void write_glb(const fs::path& path, const Mesh& mesh, bool soup) {
  const std::vector<Point> points = soup ? mesh.soup() : mesh.points;
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const Point& p : points)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  const std::size_t position_bytes = points.size() * 12, index_bytes = soup ? 0 : mesh.indices.size() * 4;
  nlohmann::json views = {{{"buffer", 0}, {"byteLength", position_bytes}}};
  nlohmann::json accessors = {{{"bufferView", 0},
                               {"componentType", 5126},
                               {"count", points.size()},
                               {"type", "VEC3"},
                               {"min", {lo[0], lo[1], lo[2]}},
                               {"max", {hi[0], hi[1], hi[2]}}}};
  nlohmann::json primitive = {{"attributes", {{"POSITION", 0}}}};
  if (!soup) {
    views.push_back({{"buffer", 0}, {"byteOffset", position_bytes}, {"byteLength", index_bytes}});
    accessors.push_back(
        {{"bufferView", 1}, {"componentType", 5125}, {"count", mesh.indices.size()}, {"type", "SCALAR"}});
    primitive["indices"] = 1;
  }
  const std::size_t bytes = position_bytes + index_bytes;
  const nlohmann::json doc = {{"asset", {{"version", "2.0"}}},
                              {"buffers", {{{"byteLength", bytes}}}},
                              {"bufferViews", views},
                              {"accessors", accessors},
                              {"meshes", {{{"primitives", {primitive}}}}},
                              {"nodes", {{{"mesh", 0}}}},
                              {"scenes", {{{"nodes", {0}}}}},
                              {"scene", 0}};
  std::string json = doc.dump();
  json.resize((json.size() + 3) & ~std::size_t(3), ' ');
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  u32(0x46546C67), u32(2), u32(std::uint32_t(12 + 8 + json.size() + 8 + bytes));
  u32(std::uint32_t(json.size())), u32(0x4E4F534A);
  out.write(json.data(), std::streamsize(json.size()));
  u32(std::uint32_t(bytes)), u32(0x004E4942);
  out.write(reinterpret_cast<const char*>(points.data()), std::streamsize(position_bytes));
  if (!soup) out.write(reinterpret_cast<const char*>(mesh.indices.data()), std::streamsize(index_bytes));
}

struct Input {
  std::string name;
  std::size_t triangles = 0;
  fs::path stl, glb, welded_glb;  // GLBs empty: ours only
};

// Writes the inputs once (kept between runs) and reads them into the page cache.
Input make_input(const std::string& name, bool with_glb, const std::function<Mesh()>& make) {
  Input in{name, 0, dir() / (name + ".stl"), with_glb ? dir() / (name + ".glb") : fs::path(),
           with_glb ? dir() / (name + ".welded.glb") : fs::path()};
  if (!fs::exists(in.stl) || (with_glb && (!fs::exists(in.glb) || !fs::exists(in.welded_glb)))) {
    const Mesh mesh = make();
    auto write = [](const fs::path& path, auto&& fn) {
      const fs::path part = path.string() + ".part";
      fn(part);
      fs::rename(part, path);
    };
    write(in.stl, [&](const fs::path& p) { write_stl(p, mesh.soup()); });
    if (with_glb) {
      write(in.glb, [&](const fs::path& p) { write_glb(p, mesh, true); });
      write(in.welded_glb, [&](const fs::path& p) { write_glb(p, mesh, false); });
    }
  }
  for (const fs::path& p : {in.stl, in.glb, in.welded_glb}) {
    if (p.empty()) continue;
    std::ifstream f(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (f.read(block.data(), std::streamsize(block.size())) || f.gcount() > 0) {
    }
  }
  std::ifstream f(in.stl, std::ios::binary);
  std::uint32_t count = 0;
  f.seekg(80);
  f.read(reinterpret_cast<char*>(&count), 4);
  in.triangles = count;
  return in;
}

std::string device_job(const Input& in) {
  return rovuvirod::bench::device_job("stl", in.stl.filename().string(),
                                      std::max<std::size_t>(in.triangles / 4, 1), 2147483648);
}

// One contestant's rounds on one input.
struct Tally {
  Series wall, cpu, peak_mb;
  double glb_mb = 0;
  std::uint64_t triangles_out = 0;
  std::string phases;  // ours: the phase times of the fastest round
  double best = INFINITY;
};

bool g_failed = false;

// Our converter (or the baseline build) on the STL; false when it fails.
bool run_converter(const std::string& exe, const std::string& tag, const Input& in, Tally& tally) {
  const fs::path job = dir() / (in.name + ".job.json"), out = dir() / (tag + "." + in.name + ".glb"),
                 report = dir() / (tag + "." + in.name + ".report.json"), log = dir() / (tag + ".log");
  std::ofstream(job, std::ios::binary) << device_job(in);
  const ChildRun run = run_child({exe}, {{0, job, O_RDONLY},
                                         {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                                         {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                                         {3, in.stl, O_RDONLY},
                                         {4, out, O_WRONLY | O_CREAT | O_TRUNC}});
  std::ifstream rf(report);
  const auto doc = nlohmann::json::parse(rf, nullptr, false);
  const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
  // A reduced scene is "partial": the simplification is an approximation.
  if (!run.ok || (outcome != "ok" && outcome != "partial")) {
    std::fprintf(stderr, "%s failed on %s (outcome \"%s\"), see %s\n", exe.c_str(), in.name.c_str(),
                 outcome.c_str(), log.c_str());
    return false;
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  tally.glb_mb = double(fs::file_size(out)) / 1e6;
  tally.triangles_out = doc["counts"]["after"]["triangles"].get<std::uint64_t>();
  if (run.wall < tally.best) {
    tally.best = run.wall;
    tally.phases.clear();
    for (const auto& p : doc["timings"]["phases"])
      tally.phases += " " + p["phase"].get<std::string>() + " " + std::to_string(int(p["ms"].get<double>()));
  }
  return true;
}

// The triangle count of a GLB's meshes, from its index accessors.
std::uint64_t glb_triangles(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint32_t head[5] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  std::string json(head[3], '\0');
  in.read(json.data(), std::streamsize(json.size()));
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return 0;
  std::uint64_t triangles = 0;
  for (const auto& mesh : doc.value("meshes", nlohmann::json::array()))
    for (const auto& prim : mesh["primitives"])
      if (prim.contains("indices"))
        triangles += doc["accessors"][prim["indices"].get<int>()]["count"].get<std::uint64_t>() / 3;
  return triangles;
}

// gltfpack on the soup (the same triangles ours reads) or on the welded mesh.
bool run_gltfpack(const Input& in, bool welded, Tally& tally) {
  if (in.glb.empty()) return true;  // not a contestant on this input
  const fs::path out = dir() / (std::string(welded ? "gltfpack_welded." : "gltfpack.") + in.name + ".glb");
  const ChildRun run = run_child({"gltfpack", "-si", "0.25", "-cc", "-i",
                                  (welded ? in.welded_glb : in.glb).string(), "-o", out.string()});
  if (!run.ok) return false;
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  tally.glb_mb = double(fs::file_size(out)) / 1e6;
  tally.triangles_out = glb_triangles(out);
  return true;
}

void print_tally(const std::string& name, const Tally& t) {
  if (t.wall.empty()) return;
  std::printf("  %-30s %8.3f %8.3f %8.3f %8.3f %9.1f %8.2f %10llu\n", name.c_str(), t.wall.min(),
              t.wall.median(), t.cpu.min(), t.cpu.median(), t.peak_mb.max(), t.glb_mb,
              static_cast<unsigned long long>(t.triangles_out));
}

struct Contestant {
  std::string name;
  std::function<bool(const Input&, Tally&)> run;
};

struct Size {
  explicit Size(Input in) : input(std::move(in)) {}
  Input input;
  std::map<std::string, Tally> tallies;
  std::map<std::string, Series> wall_ratio, cpu_ratio;  // ours / the contestant, round by round
};

void run_all(benchmark::State& state) {
  const std::string ours = "rovuvirod-scene";
  std::vector<Contestant> contestants = {
      {ours, [&](const Input& in, Tally& t) { return run_converter(ROVUVIROD_SCENE_EXE, "ours", in, t); }}};
  if (const char* baseline = std::getenv("ROVUVIROD_SCENE_BASELINE"))
    contestants.push_back({"baseline build", [=](const Input& in, Tally& t) {
                             return run_converter(baseline, "baseline", in, t);
                           }});
  if (rovuvirod::bench::have_program("gltfpack")) {
    contestants.push_back(
        {"gltfpack -si 0.25 -cc", [](const Input& in, Tally& t) { return run_gltfpack(in, false, t); }});
    contestants.push_back(
        {"gltfpack, welded input", [](const Input& in, Tally& t) { return run_gltfpack(in, true, t); }});
  }
  const int rounds = smoke() ? 1 : rovuvirod::bench::rounds(5);
  std::vector<Size> sizes;
  auto torus_of = [](int rings, int sides) { return [=] { return torus(rings, sides); }; };
  if (smoke()) {
    sizes.emplace_back(make_input("smoke_torus_4k", true, torus_of(64, 32)));
    sizes.emplace_back(make_input("smoke_torus_16k", true, torus_of(128, 64)));
  } else {
    sizes.emplace_back(make_input("torus_1m", true, torus_of(1000, 500)));
    sizes.emplace_back(make_input("torus_4m", true, torus_of(2000, 1000)));
  }
  sizes.emplace_back(make_input("room_12", false, room));

  for (auto _ : state) {
    const double start = rovuvirod::bench::now_seconds();
    for (int round = 0; round < rounds; ++round)
      for (Size& s : sizes) {
        // The order turns every round, so that no contestant always runs
        // right after the same other one.
        for (std::size_t i = 0; i < contestants.size(); ++i) {
          const Contestant& c = contestants[(i + std::size_t(round)) % contestants.size()];
          if (!c.run(s.input, s.tallies[c.name])) {
            std::fprintf(stderr, "%s failed on %s\n", c.name.c_str(), s.input.name.c_str());
            if (c.name == ours) g_failed = true;
            state.SkipWithError("a contestant failed");
            return;
          }
        }
        const Tally& mine = s.tallies[ours];
        for (const auto& [name, t] : s.tallies)
          if (name != ours && t.wall.values.size() == mine.wall.values.size()) {
            s.wall_ratio[name].add(mine.wall.values.back() / t.wall.values.back());
            s.cpu_ratio[name].add(mine.cpu.values.back() / t.cpu.values.back());
          }
      }
    state.SetIterationTime(rovuvirod::bench::now_seconds() - start);
  }

  std::printf("\n%d paired rounds; device recipe, triangle budget a quarter of the input\n", rounds);
  for (Size& s : sizes) {
    std::printf("%s: %zu triangles\n", s.input.name.c_str(), s.input.triangles);
    std::printf("  %-30s %8s %8s %8s %8s %9s %8s %10s\n", "run (seconds)", "wall min", "median", "cpu min",
                "median", "peak MB", "GLB MB", "triangles");
    for (const Contestant& c : contestants) print_tally(c.name, s.tallies[c.name]);
    for (const auto& [name, r] : s.wall_ratio)
      std::printf("  ours / %-23s wall min %.3f median %.3f, cpu min %.3f median %.3f\n", name.c_str(),
                  r.min(), r.median(), s.cpu_ratio[name].min(), s.cpu_ratio[name].median());
    for (const auto& [name, t] : s.tallies)
      if (!t.phases.empty())
        std::printf("  %s phases (ms, fastest round):%s\n", name.c_str(), t.phases.c_str());
  }
  // Time per triangle of the larger torus over the smaller one's (median wall).
  std::printf("time per triangle, %s over %s:", sizes[1].input.name.c_str(), sizes[0].input.name.c_str());
  for (const Contestant& c : contestants) {
    const Tally &small = sizes[0].tallies[c.name], &large = sizes[1].tallies[c.name];
    if (small.wall.empty() || large.wall.empty()) continue;
    std::printf(" %s %.3f;", c.name.c_str(),
                (large.wall.median() / double(sizes[1].input.triangles)) /
                    (small.wall.median() / double(sizes[0].input.triangles)));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("scene_e2e/paired_rounds", run_all)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

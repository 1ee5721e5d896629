// The whole scene converter with the device recipe (a triangle budget of a
// quarter) beside `gltfpack -si 0.25 -cc` on the same triangles in the same
// run, on two kinds of input:
//
// - a closed bumpy torus as binary STL (positions only). gltfpack reads no
//   STL, so it gets the same triangle soup as a plain GLB without indices
//   (and, as a second row, the welded mesh): both weld it, cut it to a
//   quarter and write a compressed GLB. Ours welds the soup as it reads it,
//   so the welded row is the like-with-like one;
// - a rough fBm terrain as GLB with NORMAL and TEXCOORD_0 (the attribute-
//   aware simplifier's case), without a texture and with a 4096 x 4096 PNG
//   as its base colour. Both read the same GLB. gltfpack copies the PNG as
//   it is while ours fits it to 2048 pixels and encodes a JPEG (quality
//   90, no chroma subsampling): for like with like, `vips thumbnail` does
//   the same to the same PNG and its time is added to gltfpack's ("+ vips";
//   peak memory is the larger of the two). Without a texture gltfpack
//   drops the unused UVs, which ours keeps.
//
// Inputs are read once before the first round so that both sides read them
// from the page cache. Rounds are paired (each round runs every contestant
// once, the order turning) and summed up by min and median; the ratio ours
// / the other is taken round by round, for wall and CPU time (user +
// system, of the child, from wait4) and resident peak. Sizes: 1M and 4M
// triangles, for the time per triangle as the mesh grows; a 12-triangle
// room (a box seen from inside, the presentation's walkable space) shows
// the cost of a small scene. ROVUVIROD_SCENE_BASELINE=<another
// rovuvirod-scene> adds it as a contestant (before and after a change, in
// one run); ROVUVIROD_BENCH_ROUNDS sets the rounds (5);
// ROVUVIROD_BENCH_INPUTS=<names, comma-separated> keeps only those inputs;
// ROVUVIROD_BENCH_SMOKE=1 shrinks the meshes to a few thousand triangles
// (and the texture to 256 pixels) and runs one round. The goal on every row:
// ours at or below the other's CPU time and resident peak.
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
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_support.h"
#include "fbm_terrain.h"
#include "glb_file.h"
#include "paired_main.h"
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

// One vertex attribute of a GLB primitive: its name and floats per vertex.
struct Attribute {
  const char* name;
  int components;
  const std::vector<float>* values;
};

// A GLB of one primitive with the given vertex attributes (POSITION first)
// and, unless `indices` is empty, 32-bit indices; with `png`, a material
// whose base colour is that image, embedded.
void write_glb(const fs::path& path, const std::vector<Attribute>& attributes,
               const std::vector<std::uint32_t>& indices, const std::string& png = {}) {
  rovuvirod::bench::GlbFile glb;
  nlohmann::json accessors = nlohmann::json::array();
  nlohmann::json primitive = {{"attributes", nlohmann::json::object()}};
  for (const Attribute& a : attributes) {
    const std::size_t count = a.values->size() / std::size_t(a.components);
    nlohmann::json accessor = {{"bufferView", glb.add_view(a.values->data(), a.values->size() * 4)},
                               {"componentType", 5126},
                               {"count", count},
                               {"type", a.components == 3 ? "VEC3" : "VEC2"}};
    if (std::string_view(a.name) == "POSITION") {
      float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
      for (std::size_t i = 0; i < a.values->size(); ++i)
        lo[i % 3] = std::min(lo[i % 3], (*a.values)[i]), hi[i % 3] = std::max(hi[i % 3], (*a.values)[i]);
      accessor["min"] = {lo[0], lo[1], lo[2]};
      accessor["max"] = {hi[0], hi[1], hi[2]};
    }
    accessors.push_back(accessor);
    primitive["attributes"][a.name] = accessors.size() - 1;
  }
  if (!indices.empty()) {
    accessors.push_back({{"bufferView", glb.add_view(indices.data(), indices.size() * 4)},
                         {"componentType", 5125},
                         {"count", indices.size()},
                         {"type", "SCALAR"}});
    primitive["indices"] = accessors.size() - 1;
  }
  nlohmann::json doc = {{"asset", {{"version", "2.0"}}},
                        {"meshes", {{{"primitives", {primitive}}}}},
                        {"nodes", {{{"mesh", 0}}}},
                        {"scenes", {{{"nodes", {0}}}}},
                        {"scene", 0}};
  if (!png.empty()) {
    doc["images"] = {{{"bufferView", glb.add_view(png.data(), png.size())}, {"mimeType", "image/png"}}};
    doc["textures"] = {{{"source", 0}}};
    doc["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    doc["meshes"][0]["primitives"][0]["material"] = 0;
  }
  doc["accessors"] = accessors;
  glb.write(std::move(doc), path);
}

// A plain GLB of positions only: the soup, or the welded mesh with indices.
void write_positions_glb(const fs::path& path, const Mesh& mesh, bool soup) {
  const std::vector<Point> points = soup ? mesh.soup() : mesh.points;
  std::vector<float> flat(points.size() * 3);
  std::memcpy(flat.data(), points.data(), flat.size() * 4);
  write_glb(path, {{"POSITION", 3, &flat}}, soup ? std::vector<std::uint32_t>() : mesh.indices);
}

// An RGB PNG of edge x edge pixels (no alpha, so that ours encodes a JPEG):
// colours from a few octaves of the terrain's noise, detailed like a
// photographed ground texture, compressed by zlib at its default level.
std::string terrain_png(int edge) {
  const auto t = rovuvirod::scene::test::fbm_terrain(edge - 1, 6, 1.0);
  std::string raw;
  raw.reserve(std::size_t(edge) * (3 * std::size_t(edge) + 1));
  for (int y = 0; y < edge; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < edge; ++x) {
      const float h = t.positions[3 * (std::size_t(y) * edge + x) + 2];
      const float g = std::clamp(0.5f + h, 0.0f, 1.0f);
      raw.push_back(char(std::uint8_t(60 + 120 * g)));
      raw.push_back(char(std::uint8_t(90 + 110 * g)));
      raw.push_back(char(std::uint8_t(40 + 60 * (1 - g))));
    }
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), Z_DEFAULT_COMPRESSION);
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    const std::uint32_t n = std::uint32_t(data.size());
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    png.append(len, 4);
    const std::string body = std::string(type, 4) + data;
    png += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    const char c[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    png.append(c, 4);
  };
  const std::uint32_t e = std::uint32_t(edge);
  const char ihdr[13] = {char(e >> 24),
                         char(e >> 16),
                         char(e >> 8),
                         char(e),
                         char(e >> 24),
                         char(e >> 16),
                         char(e >> 8),
                         char(e),
                         8,
                         2,
                         0,
                         0,
                         0};  // 8-bit RGB
  chunk("IHDR", std::string(ihdr, 13));
  chunk("IDAT", packed);
  chunk("IEND", "");
  return png;
}

// One input: what ours reads (with its family), what gltfpack reads (none:
// ours only), the welded GLB of an STL input and the PNG of a textured one.
struct Input {
  std::string name, family;
  std::size_t triangles = 0;
  fs::path source, gltfpack_source, welded_glb, texture;
};

// Writes `path` through `fn` unless it exists (inputs are kept between runs).
void write_once(const fs::path& path, const std::function<void(const fs::path&)>& fn) {
  if (fs::exists(path)) return;
  const fs::path part = path.string() + ".part";
  fn(part);
  fs::rename(part, path);
}

// Reads the files into the page cache, so that every contestant reads them from memory.
void warm(const Input& in) {
  rovuvirod::bench::read_into_page_cache({in.source, in.gltfpack_source, in.welded_glb, in.texture});
}

// A positions-only mesh as STL for ours and, with `with_glb`, as GLB soup
// and welded GLB for gltfpack.
Input stl_input(const std::string& name, bool with_glb, const std::function<Mesh()>& make) {
  Input in{name,
           "stl",
           0,
           dir() / (name + ".stl"),
           with_glb ? dir() / (name + ".glb") : fs::path(),
           with_glb ? dir() / (name + ".welded.glb") : fs::path(),
           {}};
  std::optional<Mesh> mesh;
  auto get = [&]() -> const Mesh& {
    if (!mesh) mesh = make();
    return *mesh;
  };
  write_once(in.source, [&](const fs::path& p) { write_stl(p, get().soup()); });
  if (with_glb) {
    write_once(in.gltfpack_source, [&](const fs::path& p) { write_positions_glb(p, get(), true); });
    write_once(in.welded_glb, [&](const fs::path& p) { write_positions_glb(p, get(), false); });
  }
  std::ifstream f(in.source, std::ios::binary);
  std::uint32_t count = 0;
  f.seekg(80);
  f.read(reinterpret_cast<char*>(&count), 4);
  in.triangles = count;
  warm(in);
  return in;
}

// The fBm terrain of `cells` x `cells` quads as GLB (NORMAL, TEXCOORD_0),
// with the PNG of `texture_edge` pixels as base colour unless it is 0.
Input terrain_input(const std::string& name, int cells, int texture_edge) {
  Input in{name, "gltf", 2 * std::size_t(cells) * cells, dir() / (name + ".glb"), {}, {}, {}};
  in.gltfpack_source = in.source;
  if (texture_edge > 0) in.texture = dir() / ("texture_" + std::to_string(texture_edge) + ".png");
  if (!in.texture.empty())
    write_once(in.texture,
               [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << terrain_png(texture_edge); });
  write_once(in.source, [&](const fs::path& p) {
    const auto t = rovuvirod::scene::test::fbm_terrain(cells);
    std::string png;
    if (!in.texture.empty()) {
      std::ifstream f(in.texture, std::ios::binary);
      png.assign(std::istreambuf_iterator<char>(f), {});
    }
    write_glb(p, {{"POSITION", 3, &t.positions}, {"NORMAL", 3, &t.normals}, {"TEXCOORD_0", 2, &t.uvs}},
              t.indices, png);
  });
  warm(in);
  return in;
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

// Our converter (or the baseline build) on the input; false when it fails.
bool run_converter(const std::string& exe, const std::string& tag, const Input& in, Tally& tally) {
  const fs::path job = dir() / (in.name + ".job.json"), out = dir() / (tag + "." + in.name + ".glb"),
                 report = dir() / (tag + "." + in.name + ".report.json"), log = dir() / (tag + ".log");
  std::ofstream(job, std::ios::binary) << rovuvirod::bench::device_job(
      in.family, in.source.filename().string(), std::max<std::size_t>(in.triangles / 4, 1), 2147483648);
  const ChildRun run = run_child({exe}, {{0, job, O_RDONLY},
                                         {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                                         {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                                         {3, in.source, O_RDONLY},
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

// gltfpack on what it reads of the input (or the welded mesh of an STL
// input); for a textured input `vips thumbnail` then fits the PNG as ours
// does, its times added and the larger peak kept.
bool run_gltfpack(const Input& in, bool welded, Tally& tally) {
  const fs::path source = welded ? in.welded_glb : in.gltfpack_source;
  if (source.empty()) return true;  // not a contestant on this input
  const fs::path out = dir() / (std::string(welded ? "gltfpack_welded." : "gltfpack.") + in.name + ".glb");
  ChildRun run = run_child({"gltfpack", "-si", "0.25", "-cc", "-i", source.string(), "-o", out.string()});
  if (!run.ok) return false;
  tally.glb_mb = double(fs::file_size(out)) / 1e6;
  tally.triangles_out = glb_triangles(out);
  if (!in.texture.empty()) {
    const fs::path jpeg = dir() / ("vips." + in.name + ".jpg");
    const ChildRun vips = run_child({"vips", "thumbnail", in.texture.string(),
                                     jpeg.string() + "[Q=90,subsample-mode=off]", "2048", "--size", "down"});
    if (!vips.ok) return false;
    run.wall += vips.wall, run.cpu += vips.cpu, run.peak_mb = std::max(run.peak_mb, vips.peak_mb);
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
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
  // ours / the contestant, round by round
  std::map<std::string, Series> wall_ratio, cpu_ratio, peak_ratio;
};

// Whether ROVUVIROD_BENCH_INPUTS (names, comma-separated) keeps the input.
bool wanted(const std::string& name) {
  const char* list = std::getenv("ROVUVIROD_BENCH_INPUTS");
  if (!list || !*list) return true;
  std::stringstream names(list);
  for (std::string n; std::getline(names, n, ',');)
    if (n == name) return true;
  return false;
}

void run_all(benchmark::State& state) {
  const std::string ours = "rovuvirod-scene";
  std::vector<Contestant> contestants;
  for (const auto& build : rovuvirod::bench::converter_builds(ROVUVIROD_SCENE_EXE))
    contestants.push_back({build.name, [build](const Input& in, Tally& t) {
                             return run_converter(build.exe, build.tag, in, t);
                           }});
  const bool vips = rovuvirod::bench::have_program("vips");
  if (rovuvirod::bench::have_program("gltfpack")) {
    contestants.push_back({"gltfpack -si 0.25 -cc (+ vips)",
                           [](const Input& in, Tally& t) { return run_gltfpack(in, false, t); }});
    contestants.push_back(
        {"gltfpack, welded input", [](const Input& in, Tally& t) { return run_gltfpack(in, true, t); }});
  }
  const int rounds = smoke() ? 1 : rovuvirod::bench::rounds(5);
  std::vector<Size> sizes;
  auto add = [&](const std::string& name, auto&& make) {
    if (wanted(name)) sizes.emplace_back(make(name));
  };
  auto torus_of = [](int rings, int sides) {
    return
        [=](const std::string& name) { return stl_input(name, true, [=] { return torus(rings, sides); }); };
  };
  auto terrain_of = [](int cells, int texture) {
    return [=](const std::string& name) { return terrain_input(name, cells, texture); };
  };
  if (smoke()) {
    add("smoke_torus_4k", torus_of(64, 32));
    add("smoke_torus_16k", torus_of(128, 64));
    add("smoke_terrain_4k", terrain_of(48, 0));
    if (vips) add("smoke_terrain_4k_png", terrain_of(48, 256));
  } else {
    add("torus_1m", torus_of(1000, 500));
    add("torus_4m", torus_of(2000, 1000));
    add("terrain_1m", terrain_of(707, 0));
    add("terrain_4m", terrain_of(1414, 0));
    // Textured only where vips can do the texture work beside gltfpack.
    if (vips) {
      add("terrain_1m_png4k", terrain_of(707, 4096));
      add("terrain_4m_png4k", terrain_of(1414, 4096));
    }
  }
  add("room_12", [](const std::string& name) { return stl_input(name, false, room); });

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
            s.peak_ratio[name].add(mine.peak_mb.values.back() / t.peak_mb.values.back());
          }
      }
    state.SetIterationTime(rovuvirod::bench::now_seconds() - start);
  }

  std::printf(
      "\n%d paired rounds; device recipe, triangle budget a quarter of the input; load average %.1f\n",
      rounds, [] {
        double load[1] = {0};
        return getloadavg(load, 1) == 1 ? load[0] : 0.0;
      }());
  for (Size& s : sizes) {
    std::printf("%s: %zu triangles%s\n", s.input.name.c_str(), s.input.triangles,
                s.input.texture.empty() ? "" : ", a PNG base colour");
    std::printf("  %-30s %8s %8s %8s %8s %9s %8s %10s\n", "run (seconds)", "wall min", "median", "cpu min",
                "median", "peak MB", "GLB MB", "triangles");
    for (const Contestant& c : contestants) print_tally(c.name, s.tallies[c.name]);
    for (const auto& [name, r] : s.wall_ratio)
      std::printf("  ours / %-23s wall min %.3f median %.3f, cpu min %.3f median %.3f, peak max %.3f\n",
                  name.c_str(), r.min(), r.median(), s.cpu_ratio[name].min(), s.cpu_ratio[name].median(),
                  s.peak_ratio[name].max());
    for (const auto& [name, t] : s.tallies)
      if (!t.phases.empty())
        std::printf("  %s phases (ms, fastest round):%s\n", name.c_str(), t.phases.c_str());
  }
  // Time per triangle of the larger torus over the smaller one's (median wall).
  auto find = [&](const std::string& name) -> const Size* {
    for (const Size& s : sizes)
      if (s.input.name == name) return &s;
    return nullptr;
  };
  const Size* small = find(smoke() ? "smoke_torus_4k" : "torus_1m");
  const Size* large = find(smoke() ? "smoke_torus_16k" : "torus_4m");
  if (!small || !large) return;
  std::printf("time per triangle, %s over %s:", large->input.name.c_str(), small->input.name.c_str());
  for (const Contestant& c : contestants) {
    const auto a = small->tallies.find(c.name), b = large->tallies.find(c.name);
    if (a == small->tallies.end() || b == large->tallies.end() || a->second.wall.empty() ||
        b->second.wall.empty())
      continue;
    std::printf(" %s %.3f;", c.name.c_str(),
                (b->second.wall.median() / double(large->input.triangles)) /
                    (a->second.wall.median() / double(small->input.triangles)));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  return rovuvirod::bench::paired_rounds_main(argc, argv, "scene_e2e/paired_rounds", run_all, g_failed);
}

// The whole scene converter (device recipe) on a GLB of 16 embedded 4096 x
// 4096 JPEG textures fitted to a smaller edge, beside `gltfpack` on the same
// GLB (its fastest form: no compression, the textures copied as they are)
// plus vips fitting the same 16 JPEG files to the same edge (shrinking each
// as it decodes, written at quality 90 without chroma subsampling, as ours
// writes them): `vipsthumbnail` on all of them in one process, and, as a
// second peer, `vips thumbnail` once per image. A peer's times are added
// and its peak is the largest of its processes'.
//
// Inputs: JPEGs of fine noise (about 2 MB each, where a decode at full size
// costs the most) fitted to half their edge and to a quarter, and smooth
// JPEGs (a few hundred kB each) fitted to half. They are written once under
// ./scene_jpeg_textures_bench (_smoke) and read into the page cache before the first
// round. Rounds are paired (every contestant back to back, the order
// turning each round), all pinned to the same four CPUs; ratios are ours /
// the other's, round by round. The goal: a median peak at or below the
// peer's, CPU time no worse.
//
// Measured on the shared build machine under load (load average 19.3 /
// 21.7 / 21.4), 7 paired rounds on 4 CPUs, medians, 2026-12-27:
//   input      contestant                  cpu s   peak MB
//   noise/2    rovuvirod-scene             2.689     101.5
//              before this change          3.527     197.4
//              gltfpack + vipsthumbnail    5.960     170.9
//              gltfpack + vips per image   7.455     122.3
//   smooth/2   rovuvirod-scene             2.249      49.4
//              gltfpack + vips per image   7.720     121.6
//   noise/4    rovuvirod-scene             1.570      88.5
//              gltfpack + vipsthumbnail    2.367     122.3
//   ours / the lowest peer peak, median of rounds: 0.83 (noise/2), 0.41
//   (smooth/2), 0.72 (noise/4); CPU 0.45, 0.45, 0.57 of vipsthumbnail's.
//
// ROVUVIROD_BENCH_ROUNDS sets the rounds (7); ROVUVIROD_SCENE_BASELINE=<another
// rovuvirod-scene> adds it as a contestant; ROVUVIROD_BENCH_SMOKE=1 writes
// four 512-pixel images and runs one round.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "glb_file.h"
#include "paired_main.h"
#include "paired_runs.h"
#include "scene_job.h"

namespace {

namespace fs = std::filesystem;
namespace bench = rovuvirod::bench;
using bench::ChildRun;
using bench::Series;

const fs::path& dir() {
  static const fs::path d =
      bench::work_dir(bench::smoke() ? "scene_jpeg_textures_bench_smoke" : "scene_jpeg_textures_bench");
  return d;
}

int image_count() {
  return bench::smoke() ? 4 : 16;
}
int image_edge() {
  return bench::smoke() ? 512 : 4096;
}

// An RGB image as a baseline JPEG at quality 90 with 4:2:0 chroma, as
// cameras and most tools write them. `noise`: a gradient under fine noise
// (each channel a sum of four uniform deviates, about 4 levels of standard
// deviation); otherwise broad, soft bands.
std::string make_jpeg(int seed, bool noise) {
  const int n = image_edge();
  std::vector<std::uint8_t> rgb(std::size_t(n) * n * 3);
  std::uint32_t state = 2654435761u * std::uint32_t(seed + 1);
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return int(state >> 24);
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      for (int c = 0; c < 3; ++c) {
        const double u = double(x) / n, v = double(y) / n;
        double value = 0;
        if (noise) {
          value = 80 + 90 * u * (c == 0) + 90 * v * (c == 1) + 40 * (u + v) * (c == 2) +
                  (next() + next() + next() + next() - 510) / 36.0;
        } else {
          value = 128 + 100 * std::sin(6.28 * (u * (seed % 3 + 1) + v * (c + 1)) + seed) *
                            std::cos(3.14 * (v * 2 - u));
        }
        rgb[(std::size_t(y) * n + x) * 3 + c] = std::uint8_t(std::clamp(value, 0.0, 255.0));
      }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = JDIMENSION(n);
  cinfo.image_height = JDIMENSION(n);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + std::size_t(cinfo.next_scanline) * n * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// A GLB of one quad per image, each with its own material whose base colour
// is that image, embedded.
void write_glb(const fs::path& path, const std::vector<std::string>& jpegs) {
  bench::GlbFile glb;
  nlohmann::json accessors = nlohmann::json::array(), meshes = nlohmann::json::array(),
                 nodes = nlohmann::json::array(), images = nlohmann::json::array(),
                 textures = nlohmann::json::array(), materials = nlohmann::json::array(),
                 roots = nlohmann::json::array();
  const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const float uvs[] = {0, 1, 1, 1, 1, 0, 0, 0};
  const std::uint32_t indices[] = {0, 1, 2, 0, 2, 3};
  accessors.push_back({{"bufferView", glb.add_view(positions, sizeof positions)},
                       {"componentType", 5126},
                       {"count", 4},
                       {"type", "VEC3"},
                       {"min", {0, 0, 0}},
                       {"max", {1, 1, 0}}});
  accessors.push_back({{"bufferView", glb.add_view(uvs, sizeof uvs)},
                       {"componentType", 5126},
                       {"count", 4},
                       {"type", "VEC2"}});
  accessors.push_back({{"bufferView", glb.add_view(indices, sizeof indices)},
                       {"componentType", 5125},
                       {"count", 6},
                       {"type", "SCALAR"}});
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    images.push_back(
        {{"bufferView", glb.add_view(jpegs[i].data(), jpegs[i].size())}, {"mimeType", "image/jpeg"}});
    textures.push_back({{"source", i}});
    materials.push_back({{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", i}}}}}});
    nlohmann::json primitive = {
        {"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"indices", 2}, {"material", i}};
    meshes.push_back({{"primitives", nlohmann::json::array({primitive})}});
    nodes.push_back({{"mesh", i}, {"translation", {1.5 * double(i), 0, 0}}});
    roots.push_back(i);
  }
  glb.write({{"asset", {{"version", "2.0"}}},
             {"scene", 0},
             {"scenes", {{{"nodes", roots}}}},
             {"nodes", nodes},
             {"meshes", meshes},
             {"materials", materials},
             {"textures", textures},
             {"images", images},
             {"accessors", accessors}},
            path);
}

// One input: the GLB, the JPEG files it embeds and the edge they are fitted to.
struct Input {
  std::string name;
  fs::path glb;
  std::vector<fs::path> jpegs;
  int edge = 0;
  double jpeg_mb = 0;  // the JPEGs' bytes, all together
};

// The files of `stem` (written unless they are there), fitted to 1 / `shrink` of their edge.
Input make_input(const std::string& stem, bool noise, int shrink) {
  const std::string name = stem + "/" + std::to_string(shrink);
  const std::string& files = stem;
  Input in{name, dir() / (files + ".glb"), {}, image_edge() / shrink, 0};
  std::vector<std::string> bytes;
  bool missing = !fs::exists(in.glb);
  for (int i = 0; i < image_count(); ++i) {
    in.jpegs.push_back(dir() / (files + "_" + std::to_string(i) + ".jpg"));
    missing = missing || !fs::exists(in.jpegs.back());
  }
  for (int i = 0; i < image_count(); ++i) {
    if (missing) {
      bytes.push_back(make_jpeg(i, noise));
      std::ofstream(in.jpegs[i], std::ios::binary) << bytes.back();
    } else {
      std::ifstream f(in.jpegs[i], std::ios::binary);
      bytes.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    in.jpeg_mb += double(bytes.back().size()) / 1e6;
  }
  if (missing) write_glb(in.glb, bytes);
  return in;
}

std::string job_text(const Input& in) {
  const nlohmann::ordered_json job = {
      {"recipe", 1},
      {"emit", "device"},
      {"family", "gltf"},
      {"source", {{"slot", 3}, {"name", in.glb.filename().string()}}},
      {"dependencies", nlohmann::json::array()},
      {"output", {{"slot", 4}}},
      {"selection", nlohmann::json::object()},
      // Room on the GPU for every image at the fitted edge.
      {"budgets",
       {{"triangles", 100000},
        {"vertices", 100000},
        {"textures", {{"count", 16}, {"maxEdgePx", in.edge}, {"gpuBytes", std::uint64_t{1} << 32}}},
        {"splats", 1000000},
        {"points", 1000000},
        {"animation", {{"clipBytes", 16777216}, {"morphBytes", 16777216}}}}},
      {"memoryLimitBytes", std::uint64_t{2} << 30}};
  return job.dump();
}

// One contestant's rounds on one input.
struct Tally {
  Series wall, cpu, peak_mb;
  double out_mb = 0;
  std::string phases;  // ours: the phases of the last round
};

bool run_converter(const std::string& exe, const std::string& tag, const Input& in, Tally& t) {
  const std::string stem = in.glb.stem().string() + "_" + std::to_string(in.edge);
  const fs::path job = dir() / (stem + ".job.json"), out = dir() / (tag + "." + stem + ".glb"),
                 report = dir() / (tag + "." + stem + ".report.json"), log = dir() / (tag + ".log");
  std::ofstream(job, std::ios::binary) << job_text(in);
  const ChildRun run = bench::run_child({exe}, {{0, job, O_RDONLY},
                                                {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                                                {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                                                {3, in.glb, O_RDONLY},
                                                {4, out, O_WRONLY | O_CREAT | O_TRUNC}});
  std::ifstream rf(report);
  const auto doc = nlohmann::json::parse(rf, nullptr, false);
  // "partial": the textures were made smaller.
  if (!run.ok || doc.is_discarded() || doc.value("outcome", "") != "partial") {
    std::fprintf(stderr, "%s failed on %s, see %s and %s\n", exe.c_str(), in.name.c_str(), log.c_str(),
                 report.c_str());
    return false;
  }
  t.wall.add(run.wall), t.cpu.add(run.cpu), t.peak_mb.add(run.peak_mb);
  t.out_mb = double(fs::file_size(out)) / 1e6;
  t.phases.clear();
  for (const auto& p : doc["timings"]["phases"])
    t.phases += " " + p["phase"].get<std::string>() + " " + std::to_string(int(p["ms"].get<double>()));
  return true;
}

// gltfpack, then the 16 JPEGs fitted by vips: in one `vipsthumbnail`
// process (its fastest form), or by one `vips thumbnail` per image (each a
// process of its own, whose peak is one image's).
bool run_peer(const Input& in, bool one_process, Tally& t) {
  const fs::path out = dir() / ("gltfpack." + in.glb.filename().string());
  ChildRun run = bench::run_child({"gltfpack", "-i", in.glb.string(), "-o", out.string()});
  if (!run.ok) return false;
  const std::string edge = std::to_string(in.edge);
  const std::string written = "[Q=90,subsample-mode=off]";
  std::vector<std::vector<std::string>> commands;
  if (one_process) {
    commands.push_back({"vipsthumbnail", "--size", edge + "x" + edge, "--output",
                        (dir() / ("vips_%s.jpg" + written)).string()});
    for (const fs::path& jpeg : in.jpegs) commands.back().push_back(jpeg.string());
  } else {
    for (const fs::path& jpeg : in.jpegs)
      commands.push_back({"vips", "thumbnail", jpeg.string(),
                          (dir() / ("vips_" + jpeg.stem().string() + ".jpg" + written)).string(), edge,
                          "--size", "down"});
  }
  for (const auto& command : commands) {
    const ChildRun vips = bench::run_child(command);
    if (!vips.ok) return false;
    run.wall += vips.wall, run.cpu += vips.cpu, run.peak_mb = std::max(run.peak_mb, vips.peak_mb);
  }
  t.out_mb = double(fs::file_size(out)) / 1e6;
  t.wall.add(run.wall), t.cpu.add(run.cpu), t.peak_mb.add(run.peak_mb);
  return true;
}

struct Contestant {
  std::string name;
  std::function<bool(const Input&, Tally&)> run;
};

bool g_failed = false;

void run_all(benchmark::State& state) {
  std::vector<Contestant> contestants;
  for (const auto& build : rovuvirod::bench::converter_builds(ROVUVIROD_SCENE_EXE))
    contestants.push_back({build.name, [build](const Input& in, Tally& t) {
                             return run_converter(build.exe, build.tag, in, t);
                           }});
  if (bench::have_program("gltfpack") && bench::have_program("vips") &&
      bench::have_program("vipsthumbnail")) {
    contestants.push_back(
        {"gltfpack + vipsthumbnail", [](const Input& in, Tally& t) { return run_peer(in, true, t); }});
    contestants.push_back(
        {"gltfpack + vips per image", [](const Input& in, Tally& t) { return run_peer(in, false, t); }});
  }
  // Halved (the decoder is given every row), and quartered (it first halves
  // them in its inverse DCT).
  std::vector<Input> inputs = {make_input("noise", true, 2), make_input("smooth", false, 2),
                               make_input("noise", true, 4)};
  for (const Input& in : inputs) {
    bench::read_into_page_cache(in.jpegs);
    bench::read_into_page_cache({in.glb});
  }
  const int rounds = bench::smoke() ? 1 : bench::rounds(7);
  const bench::LoadAverages load_before = bench::load_averages();
  // Four CPUs: room for the threads vips starts (on one it holds twice the
  // memory); ours works on one.
  const bench::PinnedCpus pin(4);

  std::vector<std::vector<Tally>> tallies(inputs.size(), std::vector<Tally>(contestants.size()));
  // ours / the contestant, round by round
  std::vector<std::vector<Series>> wall_ratio(inputs.size(), std::vector<Series>(contestants.size())),
      cpu_ratio = wall_ratio, peak_ratio = wall_ratio;
  for (auto _ : state) {
    const double start = bench::now_seconds();
    for (int round = 0; round < rounds; ++round)
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (std::size_t k = 0; k < contestants.size(); ++k) {
          const std::size_t c = (k + std::size_t(round)) % contestants.size();
          if (!contestants[c].run(inputs[i], tallies[i][c])) {
            std::fprintf(stderr, "%s failed on %s\n", contestants[c].name.c_str(), inputs[i].name.c_str());
            g_failed = true;
            state.SkipWithError("a contestant failed");
            return;
          }
        }
        const Tally& mine = tallies[i][0];
        for (std::size_t c = 1; c < contestants.size(); ++c) {
          const Tally& other = tallies[i][c];
          wall_ratio[i][c].add(mine.wall.values.back() / other.wall.values.back());
          cpu_ratio[i][c].add(mine.cpu.values.back() / other.cpu.values.back());
          peak_ratio[i][c].add(mine.peak_mb.values.back() / other.peak_mb.values.back());
        }
      }
    state.SetIterationTime(bench::now_seconds() - start);
  }

  const bench::LoadAverages load_after = bench::load_averages();
  std::string cpus;
  for (const int cpu : pin.cpus()) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
  std::printf("\n%d paired rounds on CPUs %s; %d JPEGs of %d pixels each, device recipe\n", rounds,
              cpus.empty() ? "(not pinned)" : cpus.c_str(), image_count(), image_edge());
  std::printf("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f\n", load_before.one, load_before.five,
              load_before.fifteen, load_after.one, load_after.five, load_after.fifteen);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::printf("%s: %.1f MB of JPEGs fitted to %d\n", inputs[i].name.c_str(), inputs[i].jpeg_mb,
                inputs[i].edge);
    std::printf("  %-26s %24s %24s %24s %8s\n", "(min / median / max)", "wall s", "cpu s", "peak MB",
                "out MB");
    for (std::size_t c = 0; c < contestants.size(); ++c) {
      const Tally& t = tallies[i][c];
      std::printf("  %-26s %7.3f %7.3f %8.3f %7.3f %7.3f %8.3f %7.1f %7.1f %8.1f %8.2f\n",
                  contestants[c].name.c_str(), t.wall.min(), t.wall.median(), t.wall.max(), t.cpu.min(),
                  t.cpu.median(), t.cpu.max(), t.peak_mb.min(), t.peak_mb.median(), t.peak_mb.max(),
                  t.out_mb);
    }
    for (std::size_t c = 1; c < contestants.size(); ++c)
      std::printf("  ours / %-19s wall %.3f %.3f %.3f, cpu %.3f %.3f %.3f, peak %.3f %.3f %.3f\n",
                  contestants[c].name.c_str(), wall_ratio[i][c].min(), wall_ratio[i][c].median(),
                  wall_ratio[i][c].max(), cpu_ratio[i][c].min(), cpu_ratio[i][c].median(),
                  cpu_ratio[i][c].max(), peak_ratio[i][c].min(), peak_ratio[i][c].median(),
                  peak_ratio[i][c].max());
    std::printf("  ours phases (ms, last round):%s\n", tallies[i][0].phases.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return rovuvirod::bench::paired_rounds_main(argc, argv, "scene_jpeg_textures/paired_rounds", run_all,
                                              g_failed);
}

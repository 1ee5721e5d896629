// The whole scene converter (render recipe, budgets above the input so
// nothing is reduced) on a generated binary USD stage of 1,000 meshes with
// 4M triangles in all, beside the same converter on the same geometry as a
// GLB, in paired rounds (the stage, then the GLB). The GLB is the
// converter's own output for the stage, so both runs draw the same meshes.
//
// Files are written once under ./usd_import_bench (10 small meshes under
// ROVUVIROD_BENCH_SMOKE=1). Each run is a child process; wait4 gives its
// CPU time and resident peak. The goal: the stage within 2x of the GLB in
// time and peak memory.
//
// Measured on the shared 8-core build machine under load (load average
// 33.2 / 33.5 / 32.5; 5 paired rounds, min / median), 2026-12-17:
//   source   wall s          cpu s           peak MB   file MB
//   usdc     3.400 / 4.437   2.837 / 3.920     468.1      25.7
//   glb      2.241 / 2.882   1.971 / 2.686     385.9     129.6
//   usdc / glb (median of rounds): wall 1.54, cpu 1.44, peak memory 1.21.
//   Decode 1.7 s against 0.9 s. Before the emission's weld moved to reused
//   lists and its output pages were prepared in large steps, in the same
//   session: usdc 8.2 / 11.2 s wall, 6.8 / 8.9 s cpu, decode 6.6 s; ratios
//   wall 2.47, cpu 2.66, peak memory 1.22.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paired_runs.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "scene_job.h"
#include "timed_runs.h"

namespace {

namespace fs = std::filesystem;
namespace bench = rovuvirod::bench;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("usd_import_bench");
  return d;
}

// 1,000 grids of 45 x 45 quads (4,050 triangles each), side by side.
int mesh_count() {
  return bench::smoke() ? 10 : 1000;
}
int grid_side() {
  return bench::smoke() ? 4 : 45;
}

std::string stage_text() {
  const int n = grid_side();
  std::string counts, indices, points;
  for (int q = 0; q < n * n; ++q) counts += q ? ", 4" : "4";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x;
      indices += (indices.empty() ? "" : ", ") + std::to_string(a) + ", " + std::to_string(a + 1) + ", " +
                 std::to_string(a + n + 2) + ", " + std::to_string(a + n + 1);
    }
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x)
      points += (points.empty() ? "(" : ", (") + std::to_string(x) + ", " + std::to_string(y) + ", " +
                std::to_string((x * 7 + y * 3) % 5) + ")";
  std::string text =
      "#usda 1.0\n(\n    defaultPrim = \"World\"\n    metersPerUnit = 1\n)\ndef Xform \"World\"\n{\n";
  for (int m = 0; m < mesh_count(); ++m) {
    text += "    def Mesh \"M" + std::to_string(m) + "\"\n    {\n";
    text += "        int[] faceVertexCounts = [" + counts + "]\n";
    text += "        int[] faceVertexIndices = [" + indices + "]\n";
    text += "        point3f[] points = [" + points + "]\n";
    text += "        uniform token subdivisionScheme = \"none\"\n";
    text += "        double3 xformOp:translate = (" + std::to_string((m % 32) * (n + 2)) + ", " +
            std::to_string((m / 32) * (n + 2)) + ", 0)\n";
    text += "        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n";
  }
  return text + "}\n";
}

std::string job(const std::string& family, const std::string& name) {
  return bench::render_job(family, name, 2ull * mesh_count() * grid_side() * grid_side() + 1000);
}

struct Contestant {
  std::string name, family;
  fs::path source, job, out;
};

// The report goes to a file: a captured standard output would take a
// descriptor number the slots need.
bench::ChildRun convert(const Contestant& c) {
  const fs::path report = c.out.string() + ".report.json";
  auto run = bench::run_child({ROVUVIROD_SCENE_EXE}, {{0, c.job, O_RDONLY},
                                                      {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                                                      {3, c.source, O_RDONLY},
                                                      {4, c.out, O_WRONLY | O_CREAT | O_TRUNC}});
  std::ifstream in(report);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

bool g_failed = false;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string tag = bench::smoke() ? "smoke_" : "";
  const fs::path usdc = dir() / (tag + "meshes.usdc"), glb = dir() / (tag + "meshes.glb");
  if (!fs::exists(usdc)) {
    auto parsed = rovuvirod::usd::usda::parse_layer(stage_text());
    if (!parsed) {
      std::fprintf(stderr, "stage text: %s\n", parsed.error().display().c_str());
      return 1;
    }
    auto written = rovuvirod::usd::usdc::write_to_buffer(*parsed);
    if (!written) {
      std::fprintf(stderr, "usdc: %s\n", written.error().display().c_str());
      return 1;
    }
    const auto bytes = written->bytes.view();
    std::ofstream(usdc.string() + ".part", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::rename(usdc.string() + ".part", usdc);
  }
  std::vector<Contestant> contestants = {
      {"usdc", "usd", usdc, dir() / (tag + "usdc.job.json"), dir() / (tag + "usdc.out.glb")},
      {"glb", "gltf", glb, dir() / (tag + "glb.job.json"), dir() / (tag + "glb.out.glb")}};
  for (const Contestant& c : contestants) std::ofstream(c.job) << job(c.family, c.source.filename().string());
  if (!fs::exists(glb)) {
    const auto first = convert(contestants[0]);
    if (!first.ok) {
      std::fprintf(stderr, "the stage did not convert: %s\n", first.out.c_str());
      return 1;
    }
    fs::copy_file(contestants[0].out, glb, fs::copy_options::overwrite_existing);
  }

  const int rounds = bench::rounds(bench::smoke() ? 1 : 3);
  bench::Series wall[2], cpu[2], peak[2], wall_ratio, cpu_ratio, peak_ratio;
  std::string phases[2];
  bench::run_rounds("usd_import/paired_rounds", rounds, [&]() -> std::optional<double> {
    double round_wall = 0;
    bench::ChildRun runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = convert(contestants[i]);
      if (!runs[i].ok) {
        g_failed = true;
        std::fprintf(stderr, "the %s source did not convert\n", contestants[i].name.c_str());
        return std::nullopt;
      }
      wall[i].add(runs[i].wall);
      cpu[i].add(runs[i].cpu);
      peak[i].add(runs[i].peak_mb);
      round_wall += runs[i].wall;
      const auto doc = nlohmann::json::parse(runs[i].out, nullptr, false);
      if (!doc.is_discarded() && doc.contains("timings")) {
        phases[i].clear();
        for (const auto& p : doc["timings"]["phases"])
          phases[i] +=
              " " + p["phase"].get<std::string>() + " " + std::to_string(p["ms"].get<double>()).substr(0, 7);
      }
    }
    wall_ratio.add(runs[0].wall / runs[1].wall);
    cpu_ratio.add(runs[0].cpu / runs[1].cpu);
    peak_ratio.add(runs[0].peak_mb / runs[1].peak_mb);
    return round_wall;
  });

  const bench::LoadAverages load = bench::load_averages();
  std::printf("\n%d meshes, %llu triangles; load average %.1f %.1f %.1f\n", mesh_count(),
              2ull * mesh_count() * grid_side() * grid_side(), load.one, load.five, load.fifteen);
  std::printf("%-6s %17s %17s %10s %10s\n", "source", "wall s min/med", "cpu s min/med", "peak MB",
              "MB file");
  for (int i = 0; i < 2; ++i)
    std::printf("%-6s %8.3f %8.3f %8.3f %8.3f %10.1f %10.1f\n", contestants[i].name.c_str(), wall[i].min(),
                wall[i].median(), cpu[i].min(), cpu[i].median(), peak[i].min(),
                double(fs::file_size(contestants[i].source)) / 1e6);
  std::printf("usdc / glb per round (median): wall %.2f, cpu %.2f, peak memory %.2f (goal: at most 2)\n",
              wall_ratio.median(), cpu_ratio.median(), peak_ratio.median());
  for (int i = 0; i < 2; ++i)
    std::printf("%s phases (ms):%s\n", contestants[i].name.c_str(), phases[i].c_str());
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

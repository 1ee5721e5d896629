// The whole scene converter (device recipe) on a skinned binary FBX of 1M
// triangles and an OBJ of 2M triangles, beside Debian's
// `assimp export <file> out.glb` of the same files in the same run, in
// paired rounds (ours, then assimp, on each file).
//
// The files are written once under ./scene_fbx_e2e_bench (a few thousand
// triangles under ROVUVIROD_BENCH_SMOKE=1). Each program runs as a child
// process; wait4 gives its CPU time and resident peak. The converter's own
// report adds the time of each of its phases.
//
// Measured on the shared 8-core build machine under heavy load (load
// average near 45; best of 3 each, paired rounds), 2026-12-17:
//   file            run               wall s    cpu s   peak MB
//   fbx_skinned_1m  assimp export     14.669   11.381     631.4
//   fbx_skinned_1m  rovuvirod-scene    3.502    2.702     301.4
//   obj_2m          assimp export     29.278   22.263    1573.6
//   obj_2m          rovuvirod-scene   10.936    8.287     526.6
//   assimp / ours: FBX wall 4.19, cpu 4.21, memory 2.09; OBJ wall 2.68,
//   cpu 2.69, memory 2.99. Our phases (ms): FBX decode 948, reduce 2025;
//   OBJ decode 2647, reduce 7420 (the simplifier on a flat 2M grid).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fbx_bench_files.h"
#include "scene_job.h"
#include "timed_runs.h"

namespace {

namespace fs = std::filesystem;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("scene_fbx_e2e_bench");
  return d;
}

struct Input {
  std::string name;    // of the row
  std::string family;  // of the job
  fs::path path;
  std::size_t triangles;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> list = [] {
    const std::string tag = smoke() ? "smoke_" : "";
    // 1M triangles: a 707 x 707 quad grid; 2M: a 1000 x 1000 grid of triangle pairs.
    const int fbx_side = smoke() ? 22 : 707, obj_side = smoke() ? 32 : 1000;
    std::vector<Input> out = {
        {"fbx_skinned_1m", "fbx", dir() / (tag + "skinned_1m.fbx"), 2ull * fbx_side * fbx_side},
        {"obj_2m", "obj", dir() / (tag + "grid_2m.obj"), 2ull * obj_side * obj_side}};
    // Written under a temporary name, so that an interrupted run leaves no
    // half file behind.
    for (const Input& in : out) {
      if (fs::exists(in.path)) continue;
      const fs::path partial = in.path.string() + ".part";
      if (in.family == "fbx")
        rovuvirod::bench::fbx_files::make_fbx(partial, fbx_side);
      else
        rovuvirod::bench::fbx_files::make_obj(partial, obj_side);
      fs::rename(partial, in.path);
    }
    return out;
  }();
  return list;
}

using Run = rovuvirod::bench::TimedRun;
using rovuvirod::bench::run_timed;

// Set when the converter fails: the run then exits 1, so that the smoke run
// in CI catches a converter that no longer handles these files.
bool g_failed = false;

// Rows: (file, program).
rovuvirod::bench::BestRuns<std::pair<std::string, std::string>> g_best;
std::map<std::string, std::string>& phases() {
  static std::map<std::string, std::string> p;
  return p;
}

void ours(benchmark::State& state, const Input& in) {
  const fs::path job = dir() / (in.name + ".job.json"), out = dir() / (in.name + ".ours.glb"),
                 report = dir() / (in.name + ".report.json"), log = dir() / (in.name + ".log");
  std::ofstream(job, std::ios::binary)
      << rovuvirod::bench::device_job(in.family, in.path.filename().string(), in.triangles / 4, 2147483648);
  for (auto _ : state) {
    Run run;
    const auto doc =
        rovuvirod::bench::run_converter(ROVUVIROD_SCENE_EXE, {job, in.path, out, report, log}, run);
    if (!doc) {
      g_failed = true;
      state.SkipWithError("rovuvirod-scene did not convert the file");
      return;
    }
    std::string line;
    for (const auto& p : (*doc)["timings"]["phases"])
      line += " " + p["phase"].get<std::string>() + " " + std::to_string(p["ms"].get<double>()).substr(0, 6);
    const Run* best = g_best.find({in.name, "rovuvirod-scene"});
    if (best == nullptr || run.wall < best->wall) phases()[in.name] = line;
    g_best.keep(state, {in.name, "rovuvirod-scene"}, run);
  }
}

void assimp(benchmark::State& state, const Input& in) {
  const fs::path out = dir() / (in.name + ".assimp.glb");
  for (auto _ : state) {
    Run run;
    if (!run_timed({"assimp", "export", in.path.string(), out.string()}, {}, run)) {
      state.SkipWithError("assimp export failed");
      return;
    }
    run.bytes = fs::file_size(out);
    g_best.keep(state, {in.name, "assimp export"}, run);
  }
}

void print_table() {
  std::printf("\ndevice recipe, triangle budget a quarter of the source's\n");
  std::printf("%-16s %-16s %9s %9s %9s %10s\n", "file", "run", "wall s", "cpu s", "peak MB", "GLB MB");
  for (const auto& [key, r] : g_best.rows())
    std::printf("%-16s %-16s %9.3f %9.3f %9.1f %10.2f\n", key.first.c_str(), key.second.c_str(), r.wall,
                r.cpu, r.peak_mb, double(r.bytes) / 1e6);
  for (const Input& in : inputs()) {
    const Run *a = g_best.find({in.name, "assimp export"}), *o = g_best.find({in.name, "rovuvirod-scene"});
    if (a != nullptr && o != nullptr && o->wall > 0)
      std::printf("%s: assimp / ours: wall %.2f, cpu %.2f, peak memory %.2f\n", in.name.c_str(),
                  a->wall / o->wall, a->cpu / o->cpu, a->peak_mb / o->peak_mb);
    std::printf("%s: our phases (ms):%s\n", in.name.c_str(), phases()[in.name].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  inputs();  // generated before any timing
  const bool have_assimp = rovuvirod::bench::have_program("assimp");
  const int iterations = smoke() ? 1 : 3;
  for (const Input& in : inputs()) {
    benchmark::RegisterBenchmark(("scene_fbx_e2e/" + in.name + "/ours_device").c_str(),
                                 [&in](benchmark::State& s) { ours(s, in); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    if (have_assimp)
      benchmark::RegisterBenchmark(("scene_fbx_e2e/" + in.name + "/assimp_export").c_str(),
                                   [&in](benchmark::State& s) { assimp(s, in); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

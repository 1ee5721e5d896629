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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "fbx_bench_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::absolute("scene_fbx_e2e_bench");
    fs::create_directories(p);
    return p;
  }();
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

std::string device_job(const Input& in) {
  const nlohmann::ordered_json job = {
      {"recipe", 1},
      {"emit", "device"},
      {"family", in.family},
      {"source", {{"slot", 3}, {"name", in.path.filename().string()}}},
      {"dependencies", nlohmann::json::array()},
      {"output", {{"slot", 4}}},
      {"selection", nlohmann::json::object()},
      {"budgets",
       {{"triangles", in.triangles / 4},
        {"vertices", in.triangles / 4},
        {"textures", {{"count", 16}, {"maxEdgePx", 2048}, {"gpuBytes", 268435456}}},
        {"splats", 1000000},
        {"points", 1000000},
        {"animation", {{"clipBytes", 16777216}, {"morphBytes", 16777216}}}}},
      {"memoryLimitBytes", 2147483648}};
  return job.dump();
}

struct Run {
  double wall = 0, cpu = 0, peak_mb = 0;
  std::uintmax_t bytes = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Spawns argv with the given files as its descriptors (child fd, path,
// flags) and the rest of 0..2 on /dev/null; false when it does not exit 0.
bool spawn(const std::vector<std::string>& args, const std::vector<std::tuple<int, fs::path, int>>& files,
           Run& run) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool set[3] = {false, false, false};
  for (const auto& [fd, path, flags] : files) {
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0644);
    if (fd < 3) set[fd] = true;
  }
  for (int fd = 0; fd < 3; ++fd)
    if (!set[fd])
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const double start = now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return false;
  run.wall = now() - start;
  run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peak_mb = double(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Set when the converter fails: the run then exits 1, so that the smoke run
// in CI catches a converter that no longer handles these files.
bool g_failed = false;

std::map<std::pair<std::string, std::string>, Run>& results() {
  static std::map<std::pair<std::string, std::string>, Run> r;
  return r;
}
std::map<std::string, std::string>& phases() {
  static std::map<std::string, std::string> p;
  return p;
}

void keep_best(benchmark::State& state, const std::string& file, const std::string& who, Run run) {
  state.SetIterationTime(run.wall);
  Run& best = results()[{file, who}];
  if (best.wall == 0 || run.wall < best.wall) best = run;
}

void ours(benchmark::State& state, const Input& in) {
  const fs::path job = dir() / (in.name + ".job.json"), out = dir() / (in.name + ".ours.glb"),
                 report = dir() / (in.name + ".report.json"), log = dir() / (in.name + ".log");
  std::ofstream(job, std::ios::binary) << device_job(in);
  for (auto _ : state) {
    Run run;
    const bool ok = spawn({ROVUVIROD_SCENE_EXE},
                          {{0, job, O_RDONLY},
                           {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                           {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                           {3, in.path, O_RDONLY},
                           {4, out, O_WRONLY | O_CREAT | O_TRUNC}},
                          run);
    std::ifstream rin(report);
    const auto doc = nlohmann::json::parse(rin, nullptr, false);
    // A reduced scene is "partial": the simplification is an approximation.
    const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
    if (!ok || (outcome != "converted" && outcome != "partial")) {
      g_failed = true;
      state.SkipWithError("rovuvirod-scene did not convert the file");
      return;
    }
    run.bytes = fs::file_size(out);
    std::string line;
    for (const auto& p : doc["timings"]["phases"])
      line += " " + p["phase"].get<std::string>() + " " + std::to_string(p["ms"].get<double>()).substr(0, 6);
    const auto best = results().find({in.name, "rovuvirod-scene"});
    if (best == results().end() || run.wall < best->second.wall) phases()[in.name] = line;
    keep_best(state, in.name, "rovuvirod-scene", run);
  }
}

void assimp(benchmark::State& state, const Input& in) {
  const fs::path out = dir() / (in.name + ".assimp.glb");
  for (auto _ : state) {
    Run run;
    if (!spawn({"assimp", "export", in.path.string(), out.string()}, {}, run)) {
      state.SkipWithError("assimp export failed");
      return;
    }
    run.bytes = fs::file_size(out);
    keep_best(state, in.name, "assimp export", run);
  }
}

void print_table() {
  std::printf("\ndevice recipe, triangle budget a quarter of the source's\n");
  std::printf("%-16s %-16s %9s %9s %9s %10s\n", "file", "run", "wall s", "cpu s", "peak MB", "GLB MB");
  for (const auto& [key, r] : results())
    std::printf("%-16s %-16s %9.3f %9.3f %9.1f %10.2f\n", key.first.c_str(), key.second.c_str(), r.wall,
                r.cpu, r.peak_mb, double(r.bytes) / 1e6);
  for (const Input& in : inputs()) {
    const auto a = results().find({in.name, "assimp export"}),
               o = results().find({in.name, "rovuvirod-scene"});
    if (a != results().end() && o != results().end() && o->second.wall > 0)
      std::printf("%s: assimp / ours: wall %.2f, cpu %.2f, peak memory %.2f\n", in.name.c_str(),
                  a->second.wall / o->second.wall, a->second.cpu / o->second.cpu,
                  a->second.peak_mb / o->second.peak_mb);
    std::printf("%s: our phases (ms):%s\n", in.name.c_str(), phases()[in.name].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  inputs();  // generated before any timing
  const bool have_assimp = std::system("command -v assimp >/dev/null 2>&1") == 0;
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

// The whole scene converter on a binary STL of 4M triangles with the device
// recipe (a triangle budget of a quarter), beside Debian's
// `assimp export <file> out.glb` of the same file in the same run.
//
// The STL (a closed bumpy torus, every edge shared by two triangles) is
// written once under the working directory; ROVUVIROD_BENCH_SMOKE=1 shrinks
// it to a few thousand triangles. Each program runs as a child process;
// wait4 gives its CPU time and resident peak. The converter's own report
// adds the time of each of its phases.
//
// Measured on the shared 8-core build machine under load (load average
// near 10; ours best of 3, assimp one run), 2026-12-17:
//   run              wall s    cpu s   peak MB    GLB MB
//   assimp export   144.129  143.685    8338.5    335.84
//   rovuvirod-scene   7.785    7.662     567.9      3.13
//   assimp / ours: 18.5 (wall), 18.8 (cpu)
//   our phases (ms): read 941, decode 410, normalize 201, present 962,
//   reduce 4888 (weld, simplify, vertex order), encode 66, write 40
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <tuple>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::absolute("scene_e2e_bench");
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// A torus of `rings` x `sides` quads, two triangles each, its tube radius
// rippled so that the surface curves in every direction. Grid indices wrap,
// so shared corners are bit-identical and the mesh is closed.
void write_torus_stl(const fs::path& path, int rings, int sides) {
  auto point = [&](int i, int j) {
    i %= rings, j %= sides;
    const double u = 2 * M_PI * i / rings, v = 2 * M_PI * j / sides;
    const double r = 0.3 * (1 + 0.08 * std::sin(7 * u) * std::sin(5 * v) + 0.03 * std::sin(31 * u + 3 * v));
    const double ring = 1 + r * std::cos(v);
    return std::array<float, 3>{float(ring * std::cos(u)), float(ring * std::sin(u)), float(r * std::sin(v))};
  };
  std::vector<std::array<float, 3>> grid(std::size_t(rings) * sides);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) grid[std::size_t(i) * sides + j] = point(i, j);
  auto at = [&](int i, int j) { return grid[std::size_t(i % rings) * sides + j % sides]; };

  const std::uint32_t triangles = std::uint32_t(2) * rings * sides;
  std::ofstream out(path, std::ios::binary);
  char header[80] = "bumpy torus";
  out.write(header, 80);
  out.write(reinterpret_cast<const char*>(&triangles), 4);
  std::vector<char> record(50, 0);
  auto emit = [&](const std::array<float, 3>& a, const std::array<float, 3>& b,
                  const std::array<float, 3>& c) {
    const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                  e1[0] * e2[1] - e1[1] * e2[0]};
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& x : n) x = len > 0 ? x / len : 0;
    std::memcpy(record.data(), n, 12);
    std::memcpy(record.data() + 12, a.data(), 12);
    std::memcpy(record.data() + 24, b.data(), 12);
    std::memcpy(record.data() + 36, c.data(), 12);
    out.write(record.data(), 50);
  };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      emit(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      emit(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
}

std::size_t triangles() {
  return smoke() ? 2 * 64 * 32 : 2 * 2000 * 1000;
}

const fs::path& input() {
  static const fs::path p = [] {
    const fs::path path = dir() / (smoke() ? "smoke_torus.stl" : "torus.stl");
    if (!fs::exists(path)) {
      const fs::path partial = path.string() + ".part";
      if (smoke())
        write_torus_stl(partial, 64, 32);
      else
        write_torus_stl(partial, 2000, 1000);
      fs::rename(partial, path);
    }
    return path;
  }();
  return p;
}

std::string device_job() {
  const nlohmann::ordered_json job = {
      {"recipe", 1},
      {"emit", "device"},
      {"family", "stl"},
      {"source", {{"slot", 3}, {"name", input().filename().string()}}},
      {"dependencies", nlohmann::json::array()},
      {"output", {{"slot", 4}}},
      {"selection", nlohmann::json::object()},
      {"budgets",
       {{"triangles", triangles() / 4},
        {"vertices", triangles() / 4},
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
// in CI catches a converter that no longer handles the STL.
bool g_failed = false;

std::map<std::string, Run>& results() {
  static std::map<std::string, Run> r;
  return r;
}
std::string& phases() {
  static std::string p;
  return p;
}

void keep_best(benchmark::State& state, const std::string& name, Run run) {
  state.SetIterationTime(run.wall);
  Run& best = results()[name];
  if (best.wall == 0 || run.wall < best.wall) best = run;
}

void ours(benchmark::State& state) {
  const fs::path job = dir() / "device.job.json", out = dir() / "ours.glb",
                 report = dir() / "ours.report.json", log = dir() / "ours.log";
  std::ofstream(job, std::ios::binary) << device_job();
  for (auto _ : state) {
    Run run;
    const bool ok = spawn({ROVUVIROD_SCENE_EXE},
                          {{0, job, O_RDONLY},
                           {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                           {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                           {3, input(), O_RDONLY},
                           {4, out, O_WRONLY | O_CREAT | O_TRUNC}},
                          run);
    std::ifstream in(report);
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    // A reduced scene is "partial": the simplification is an approximation.
    const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
    if (!ok || (outcome != "converted" && outcome != "partial")) {
      g_failed = true;
      state.SkipWithError("rovuvirod-scene did not convert the STL");
      return;
    }
    run.bytes = fs::file_size(out);
    std::string line;
    for (const auto& p : doc["timings"]["phases"])
      line += " " + p["phase"].get<std::string>() + " " + std::to_string(p["ms"].get<double>()).substr(0, 6);
    if (results().count("rovuvirod-scene") == 0 || run.wall < results()["rovuvirod-scene"].wall)
      phases() = line;
    keep_best(state, "rovuvirod-scene", run);
  }
}

void assimp(benchmark::State& state) {
  const fs::path out = dir() / "assimp.glb";
  for (auto _ : state) {
    Run run;
    if (!spawn({"assimp", "export", input().string(), out.string()}, {}, run)) {
      state.SkipWithError("assimp export failed");
      return;
    }
    run.bytes = fs::file_size(out);
    keep_best(state, "assimp export", run);
  }
}

void print_table() {
  std::printf("\nbinary STL of %zu triangles, device recipe with a budget of %zu triangles\n", triangles(),
              triangles() / 4);
  std::printf("%-16s %9s %9s %9s %10s\n", "run", "wall s", "cpu s", "peak MB", "GLB MB");
  for (const auto& [name, r] : results())
    std::printf("%-16s %9.3f %9.3f %9.1f %10.2f\n", name.c_str(), r.wall, r.cpu, r.peak_mb,
                double(r.bytes) / 1e6);
  const auto a = results().find("assimp export"), o = results().find("rovuvirod-scene");
  if (a != results().end() && o != results().end() && o->second.wall > 0)
    std::printf("assimp wall / ours: %.2f, cpu: %.2f\n", a->second.wall / o->second.wall,
                a->second.cpu / o->second.cpu);
  std::printf("our phases (ms):%s\n", phases().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  input();  // generated before any timing
  const int iterations = smoke() ? 1 : 3;
  benchmark::RegisterBenchmark("scene_e2e/ours_device", ours)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
  // One run of assimp at full size: it takes minutes and gigabytes.
  if (std::system("command -v assimp >/dev/null 2>&1") == 0)
    benchmark::RegisterBenchmark("scene_e2e/assimp_export", assimp)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

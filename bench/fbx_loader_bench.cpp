// The FBX/OBJ loader beside `assimp info` (no post-processing) on the same
// files: a skinned binary FBX of 1M triangles (zlib arrays, four bones) and
// an OBJ of 2M triangles with UVs and normals. Each side runs in a fresh
// child process that reads the whole file; ours also triangulates every
// face, as the converter does. The table at the end gives time, peak
// resident memory and the ratios.
//
// Files are generated under ./fbx_loader_bench at the first run (1000 times
// smaller under ROVUVIROD_BENCH_SMOKE=1) and reused while they exist.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "fbx_bench_files.h"
#include "paired_runs.h"
#include "rovuvirod/platform/fbx/load.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuvirod::platform::fbx;
using rovuvirod::bench::smoke;

fs::path dir() {
  static const fs::path d = rovuvirod::bench::work_dir("fbx_loader_bench");
  return d;
}

using namespace rovuvirod::bench::fbx_files;

struct File {
  std::string name;
  fs::path path;
  FileFormat format;
};

const std::vector<File>& files() {
  static const std::vector<File> list = [] {
    std::string tag = smoke() ? "smoke_" : "";
    // 1M triangles: a 707 x 707 quad grid; 2M: a 1000 x 1000 grid of triangle pairs.
    int fbx_side = smoke() ? 22 : 707, obj_side = smoke() ? 32 : 1000;
    std::vector<File> out = {{"FBX skinned", dir() / (tag + "skinned_1m.fbx"), FileFormat::fbx},
                             {"OBJ", dir() / (tag + "grid_2m.obj"), FileFormat::obj}};
    pid_t pid = fork();  // made in a child, so this process stays small
    if (pid == 0) {
      if (!fs::exists(out[0].path)) make_fbx(out[0].path, fbx_side);
      if (!fs::exists(out[1].path)) make_obj(out[1].path, obj_side);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  }();
  return list;
}

struct Run {
  double seconds = 0, peak_mb = 0;
  bool ok = false;
};
std::map<std::pair<std::string, std::string>, Run>& results() {
  static std::map<std::pair<std::string, std::string>, Run> r;
  return r;
}
Run run_ours(const File& f) {
  double start = rovuvirod::bench::now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    // The converter keeps freed blocks for reuse (scene's
    // CeilingAllocator::retain_freed_memory); so does this child.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    size_t size = fs::file_size(f.path);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::ifstream(f.path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
    LoadOptions o;
    o.file_format = f.format;
    o.generate_missing_normals = o.normalize_normals = true;
    CoordinateAxes y_up{CoordinateAxis::positive_x, CoordinateAxis::positive_y, CoordinateAxis::positive_z};
    o.target_axes = o.target_camera_axes = o.target_light_axes = o.obj_axes = y_up;
    o.target_unit_meters = o.obj_unit_meters = 1;
    auto scene = load_memory({bytes.get(), size}, o);
    if (!scene) _exit(1);
    uint64_t tris = 0;
    for (const Mesh& m : scene->meshes) {
      std::vector<uint32_t> buf(3 * static_cast<size_t>(m.max_face_triangles));
      for (const Face& face : m.faces) tris += triangulate_face(buf, m, face);
    }
    _exit(tris > 0 ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {rovuvirod::bench::now_seconds() - start, usage.ru_maxrss / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Run run_assimp(const File& f) {
  const auto child =
      rovuvirod::bench::run_child({"/bin/sh", "-c", "assimp info '" + f.path.string() + "' --raw"});
  return {child.wall, child.peak_mb, child.ok};
}

void measure(benchmark::State& state, const File& f, bool assimp) {
  Run best;
  for (auto _ : state) {
    Run run = assimp ? run_assimp(f) : run_ours(f);
    if (!run.ok) {
      state.SkipWithError(assimp ? "assimp failed" : "load failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    if (!best.ok || run.seconds < best.seconds) best = run;
  }
  state.counters["peak_MB"] = best.peak_mb;
  results()[{f.name, assimp ? "assimp info" : "load"}] = best;
}

}  // namespace

int main(int argc, char** argv) {
  bool have_assimp = rovuvirod::bench::have_program("assimp");
  // Paired rounds: ours and assimp alternate on each file.
  for (const File& f : files()) {
    for (bool assimp : {false, true}) {
      if (assimp && !have_assimp) continue;
      benchmark::RegisterBenchmark((f.name + (assimp ? "/assimp info" : "/load")).c_str(),
                                   [&f, assimp](benchmark::State& s) { measure(s, f, assimp); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(smoke() ? 1 : 3);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-12s %9s %9s | %9s %9s | %7s %7s\n", "file", "ours s", "peak MB", "assimp s", "peak MB",
              "time x", "mem x");
  for (const File& f : files()) {
    auto a = results().find({f.name, "load"});
    auto b = results().find({f.name, "assimp info"});
    if (a == results().end() || b == results().end()) continue;
    std::printf("%-12s %9.3f %9.1f | %9.3f %9.1f | %7.2f %7.2f\n", f.name.c_str(), a->second.seconds,
                a->second.peak_mb, b->second.seconds, b->second.peak_mb,
                b->second.seconds / a->second.seconds, b->second.peak_mb / a->second.peak_mb);
  }
  std::printf("(time x and mem x: assimp's over ours; above 1 is ours faster or smaller)\n");
  benchmark::Shutdown();
  return 0;
}

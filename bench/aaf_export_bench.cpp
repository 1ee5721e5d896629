// rovuvirod-aaf exporting a timeline of 10,000 clips on 8 tracks (four
// picture, four sound) from a pool of 100 media files, beside the
// independent AAF library (pure Python) writing the same structure from the
// same job in the same run. Both run as child processes; wait4 gives CPU
// time and resident peak. Goal: at least 10x faster than the reference.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the job to 80 clips and 4 media files.
//
// Measured on the shared 8-core build machine (best of 3 each), 2026-12-17:
//   run                  wall s    cpu s   peak MB   file MB
//   reference (Python)   12.220   12.048      73.9      9.86
//   rovuvirod-aaf         0.601    0.562     168.7      9.81
//   reference / ours: 20.4 (wall), 21.4 (cpu)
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::absolute("aaf_export_bench");
    fs::create_directories(p);
    return p;
  }();
  return d;
}

int clips_per_track() {
  return smoke() ? 10 : 1250;
}
int pool_size() {
  return smoke() ? 4 : 100;
}

json make_job() {
  json pool = json::array();
  for (int i = 0; i < pool_size(); ++i) {
    const std::string id = "m" + std::to_string(i);
    pool.push_back(
        {{"id", id},
         {"hasVideo", true},
         {"hasAudio", true},
         {"name", "media " + id},
         {"originalUrl", "https://example.invalid/" + id + ".mov"},
         {"originalId", "file-" + id},
         {"activeUrl", "file:///media/" + id + ".mov"},
         {"timecodeFrames", 90000},
         {"dropFrame", false},
         {"fpsInt", 25},
         {"height", 1080},
         {"width", 1920},
         {"streams",
          {{"video",
            {{"trackId", 1}, {"sampleCount", 2500}, {"codec", "apco"}, {"rate", {{"num", 25}, {"den", 1}}}}},
           {"audio", json::array({{{"trackId", 2},
                                   {"bitsPerSample", 24},
                                   {"channels", 2},
                                   {"sampleRate", 48000},
                                   {"sampleCount", 4800000}}})}}}});
  }
  json tracks = json::array();
  for (int t = 0; t < 8; ++t) {
    const bool sound = t >= 4;
    json clips = json::array();
    for (int c = 0; c < clips_per_track(); ++c) {
      clips.push_back({{"recordStartFrames", c * 60},
                       {"durationFrames", 50},
                       {"sourceId", "m" + std::to_string((c * 7 + t) % pool_size())},
                       {"sourceStartFrames", (c % 20) * 10}});
    }
    json track = {{"kind", sound ? "audio" : "video"},
                  {"name", (sound ? "A" : "V") + std::to_string(t % 4 + 1)},
                  {"rate", {{"num", 25}, {"den", 1}}},
                  {"clips", clips}};
    if (sound) track["audioChannels"] = 1;
    tracks.push_back(track);
  }
  return {{"pool", pool},
          {"tracks", tracks},
          {"sequenceName", "Benchmark"},
          {"rate", {{"num", 25}, {"den", 1}}},
          {"recordStartFrames", 90000},
          {"dropFrame", false},
          {"fpsInt", 25}};
}

const fs::path& job_file() {
  static const fs::path p = [] {
    fs::path path = dir() / (smoke() ? "smoke_job.json" : "job.json");
    std::ofstream(path, std::ios::binary) << make_job().dump();
    return path;
  }();
  return p;
}

std::string pyaaf2() {
  const std::string root = ROVUVIROD_ROOT;
  if (fs::exists(root + "/testing/oracles/pyaaf2/aaf2/__init__.py")) return root + "/testing/oracles/pyaaf2";
  for (const char* up : {"/..", "/../.."}) {
    std::string p = root + up + "/shared/oracles/pyaaf2";
    if (fs::exists(p + "/aaf2/__init__.py")) return p;
  }
  return "";
}

struct Run {
  double wall = 0, cpu = 0, peak_mb = 0;
  std::uintmax_t bytes = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool spawn(const std::vector<std::string>& args, const std::vector<std::tuple<int, fs::path, int>>& files,
           const std::vector<std::string>& env, Run& run) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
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
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

bool g_failed = false;

std::map<std::string, Run>& results() {
  static std::map<std::string, Run> r;
  return r;
}

void keep_best(benchmark::State& state, const std::string& name, Run run) {
  state.SetIterationTime(run.wall);
  Run& best = results()[name];
  if (best.wall == 0 || run.wall < best.wall) best = run;
}

void ours(benchmark::State& state) {
  const fs::path out = dir() / "ours.aaf", line = dir() / "ours.result.json", log = dir() / "ours.log";
  for (auto _ : state) {
    fs::remove(out);
    Run run;
    if (!spawn({ROVUVIROD_AAF_EXE, "--output", out.string()},
               {{0, job_file(), O_RDONLY},
                {1, line, O_WRONLY | O_CREAT | O_TRUNC},
                {2, log, O_WRONLY | O_CREAT | O_TRUNC}},
               {}, run)) {
      g_failed = true;
      state.SkipWithError("rovuvirod-aaf did not export the job");
      return;
    }
    run.bytes = fs::file_size(out);
    keep_best(state, "rovuvirod-aaf", run);
  }
}

void reference(benchmark::State& state) {
  const fs::path out = dir() / "reference.aaf", log = dir() / "reference.log";
  const std::string path = pyaaf2();
  for (auto _ : state) {
    fs::remove(out);
    Run run;
    if (!spawn({"/usr/bin/python3", std::string(ROVUVIROD_ROOT) + "/bench/aaf_export_oracle.py",
                job_file().string(), out.string()},
               {{2, log, O_WRONLY | O_CREAT | O_TRUNC}}, {"PYTHONPATH=" + path}, run)) {
      g_failed = true;
      state.SkipWithError("the reference library did not write the structure");
      return;
    }
    run.bytes = fs::file_size(out);
    keep_best(state, "reference (Python)", run);
  }
}

void print_table() {
  std::printf("\nexport of %d clips on 8 tracks from %d media files\n", 8 * clips_per_track(), pool_size());
  std::printf("%-20s %9s %9s %9s %10s\n", "run", "wall s", "cpu s", "peak MB", "file MB");
  for (const auto& [name, r] : results())
    std::printf("%-20s %9.3f %9.3f %9.1f %10.2f\n", name.c_str(), r.wall, r.cpu, r.peak_mb,
                double(r.bytes) / 1e6);
  const auto ref = results().find("reference (Python)"), o = results().find("rovuvirod-aaf");
  if (ref != results().end() && o != results().end() && o->second.wall > 0)
    std::printf("reference wall / ours: %.1f, cpu: %.1f\n", ref->second.wall / o->second.wall,
                ref->second.cpu / o->second.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  job_file();
  const int iterations = smoke() ? 1 : 3;
  benchmark::RegisterBenchmark("aaf_export/ours", ours)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
  if (!pyaaf2().empty()) {
    benchmark::RegisterBenchmark("aaf_export/reference", reference)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  } else if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
    std::fprintf(stderr, "the reference AAF library (shared/oracles/pyaaf2) is missing\n");
    g_failed = true;
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}

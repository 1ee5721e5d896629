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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "timed_runs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("aaf_export_bench");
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

using Run = rovuvirod::bench::TimedRun;
using rovuvirod::bench::run_timed;

bool g_failed = false;
rovuvirod::bench::BestRuns<std::string> g_best;

void ours(benchmark::State& state) {
  const fs::path out = dir() / "ours.aaf", line = dir() / "ours.result.json", log = dir() / "ours.log";
  for (auto _ : state) {
    fs::remove(out);
    Run run;
    if (!run_timed({ROVUVIROD_AAF_EXE, "--output", out.string()},
                   {{0, job_file(), O_RDONLY},
                    {1, line, O_WRONLY | O_CREAT | O_TRUNC},
                    {2, log, O_WRONLY | O_CREAT | O_TRUNC}},
                   run)) {
      g_failed = true;
      state.SkipWithError("rovuvirod-aaf did not export the job");
      return;
    }
    run.bytes = fs::file_size(out);
    g_best.keep(state, "rovuvirod-aaf", run);
  }
}

void reference(benchmark::State& state) {
  const fs::path out = dir() / "reference.aaf", log = dir() / "reference.log";
  const std::string path = pyaaf2();
  for (auto _ : state) {
    fs::remove(out);
    Run run;
    // env execs the interpreter in its own place: the times are the interpreter's.
    if (!run_timed(
            {"/usr/bin/env", "PYTHONPATH=" + path, "/usr/bin/python3",
             std::string(ROVUVIROD_ROOT) + "/bench/aaf_export_oracle.py", job_file().string(), out.string()},
            {{2, log, O_WRONLY | O_CREAT | O_TRUNC}}, run)) {
      g_failed = true;
      state.SkipWithError("the reference library did not write the structure");
      return;
    }
    run.bytes = fs::file_size(out);
    g_best.keep(state, "reference (Python)", run);
  }
}

void print_table() {
  std::printf("\nexport of %d clips on 8 tracks from %d media files\n", 8 * clips_per_track(), pool_size());
  std::printf("%-20s %9s %9s %9s %10s\n", "run", "wall s", "cpu s", "peak MB", "file MB");
  for (const auto& [name, r] : g_best.rows())
    std::printf("%-20s %9.3f %9.3f %9.1f %10.2f\n", name.c_str(), r.wall, r.cpu, r.peak_mb,
                double(r.bytes) / 1e6);
  const Run *ref = g_best.find("reference (Python)"), *o = g_best.find("rovuvirod-aaf");
  if (ref != nullptr && o != nullptr && o->wall > 0)
    std::printf("reference wall / ours: %.1f, cpu: %.1f\n", ref->wall / o->wall, ref->cpu / o->cpu);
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

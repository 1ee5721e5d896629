// rovuvirod-aaf exporting a timeline of 8 tracks (four picture, four sound)
// from a pool of 100 media files, beside the independent AAF library (pure
// Python, shared/oracles/pyaaf2) writing the same composition from the same
// job: per pool entry an import mob, a picture and a sound file source mob
// and a master mob, and a composition whose slots hold the clips and the
// fillers between them.
//
// Like with like: both read the same job file and write an AAF file of the
// same mobs to the same folder; both run as child processes pinned to one
// CPU; rounds are paired (each round runs both, in turns) and summed up by
// min and median, the ratio reference / ours taken round by round. wait4
// gives CPU time and the resident peak.
//
// Memory per clip: ours also exports 150,000 clips (the reference would take
// minutes a round there); the growth of the resident peak from 10,000 to
// 150,000 clips, over the clips added, is what a clip costs beyond the
// fixed cost of the program.
//
// ROVUVIROD_BENCH_ROUNDS sets the rounds (3); ROVUVIROD_BENCH_SMOKE=1 shrinks
// the jobs to 80 and 800 clips from 4 media files and runs one round.
// Files go under ./aaf_export_bench.
//
// Measured on the shared 8-core build machine (load average 18 to 20, 3
// paired rounds, min / median), 2026-12-18:
//   run                 clips   wall s          cpu s           peak MB  file MB
//   reference (Python)  10000   17.58 / 17.69   15.37 / 15.77     74.4     9.86
//   rovuvirod-aaf       10000    0.24 /  0.31    0.19 /  0.22     13.3     9.81
//   rovuvirod-aaf      150000    2.33 /  2.50    2.02 /  2.11     65.1   111.26
//   reference / ours, round by round (median): wall 57.5, cpu 70.6, peak 5.6
//   ours, per clip from 10,000 to 150,000 clips: 388 bytes of resident peak,
//   89 of them the job's text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paired_main.h"
#include "paired_runs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rovuvirod::bench::ChildRun;
using rovuvirod::bench::run_child;
using rovuvirod::bench::Series;
using rovuvirod::bench::smoke;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("aaf_export_bench");
  return d;
}

int pool_size() {
  return smoke() ? 4 : 100;
}

json make_job(int clips_per_track) {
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
    for (int c = 0; c < clips_per_track; ++c) {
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

bool g_failed = false;

struct Job {
  int clips = 0;
  fs::path path;
  std::uintmax_t bytes = 0;
};

// The job is made in a child process: a child's resident peak starts from
// this process's resident size, which the job's tree would leave large.
Job job_file(int clips) {
  Job job{clips, dir() / ("job_" + std::to_string(clips) + ".json"), 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(job.path, std::ios::binary) << make_job(clips / 8).dump();
    std::_Exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "could not write the job of %d clips\n", clips);
    g_failed = true;
  }
  job.bytes = fs::exists(job.path) ? fs::file_size(job.path) : 0;
  return job;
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

struct Tally {
  Series wall, cpu, peak_mb;
  double file_mb = 0;
};

bool ours(const Job& job, Tally& tally) {
  const fs::path out = dir() / "ours.aaf", line = dir() / "ours.result.json", log = dir() / "ours.log";
  fs::remove(out);
  const ChildRun run =
      run_child({ROVUVIROD_AAF_EXE, "--output", out.string()}, {{0, job.path, O_RDONLY},
                                                                {1, line, O_WRONLY | O_CREAT | O_TRUNC},
                                                                {2, log, O_WRONLY | O_CREAT | O_TRUNC}});
  if (!run.ok) {
    std::fprintf(stderr, "rovuvirod-aaf failed on %d clips, see %s\n", job.clips, log.c_str());
    return false;
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  tally.file_mb = double(fs::file_size(out)) / 1e6;
  return true;
}

bool reference(const Job& job, Tally& tally) {
  const fs::path out = dir() / "reference.aaf", log = dir() / "reference.log";
  fs::remove(out);
  // env execs the interpreter in its own place: the times are the interpreter's.
  const ChildRun run = run_child(
      {"/usr/bin/env", "PYTHONPATH=" + pyaaf2(), "/usr/bin/python3",
       std::string(ROVUVIROD_ROOT) + "/bench/aaf_export_oracle.py", job.path.string(), out.string()},
      {{2, log, O_WRONLY | O_CREAT | O_TRUNC}});
  if (!run.ok) {
    std::fprintf(stderr, "the reference library failed on %d clips, see %s\n", job.clips, log.c_str());
    return false;
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  tally.file_mb = double(fs::file_size(out)) / 1e6;
  return true;
}

void print_row(const std::string& name, const Job& job, const Tally& t) {
  if (t.wall.empty()) return;
  std::printf("  %-20s %8d %8.3f %8.3f %8.3f %8.3f %9.1f %8.2f\n", name.c_str(), job.clips, t.wall.min(),
              t.wall.median(), t.cpu.min(), t.cpu.median(), t.peak_mb.max(), t.file_mb);
}

void run_all(benchmark::State& state) {
  const bool have_reference = !pyaaf2().empty();
  if (!have_reference && std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
    std::fprintf(stderr, "the reference AAF library (shared/oracles/pyaaf2) is missing\n");
    g_failed = true;
  }
  const int rounds = smoke() ? 1 : rovuvirod::bench::rounds(3);
  const Job small = job_file(smoke() ? 80 : 10'000), large = job_file(smoke() ? 800 : 150'000);
  Tally ours_small, ours_large, ref_small;
  Series wall_ratio, cpu_ratio, peak_ratio;
  rovuvirod::bench::OneCpu pinned;
  for (auto _ : state) {
    const double start = rovuvirod::bench::now_seconds();
    for (int round = 0; round < rounds; ++round) {
      // The order turns every round.
      bool ok = true;
      if (round % 2 == 0) {
        ok = ours(small, ours_small) && (!have_reference || reference(small, ref_small));
      } else {
        ok = (!have_reference || reference(small, ref_small)) && ours(small, ours_small);
      }
      ok = ok && ours(large, ours_large);
      if (!ok) {
        g_failed = true;
        state.SkipWithError("a contestant failed");
        return;
      }
      if (have_reference) {
        wall_ratio.add(ref_small.wall.values.back() / ours_small.wall.values.back());
        cpu_ratio.add(ref_small.cpu.values.back() / ours_small.cpu.values.back());
        peak_ratio.add(ref_small.peak_mb.values.back() / ours_small.peak_mb.values.back());
      }
    }
    state.SetIterationTime(rovuvirod::bench::now_seconds() - start);
  }

  std::printf("\nAAF export, 8 tracks from %d media files, %d paired rounds, CPU %d\n", pool_size(), rounds,
              pinned.cpu());
  std::printf("  %-20s %8s %8s %8s %8s %8s %9s %8s\n", "run", "clips", "wall min", "wall med", "cpu min",
              "cpu med", "peak MB", "file MB");
  print_row("reference (Python)", small, ref_small);
  print_row("rovuvirod-aaf", small, ours_small);
  print_row("rovuvirod-aaf", large, ours_large);
  if (!wall_ratio.empty()) {
    std::printf("  reference / ours, round by round: wall %.1f (min %.1f), cpu %.1f (min %.1f), peak %.1f\n",
                wall_ratio.median(), wall_ratio.min(), cpu_ratio.median(), cpu_ratio.min(),
                peak_ratio.median());
  }
  const double clips = large.clips - small.clips;
  const double growth = (ours_large.peak_mb.max() - ours_small.peak_mb.max()) * 1024 * 1024;
  const double text = double(large.bytes - small.bytes);
  std::printf(
      "  ours, per clip from %d to %d clips: %.0f bytes of resident peak, of which %.0f the job's text\n",
      small.clips, large.clips, growth / clips, text / clips);
}

}  // namespace

int main(int argc, char** argv) {
  return rovuvirod::bench::paired_rounds_main(argc, argv, "aaf_export/paired_rounds", run_all, g_failed);
}

// A placeholder read front to back through the mount, its bytes fetched on
// demand from a loopback stream source, beside curl downloading the same
// bytes from the same source in the same run, round by round.
//
// Both readers are processes of their own that write what they read to
// /dev/null: `dd bs=1M` on a fresh placeholder, `curl -o /dev/null` on the
// source's URL. "ratio" is curl's time over ours (goal: 0.7 or more), taken
// round by round (each round runs both back to back) and summed up by its
// minimum and median beside the load average; each round's figures are
// printed as it ends, to show how far rounds stray.
//
// CPU seconds (user + system) of each side: the reader program's own, plus
// what this process spent meanwhile (the source, and for the mount the
// provider and the file system's threads).
//
// Time to first byte: `dd bs=4096 count=1` on another fresh placeholder
// beside `curl` asking the source for the same first 4 KiB, each less the
// start-up of its program (the same command on an empty local file).
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the file to 8 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "blob_bench_support.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/platform/cloudfiles_testing.h"

namespace {

using namespace rovuvirod::bench;
namespace fs = std::filesystem;
namespace cf = rovuvirod::platform::cloudfiles;

constexpr int kRounds = 5;

struct Mounted {
  std::shared_ptr<cf::Platform> platform;
  std::unique_ptr<cf::testing::TestProvider> provider;
  fs::path root;
};

void BM_PlaceholderReadVersusCurl(benchmark::State& state) {
  if (!cf::fuse_available()) return state.SkipWithError("FUSE is not available (/dev/fuse)");
  const uint64_t size = blob_bench_size();
  Workspace ws("rovuvirod-cloudfiles");
  if (ws.root.empty()) return state.SkipWithError("no workspace");

  cf::testing::LoopbackSource source;
  source.add("big", size);
  const std::string url = "http://127.0.0.1:" + std::to_string(source.port()) + "/data/big";

  Mounted m;
  m.root = ws.root / "root";
  fs::create_directories(m.root);
  cf::PlatformOptions options;
  options.state_dir = ws.root / "state";
  options.frontend = cf::Frontend::mount;
  auto platform = cf::Platform::open(options);
  if (!platform) return state.SkipWithError("cloud-file layer did not open");
  m.platform = *platform;
  m.provider = std::make_unique<cf::testing::TestProvider>(m.platform, m.root, source.port());
  std::vector<cf::PlaceholderCreateInfo> files;
  for (int r = 0; r < kRounds; ++r) {
    files.push_back(cf::testing::TestProvider::file("whole" + std::to_string(r) + ".mov", "big", size));
    files.push_back(cf::testing::TestProvider::file("first" + std::to_string(r) + ".mov", "big", size));
  }
  m.provider->set_listing("", files);
  // Smaller pieces reach the waiting reader sooner; 256 KiB measured best here.
  m.provider->piece_size = 256u << 10;
  if (cf::failed(m.provider->start())) return state.SkipWithError("the root did not connect");

  const fs::path out = ws.root / "program.out";
  const fs::path empty = ws.root / "empty";
  std::ofstream{empty};
  auto ls = run_program({"ls", m.root.string()}, out);  // populates the root from another process
  if (!ls.ok) return state.SkipWithError("listing the mount failed");

  Series ours_rate, theirs_rate, ratio, ours_first, theirs_first, ours_cpu, theirs_cpu;
  const double mb = static_cast<double>(size) / 1e6;
  int round = 0;
  for (auto _ : state) {
    if (round >= kRounds) return state.SkipWithError("more rounds than placeholders");
    const fs::path whole = m.root / ("whole" + std::to_string(round) + ".mov");
    const fs::path first = m.root / ("first" + std::to_string(round) + ".mov");
    const uint64_t served_before = source.served("big");

    const double cpu_before_read = cpu_seconds();
    auto read = run_program({"dd", "if=" + whole.string(), "of=/dev/null", "bs=1M", "status=none"}, out);
    const double cpu_before_fetch = cpu_seconds();
    auto fetched = run_program({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", url}, out);
    const double cpu_after_fetch = cpu_seconds();
    auto read_first =
        run_program({"dd", "if=" + first.string(), "of=/dev/null", "bs=4096", "count=1", "status=none"}, out);
    auto fetched_first =
        run_program({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", url + "?start=0&end=4096"}, out);
    auto dd_start =
        run_program({"dd", "if=" + empty.string(), "of=/dev/null", "bs=4096", "count=1", "status=none"}, out);
    auto curl_start = run_program({"curl", "-sf", "-o", "/dev/null", "file://" + empty.string()}, out);
    if (!read.ok || !read_first.ok) return state.SkipWithError("reading through the mount failed");
    if (!dd_start.ok || !curl_start.ok) return state.SkipWithError("start-up runs failed");
    if (!fetched.ok || !fetched_first.ok) return state.SkipWithError("curl failed (is it installed?)");
    // The mount read fetched every byte once; curl fetched them once more.
    if (source.served("big") - served_before < 2 * size) return state.SkipWithError("bytes went missing");

    std::printf("  round %d: mount %.0f MB/s %.2f CPU s, curl %.0f MB/s %.2f CPU s\n", round + 1,
                mb / read.wall, read.cpu + (cpu_before_fetch - cpu_before_read), mb / fetched.wall,
                fetched.cpu + (cpu_after_fetch - cpu_before_fetch));
    state.SetIterationTime(read.wall);
    ours_rate.add(mb / read.wall);
    theirs_rate.add(mb / fetched.wall);
    ratio.add(fetched.wall / read.wall);
    ours_cpu.add(read.cpu + (cpu_before_fetch - cpu_before_read));
    theirs_cpu.add(fetched.cpu + (cpu_after_fetch - cpu_before_fetch));
    ours_first.add(std::max(0.0, read_first.wall - dd_start.wall) * 1e3);
    theirs_first.add(std::max(0.0, fetched_first.wall - curl_start.wall) * 1e3);
    ++round;
    (void)m.platform->delete_file(whole);
    (void)m.platform->delete_file(first);
  }
  std::printf("\n%.2f GB, %d paired rounds, load average %.1f (min / median)\n", mb / 1e3, round,
              load_average());
  auto row = [](const char* name, const Series& s) {
    std::printf("  %-28s %8.3f %8.3f\n", name, s.min(), s.median());
  };
  row("mount MB/s", ours_rate);
  row("curl MB/s", theirs_rate);
  row("mount / curl", ratio);
  row("mount CPU s", ours_cpu);
  row("curl CPU s", theirs_cpu);
  row("mount first byte ms", ours_first);
  row("curl first byte ms", theirs_first);
  state.counters["mount_MBps"] = ours_rate.median();
  state.counters["curl_MBps"] = theirs_rate.median();
  state.counters["ratio"] = ratio.median();
  state.counters["ratio_min"] = ratio.min();
  state.counters["mount_cpu_s"] = ours_cpu.median();
  state.counters["curl_cpu_s"] = theirs_cpu.median();
  state.counters["mount_first_byte_ms"] = ours_first.median();
  state.counters["curl_first_byte_ms"] = theirs_first.median();
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  m.provider->stop();
}
BENCHMARK(BM_PlaceholderReadVersusCurl)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

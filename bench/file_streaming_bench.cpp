// The File Explorer share's reads through its FUSE mount, each beside the
// reference the same bytes have without it, round by round:
//
// - hydrating: `dd bs=1M` over a fresh 1 GiB placeholder, whose bytes the
//   share fetches from the controller's stream port (the HTTPS controller
//   double, serving a file), beside `curl` fetching the same bytes from the
//   same port in one request. Ratio: curl's time over ours (goal: 0.7 or more).
// - hydrated: `dd bs=1M` over the same file once it is whole (read once
//   before, as a program that opens it again would), beside `dd` over the
//   same bytes outside the share (the source file, on the same file system
//   as the share's folder). Ratio: the outside read's time over ours (goal:
//   0.9 or more). The first read after hydration, which fills the cache
//   through the share, is printed for each round too.
//
// Each round runs the pairs back to back (hydrating pair first, order
// alternating per round). CPU seconds of a side: the program's own plus
// what this process (the share, the mount's threads and the stream port)
// spent meanwhile. The workspace lies in /dev/shm, so no disk is timed.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the file to 8 MiB; ROVUVIROD_BENCH_ROUNDS
// sets the rounds (5).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "blob_bench_support.h"
#include "file_streaming/live/live.h"
#include "file_streaming/served_share.h"
#include "file_streaming/stream_client.h"
#include "ipc.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/testing/controller_https.h"
#include "served_controller.h"

namespace {

using namespace rovuvirod;
using namespace rovuvirod::bench;
namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;
namespace fsm = desktop::file_streaming;
namespace tc = test_controller;

struct Share {
  std::unique_ptr<tc::HttpsController> controller;
  std::shared_ptr<desktop::ipc::TransportCell> cell = std::make_shared<desktop::ipc::TransportCell>();
  std::shared_ptr<cf::Platform> platform;
  std::unique_ptr<fsm::live::LiveRoots> roots;
  fs::path folder;
  ~Share() {
    if (roots) fsm::live::stop_all(*roots);
    roots.reset();
    platform.reset();
  }
};

bool on_path(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

void BM_ShareReadsVersusReferences(benchmark::State& state) {
  if (!cf::fuse_available()) return state.SkipWithError("FUSE is not available (/dev/fuse)");
  if (!on_path("curl") || !on_path("dd")) return state.SkipWithError("curl and dd are needed");
  const uint64_t size = blob_bench_size();
  const int round_count = bench_rounds();
  Workspace ws("rovuvirod-file-streaming");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path source = ws.root / "source.bin";
  write_random_file(source, size);

  Share share;
  auto served = desktop::testing::serve_controller();
  if (!served) return state.SkipWithError("the controller double did not start");
  share.controller = std::move(served->controller);
  share.cell = served->cell;
  const auto transport = share.cell->get();
  const fs::path cert = ws.root / "cert.pem";
  std::ofstream(cert) << transport->cert_pem;

  std::vector<std::pair<std::string, uint64_t>> files;
  for (int r = 0; r < round_count; ++r) {
    files.emplace_back(fmt::format("r{}", r), size);
    if (!share.controller->set_stream_file("/stream/flat/" + files.back().first + "/1", source))
      return state.SkipWithError("the source file cannot be served");
  }
  desktop::testing::list_root_files(*share.controller, files);

  const fs::path home = ws.root / "home";
  fs::create_directories(home);
  cf::PlatformOptions platform_options;
  platform_options.state_dir = ws.root / "cf";
  platform_options.frontend = cf::Frontend::mount;
  auto platform = cf::Platform::open(platform_options);
  if (!platform) return state.SkipWithError("cloud-file layer did not open");
  share.platform = *platform;
  share.roots = std::make_unique<fsm::live::LiveRoots>(
      desktop::testing::share_setting(share.platform, share.cell, ws.root / "appdata", home));
  if (!fsm::live::serve_share(*share.roots, "pk", {fsm::Location{"", "team", ""}}))
    return state.SkipWithError("the share was not served");
  share.folder = home / "Rovuvirod";

  const fs::path out = ws.root / "program.out";
  if (!run_program({"ls", share.folder.string()}, out).ok) return state.SkipWithError("listing failed");

  Series hydrating, curl_rate, ratio_fetch, ours_cpu, curl_cpu;
  Series hydrated, outside_rate, ratio_read, first_read, ours_read_cpu, outside_cpu;
  const double mb = static_cast<double>(size) / 1e6;
  int round = 0;
  for (auto _ : state) {
    if (round >= round_count) return state.SkipWithError("more rounds than placeholders");
    const std::string id = fmt::format("r{}", round);
    const fs::path file = share.folder / (id + ".mov");
    const std::string url = fmt::format("https://127.0.0.1:{}/stream/flat/{}/1?start=0&end={}",
                                        transport->stream_port.load(), id, size);
    auto dd = [&](const fs::path& input) {
      return run_program({"dd", "if=" + input.string(), "of=/dev/null", "bs=1M", "status=none"}, out);
    };
    auto timed = [&](auto&& run) {
      const double before = cpu_seconds();
      auto r = run();
      return std::pair{r, r.cpu + (cpu_seconds() - before)};
    };

    // Hydrating read and curl, the order alternating.
    std::pair<ProgramRun, double> ours, theirs;
    auto fetch = [&] {
      return run_program({"curl", "-sf", "--noproxy", "*", "--cacert", cert.string(), "-H",
                          "x-rovuvirod-transport-secret: " + transport->secret, "-o", "/dev/null", url},
                         out);
    };
    if (round % 2 == 0) {
      ours = timed([&] { return dd(file); });
      theirs = timed(fetch);
    } else {
      theirs = timed(fetch);
      ours = timed([&] { return dd(file); });
    }
    if (!ours.first.ok) return state.SkipWithError("reading through the mount failed");
    if (!theirs.first.ok) return state.SkipWithError("curl failed");

    // The whole file: once through the share (filling the cache), then the
    // pair with the same bytes outside it.
    auto first = dd(file);
    std::pair<ProgramRun, double> again, plain;
    if (round % 2 == 0) {
      again = timed([&] { return dd(file); });
      plain = timed([&] { return dd(source); });
    } else {
      plain = timed([&] { return dd(source); });
      again = timed([&] { return dd(file); });
    }
    if (!first.ok || !again.first.ok || !plain.first.ok)
      return state.SkipWithError("a whole-file read failed");

    std::printf(
        "  round %d: hydrating %.0f MB/s %.2f CPU s, curl %.0f MB/s %.2f CPU s | whole %.0f MB/s "
        "(first %.0f), outside %.0f MB/s\n",
        round + 1, mb / ours.first.wall, ours.second, mb / theirs.first.wall, theirs.second,
        mb / again.first.wall, mb / first.wall, mb / plain.first.wall);
    state.SetIterationTime(ours.first.wall);
    hydrating.add(mb / ours.first.wall);
    curl_rate.add(mb / theirs.first.wall);
    ratio_fetch.add(theirs.first.wall / ours.first.wall);
    ours_cpu.add(ours.second);
    curl_cpu.add(theirs.second);
    hydrated.add(mb / again.first.wall);
    first_read.add(mb / first.wall);
    outside_rate.add(mb / plain.first.wall);
    ratio_read.add(plain.first.wall / again.first.wall);
    ours_read_cpu.add(again.second);
    outside_cpu.add(plain.second);
    ++round;
    // Frees the round's file, so that only one is ever held in memory.
    fsm::live::evict_downloads(*share.roots);
  }
  std::printf("\n%.2f GB, %d paired rounds, load average %.1f (min / median)\n", mb / 1e3, round,
              load_average());
  auto row = [](const char* name, const Series& s) {
    std::printf("  %-32s %8.3f %8.3f\n", name, s.min(), s.median());
  };
  row("hydrating MB/s", hydrating);
  row("curl MB/s", curl_rate);
  row("hydrating / curl", ratio_fetch);
  row("hydrating CPU s", ours_cpu);
  row("curl CPU s", curl_cpu);
  row("hydrated MB/s", hydrated);
  row("first read after hydration MB/s", first_read);
  row("outside the share MB/s", outside_rate);
  row("hydrated / outside", ratio_read);
  row("hydrated CPU s", ours_read_cpu);
  row("outside CPU s", outside_cpu);
  state.counters["hydrating_MBps"] = hydrating.median();
  state.counters["curl_MBps"] = curl_rate.median();
  state.counters["ratio_hydrating"] = ratio_fetch.median();
  state.counters["hydrated_MBps"] = hydrated.median();
  state.counters["outside_MBps"] = outside_rate.median();
  state.counters["ratio_hydrated"] = ratio_read.median();
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_ShareReadsVersusReferences)
    ->UseManualTime()
    ->Iterations(bench_rounds())
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

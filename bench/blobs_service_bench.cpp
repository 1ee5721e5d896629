// The blob service program through its control connection, driven by the
// controller double: latency of status round trips against a bare loopback
// echo of lines of the same size, serve.add throughput against b3sum, and
// whole runs of the program from its start to its exit.
//
// Whole runs (BM_WholeRuns), in paired rounds: `b3sum --num-threads 1
// --no-mmap` over the file as it runs (its fastest single-thread form; the
// service reads with read() too), then the service started with a fresh
// store, serve.add of the file (by reference: one pass that reads, hashes
// and writes the outboard), the control connection closed, and its exit; and
// a run that answers one status. Wall from spawn to the moment it is reaped
// (the controller double wakes on the exit itself), CPU (user + system) of
// the whole process from wait4; start-up and shutdown included on both
// sides, both on the same two most idle CPUs of each round
// (ROVUVIROD_BENCH_CPUS as in the blob store's benchmark). Ratios are b3sum's
// over ours, round by round: above 1 is faster than b3sum. 1 GiB in
// /dev/shm, 8 MiB at ROVUVIROD_BENCH_SMOKE=1; ROVUVIROD_BENCH_ROUNDS rounds
// (5, 1 at smoke size).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "blob_bench_support.h"
#include "rovuvirod/testing/controller.h"

namespace rovuvirod::bench {
namespace {

using test_controller::Controller;
using test_controller::Json;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";

size_t round_trips() {
  return smoke() ? 200 : 10000;
}

void percentiles(benchmark::State& state, std::vector<double> us, const std::string& prefix) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "max_us"] = us.back();
}

bool start(Controller& c, const Workspace& ws) {
  if (!c.spawn(kProgram, {"ROVUVIROD_BLOBS_STORE_DIR=" + (ws.root / "store").string(),
                          "ROVUVIROD_BLOBS_MDNS=0", "ROVUVIROD_BLOBS_PORTMAPPER=0"}))
    return false;
  return static_cast<bool>(c.accept());
}

// Lines of `size` bytes echoed by a thread over a loopback TCP connection.
std::vector<double> echo_round_trips(size_t count, size_t size) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(server, 1);
  socklen_t len = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([server] {
    int c = ::accept(server, nullptr, nullptr);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) (void)::write(c, buf, static_cast<size_t>(n));
    ::close(c);
  });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string line(size - 1, 'x');
  line.push_back('\n');
  std::vector<double> us;
  std::vector<char> back(size);
  for (size_t i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)::write(client, line.data(), line.size());
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(client, back.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(client);
  echo.join();
  ::close(server);
  return us;
}

void BM_StatusRoundTrips(benchmark::State& state) {
  Workspace ws("blobs-bench");
  Controller c;
  if (!start(c, ws)) {
    state.SkipWithError("the service did not start");
    return;
  }
  size_t line_size = 0;
  for (auto _ : state) {
    std::vector<double> us;
    for (size_t i = 0; i < round_trips(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = c.call("status", nullptr);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r || !r->contains("result")) {
        state.SkipWithError("status failed");
        return;
      }
      line_size = r->dump().size() + 1;
    }
    percentiles(state, us, "status_");
  }
  percentiles(state, echo_round_trips(round_trips(), line_size), "echo_");
  state.counters["round_trips"] = static_cast<double>(round_trips());
}
BENCHMARK(BM_StatusRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ServeAdd(benchmark::State& state) {
  Workspace ws("blobs-bench");
  const auto file = ws.root / "file.bin";
  const uint64_t size = blob_bench_size();
  write_random_file(file, size);
  auto b3 = time_b3sum(file, ws.root);
  Controller c;
  if (!start(c, ws)) {
    state.SkipWithError("the service did not start");
    return;
  }
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.call("serve.add", {{"fileId", "bench"}, {"path", file.string()}}, std::chrono::minutes(10));
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || !r->contains("result")) {
      state.SkipWithError("serve.add failed");
      return;
    }
    if (b3 && (*r)["result"]["hash"] != b3->hex) state.SkipWithError("serve.add and b3sum disagree");
  }
  const double gb = static_cast<double>(size) / 1e9;
  state.counters["GBps"] = gb / wall;
  if (b3) {
    state.counters["b3sum_GBps"] = gb / b3->wall;
    state.counters["ratio"] = b3->wall / wall;
  }
}
BENCHMARK(BM_ServeAdd)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One run of the service from spawn to exit around `work`; none when it
// did not start, `work` failed or it did not exit 0.
struct ServiceRun {
  double wall = 0, cpu = 0;
};
template <class Work>
std::optional<ServiceRun> whole_run(const Workspace& ws, Work work) {
  std::error_code ignored;
  std::filesystem::remove_all(ws.root / "store", ignored);
  const auto t0 = std::chrono::steady_clock::now();
  Controller c;
  if (!start(c, ws) || !work(c)) return std::nullopt;
  c.close();
  auto exit = c.wait_exit(std::chrono::minutes(2));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!exit || exit->code != 0) return std::nullopt;
  return ServiceRun{wall, exit->cpu_seconds};
}

void BM_WholeRuns(benchmark::State& state) {
  Workspace ws("blobs-bench");
  const auto file = ws.root / "file.bin";
  const uint64_t size = blob_bench_size();
  write_random_file(file, size);
  const int rounds = bench_rounds();
  RoundCpus cpus;
  Series status_wall, status_cpu, b3_rate, b3_cpu;
  VersusB3sum import;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const CpuSet pinned(2);
      cpus.add(pinned);
      const ProgramRun b3 = run_b3sum(file, ws.root / "out");
      if (!b3.ok) return state.SkipWithError("b3sum missing or failing");
      auto added = whole_run(ws, [&](Controller& c) {
        auto r =
            c.call("serve.add", {{"fileId", "bench"}, {"path", file.string()}}, std::chrono::minutes(10));
        return r && r->contains("result") && (*r)["result"]["hash"] == b3.out;
      });
      if (!added) return state.SkipWithError("serve.add failed, disagreed with b3sum or the exit failed");
      auto status = whole_run(ws, [](Controller& c) {
        auto r = c.call("status", nullptr);
        return r && r->contains("result");
      });
      if (!status) return state.SkipWithError("status failed or the exit failed");
      b3_rate.add(static_cast<double>(size) / 1e9 / b3.wall);
      b3_cpu.add(b3.cpu / gib(size));
      import.add(size, added->wall, added->cpu, b3.wall, b3.cpu);
      status_wall.add(status->wall);
      status_cpu.add(status->cpu);
    }
  }
  std::printf(
      "\nWhole runs: %.2f GB; b3sum as it runs; the service from spawn to exit around serve.add of the "
      "file into a fresh store, and around one status; start-up and exit included on both sides; both "
      "%s. %d paired rounds, load average %.1f (min / median)\n",
      static_cast<double>(size) / 1e9, cpus.describe().c_str(), rounds, load_average());
  print_row("b3sum GB/s", b3_rate);
  print_row("b3sum CPU s/GiB", b3_cpu);
  import.print("serve.add run");
  print_row("status run wall s", status_wall);
  print_row("status run CPU s", status_cpu);
  state.counters["import_ratio"] = import.ratio.median();
  state.counters["import_cpu_ratio"] = import.cpu_ratio.median();
  state.counters["status_wall_s"] = status_wall.median();
  state.counters["status_cpu_s"] = status_cpu.median();
}
BENCHMARK(BM_WholeRuns)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace rovuvirod::bench

BENCHMARK_MAIN();

// The blob service program through its control connection, driven by the
// controller double: latency of status round trips against a bare loopback
// echo of lines of the same size, and serve.add throughput against b3sum.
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

}  // namespace
}  // namespace rovuvirod::bench

BENCHMARK_MAIN();

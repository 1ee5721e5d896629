// The peer-to-peer endpoint on loopback.
//
// Throughput: 1 GiB over one stream between two endpoints of this process,
// each on a thread of its own, beside `openssl s_server` and `s_client`
// moving the same bytes with the same TLS 1.3 cipher suite
// (TLS_AES_256_GCM_SHA384, which both endpoints choose by default) in the
// same run, round by round. GB/s and CPU seconds per GiB (both ends of the
// connection in each case); "ratio" is our rate over openssl's (goal: 0.8
// or more).
//
// Handshakes: complete TLS handshakes (TCP connect, both certificates, the
// multiplexer's start) per second, one at a time, with each side offering
// only the group measured.
//
// ROVUVIROD_BENCH_SMOKE=1 shrinks the data to 8 MiB and the handshakes to a
// few.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "blob_bench_support.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/endpoint.h"

namespace {

using namespace rovuvirod::bench;
namespace fs = std::filesystem;
namespace transport = rovuvirod::platform::transport;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

transport::EndpointOptions loopback(std::vector<uint16_t> groups = {}) {
  transport::EndpointOptions o;
  o.secret_key = rovuvirod::crypto::random_array<32>();
  o.alpns = {"bench/1"};
  o.bind_addresses = {asio::ip::address_v4::loopback()};
  if (!groups.empty()) o.key_exchange_groups = std::move(groups);
  return o;
}

transport::EndpointAddr address_of(const transport::Endpoint& e) {
  return {e.id(), {}, e.bound_addresses()};
}

// --- ours ---

struct Run {
  bool ok = false;
  double wall = 0, cpu = 0;
};

Run our_transfer(uint64_t size) {
  asio::io_context dial_io, accept_io;
  auto dial_guard = asio::make_work_guard(dial_io);
  auto accept_guard = asio::make_work_guard(accept_io);
  auto a = transport::Endpoint::bind(dial_io.get_executor(), loopback());
  auto b = transport::Endpoint::bind(accept_io.get_executor(), loopback());
  if (!a || !b) return {};
  std::thread dial_thread([&] { dial_io.run(); });
  std::thread accept_thread([&] { accept_io.run(); });

  auto received = asio::co_spawn(
      accept_io,
      [&]() -> asio::awaitable<uint64_t> {
        auto incoming = co_await (*b)->accept();
        if (!incoming) co_return 0;
        auto c = co_await incoming->accept();
        if (!c) co_return 0;
        auto s = co_await (*c)->accept_bi();
        if (!s) co_return 0;
        std::vector<uint8_t> buf(size_t{1} << 20);
        uint64_t got = 0;
        for (;;) {
          auto n = co_await s->recv->read(buf);
          if (!n || *n == 0) co_return got;
          got += *n;
        }
      },
      asio::use_future);
  auto connected = asio::co_spawn(dial_io, (*a)->connect(address_of(**b), "bench/1"), asio::use_future).get();
  Run r;
  if (connected) {
    std::shared_ptr<transport::Connection> c = *connected;
    std::vector<uint8_t> block(size_t{1} << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool sent = asio::co_spawn(
                          dial_io,
                          [&]() -> asio::awaitable<bool> {
                            auto s = co_await c->open_bi();
                            if (!s) co_return false;
                            for (uint64_t done = 0; done < size; done += block.size()) {
                              const size_t n =
                                  static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
                              auto w = co_await s->send->write_all(std::span(block).first(n));
                              if (!w) co_return false;
                            }
                            co_return s->send->finish().has_value();
                          },
                          asio::use_future)
                          .get();
    const uint64_t got = received.get();
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = cpu_seconds() - cpu0;
    r.ok = sent && got == size;
    c->close(0, "done");
  }
  (*a)->close();
  (*b)->close();
  dial_guard.reset();
  accept_guard.reset();
  dial_thread.join();
  accept_thread.join();
  return r;
}

// --- openssl s_server / s_client ---

// Starts a program with its standard input from `in` (a path) or `in_fd`.
pid_t spawn(std::vector<std::string> args, const char* in, int in_fd = -1, int close_fd = -1) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

bool wait_ok(pid_t pid, double& cpu) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

Run openssl_transfer(const fs::path& data, const fs::path& cert, const fs::path& key) {
  const std::string suite = "TLS_AES_256_GCM_SHA384";
  const uint16_t port = free_port();
  Run r;
  // s_server ends its session when its own input ends: it gets a pipe that
  // stays open until the transfer is over.
  int keep_open[2];
  if (pipe2(keep_open, O_CLOEXEC) != 0) return r;
  pid_t server =
      spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1", "-quiet",
             "-tls1_3", "-ciphersuites", suite, "-cert", cert.string(), "-key", key.string()},
            nullptr, keep_open[0], keep_open[1]);
  close(keep_open[0]);
  if (server < 0) {
    close(keep_open[1]);
    return r;
  }
  for (int i = 0; i < 500 && !listening_on_loopback(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double cpu = 0;
  const auto start = std::chrono::steady_clock::now();
  pid_t client = spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                        "-no_ign_eof", "-nocommands", "-tls1_3", "-ciphersuites", suite},
                       data.c_str());
  const bool client_ok = client > 0 && wait_ok(client, cpu);
  const bool server_ok = wait_ok(server, cpu);
  close(keep_open[1]);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = cpu;
  r.ok = client_ok && server_ok;
  return r;
}

void BM_OneStreamVersusOpenssl(benchmark::State& state) {
  const uint64_t size = blob_bench_size();
  Workspace ws("rovuvirod-transport");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path data = ws.root / "data", cert = ws.root / "cert.pem", key = ws.root / "key.pem";
  write_random_file(data, size);
  auto made = run_program({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key.string(),
                           "-out", cert.string(), "-subj", "/CN=bench", "-days", "1"},
                          ws.root / "req.out");
  if (!made.ok) return state.SkipWithError("openssl missing");

  double ours_wall = 0, ours_cpu = 0, theirs_wall = 0, theirs_cpu = 0;
  int rounds = 0;
  for (auto _ : state) {
    Run ours = our_transfer(size);
    Run theirs = openssl_transfer(data, cert, key);
    if (!ours.ok) return state.SkipWithError("transfer failed");
    if (!theirs.ok) return state.SkipWithError("openssl s_server/s_client failed");
    state.SetIterationTime(ours.wall);
    ours_wall += ours.wall;
    ours_cpu += ours.cpu;
    theirs_wall += theirs.wall;
    theirs_cpu += theirs.cpu;
    ++rounds;
  }
  const double gb = static_cast<double>(size) / 1e9;
  state.counters["endpoint_GBps"] = gb * rounds / ours_wall;
  state.counters["endpoint_cpu_s_per_GiB"] = ours_cpu / rounds / gib(size);
  state.counters["openssl_GBps"] = gb * rounds / theirs_wall;
  state.counters["openssl_cpu_s_per_GiB"] = theirs_cpu / rounds / gib(size);
  state.counters["ratio"] = theirs_wall / ours_wall;
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_OneStreamVersusOpenssl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Handshakes(benchmark::State& state) {
  const auto group = static_cast<uint16_t>(state.range(0));
  state.SetLabel(transport::key_exchange::group_name(group).value_or("?"));
  const int count = smoke() ? 3 : 200;
  asio::io_context io;
  auto a = transport::Endpoint::bind(io.get_executor(), loopback({group}));
  auto b = transport::Endpoint::bind(io.get_executor(), loopback({group}));
  if (!a || !b) return state.SkipWithError("bind failed");
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
          for (int i = 0; i < count; ++i) {
            auto accepting = [&]() -> asio::awaitable<bool> {
              auto incoming = co_await (*b)->accept();
              if (!incoming) co_return false;
              auto c = co_await incoming->accept();
              co_return c && (*c)->key_exchange_group() == group;
            };
            auto dialling = [&]() -> asio::awaitable<bool> {
              auto c = co_await (*a)->connect(address_of(**b), "bench/1");
              if (!c) co_return false;
              (*c)->close(0, "");
              co_return true;
            };
            auto both = co_await (accepting() && dialling());
            if (!std::get<0>(both) || !std::get<1>(both)) co_return false;
          }
          co_return true;
        },
        asio::use_future);
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done.get()) return state.SkipWithError("handshake failed");
    wall += t;
    state.SetIterationTime(t);
  }
  state.counters["handshakes_per_s"] = count * static_cast<double>(state.iterations()) / wall;
  (*a)->close();
  (*b)->close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
}
BENCHMARK(BM_Handshakes)
    ->Arg(0x11ED)
    ->Arg(0x11EC)
    ->Arg(0x0018)
    ->Arg(0x001D)
    ->Arg(0x0017)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// One original between two blob service programs: the consumer's fetch job
// pulls 1 GiB from the origin, verified into its store. Beside it, round by
// round, `openssl s_server -naccept 1` and `s_client` move the same bytes
// with the same TLS 1.3 cipher suite (TLS_AES_256_GCM_SHA384), from a file
// in the same folder as the origin's store to a file beside the consumer's:
// the same I/O. GB/s and CPU seconds per GiB of both services (and this
// process, which runs the relay), or of both openssl ends, and both ratios
// taken round by round: our rate over openssl's (goal: 1.0 or more) and our
// CPU per GiB over openssl's (goal: 1.2 or less).
//
// Like with like: both go straight from one process to the other over TCP
// on this host, on the same two CPUs (the most idle ones when the run
// starts; ROVUVIROD_BENCH_CPUS to choose how many), in paired rounds whose
// order alternates. The run takes a network namespace of its own (as root)
// with a virtual interface that can multicast, so that the services find
// each other by local discovery and the fetch dials the origin's direct
// address; openssl runs in the same namespace. Where no namespace can be
// had the fetch goes through the loopback test relay instead, and the run
// says so ("direct" is 0).
//
// ROVUVIROD_BENCH_ROUNDS sets the rounds (5); ROVUVIROD_BENCH_SMOKE=1
// shrinks the original to 8 MiB and the rounds to one;
// ROVUVIROD_BENCH_PROGRAM runs another build of the service.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "blob_bench_support.h"
#include "rovuvirod/testing/controller.h"
#include "rovuvirod/testing/relay.h"

namespace rovuvirod::bench {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using test_controller::Controller;
using test_controller::Json;

// ROVUVIROD_BENCH_PROGRAM names another build of the service.
std::string program() {
  const char* other = getenv("ROVUVIROD_BENCH_PROGRAM");
  return other && *other ? other : ROVUVIROD_BINARY_ROOT "/blobs/rovuvirod-blobs";
}

struct Run {
  bool ok = false;
  double wall = 0, cpu = 0;
  uint64_t relayed = 0;  // bytes that went through the relay
};

// CPU seconds a live process has used so far.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string grant_for(const std::string& file_id) {
  std::string body = Json{{"fileId", file_id}}.dump();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return "head." + out + ".sig";
}

class Services {
 public:
  explicit Services(bool discovery) : discovery_(discovery) {}
  bool start(const fs::path& root) {
    test_support::RelayOptions options;
    options.on_copy = [this](bool, std::span<uint8_t> bytes) { relayed_ += bytes.size(); };
    auto relay = test_support::RelayServer::start(io_.get_executor(), std::move(options));
    if (!relay) return false;
    relay_ = std::move(*relay);
    thread_ = std::thread([this] { io_.run(); });
    root_ = root;
    return start_one(origin_, root / "origin", origin_id_);
  }
  ~Services() {
    origin_.close();
    (void)origin_.wait_exit();
    if (relay_) relay_->stop();
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Adds the file at the origin; the hash.
  std::string serve(const fs::path& file) {
    auto r =
        origin_.call("serve.add", {{"fileId", "bench"}, {"path", file.string()}}, std::chrono::minutes(10));
    if (!r || !(*r)["result"].is_object()) return {};
    const std::string hash = (*r)["result"]["hash"];
    const uint64_t size = (*r)["result"]["size"];
    origin_.on_request("authorize", [hash, size](const Json&) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      return Json{{"result",
                   {{"decision", "allow"},
                    {"hash", hash},
                    {"size", size},
                    {"xxh3", ""},
                    {"exp", static_cast<uint64_t>(now.count()) + 3600000}}}};
    });
    return hash;
  }

  // Each round's consumer starts with an empty store of its own.
  Run fetch(const std::string& hash, uint64_t size, int round) {
    Run r;
    Controller consumer_;
    std::string consumer_id;
    if (!start_one(consumer_, root_ / ("consumer" + std::to_string(round)), consumer_id)) return r;
    // With discovery on, the fetch starts once the consumer knows the
    // origin's direct address.
    if (discovery_ && !consumer_.wait_event(
                          [&](const Json& e) {
                            return e.value("event", "") == "peerDiscovered" &&
                                   e.dump().find(origin_id_) != std::string::npos;
                          },
                          std::chrono::seconds(30)))
      return r;
    const uint64_t relayed0 = relayed_;
    const double cpu0 = process_cpu(origin_.pid()) + process_cpu(consumer_.pid()) + cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = consumer_.call("fetch.start",
                                 {{"jobId", "j" + std::to_string(round)},
                                  {"fileId", "bench"},
                                  {"grant", grant_for("bench")},
                                  {"origin", {{"endpointId", origin_id_}, {"relays", {relay_->url()}}}},
                                  {"expect", {{"sizeBytes", size}, {"blake3", hash}}}},
                                 std::chrono::minutes(10));
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = process_cpu(origin_.pid()) + process_cpu(consumer_.pid()) + cpu_seconds() - cpu0;
    r.relayed = relayed_ - relayed0;
    r.ok = answer && (*answer)["result"].is_object();
    consumer_.close();
    (void)consumer_.wait_exit();
    std::error_code ec;
    fs::remove_all(root_ / ("consumer" + std::to_string(round)), ec);
    return r;
  }

 private:
  bool start_one(Controller& c, const fs::path& store, std::string& id) {
    if (!c.spawn(program(), {"ROVUVIROD_BLOBS_STORE_DIR=" + store.string(),
                             discovery_ ? "ROVUVIROD_BLOBS_MDNS=1" : "ROVUVIROD_BLOBS_MDNS=0",
                             "ROVUVIROD_BLOBS_PORTMAPPER=0", "ROVUVIROD_BLOBS_LOG=error"}))
      return false;
    if (!c.accept()) return false;
    if (!c.call("configure", {{"relays", {{{"url", relay_->url()}}}}})) return false;
    for (int i = 0; i < 400; ++i) {
      auto s = c.call("status", nullptr);
      if (s && !(*s)["result"]["homeRelay"].is_null()) {
        id = (*s)["result"]["endpoint"];
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  bool discovery_ = false;
  std::atomic<uint64_t> relayed_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<test_support::RelayServer> relay_;
  std::thread thread_;
  fs::path root_;
  Controller origin_;
  std::string origin_id_;
};

// A network namespace of this thread's own (the services, the relay's
// thread and openssl are started from it and share it): loopback up, and a
// pair of virtual interfaces that multicasts, for local discovery and the
// services' direct addresses (an address of this host: the bytes go
// through loopback). False where it cannot be had (not root).
bool private_network(const fs::path& scratch) {
  if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "rvbench0", "type", "veth", "peer", "name", "rvbench1"},
        {"ip", "addr", "add", "10.201.0.1/24", "dev", "rvbench0"},
        {"ip", "link", "set", "rvbench0", "up"},
        {"ip", "link", "set", "rvbench1", "up"}})
    if (!run_program(cmd, scratch / "ip.out").ok) return false;
  return true;
}

// --- openssl s_server / s_client ---

// Starts a program with its standard input from `in` (a path) or `in_fd`,
// and its standard output to `out`.
pid_t spawn(std::vector<std::string> args, const char* in, int in_fd = -1, int close_fd = -1,
            const char* out = "/dev/null") {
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
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// s_server writes what it receives to a file beside the data, as the
// consumer writes the blob into its store.
Run openssl_transfer(const fs::path& data, const fs::path& cert, const fs::path& key, const fs::path& out) {
  const std::string suite = "TLS_AES_256_GCM_SHA384";
  const uint16_t port = free_port();
  Run r;
  int keep_open[2];
  if (pipe2(keep_open, O_CLOEXEC) != 0) return r;
  pid_t server =
      spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1", "-quiet",
             "-tls1_3", "-ciphersuites", suite, "-cert", cert.string(), "-key", key.string()},
            nullptr, keep_open[0], keep_open[1], out.c_str());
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

void BM_OriginalVersusOpenssl(benchmark::State& state) {
  const uint64_t size = blob_bench_size();
  Workspace ws("rovuvirod-blobs-peer");
  if (ws.root.empty()) return state.SkipWithError("no workspace");
  const fs::path data = ws.root / "data", cert = ws.root / "cert.pem", key = ws.root / "key.pem";
  write_random_file(data, size);
  auto made = run_program({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key.string(),
                           "-out", cert.string(), "-subj", "/CN=bench", "-days", "1"},
                          ws.root / "req.out");
  if (!made.ok) return state.SkipWithError("openssl missing");
  // Both services (and everything they start) and both openssl ends run on
  // the same CPUs, the most idle ones when the run starts.
  const CpuSet pinned(2);
  const bool direct = private_network(ws.root);
  Services services(direct);
  if (!services.start(ws.root)) return state.SkipWithError("the services did not start");
  const std::string hash = services.serve(data);
  if (hash.empty()) return state.SkipWithError("serve.add failed");

  // Paired rounds, the order alternating; the ratios are taken round by round.
  const double gb = static_cast<double>(size) / 1e9;
  const fs::path received = ws.root / "received";
  Series ours_rate, ours_cpu, theirs_rate, theirs_cpu, ratio, cpu_ratio;
  int round = 0;
  uint64_t relayed = 0;
  for (auto _ : state) {
    Run ours, theirs;
    if (round % 2 == 0) {
      ours = services.fetch(hash, size, round);
      theirs = openssl_transfer(data, cert, key, received);
    } else {
      theirs = openssl_transfer(data, cert, key, received);
      ours = services.fetch(hash, size, round);
    }
    ++round;
    std::error_code ec;
    const bool whole = fs::file_size(received, ec) == size;
    fs::remove(received, ec);
    if (!ours.ok) return state.SkipWithError("fetch failed");
    if (!theirs.ok || !whole) return state.SkipWithError("openssl s_server/s_client failed");
    state.SetIterationTime(ours.wall);
    relayed += ours.relayed;
    ours_rate.add(gb / ours.wall);
    ours_cpu.add(ours.cpu / gib(size));
    theirs_rate.add(gb / theirs.wall);
    theirs_cpu.add(theirs.cpu / gib(size));
    ratio.add(theirs.wall / ours.wall);
    cpu_ratio.add(ours.cpu / theirs.cpu);
  }
  // The route as taken: a fetch that went through the relay after all shows here.
  const double relayed_share = static_cast<double>(relayed) / (static_cast<double>(size) * round);
  const std::string cpus = pinned.list().empty() ? "on any CPU" : "on CPUs " + pinned.list();
  std::printf(
      "\n%.2f GB, %d paired rounds, %s route (%.1f%% of the bytes relayed), %s, load average %.1f "
      "(min / median)\n",
      gb, round, direct ? "direct" : "relayed", 100 * relayed_share, cpus.c_str(), load_average());
  print_row("services GB/s", ours_rate);
  print_row("services CPU s/GiB", ours_cpu);
  print_row("openssl GB/s", theirs_rate);
  print_row("openssl CPU s/GiB", theirs_cpu);
  print_row("rate over openssl's", ratio);
  print_row("CPU per GiB over openssl's", cpu_ratio);
  state.counters["services_GBps"] = ours_rate.median();
  state.counters["services_cpu_s_per_GiB"] = ours_cpu.median();
  state.counters["openssl_GBps"] = theirs_rate.median();
  state.counters["openssl_cpu_s_per_GiB"] = theirs_cpu.median();
  state.counters["ratio"] = ratio.median();
  state.counters["ratio_min"] = ratio.min();
  state.counters["cpu_ratio"] = cpu_ratio.median();
  state.counters["direct"] = direct && relayed_share < 0.01 ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}
BENCHMARK(BM_OriginalVersusOpenssl)
    ->UseManualTime()
    ->Iterations(bench_rounds())
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rovuvirod::bench

int main(int argc, char** argv) {
  return rovuvirod::bench::run_blob_benchmarks(argc, argv);
}

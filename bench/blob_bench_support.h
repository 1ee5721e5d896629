// What the blob benchmarks share: a workspace in memory where there is one,
// process CPU time, `b3sum` in its fastest single-thread form
// (`--num-threads 1 --no-mmap`: read() into a reused buffer, as our stores
// read) timed on the same file as the reference, and series of paired rounds
// summed up by their minimum and median.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

extern char** environ;

namespace rovuvirod::bench {

// The blob service keeps freed memory for reuse (its main sets these), so
// that transfer buffers stop touching fresh pages; the benchmarks time the
// store and the transfer as the service runs them.
inline void keep_freed_memory_as_the_service_does() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The blob benchmarks' main: the service's memory setting, then the runs.
inline int run_blob_benchmarks(int argc, char** argv) {
  keep_freed_memory_as_the_service_does();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// 1 GiB, or 8 MiB at smoke size.
inline uint64_t blob_bench_size() {
  return smoke() ? uint64_t{8} << 20 : uint64_t{1} << 30;
}

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double gib(uint64_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
}

// A folder for the run's files and stores, in /dev/shm where it exists so
// that no disk is timed; removed at the end.
struct Workspace {
  std::filesystem::path root;
  explicit Workspace(const char* name) {
    std::string templ =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + std::string(name) + "-XXXXXX";
    if (mkdtemp(templ.data())) root = templ;
  }
  ~Workspace() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

// `size` pseudo-random bytes in a file.
inline void write_random_file(const std::filesystem::path& file, uint64_t size) {
  std::vector<uint8_t> block(size_t{1} << 20);
  std::mt19937_64 rng(42);
  std::ofstream out(file, std::ios::binary);
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
}

struct ProgramRun {
  bool ok = false;
  std::string out;
  double wall = 0, cpu = 0;
};

// Runs a program with its output to a file; wall and CPU time from its rusage.
inline ProgramRun run_program(std::vector<std::string> args, const std::filesystem::path& out_file) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(out_file);
  std::getline(in, r.out);
  return r;
}

// b3sum over `input` in its fastest form: one thread, without mmap (in mmap
// mode it faults the file in page by page and is several times slower),
// printing the hash alone into `out_file`.
inline ProgramRun run_b3sum(const std::filesystem::path& input, const std::filesystem::path& out_file) {
  return run_program({"b3sum", "--num-threads", "1", "--no-mmap", "--no-names", input.string()}, out_file);
}

// b3sum once over `file`, less its start-up on an empty file timed in the
// same round; and the hash it printed. None when b3sum is missing or failed.
struct B3sum {
  double wall = 0, cpu = 0;
  std::string hex;
};
inline std::optional<B3sum> b3sum_once(const std::filesystem::path& file,
                                       const std::filesystem::path& scratch) {
  if (!std::filesystem::exists(scratch / "empty")) std::ofstream(scratch / "empty").close();
  const auto start_up = run_b3sum(scratch / "empty", scratch / "out");
  auto r = run_b3sum(file, scratch / "out");
  if (!r.ok || !start_up.ok || r.out.empty()) return std::nullopt;
  return B3sum{std::max(r.wall - start_up.wall, 1e-9), std::max(r.cpu - start_up.cpu, 1e-9), r.out};
}

// The best of three b3sum runs (wall and CPU apart); none when b3sum is
// missing or its runs disagree.
inline std::optional<B3sum> time_b3sum(const std::filesystem::path& file,
                                       const std::filesystem::path& scratch) {
  std::optional<B3sum> best;
  for (int i = 0; i < 3; ++i) {
    auto r = b3sum_once(file, scratch);
    if (!r || (best && r->hex != best->hex)) return std::nullopt;
    if (!best) {
      best = r;
      continue;
    }
    best->wall = std::min(best->wall, r->wall);
    best->cpu = std::min(best->cpu, r->cpu);
  }
  return best;
}

// One measured quantity over the rounds of a run.
struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
  }
};

// One table row: a quantity's minimum and median over the rounds.
inline void print_row(const std::string& name, const Series& s) {
  std::printf("  %-30s %8.3f %8.3f\n", name.c_str(), s.min(), s.median());
}

// One contestant beside b3sum, round by round: its rate, its CPU seconds
// per GiB, and both against b3sum's (b3sum's time over ours, so above 1 is
// faster; our CPU per GiB over b3sum's).
struct VersusB3sum {
  Series rate, cpu, ratio, cpu_ratio;
  void add(uint64_t bytes, double wall, double cpu_seconds, double b3_wall, double b3_cpu) {
    rate.add(static_cast<double>(bytes) / 1e9 / wall);
    cpu.add(cpu_seconds / gib(bytes));
    ratio.add(b3_wall / wall);
    cpu_ratio.add(cpu_seconds / b3_cpu);
  }
  void print(const std::string& what) const {
    print_row(what + " GB/s", rate);
    print_row(what + " CPU s/GiB", cpu);
    print_row(what + " / b3sum (rate)", ratio);
    print_row(what + " / b3sum (CPU per GiB)", cpu_ratio);
  }
};

// Keeps this thread, every thread it starts from now on (the stores' runtime
// and hashing threads) and every program it runs (b3sum, the whole-process
// children) on the same few CPUs until destroyed, so that both sides of a
// contest run on the same hardware: the virtual CPUs here copy memory at
// speeds up to 1.5x apart. The CPUs are the most idle ones over a tenth of a
// second, picked again for each round as the load moves; how many:
// ROVUVIROD_BENCH_CPUS, else `fallback` (0: unpinned; 1: both sides share
// one CPU, our hashing threads too). Pinning fails quietly.
class CpuSet {
 public:
  explicit CpuSet(int fallback) {
    const char* v = std::getenv("ROVUVIROD_BENCH_CPUS");
    const int n = v ? std::atoi(v) : fallback;
    if (n <= 0 || sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    auto idle = [] {
      std::vector<uint64_t> out;
      std::ifstream stat("/proc/stat");
      std::string line;
      while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
        unsigned cpu = 0;
        unsigned long long user, nice, system, idle_ticks = 0;
        if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle_ticks) != 5)
          continue;
        if (cpu >= out.size()) out.resize(cpu + 1);
        out[cpu] = idle_ticks;
      }
      return out;
    };
    const auto before = idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto after = idle();
    std::vector<std::pair<uint64_t, int>> ranked;  // idle ticks, CPU
    for (size_t c = 0; c < after.size() && c < before.size(); ++c)
      if (CPU_ISSET(c, &old_)) ranked.emplace_back(after[c] - before[c], static_cast<int>(c));
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(n); ++i) {
      CPU_SET(ranked[i].second, &set);
      cpus_.push_back(ranked[i].second);
    }
    if (cpus_.empty() || sched_setaffinity(0, sizeof set, &set) != 0) cpus_.clear();
  }
  ~CpuSet() {
    if (!cpus_.empty()) sched_setaffinity(0, sizeof old_, &old_);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;
  // "3,7"; empty when unpinned.
  std::string list() const {
    std::string s;
    for (size_t i = 0; i < cpus_.size(); ++i) s += (i ? "," : "") + std::to_string(cpus_[i]);
    return s;
  }

 private:
  cpu_set_t old_{};
  std::vector<int> cpus_;
};

// The CPUs of each round, for a table's heading: "on CPUs 3,7 | 0,1 | ..."
// or "on any CPU".
struct RoundCpus {
  std::string rounds;
  void add(const CpuSet& pinned) {
    if (pinned.list().empty()) return;
    rounds += (rounds.empty() ? "" : " | ") + pinned.list();
  }
  std::string describe() const { return rounds.empty() ? "on any CPU" : "on CPUs " + rounds; }
};

// Whether a TCP socket listens on 127.0.0.1:port, as the kernel's table of
// this network namespace says: a probe that binds the port could take it
// from a program that is starting to listen on it.
inline bool listening_on_loopback(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char address[64] = {}, remote[64] = {}, state[8] = {};
    unsigned slot = 0;
    if (std::sscanf(line.c_str(), " %u: %63s %63s %7s", &slot, address, remote, state) == 4 &&
        std::strcmp(address, local) == 0 && std::strcmp(state, "0A") == 0)
      return true;
  }
  return false;
}

// Rounds of a run: ROVUVIROD_BENCH_ROUNDS, else 5 (1 at smoke size).
inline int bench_rounds() {
  const char* v = std::getenv("ROVUVIROD_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : smoke() ? 1 : 5;
}

// The one-minute load average, printed beside the figures of a shared machine.
inline double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace rovuvirod::bench

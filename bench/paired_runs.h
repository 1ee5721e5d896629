// What the benchmarks that time another tool beside ours share: a child
// process timed with its own CPU time and resident peak (wait4), and series
// of paired rounds summed up by their minimum and median.
//
// Rounds are paired: each round runs every contestant once, back to back,
// so that the load of a shared machine falls on all of them alike; ratios
// are taken round by round before they are summed up.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace rovuvirod::bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The system's load averages over 1, 5 and 15 minutes, printed beside the
// figures (zeros where the system does not say).
struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};
inline LoadAverages load_averages() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;
  return {load[0], load[1], load[2]};
}

struct ChildRun {
  bool ok = false;     // started and exited 0
  double wall = 0;     // seconds from spawn to reaping
  double cpu = 0;      // user + system seconds of the child
  double peak_mb = 0;  // its resident peak (ours at most, see run_child)
  std::string out;     // its standard output, when captured
};

// A descriptor the child gets: child fd, path, open flags.
using ChildFile = std::tuple<int, std::filesystem::path, int>;

// Runs argv (searched on PATH) with the given files as descriptors and the
// rest of 0..2 on /dev/null; with `capture`, standard output comes back in
// `out` instead (read after the child exits, so keep it short).
inline ChildRun run_child(const std::vector<std::string>& args, const std::vector<ChildFile>& files = {},
                          bool capture = false) {
  ChildRun run;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  char out_path[] = "/tmp/rovuvirod-bench-out-XXXXXX";
  int out_fd = -1;
  if (capture) {
    out_fd = mkstemp(out_path);
    if (out_fd < 0) return run;
    unlink(out_path);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool set[3] = {false, false, false};
  for (const auto& [fd, path, flags] : files) {
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), flags, 0644);
    if (fd < 3) set[fd] = true;
  }
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    set[1] = true;
  }
  for (int fd = 0; fd < 3; ++fd)
    if (!set[fd])
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A spawned child starts as a copy of this process's memory map, so its
  // resident peak would start from ours: give freed heap back (a generated
  // input's) and reset our high-water mark first.
  malloc_trim(0);
  if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "5", 1);
    ::close(fd);
  }
  pid_t pid = 0;
  const double start = now_seconds();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (spawned == 0 && wait4(pid, &status, 0, &usage) >= 0) {
    run.wall = now_seconds() - start;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_mb = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (capture) {
    char buffer[4096];
    ssize_t n;
    lseek(out_fd, 0, SEEK_SET);
    while ((n = read(out_fd, buffer, sizeof buffer)) > 0) run.out.append(buffer, std::size_t(n));
    close(out_fd);
  }
  return run;
}

// Keeps the calling thread, and so every child it spawns (they inherit the
// mask), on `count` CPUs of those it may use, starting with the one it runs
// on now, until destroyed: the contestants of a round then run on the same
// hardware (the virtual CPUs here copy memory at speeds up to 1.5x apart).
// Pinning fails quietly (the contest then runs unpinned).
class PinnedCpus {
 public:
  explicit PinnedCpus(int count) {
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    const int first = sched_getcpu();
    if (first < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int k = 0; k < CPU_SETSIZE && int(cpus_.size()) < count; ++k) {
      const int cpu = (first + k) % CPU_SETSIZE;
      if (!CPU_ISSET(cpu, &old_)) continue;
      CPU_SET(cpu, &set);
      cpus_.push_back(cpu);
    }
    pinned_ = sched_setaffinity(0, sizeof set, &set) == 0;
    if (!pinned_) cpus_.clear();
  }
  ~PinnedCpus() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
  }
  PinnedCpus(const PinnedCpus&) = delete;
  PinnedCpus& operator=(const PinnedCpus&) = delete;
  // The CPUs the contestants run on; empty when not pinned.
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  cpu_set_t old_{};
  std::vector<int> cpus_;
  bool pinned_ = false;
};

// For single-threaded contests: one CPU.
class OneCpu : public PinnedCpus {
 public:
  OneCpu() : PinnedCpus(1) {}
  // The CPU both sides run on, or -1 when not pinned.
  int cpu() const { return cpus().empty() ? -1 : cpus().front(); }
};

// Reads the files (empty paths skipped) into the page cache, so that every
// contestant reads them from memory.
inline void read_into_page_cache(const std::vector<std::filesystem::path>& files) {
  std::vector<char> block(1 << 20);
  for (const std::filesystem::path& p : files) {
    if (p.empty()) continue;
    std::ifstream f(p, std::ios::binary);
    while (f.read(block.data(), std::streamsize(block.size())) || f.gcount() > 0) {
    }
  }
}

// Whether a program is on PATH.
inline bool have_program(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// One measured quantity over the rounds of a run.
struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
  }
};

// Rounds of a run: ROVUVIROD_BENCH_ROUNDS, else the given default.
inline int rounds(int fallback) {
  const char* v = std::getenv("ROVUVIROD_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace rovuvirod::bench

// What the blob benchmarks share: a workspace in memory where there is one,
// process CPU time, and `b3sum --num-threads 1` timed on the same file as the
// reference.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace rovuvirod::bench {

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

// b3sum on one thread over `file`: the best of three runs, less its start-up
// on an empty file, and the hash it printed. None when b3sum is missing or
// its runs disagree.
struct B3sum {
  double wall = 0, cpu = 0;
  std::string hex;
};
inline std::optional<B3sum> time_b3sum(const std::filesystem::path& file,
                                       const std::filesystem::path& scratch) {
  std::ofstream(scratch / "empty").close();
  B3sum best{1e30, 1e30, {}};
  double start_up = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto r = run_program({"b3sum", "--num-threads", "1", "--no-names", file.string()}, scratch / "out");
    if (!r.ok || r.out.empty() || (i > 0 && r.out != best.hex)) return std::nullopt;
    best.hex = r.out;
    best.wall = std::min(best.wall, r.wall);
    best.cpu = std::min(best.cpu, r.cpu);
    start_up = std::min(
        start_up, run_program({"b3sum", "--no-names", (scratch / "empty").string()}, scratch / "out").wall);
  }
  best.wall = std::max(best.wall - start_up, 1e-9);
  return best;
}

}  // namespace rovuvirod::bench

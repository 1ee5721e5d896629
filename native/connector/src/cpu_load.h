// Load of the performance cores: the busy share of each performance-core
// logical processor between two calls, summed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace rovuvirod::connector {

// The performance-core logical processors among the online ones, ascending.
// Performance cores are those of the highest capacity the kernel reports
// (cpu_capacity), else the hybrid "cpu_core" set, else every online processor.
std::vector<int> performance_cpus(const std::filesystem::path& root);

struct CpuLoadAnswer {
  double used = 0;
  int64_t count = 0;
  bool valid = false;
};

// {"used":U,"count":N,"valid":B}; null when memory runs out.
char* cpu_load_json(const CpuLoadAnswer& answer);

// Keeps the previous sample between calls; calls may come from any thread.
class CpuLoadProbe {
 public:
  explicit CpuLoadProbe(std::filesystem::path root) : root_(std::move(root)) {}
  CpuLoadAnswer sample();

 private:
  std::filesystem::path root_;
  std::mutex mutex_;  // guards the previous sample
  std::vector<uint64_t> busy_, total_;
};

}  // namespace rovuvirod::connector

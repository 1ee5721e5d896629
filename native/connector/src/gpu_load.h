// GPU load: how busy the busiest counted engine of one adapter is, for this
// process with its direct children and for all other processes.
//
// The figures come from the DRM clients' usage counters that the kernel
// publishes in /proc/<pid>/fdinfo (cumulative busy nanoseconds per engine); a
// background sampler collects them once per poll, so each answer covers the
// interval between the two collections before it. Without DRM devices the
// answer is "unsupported" for the rest of the process's life.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace rovuvirod::connector {

struct GpuLoadSample {
  bool valid = false;
  double used = 0;      // own and other processes together, 0 to 1
  double external = 0;  // other processes only, 0 to 1
  bool has_external = false;
  const char* reason = "first-sample";  // "first-sample", "unsupported" or "error" when not valid
};

// {"valid":true,"used":U,"external":E} or {"valid":false,"used":0,"reason":R}.
char* gpu_load_json(const GpuLoadSample& sample);

// Whether an engine counts towards the load: video, codec, copy and DMA
// engines do not.
bool gpu_engine_counts(std::string_view engine);

// Busy fractions per adapter and engine of one collection (at most 1024).
class EngineTable {
 public:
  struct Entry {
    std::string adapter, engine;
    double own = 0, other = 0;
  };
  static constexpr size_t kMaxEntries = 1024;

  void record(std::string_view adapter, std::string_view engine, bool own, double fraction);
  void clear() { entries_.clear(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct AdapterLoad {
  std::string key;
  double total = 0, own = 0, external = 0;
  bool has_external = true;
};

// The busiest counted engine of each adapter (at most 16), values clamped to 0..1.
std::vector<AdapterLoad> aggregate_gpu_adapters(const EngineTable& table);

// The answer of one collection. `sample_counter` (0, 1 or 2) makes the first
// collections with data answer "first-sample"; `no_data_reason` is the reason
// when there is no adapter.
GpuLoadSample choose_gpu_sample(const std::vector<AdapterLoad>& adapters, int* sample_counter,
                                const char* no_data_reason);

// The sampler's own state: one collection per call, on one thread only.
class GpuLoadSampler {
 public:
  GpuLoadSampler(std::filesystem::path root, int self_pid) : root_(std::move(root)), self_pid_(self_pid) {}
  GpuLoadSample collect(uint64_t now_ns);

 private:
  using ClientEngine = std::tuple<std::string, uint64_t, std::string>;  // adapter, client id, engine

  std::filesystem::path root_;
  int self_pid_;
  bool opened_ = false, unsupported_ = false;
  int sample_counter_ = 0;
  EngineTable table_;
  std::map<ClientEngine, uint64_t> previous_busy_ns_;
  uint64_t previous_ns_ = 0;
};

// Shared state between pollers and the sampler thread, which starts on the
// first poll and sleeps between requests.
class GpuLoadMonitor {
 public:
  GpuLoadMonitor(std::filesystem::path root, int self_pid, std::function<uint64_t()> now_ms);
  ~GpuLoadMonitor();  // stops and joins the sampler
  GpuLoadMonitor(const GpuLoadMonitor&) = delete;
  GpuLoadMonitor& operator=(const GpuLoadMonitor&) = delete;

  // The sample published for the previous poll (or "error" when the sampler
  // has not answered a request for more than 5000 ms); asks for the next one.
  GpuLoadSample poll();

  // Waits until no request is outstanding (for tests).
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();

  GpuLoadSampler sampler_;
  std::function<uint64_t()> now_ms_;
  std::once_flag started_;
  std::thread thread_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_, idle_;
  GpuLoadSample published_;
  bool requested_ = false, busy_ = false, stopping_ = false;
  uint64_t watchdog_ms_ = 0;  // 0: no request outstanding
};

}  // namespace rovuvirod::connector

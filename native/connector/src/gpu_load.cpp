/*
 * Estimates GPU load from the cumulative busy times that DRM drivers publish in each process's
 * fdinfo files. A poll returns the last published sample and wakes a worker thread, which scans
 * the processes, turns the change since the previous scan into busy fractions per engine, reduces
 * these to one load per adapter and picks one adapter to report. The mutex guards what the poller
 * and the worker share, while the scan itself runs outside it. Several collections must pass
 * before a valid figure appears, since a load needs two scans.
 */
#include "gpu_load.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>
#include <unordered_map>

#include "json_text.h"
#include "probe_files.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAdapters = 16;
constexpr size_t kMaxOwnProcesses = 512;
constexpr uint64_t kStaleAfterMs = 5000;

// std::clamp would hand NaN back unchanged, as comparisons with it are false.
double clamp01(double v) {
  return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads leading digits and ignores what follows, so "12 x" gives 12; a value too large for 64 bits
// gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// The parent process id from /proc/<pid>/stat ("pid (comm) state ppid ...";
// comm may hold spaces and parentheses, so fields count from the last ')').
std::optional<uint64_t> parent_pid(const fs::path& proc_dir) {
  auto text = read_text(proc_dir / "stat", 4096);
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "42 (a) b) S 7" this leaves " S 7", so the state is S and the parent is 7.
  std::istringstream fields(text->substr(close + 1));
  std::string state;
  uint64_t ppid;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

// One DRM client (an open DRM file) and its cumulative busy time per engine.
struct DrmClient {
  std::string adapter;
  uint64_t id = 0;
  bool own = false;
  std::map<std::string, double> busy_ns;  // per engine instance of the class
};

// Parses the DRM usage keys of one fdinfo file; false when it is no DRM client.
bool parse_fdinfo(std::string_view text, DrmClient* client) {
  std::string driver, pdev;
  std::optional<uint64_t> id;
  std::map<std::string, uint64_t> ns, capacity;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !line.starts_with("drm-")) continue;
    std::string_view key = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (key == "drm-driver")
      driver = value;
    else if (key == "drm-pdev")
      pdev = value;
    else if (key == "drm-client-id")
      id = number(value);
    else if (key.starts_with("drm-engine-capacity-")) {
      // The capacity prefix is tested before the shorter "drm-engine-" that it also starts with;
      // 20 is its length.
      if (auto v = number(value)) capacity[std::string(key.substr(20))] = *v;
    } else if (key.starts_with("drm-engine-") && value.ends_with(" ns")) {
      if (auto v = number(value.substr(0, value.size() - 3))) ns[std::string(key.substr(11))] = *v;
    }
  }
  // Without a client id, repeated sightings of one client could not be recognised.
  if (!id || (driver.empty() && pdev.empty())) return false;
  // The device address is preferred because two cards may share a driver name.
  client->adapter = pdev.empty() ? driver : pdev;
  client->id = *id;
  // Done after the loop, so the capacity line may come before or after its busy line. A busy time
  // of 3000 with capacity 2 gives 1500; a missing or zero capacity counts as 1.
  for (const auto& [engine, busy] : ns) {
    auto cap = capacity.find(engine);
    double engines = cap != capacity.end() && cap->second > 0 ? double(cap->second) : 1.0;
    client->busy_ns[engine] = double(busy) / engines;
  }
  return true;
}

bool has_drm_devices(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/class/drm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return true;
  }
  return false;
}

// Every DRM client of every process that can be read, each client once.
std::optional<std::vector<DrmClient>> scan_clients(const fs::path& root, int self_pid) {
  std::error_code ec;
  fs::directory_iterator procs(root / "proc", ec);
  // Only an unreadable process directory fails the scan; a process whose descriptors cannot be
  // listed is passed over.
  if (ec) return std::nullopt;
  std::vector<DrmClient> clients;
  std::map<std::pair<std::string, uint64_t>, size_t> index;
  size_t own_count = 0;
  for (const auto& proc : procs) {
    std::string pid_text = proc.path().filename().string();
    if (!all_digits(pid_text)) continue;
    uint64_t pid = number(pid_text).value_or(0);
    bool own = false;
    // Own means this process or a direct child. Once the limit is reached, the parent lookup is
    // skipped and further processes count as external.
    if (own_count < kMaxOwnProcesses &&
        (pid == uint64_t(self_pid) || parent_pid(proc.path()) == std::optional<uint64_t>(self_pid)))
      own = true, ++own_count;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // Only files of DRM devices are read further.
      if (!fs::read_symlink(fd.path(), link_ec).string().starts_with("/dev/dri/")) continue;
      auto info = read_text(proc.path() / "fdinfo" / fd.path().filename(), 16 * 1024);
      DrmClient client;
      if (!info || !parse_fdinfo(*info, &client)) continue;
      // Several descriptors can refer to one client and report the same counters, so adding them
      // up would count its work twice. The stored index is the position that the push_back below
      // fills.
      auto [at, inserted] = index.try_emplace({client.adapter, client.id}, clients.size());
      if (inserted) {
        client.own = own;
        clients.push_back(std::move(client));
      } else {
        clients[at->second].own |= own;  // a file shared with an own process counts as own
      }
    }
  }
  return clients;
}

}  // namespace

char* gpu_load_json(const GpuLoadSample& s) {
  JsonText j;
  j.put_bool("valid", s.valid);
  j.put_double("used", "%.17g", s.used);
  if (s.valid && s.has_external) j.put_double("external", "%.17g", s.external);
  if (!s.valid) j.put_string("reason", s.reason);
  return j.finish();
}

// Leaves out media and copy engines by substring, ignoring case: "Video-Enhance" is excluded by
// "video", while "render" counts.
bool gpu_engine_counts(std::string_view engine) {
  std::string lower(engine.substr(0, 63));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view excluded : {"video", "vcs", "vecs", "dec", "enc", "jpeg", "copy", "bcs", "dma"})
    if (lower.find(excluded) != std::string::npos) return false;
  return true;
}

void EngineTable::record(std::string_view adapter, std::string_view engine, bool own, double fraction) {
  // Names are cut before both the search and the insert, so a long name finds its own entry again.
  adapter = adapter.substr(0, 63), engine = engine.substr(0, 63);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.adapter == adapter && e.engine == engine; });
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) return;  // the sample is dropped
    it = entries_.insert(entries_.end(), Entry{std::string(adapter), std::string(engine)});
  }
  // An entry exists even at fraction 0, so an idle adapter is still reported, with no load.
  if (fraction > 0) (own ? it->own : it->other) += fraction;
}

std::vector<AdapterLoad> aggregate_gpu_adapters(const EngineTable& table) {
  std::vector<AdapterLoad> adapters;
  for (const auto& e : table.entries()) {
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const AdapterLoad& a) { return a.key == e.adapter; });
    if (it == adapters.end()) {
      if (adapters.size() >= kMaxAdapters) continue;
      it = adapters.insert(adapters.end(), AdapterLoad{e.adapter});
    }
    // The adapter is added before this test, so one with only excluded engines still appears, at
    // zero.
    if (!gpu_engine_counts(e.engine)) continue;
    // The busiest engine stands for the adapter: 0.6 on one and 0.3 on another gives 0.6. Each
    // maximum may come from a different engine, so total need not equal own plus external.
    it->total = std::max(it->total, clamp01(e.own + e.other));
    it->own = std::max(it->own, clamp01(e.own));
    it->external = std::max(it->external, clamp01(e.other));
  }
  return adapters;
}

GpuLoadSample choose_gpu_sample(const std::vector<AdapterLoad>& adapters, int* sample_counter,
                                const char* no_data_reason) {
  GpuLoadSample s;
  if (adapters.empty()) {
    *sample_counter = 0;
    s.reason = no_data_reason;
    return s;
  }
  // A counter of 0 gives this early return once; it then stops at 2 and cannot overflow. An empty
  // adapter list resets it, so the skip happens again afterwards.
  if (*sample_counter < 2 && (*sample_counter)++ == 0) return s;  // "first-sample"
  bool any_own =
      std::any_of(adapters.begin(), adapters.end(), [](const AdapterLoad& a) { return a.own > 0; });
  const AdapterLoad* chosen = &adapters.front();
  // Starting below zero lets the first adapter win even when all are idle, and ties keep the
  // earlier one.
  double best = -1;
  for (const AdapterLoad& a : adapters) {
    double v = any_own ? a.own : a.external;
    if (v > best) best = v, chosen = &a;
  }
  s.valid = true;
  s.used = chosen->total;
  s.external = chosen->external;
  s.has_external = chosen->has_external;
  return s;
}

GpuLoadSample GpuLoadSampler::collect(uint64_t now_ns) {
  table_.clear();
  const char* no_data = "unsupported";
  if (!unsupported_) {
    if (!opened_ && !has_drm_devices(root_)) {
      // This lasts for the sampler's lifetime: later calls skip the scan.
      unsupported_ = true;
    } else {
      auto clients = scan_clients(root_, self_pid_);
      if (!clients) {
        // The previous counters and time are kept, so the next successful scan measures over the
        // longer interval.
        no_data = "error";
      } else {
        std::map<ClientEngine, uint64_t> busy;
        double wall = double(now_ns - previous_ns_);
        for (const DrmClient& c : *clients) {
          for (const auto& [engine, ns] : c.busy_ns) {
            ClientEngine key{c.adapter, c.id, engine};
            auto now_busy = static_cast<uint64_t>(ns);
            busy[key] = now_busy;
            auto prev = previous_busy_ns_.find(key);
            double fraction = 0;
            // A new client or a counter that went backwards contributes 0, which also prevents an
            // unsigned wrap. 400 ms of work in 1 s gives 0.4.
            if (opened_ && prev != previous_busy_ns_.end() && now_busy >= prev->second && wall > 0)
              fraction = double(now_busy - prev->second) / wall;
            table_.record(c.adapter, engine, c.own, fraction);
          }
        }
        // Replacing the whole map also forgets clients that have gone.
        previous_busy_ns_ = std::move(busy);
        previous_ns_ = now_ns;
        if (!opened_) {
          opened_ = true;
          table_.clear();
          return GpuLoadSample{};  // the first collection only sets the baseline
        }
      }
    }
  }
  return choose_gpu_sample(aggregate_gpu_adapters(table_), &sample_counter_, no_data);
}

GpuLoadMonitor::GpuLoadMonitor(std::filesystem::path root, int self_pid, std::function<uint64_t()> now_ms)
    : sampler_(std::move(root), self_pid), now_ms_(std::move(now_ms)) {}

GpuLoadMonitor::~GpuLoadMonitor() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep. The join then waits for a running scan to end.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

GpuLoadSample GpuLoadMonitor::poll() {
  // A failed thread start is caught inside the call, so it counts as done and is not tried again;
  // later polls keep answering "error".
  std::call_once(started_, [this] {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      published_.reason = "error";
    }
  });
  GpuLoadSample copy;
  uint64_t age = 0;
  {
    std::lock_guard lock(mutex_);
    uint64_t now = now_ms_();
    copy = published_;
    // Holds the time of the oldest unanswered poll, and zero means none. Later polls leave it
    // alone: one at 1000 still unanswered at 7000 has age 6000, over the limit.
    if (watchdog_ms_ == 0)
      watchdog_ms_ = now;
    else
      age = now - watchdog_ms_;
    requested_ = true;
  }
  wake_.notify_one();
  if (age > kStaleAfterMs) return GpuLoadSample{.valid = false, .used = 0, .reason = "error"};
  return copy;
}

bool GpuLoadMonitor::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Both flags are needed: a request is pending first and busy once taken. False means the limit
  // passed first.
  return idle_.wait_for(lock, limit, [this] { return !requested_ && !busy_; });
}

void GpuLoadMonitor::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      busy_ = true;
    }
    uint64_t now_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
    // Runs without the lock, so a slow scan does not hold up poll().
    GpuLoadSample sample = sampler_.collect(now_ns);
    {
      std::lock_guard lock(mutex_);
      published_ = sample;
      // A poll that arrived during the scan is still waiting, so its watchdog restarts from now
      // instead of being cleared.
      watchdog_ms_ = requested_ ? now_ms_() : 0;
      busy_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace rovuvirod::connector

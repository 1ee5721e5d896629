/*
 * Turns the kernel's cumulative processor times into a load figure. Each sample picks the
 * processors from sysfs, reads their counters from /proc/stat, then takes the mutex, compares them
 * with the counters kept from the previous call and stores the new ones. A single sample gives no
 * load, so the first call only stores its counters and answers as not valid.
 */
#include "cpu_load.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>

#include "json_text.h"
#include "probe_files.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;

struct Times {
  uint64_t busy = 0, total = 0;
};

// Per-processor times from /proc/stat, indexed by processor number.
std::vector<std::optional<Times>> read_stat(const fs::path& root) {
  std::vector<std::optional<Times>> out;
  auto text = read_text(root / "proc/stat", 1 << 20);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The summary row has a space after "cpu", so asking for a digit there keeps only the rows of
    // single processors.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    size_t cpu;
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    uint64_t v[8] = {};
    if (!(fields >> cpu) || cpu >= (1u << 16)) continue;
    for (uint64_t& x : v) fields >> x;
    if (fields.fail()) continue;
    Times t;
    // With user 100, system 50, idle 800, iowait 50 and the rest 0, busy is 150 and total is 1000.
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    // Numbers missing from the file stay nullopt, which sample() tells apart from a processor with
    // zero times.
    if (out.size() <= cpu) out.resize(cpu + 1);
    out[cpu] = t;
  }
  return out;
}

}  // namespace

std::vector<int> performance_cpus(const fs::path& root) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  auto online_text = read_line(cpu_dir / "online");
  auto online = online_text ? parse_cpu_list(*online_text) : std::nullopt;
  if (!online) return {};

  std::vector<int64_t> capacity;
  for (int cpu : *online) {
    auto c = read_integer(cpu_dir / ("cpu" + std::to_string(cpu)) / "cpu_capacity");
    // One unreadable capacity makes the sizes differ below, so a partial list is never used to
    // pick processors.
    if (!c) break;
    capacity.push_back(*c);
  }
  if (capacity.size() == online->size() && !capacity.empty()) {
    int64_t best = *std::max_element(capacity.begin(), capacity.end());
    std::vector<int> out;
    for (size_t i = 0; i < capacity.size(); ++i)
      if (capacity[i] == best) out.push_back((*online)[i]);
    return out;
  }
  if (auto core_text = read_line(root / "sys/devices/cpu_core/cpus")) {
    if (auto cores = parse_cpu_list(*core_text)) {
      std::vector<int> out;
      // set_intersection needs both lists in ascending order.
      std::set_intersection(cores->begin(), cores->end(), online->begin(), online->end(),
                            std::back_inserter(out));
      if (!out.empty()) return out;
    }
  }
  return *online;
}

char* cpu_load_json(const CpuLoadAnswer& answer) {
  JsonText j;
  j.put_double("used", "%.17g", answer.used);
  j.put_int("count", answer.count);
  j.put_bool("valid", answer.valid);
  return j.finish();
}

CpuLoadAnswer CpuLoadProbe::sample() {
  CpuLoadAnswer answer;
  std::vector<int> cpus = performance_cpus(root_);
  answer.count = static_cast<int64_t>(cpus.size());
  if (cpus.empty()) return answer;
  auto stat = read_stat(root_);
  std::vector<uint64_t> busy, total;
  busy.reserve(cpus.size()), total.reserve(cpus.size());
  for (int cpu : cpus) {
    // A processor the kernel does not report ends the call; the previous sample stays.
    if (static_cast<size_t>(cpu) >= stat.size() || !stat[cpu]) return answer;
    busy.push_back(stat[cpu]->busy);
    total.push_back(stat[cpu]->total);
  }
  std::lock_guard lock(mutex_);
  if (busy_.size() == busy.size()) {
    for (size_t i = 0; i < busy.size(); ++i) {
      // No time has passed on this processor, and dividing by zero is avoided.
      if (total[i] == total_[i]) continue;
      // Busy 150 to 200 while total goes 1000 to 1100 adds 0.5; the sum may exceed 1, with each
      // processor adding its own share.
      answer.used += double(busy[i] - busy_[i]) / double(total[i] - total_[i]);
    }
    answer.valid = true;
  }
  busy_ = std::move(busy);
  total_ = std::move(total);
  return answer;
}

}  // namespace rovuvirod::connector

// The platform-independent part of confinement: the summary line, the memory
// limit arithmetic and the self-test's choice of what to probe.
#include <cstdlib>

#include "rovuvirod/platform/job/confinement.h"

namespace rovuvirod::platform::job {

bool can_list_directory(const std::string& path);  // confinement_linux.cpp

namespace {

// Tests the room left before adding, since the sum itself would wrap: with b = 10, any a above
// UINT64_MAX - 10 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Applies every measure in list order and carries on after a failure. Order matters: the Linux
// table ends with the filter, which refuses PR_SET_DUMPABLE.
ConfinementSummary confine_process(const std::vector<Measure>& measures) {
  ConfinementSummary summary;
  for (const auto& measure : measures) {
    int err = measure.apply();
    if (err == 0)
      summary.held.emplace_back(measure.held_name);
    else
      summary.failed.push_back(std::string(measure.failure_label) + ": error " + std::to_string(err));
  }
  return summary;
}

std::string summary_line(const ConfinementSummary& summary) {
  std::string line = "confinement linux held [" + join(summary.held, " ") + "]";
  if (!summary.failed.empty()) line += " failed [" + join(summary.failed, "; ") + "]";
  line += '\n';
  return line;
}

// The limit plus a seventh plus 512 MiB: 7 GiB becomes 8.5 GiB. A huge limit saturates at
// UINT64_MAX, which apply_memory_limit() turns into RLIM_INFINITY.
uint64_t hard_memory_limit(uint64_t limit) {
  return saturating_add(saturating_add(limit, limit / 7), uint64_t{512} << 20);
}

std::optional<std::string> self_test_open_path(bool claimed) {
  if (!claimed) return std::nullopt;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string probe(home);
  // A sandbox container folder is no proof either way.
  if (probe.find("/Library/Containers/") != std::string::npos) return std::nullopt;
  // A folder that cannot be listed even now would prove nothing if it failed later.
  if (probe.empty() || !can_list_directory(probe)) return std::nullopt;
  return probe;
}

}  // namespace rovuvirod::platform::job

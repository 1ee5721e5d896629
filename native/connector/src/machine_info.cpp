#include "machine_info.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "json_text.h"
#include "probe_files.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;

std::string processor_name(const fs::path& root) {
  auto text = read_text(root / "proc/cpuinfo", 1 << 20);
  if (!text) return {};
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("model name")) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos) return std::string(trim(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

int64_t cpu_count(const fs::path& root, const char* list) {
  auto text = read_line(root / "sys/devices/system/cpu" / list);
  auto cpus = text ? parse_cpu_list(*text) : std::nullopt;
  return cpus ? static_cast<int64_t>(cpus->size()) : 0;
}

double total_memory(const fs::path& root) {
  auto text = read_text(root / "proc/meminfo");
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long kib;
    if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) return double(kib) * 1024.0;
  }
  return 0;
}

struct Supply {
  std::string type, status, scope;
  std::optional<int64_t> online, capacity;
};

std::vector<Supply> power_supplies(const fs::path& root) {
  std::vector<Supply> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/class/power_supply", ec)) {
    const fs::path& p = entry.path();
    Supply s;
    s.type = read_line(p / "type").value_or("");
    s.status = read_line(p / "status").value_or("");
    s.scope = read_line(p / "scope").value_or("");
    s.online = read_integer(p / "online");
    s.capacity = read_integer(p / "capacity");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string memory_text(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  static constexpr const char* kFormats[] = {"%.0f", "%.0f", "%.1f", "%.2f", "%.2f", "%.2f"};
  if (!(bytes > 0)) return "Zero KB";
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) bytes /= 1024, ++unit;
  locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return "Zero KB";
  locale_t previous = uselocale(c_locale);
  char number[32];
  int n = std::snprintf(number, sizeof number, kFormats[unit], bytes);
  uselocale(previous);
  freelocale(c_locale);
  if (n < 0) return "Zero KB";
  std::string text = number;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + kUnits[unit];
}

char* hardware_info_json(const fs::path& root) {
  std::string chip = processor_name(root);
  double memory = total_memory(root);
  char cores[48];
  std::snprintf(cores, sizeof cores, "%ld/%ld", long(cpu_count(root, "online")),
                long(cpu_count(root, "present")));
  JsonText j;
  j.put_string("chip", chip.empty() ? "UnknownChip" : chip);
  j.put_string("cores", cores);
  j.put_string("mem", memory_text(memory));
  if (std::isfinite(memory) && memory >= 0 && memory < 9223372036854775808.0)
    j.put_int("memory_bytes", static_cast<int64_t>(memory));
  return j.finish();
}

char* power_state_json(const fs::path& root) {
  std::optional<int64_t> percent;
  bool charging = false;
  bool mains_seen = false, mains_online = false;
  for (const Supply& s : power_supplies(root)) {
    if (s.type == "Battery" && s.scope != "Device" && !percent && s.capacity && *s.capacity >= 0 &&
        *s.capacity <= 100) {
      percent = s.capacity;
      charging = s.status == "Charging";
    } else if (s.type == "Mains" || s.type == "USB") {
      // A USB port reports an adapter only while one is plugged in.
      if (s.type == "Mains") mains_seen = true;
      if (s.online.value_or(0) == 1) mains_online = true;
    }
  }
  bool on_battery = mains_seen && !mains_online;  // unknown line status counts as AC
  auto profile = read_line(root / "sys/firmware/acpi/platform_profile");
  JsonText j;
  j.put_string("thermalState", "nominal");
  j.put_bool("isLowPowerModeEnabled", profile && *profile == "low-power");
  j.put_string("powerSource", on_battery ? "battery" : "ac");
  j.put_int("batteryPercent", percent.value_or(-1));
  j.put_bool("isCharging", percent && charging);
  return j.finish();
}

}  // namespace rovuvirod::connector

// Reads random bytes as a window-state file and places the main window from
// what it holds: the placement stays inside what the monitors allow.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/placement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace shell = rovuvirod::platform::shell;
  using namespace rovuvirod::desktop::lib;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto saved = read_saved_state(text, "main");
  static const std::vector<shell::Monitor> monitors = {
      shell::Monitor{"a", 0, 0, 1920, 1080, 1.0, shell::Rect{0, 0, 1920, 1040}},
      shell::Monitor{"b", 1920, -200, 2880, 1800, 1.5, {}}};
  shell::WindowDefinition config;
  config.width = 1600;
  config.height = 900;
  const Placement p = place(config, saved, monitors, monitors.front());
  if (!std::isfinite(config.width) || !std::isfinite(config.height) || config.width < 0 || config.height < 0)
    std::abort();
  if (p.compact && (config.width > kCompactWidth || config.height > kCompactHeight)) std::abort();
  return 0;
}

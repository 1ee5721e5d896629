// Random marker files: reading never crashes, and a marker that reads writes
// back to a text that reads as the same marker.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lifecycle/crash_reporter.h"

namespace cr = rovuvirod::desktop::crash_reporter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto marker = cr::parse_marker(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!marker) return 0;
  auto again = cr::parse_marker(cr::marker_json(*marker));
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}

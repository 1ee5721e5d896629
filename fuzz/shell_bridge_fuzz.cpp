// Parses random bytes as a page's bridge message; an accepted invoke
// survives a write and a second parse unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/platform/shell_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bridge = rovuvirod::platform::shell::bridge;
  auto invoke = bridge::parse_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!invoke) return 0;
  auto again = bridge::parse_page_message(bridge::invoke_message(*invoke));
  if (!again || again->id != invoke->id || again->cmd != invoke->cmd || again->payload != invoke->payload)
    std::abort();
  return 0;
}

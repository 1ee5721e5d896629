// Reads random bytes as a later start's message to the first instance; an
// accepted message survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/platform/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace shell = rovuvirod::platform::shell;
  auto start = shell::parse_second_start(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!start) return 0;
  auto again = shell::parse_second_start(shell::second_start_message(*start));
  if (!again || again->args != start->args || again->cwd != start->cwd) std::abort();
  return 0;
}

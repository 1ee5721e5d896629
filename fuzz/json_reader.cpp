// Strict JSON reader: random bytes either fail cleanly or parse to a value
// that the writer renders and the reader reads back to the same value and text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/common/json_value.h"

using namespace rovuvirod::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_value(text, {.max_bytes = 1 << 20, .max_depth = 64});
  if (!value) {
    if (value.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string written = write_json_value(*value);
  auto again = parse_json_value(written, {.max_bytes = 1 << 22, .max_depth = 64});
  if (!again || *again != *value) std::abort();
  if (write_json_value(*again) != written) std::abort();
  return 0;
}

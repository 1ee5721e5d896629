// Strict JSON reader: random bytes either fail cleanly or parse to a value
// that the writer renders and the reader reads back to the same value and text;
// read with repeated keys allowed, they give the same value or one without repeats.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/common/json_value.h"

using namespace rovuvirod::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_value(text, {.max_bytes = 1 << 20, .max_depth = 64});
  // Read with repeats allowed: what the strict reader reads comes out the
  // same, and what comes out holds no repeat the strict reader would refuse.
  JsonRepeats repeats;
  auto lenient = parse_json_value(text, {.max_bytes = 1 << 20, .max_depth = 64}, repeats);
  if (value && (!lenient || *lenient != *value)) std::abort();
  if (lenient && !parse_json_value(write_json_value(*lenient), {.max_bytes = 1 << 22, .max_depth = 64}))
    std::abort();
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

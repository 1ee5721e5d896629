// The carried report reader: whatever reads back is written and read again
// to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/report_json.h"
#include "rovuvirod/common/json_value.h"

using namespace rovuvirod::scene::job;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = rovuvirod::common::parse_json_value(
      std::string_view(reinterpret_cast<const char*>(data), size), {.max_bytes = 1u << 20, .max_depth = 64});
  if (!value) return 0;
  auto report = read_wire_report(*value);
  if (!report) return 0;
  std::string text = scene_report_write(*report);
  auto again = read_wire_report(report_to_json_value(*report));
  // Non-finite reals are written as null and no longer read back.
  if (again && scene_report_write(*again) != text) std::abort();
  return 0;
}

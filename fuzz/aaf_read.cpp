// The AAF file reader behind --read: any bytes give a dump or an error,
// never a crash, a hang or unbounded memory.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "dump.h"
#include "rovuvirod/platform/aaf/model.h"
#include "support.h"

using namespace rovuvirod::aaf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  auto file = rovuvirod::platform::aaf::File::open_bytes(std::span(data, size));
  if (!file) {
    if (!rovuvirod::platform::aaf::failed(file.error())) std::abort();
    return 0;
  }
  try {
    std::string text = dump_file(**file).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    if (text.empty()) std::abort();
  } catch (const Failure&) {
  } catch (const nlohmann::json::type_error&) {
  }
  return 0;
}

// Reads random bytes as a share's index file: a readable file writes back in
// the fixed form, and that form reads back as the same index.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file_streaming/records/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop::file_streaming;
  auto index = parse_index(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) return 0;
  auto text = serialize_index(*index);
  auto back = parse_index(text);
  if (!back || !(*back == *index) || back->children != index->children) std::abort();
  if (serialize_index(*back) != text) std::abort();
  return 0;
}

// Control frames: any line classifies into a frame or one error; a frame
// encodes to a line that classifies back into the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::blobs::json_rpc;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto frame = classify_control_frame(line);
  if (!frame) {
    if (frame.error().message.empty()) std::abort();
    return 0;
  }
  (void)debug_frame(*frame);
  const std::string encoded = encode_control_frame(*frame);
  if (encoded.find('\n') != std::string::npos) std::abort();
  auto back = classify_control_frame(encoded);
  if (!back || !(*back == *frame)) std::abort();
  return 0;
}

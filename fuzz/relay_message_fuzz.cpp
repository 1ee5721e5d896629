// Relay messages: any bytes decode as one message that encodes back to the
// same bytes, or are refused.
#include <cstdint>
#include <cstdlib>

#include "rovuvirod/platform/relay_protocol.h"

using namespace rovuvirod::platform::transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Decoded d = decode(in);
  if (d.status != Decoded::Status::message) return 0;
  if (d.consumed < 3 || d.consumed > size) std::abort();
  std::vector<uint8_t> again;
  encode(again, d.message);
  if (!std::equal(again.begin(), again.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(d.consumed))) {
    std::abort();
  }
  return 0;
}

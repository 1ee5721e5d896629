// DCEP: any bytes decode or are refused; a decoded message encodes back to
// the same bytes.
#include <cstdint>
#include <cstdlib>

#include "dcep.h"

using namespace rovuvirod::platform::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = dcep::decode(in);
  if (!m) return 0;
  std::vector<uint8_t> again =
      std::holds_alternative<dcep::Open>(*m) ? dcep::encode(std::get<dcep::Open>(*m)) : dcep::encode_ack();
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  return 0;
}

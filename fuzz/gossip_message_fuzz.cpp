// Gossip messages: any payload decodes or fails with a text; a message that
// decodes encodes back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gossip_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::blobs::gossip;
  auto message = decode_gossip(std::span<const uint8_t>(data, size));
  if (!message) {
    if (message.error().message.empty()) std::abort();
    return 0;
  }
  const auto bytes = encode(*message);
  auto back = decode_gossip(bytes);
  if (!back || !(*back == *message)) std::abort();
  return 0;
}

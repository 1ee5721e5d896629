// mDNS packets: any datagram parses or fails with a text; a parsed message
// encodes to a packet that parses back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::blobs::mdns;
  auto message = decode(std::span<const uint8_t>(data, size));
  if (!message) {
    if (message.error().message.empty()) std::abort();
    return 0;
  }
  (void)info_of(message->answers.empty() ? std::vector<std::string>{} : message->answers.front().txt);
  const auto packet = encode(*message);
  auto back = decode(packet);
  if (!back || !(*back == *message)) std::abort();
  return 0;
}

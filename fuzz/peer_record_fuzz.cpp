// Peer and original-transfer records: the first byte picks the decoder; any
// payload decodes or fails with a text, and a record that decodes encodes to
// bytes that decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "origin_message.h"
#include "peer_wire.h"

namespace {

template <class Decode>
void check(std::span<const uint8_t> payload, Decode decode) {
  auto record = decode(payload);
  if (!record) {
    if (record.error().message.empty()) std::abort();
    return;
  }
  (void)to_text(*record);
  const auto bytes = encode(*record);
  auto back = decode(std::span<const uint8_t>(bytes));
  if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::blobs;
  if (size == 0) return 0;
  const std::span<const uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      check(payload, [](std::span<const uint8_t> p) { return peer_wire::decode_hello(p); });
      break;
    case 1:
      check(payload, [](std::span<const uint8_t> p) { return peer_wire::decode_answer(p); });
      break;
    case 2:
      check(payload, [](std::span<const uint8_t> p) { return peer_wire::decode_request(p); });
      break;
    case 3:
      check(payload, [](std::span<const uint8_t> p) { return peer_wire::decode_response(p); });
      break;
    default:
      check(payload, [](std::span<const uint8_t> p) { return origin::decode_origin(p); });
      break;
  }
  return 0;
}

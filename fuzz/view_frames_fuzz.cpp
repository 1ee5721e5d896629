// View sessions: the protocol engine fed a remote viewer's messages, with a
// channel of varying room and relays that answer or end as the input says.
// Whatever comes in, every frame written is a whole frame within the size
// limit and the requests in flight stay within their bound.
//
// Input: a sequence of steps, each an opcode byte and its operands:
//   0: a message (2-byte big-endian length, then that many bytes)
//   1: a send step with room for N frames (1 byte)
//   2: relay R (1 byte) queues a frame of kind K (1 byte) with N bytes (1 byte)
//   3: relay R (1 byte) ends
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "view_peer.h"

using namespace rovuvirod;
using namespace rovuvirod::blobs::view_peer;

namespace {

struct Input {
  std::span<const uint8_t> rest;
  bool empty() const { return rest.empty(); }
  uint8_t byte() {
    if (rest.empty()) return 0;
    uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<uint32_t, RelayStart> relays;
  auto [wake_tx, wake_rx] = common::async::channel<char>(1);
  {
    ViewProtocol engine(
        [&relays](RelayStart s) -> RelayAbort {
          uint32_t id = s.request_id;
          relays.insert_or_assign(id, std::move(s));
          return [&relays, id] { relays.erase(id); };
        },
        std::move(wake_tx));

    Input in{{data, size}};
    while (!in.empty()) {
      switch (in.byte() % 4) {
        case 0: {
          size_t n = size_t{in.byte()} << 8;
          n |= in.byte();
          engine.on_message(in.take(n));
          break;
        }
        case 1: {
          size_t room = in.byte();
          size_t taken = 0;
          auto st = engine.send_step([&](std::span<const uint8_t> f) -> common::Result<ChannelWrite> {
            if (f.size() < kMinViewFrame || f.size() > kMaxViewFrame) std::abort();
            if (taken == room) return ChannelWrite::not_now;
            ++taken;
            return ChannelWrite::accepted;
          });
          if (!st) std::abort();  // the writer never fails
          break;
        }
        case 2: {
          uint8_t r = in.byte();
          uint8_t kind = in.byte();
          std::vector<uint8_t> payload(in.byte(), 'x');
          if (relays.empty()) break;
          auto it = std::next(relays.begin(), r % relays.size());
          Frame f = encode_frame(kind % 8, it->first, payload);
          (void)it->second.frames.try_send(f);
          break;
        }
        case 3: {
          uint8_t r = in.byte();
          if (relays.empty()) break;
          // The relay ends: its queue closes and its task is gone.
          relays.erase(std::next(relays.begin(), r % relays.size()));
          break;
        }
      }
      if (engine.in_flight() > kMaxRequestsInFlight) std::abort();
    }
  }
  return 0;
}

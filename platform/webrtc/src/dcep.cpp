/*
 * Converts the messages that open a data channel between bytes and structs. `decode` picks the
 * message by its first byte and accepts only an exact length, while `encode` writes the same
 * layout, numbers high byte first, so an `Open` of a known type comes back equal. No state is kept
 * between calls.
 */
#include "dcep.h"

namespace rovuvirod::platform::webrtc::dcep {

using common::ErrorKind;
using common::fail;
using common::Result;

namespace {

// Checked before the cast in `decode`, so that an `Open` read from the wire holds only named
// channel types.
bool known_type(uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      return true;
    default:
      return false;
  }
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<Message> decode(std::span<const uint8_t> b) {
  if (b.empty()) return fail(ErrorKind::invalid_argument, "dcep: empty message");
  if (b[0] == kMessageAck) {
    if (b.size() != 1) return fail(ErrorKind::invalid_argument, "dcep: bytes after ACK");
    return Ack{};
  }
  if (b[0] != kMessageOpen) return fail(ErrorKind::invalid_argument, "dcep: unknown message type");
  if (b.size() < kOpenFixedSize) return fail(ErrorKind::invalid_argument, "dcep: OPEN is truncated");
  if (!known_type(b[1])) return fail(ErrorKind::invalid_argument, "dcep: unknown channel type");
  Open o;
  o.channel_type = static_cast<ChannelType>(b[1]);
  o.priority = static_cast<uint16_t>(b[2] << 8 | b[3]);
  // Widening first matters: a plain byte is promoted to a signed int, which a shift by 24 could
  // overflow.
  o.reliability = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
  size_t label = size_t{b[8]} << 8 | b[9];
  size_t protocol = size_t{b[10]} << 8 | b[11];
  size_t rest = b.size() - kOpenFixedSize;
  // The sum is at most 2 * 65535, so it can't wrap. A 15-byte message leaves `rest` = 3: label 2
  // and protocol 1 fit, while 2 and 2 are truncated.
  if (label + protocol > rest) return fail(ErrorKind::invalid_argument, "dcep: OPEN is truncated");
  if (label + protocol < rest) return fail(ErrorKind::invalid_argument, "dcep: bytes after OPEN");
  o.label.assign(reinterpret_cast<const char*>(b.data()) + kOpenFixedSize, label);
  o.protocol.assign(reinterpret_cast<const char*>(b.data()) + kOpenFixedSize + label, protocol);
  return o;
}

std::vector<uint8_t> encode(const Open& o) {
  // The lengths travel in 16 bits, and the casts below would silently cut a longer one.
  ROVU_CHECK(o.label.size() <= 0xFFFF && o.protocol.size() <= 0xFFFF, "dcep: label or protocol too long");
  std::vector<uint8_t> out;
  out.reserve(kOpenFixedSize + o.label.size() + o.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(static_cast<uint8_t>(o.channel_type));
  put16(out, o.priority);
  put16(out, static_cast<uint16_t>(o.reliability >> 16));
  put16(out, static_cast<uint16_t>(o.reliability));
  put16(out, static_cast<uint16_t>(o.label.size()));
  put16(out, static_cast<uint16_t>(o.protocol.size()));
  out.insert(out.end(), o.label.begin(), o.label.end());
  out.insert(out.end(), o.protocol.begin(), o.protocol.end());
  return out;
}

std::vector<uint8_t> encode_ack() {
  return {kMessageAck};
}

}  // namespace rovuvirod::platform::webrtc::dcep

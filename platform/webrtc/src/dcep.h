// The data channel establishment protocol (DCEP): the OPEN message a peer
// sends on a new SCTP stream and the ACK that confirms it, plus the payload
// protocol identifiers that tell the kinds of SCTP user messages apart.
//
// The decoder reads hostile bytes: the fixed part is checked before the label
// and protocol lengths are trusted, and bytes beyond them are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::webrtc::dcep {

// SCTP payload protocol identifiers.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinaryPartial = 52;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringPartial = 54;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;
inline constexpr size_t kOpenFixedSize = 12;

enum class ChannelType : uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  partial_reliable_rexmit = 0x01,
  partial_reliable_rexmit_unordered = 0x81,
  partial_reliable_timed = 0x02,
  partial_reliable_timed_unordered = 0x82,
};

struct Open {
  ChannelType channel_type = ChannelType::reliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;  // retransmissions or milliseconds, by type
  std::string label;
  std::string protocol;

  bool unordered() const { return static_cast<uint8_t>(channel_type) & 0x80; }
  friend bool operator==(const Open&, const Open&) = default;
};

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using Message = std::variant<Open, Ack>;

common::Result<Message> decode(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode(const Open& open);
std::vector<uint8_t> encode_ack();

}  // namespace rovuvirod::platform::webrtc::dcep

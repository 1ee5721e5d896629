// The messages of our gossip protocol on "/kelv-gossip/1" connections.
//
// The dialler of a gossip connection opens one bidirectional stream; both
// sides send frames on it (wire.h framing), each at most 16384 bytes of
// payload holding one message:
//   0 Join  { topic[32] }                   be a neighbour on the topic
//   1 Leave { topic[32] }                   no longer one
//   2 Data  { topic[32], id[32], content }  a broadcast, flooded to neighbours
// A message's id (random, chosen by its author) lets every device deliver
// and forward it once.
//
// Decoding takes outside bytes (see wire.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "rovuvirod/common/error.h"
#include "wire.h"

namespace rovuvirod::blobs::gossip {

using TopicId = std::array<uint8_t, 32>;
using MessageId = std::array<uint8_t, 32>;

// Largest frame payload, and largest broadcast content (what fits in a Data
// message of that size, with room to spare).
inline constexpr uint32_t kMaxMessageSize = 16384;
inline constexpr size_t kMaxPayload = 15360;

namespace gossip_message {
struct Join {
  TopicId topic{};
  friend bool operator==(const Join&, const Join&) = default;
};
struct Leave {
  TopicId topic{};
  friend bool operator==(const Leave&, const Leave&) = default;
};
struct Data {
  TopicId topic{};
  MessageId id{};
  wire::Bytes content;
  friend bool operator==(const Data&, const Data&) = default;
};
}  // namespace gossip_message

struct GossipMessage {
  using Join = gossip_message::Join;
  using Leave = gossip_message::Leave;
  using Data = gossip_message::Data;
  std::variant<Join, Leave, Data> v;
  friend bool operator==(const GossipMessage&, const GossipMessage&) = default;
};

wire::Bytes encode(const GossipMessage& m);
common::Result<GossipMessage> decode_gossip(std::span<const uint8_t> payload);

}  // namespace rovuvirod::blobs::gossip

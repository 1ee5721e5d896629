/*
 * Turns gossip messages into frame payloads and back, using the variant's index as the tag that
 * tells the receiver which fields follow.
 */
#include "gossip_wire.h"

namespace rovuvirod::blobs::gossip {

wire::Bytes encode(const GossipMessage& m) {
  wire::Encoder e;
  // The order of the alternatives in GossipMessage is therefore part of the protocol; reordering
  // them would break peers.
  e.variant(static_cast<uint32_t>(m.v.index()));
  std::visit(
      [&](const auto& q) {
        e.fixed(q.topic);
        if constexpr (std::is_same_v<std::decay_t<decltype(q)>, GossipMessage::Data>) {
          e.fixed(q.id);
          e.bytes(q.content);
        }
      },
      m.v);
  return e.take();
}

common::Result<GossipMessage> decode_gossip(std::span<const uint8_t> payload) {
  wire::Decoder d(payload);
  auto index = d.variant(3);
  if (!index) return std::unexpected(std::move(index).error());
  auto topic = d.fixed<32>();
  if (!topic) return std::unexpected(std::move(topic).error());
  if (*index == 0) return GossipMessage{GossipMessage::Join{*topic}};
  if (*index == 1) return GossipMessage{GossipMessage::Leave{*topic}};
  // Only index 2 should get here, which relies on variant(3) refusing larger values.
  auto id = d.fixed<32>();
  if (!id) return std::unexpected(std::move(id).error());
  auto content = d.bytes();
  if (!content) return std::unexpected(std::move(content).error());
  return GossipMessage{GossipMessage::Data{*topic, *id, std::move(*content)}};
}

}  // namespace rovuvirod::blobs::gossip

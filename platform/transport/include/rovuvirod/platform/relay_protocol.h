// The relay protocol: how an endpoint reaches another through a relay
// server when no direct path works.
//
// Every relayed connection is one TCP connection from each endpoint to the
// relay, joined by the relay after a short exchange of messages; from then
// on the relay copies bytes both ways and sees only the endpoints' TLS
// records, so relayed connections stay end-to-end encrypted and
// authenticated.
//
// Messages before the join: type (1 byte), payload length (2 bytes,
// big-endian, at most kMaxPayload), payload.
//   REGISTER  (1) endpoint id [32], token length [1], token       endpoint -> relay (home relay session)
//   CHALLENGE (2) nonce [32]                                       relay -> endpoint
//   PROOF     (3) Ed25519 signature [64] over kProofContext ‖ nonce endpoint -> relay
//   READY     (4) empty                                            relay -> endpoint (registered, or joined)
//   INCOMING  (5) session [16]                                     relay -> registered endpoint
//   ACCEPT    (6) session [16]                                     endpoint -> relay (new TCP connection)
//   CONNECT   (7) endpoint id [32], token length [1], token        dialler -> relay (new TCP connection)
//   REFUSED   (8) reason text                                      relay -> endpoint
//   PING      (9) empty, PONG (10) empty                           on the home relay session
// A relay URL names the relay's TCP address: "http://host:port/".
//
// The decoder treats its input as hostile: lengths are checked against the
// cap and the bytes present before anything is taken; each message type has
// its exact payload shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::transport::relay {

inline constexpr size_t kMaxPayload = 512;
inline constexpr size_t kMaxToken = 255;
inline constexpr size_t kSessionSize = 16;
// What an endpoint signs to prove its id to a relay; nothing else this
// system signs starts with it.
inline constexpr std::string_view kProofContext = "rovuvirod relay registration proof v1\n";

enum class Type : uint8_t {
  register_endpoint = 1,
  challenge = 2,
  proof = 3,
  ready = 4,
  incoming = 5,
  accept = 6,
  connect = 7,
  refused = 8,
  ping = 9,
  pong = 10,
};

struct Message {
  Type type = Type::ready;
  std::array<uint8_t, 32> id{};         // REGISTER, CONNECT
  std::string token;                    // REGISTER, CONNECT
  std::array<uint8_t, 32> nonce{};      // CHALLENGE
  std::array<uint8_t, 64> signature{};  // PROOF
  std::array<uint8_t, 16> session{};    // INCOMING, ACCEPT
  std::string reason;                   // REFUSED

  friend bool operator==(const Message&, const Message&) = default;
};

struct Decoded {
  enum class Status : uint8_t { message, need_more, error } status;
  Message message;
  size_t consumed = 0;
  std::string error;
};

Decoded decode(std::span<const uint8_t> in);
void encode(std::vector<uint8_t>& out, const Message& message);

// The bytes an endpoint signs for a challenge.
std::vector<uint8_t> proof_message(std::span<const uint8_t, 32> nonce);

// Host and port of a relay URL ("http://127.0.0.1:3340/").
struct RelayAddress {
  std::string host;
  uint16_t port = 0;
};
common::Result<RelayAddress> parse_relay_url(std::string_view url);

}  // namespace rovuvirod::platform::transport::relay

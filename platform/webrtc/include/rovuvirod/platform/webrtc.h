// The least WebRTC a browser needs to open a data channel to this side.
//
// A PeerConnection answers one SDP offer as an ICE-lite agent with host UDP
// candidates only, answers the remote agent's connectivity checks, runs the
// DTLS 1.2 server whose client certificate must match the offer's
// fingerprint, carries SCTP over DTLS and opens the data channels the remote
// side announces with DCEP. Nothing here touches a socket or a clock: the
// owner feeds received datagrams and the current instant in, and takes
// datagrams to send, events and the next timeout out ("sans-I/O"), so the
// same object runs under any socket loop and in tests.
//
// Ownership and threads: a PeerConnection is move-only and used by one task at
// a time. The SCTP stack underneath is one per process (its own threads off,
// its timers driven by the connections' timeouts); its calls are serialised
// by a process-wide lock, so connections on different threads are safe.
//
// This side is always the answerer, the ICE-controlled agent and the DTLS
// server (answer "a=setup:passive"); an offer that asks otherwise is refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::webrtc {

using Instant = std::chrono::steady_clock::time_point;

// An IP address and UDP port, without a dependency on a socket library.
struct SocketAddr {
  enum class Family : uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  uint16_t port = 0;

  static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddr v6(std::array<uint8_t, 16> ip, uint16_t port);
  // "127.0.0.1:5000", "[::1]:5000".
  static common::Result<SocketAddr> parse(std::string_view text);
  std::string ip_text() const;    // "127.0.0.1", "::1"
  std::string to_string() const;  // "127.0.0.1:5000", "[::1]:5000"

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

struct PeerOptions {
  // Bytes a data channel may hold queued for sending; a write beyond it is
  // not taken now and is to be retried later.
  size_t max_buffered_amount = 1048576;
  // The largest message this side receives (announced as max-message-size).
  uint32_t max_message_size = 262144;
  // The largest datagram to a peer on this machine (loopback, or an address
  // of one of the host candidates): consecutive DTLS records of the
  // association share datagrams up to this size, as the loopback's MTU
  // allows, since a peer's cost goes by the datagram. 0 sends each record
  // alone, as every other destination gets them.
  size_t local_datagram_bytes = 8192;
  // Connected, then no valid connectivity check for this long: disconnected.
  std::chrono::milliseconds consent_timeout{30000};
  // The fixed parts of the answer; empty means random (tests pin them).
  std::string ice_ufrag;
  std::string ice_password;
};

// A datagram to send from `source` (one of the host candidates) to `destination`.
struct Transmit {
  SocketAddr source;
  SocketAddr destination;
  std::vector<uint8_t> bytes;
};

enum class IceState : uint8_t { checking, connected, completed, disconnected };

struct IceStateChanged {
  IceState state = IceState::checking;
};
struct ChannelOpened {
  uint16_t id = 0;
  std::string label;
  std::string protocol;
};
struct ChannelData {
  uint16_t id = 0;
  bool binary = true;  // false for a text message
  std::vector<uint8_t> bytes;
};
struct ChannelClosed {
  uint16_t id = 0;
};
using Event = std::variant<IceStateChanged, ChannelOpened, ChannelData, ChannelClosed>;

// One step of output: a datagram, an event, or (when nothing else is ready)
// the instant at which `handle_timeout` is next due.
using Output = std::variant<Transmit, Event, Instant>;

enum class WriteOutcome : uint8_t {
  accepted,  // queued for sending
  not_now,   // the channel's send buffer is full; retry after input or a timeout
};

class PeerConnection {
 public:
  // A new peer with its own certificate; `now` starts its clocks.
  static common::Result<PeerConnection> create(const PeerOptions& options, Instant now);

  PeerConnection(PeerConnection&&) noexcept;
  PeerConnection& operator=(PeerConnection&&) noexcept;
  ~PeerConnection();

  // A local host candidate: a UDP socket bound to `address`. Refused for an
  // unspecified address or port 0.
  common::Status add_host_candidate(const SocketAddr& address);

  // Reads the offer and makes the answer. Errors: kind invalid_argument when
  // the text is not SDP this side can read ("line 3: ..."), kind unsupported
  // when it is SDP but asks for something this side does not do (no data
  // channel section, the DTLS client role, no usable fingerprint, ...).
  // Once only, after the host candidates were added.
  common::Result<std::string> accept_offer(std::string_view offer);

  // A datagram that arrived from `source` on the local socket `destination`.
  // An error means the datagram was refused (the connection goes on).
  common::Status handle_input(const SocketAddr& source, const SocketAddr& destination,
                              std::span<const uint8_t> bytes, Instant now);
  // Time moved on to `now`: retransmissions, consent, SCTP timers. An error
  // is a failure of the stack.
  common::Status handle_timeout(Instant now);

  // The next output. Call until it returns an Instant. An error is a failure
  // of the stack.
  common::Result<Output> poll_output(Instant now);

  // Sends one binary message on an open channel. Errors: unknown or closed
  // channel, a message over the remote side's max-message-size, an SCTP
  // failure.
  common::Result<WriteOutcome> write(uint16_t channel, std::span<const uint8_t> message);

  // The fingerprint of this side's certificate as the answer carries it
  // ("sha-256 AB:CD:...").
  std::string local_fingerprint() const;

  // Closes the association and the DTLS session; the last datagrams come out
  // of poll_output, after which `is_closed` holds.
  common::Status close();
  bool is_closed() const;

  struct State;

 private:
  explicit PeerConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rovuvirod::platform::webrtc

// The peer-to-peer endpoint: a device's identity on the network, the place
// where it accepts other devices' connections and from where it dials them.
//
// Connections are TLS 1.3 over TCP, carrying the stream multiplexer of
// transport.h. Each endpoint is named by its Ed25519 public key (its
// endpoint id) and presents a self-signed certificate of that key; a dialler
// refuses a peer whose id is not the one it dialled. The key-exchange offer
// is SecP384r1MLKEM1024, X25519MLKEM768, secp384r1, X25519, secp256r1 by
// default; the two hybrids are this system's own (key_exchange.h).
//
// Reaching another endpoint: its direct addresses are tried first, then its
// relay servers (relay_protocol.h). A connection made through a relay keeps
// trying the direct addresses and moves there when one answers: its path
// changes from the relay to the IP address, streams and all.
//
// Accepting: a TCP connection has a few seconds to send its first TLS record
// whole before a handshake is started for it, and one host (an IPv4
// address, an IPv6 /64) holds at most a share of the places where first
// bytes are awaited, so that silent connections cannot keep a dialler out.
// A connection that waits for its peer holds no read or record buffers.
//
// This transport speaks TCP, not QUIC: it does not interoperate with QUIC
// peers.
//
// Thread safety: every member may be called from any thread. The endpoint's
// tasks run on the executor given to bind(); each connection on a strand of
// its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/key_exchange.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::platform::transport {

// An endpoint's secret key: the 32-byte Ed25519 seed.
using SecretKey = std::array<uint8_t, 32>;

// Reads the key file (exactly 32 bytes, else "bad secret key file length at
// <path>"), or, when there is none, writes a fresh random key to it (parent
// folders created owner-only, the file owner-only and written whole). A file
// that exists but cannot be read fails ("cannot read secret key file ...")
// and is left alone.
common::Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& path);

// The endpoint id of a secret key.
EndpointId endpoint_id_of(const SecretKey& key);

// One relay server as the configuration names it.
struct RelaySettings {
  std::string url;
  bool quic = true;                  // kept as configured; relays are reached over TCP here
  std::optional<std::string> token;  // presented to the relay
  friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

// The relay servers an endpoint may use, shared between the endpoint and
// whoever configures it. Thread-safe.
class RelayMap {
 public:
  RelayMap();
  // Adds the relay, replacing an entry of the same URL.
  void insert(RelaySettings relay);
  bool remove(std::string_view url);
  // In URL order.
  std::vector<RelaySettings> entries() const;
  uint64_t version() const;
  // Waits for a version other than `seen` and gives it.
  asio::awaitable<uint64_t> changed(uint64_t seen);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where to reach an endpoint.
struct EndpointAddr {
  EndpointId id{};
  std::vector<std::string> relay_urls;
  std::vector<asio::ip::tcp::endpoint> direct_addresses;
};

// One of an endpoint's own transport addresses.
struct TransportAddr {
  enum class Kind : uint8_t { ip, relay };
  Kind kind = Kind::ip;
  std::string text;  // "address:port" ("[v6]:port"), or the relay URL
  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
};

struct EndpointOptions {
  SecretKey secret_key{};
  // Protocols accepted, in preference order; a dialler names one.
  std::vector<std::string> alpns;
  std::shared_ptr<RelayMap> relays;  // none: no relay
  std::vector<uint16_t> key_exchange_groups{key_exchange::kDefaultOffer.begin(),
                                            key_exchange::kDefaultOffer.end()};

  // No listening socket: other endpoints reach this one through its relay,
  // and it dials only through relays.
  bool relay_only = false;
  // The port to listen on; when it cannot be bound, an OS-chosen port is
  // taken instead and bind_fallback() says so. None: OS-chosen.
  std::optional<uint16_t> bind_port;
  std::vector<asio::ip::address> bind_addresses{asio::ip::address_v4::any(), asio::ip::address_v6::any()};

  // Per connection: streams the peer may have open at once (by protocol
  // where named), the receive windows, and the time limits.
  uint64_t max_concurrent_bi_streams = 100;
  std::map<std::string, uint64_t, std::less<>> max_concurrent_bi_streams_by_alpn;
  uint64_t stream_window = uint64_t{1} << 20;
  uint64_t connection_window = uint64_t{16} << 20;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  // How long one direct address may take to accept a TCP connection, and
  // the first pause between tries of a relayed connection to go direct
  // (doubling up to a minute).
  std::chrono::milliseconds direct_connect_timeout{3000};
  std::chrono::milliseconds direct_retry_interval{1000};
};

class Endpoint;

// A connection attempt that reached this endpoint. accept() runs its TLS
// handshake; dropping it refuses the attempt.
class Incoming {
 public:
  struct Impl;
  explicit Incoming(std::unique_ptr<Impl> impl);
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Where the attempt came from: the dialler's address, or the relay.
  const Path& path() const;
  asio::awaitable<common::Result<std::shared_ptr<Connection>>> accept();

 private:
  std::unique_ptr<Impl> impl_;
};

class Endpoint {
 public:
  struct Impl;

  static common::Result<std::unique_ptr<Endpoint>> bind(asio::any_io_executor executor,
                                                        EndpointOptions options);
  ~Endpoint();

  EndpointId id() const;
  bool bind_fallback() const;
  bool relay_only() const;
  // The addresses the listeners are bound to (empty in relay-only mode).
  std::vector<asio::ip::tcp::endpoint> bound_addresses() const;

  // The home relay (while registered with it) first, then the direct
  // addresses; watched through a version.
  std::vector<TransportAddr> addresses() const;
  uint64_t addresses_version() const;
  // The next version after `seen`, or none once the endpoint is closed.
  asio::awaitable<std::optional<uint64_t>> addresses_changed(uint64_t seen);

  // Dials the endpoint with the protocol. Fails with the reason text of the
  // last route tried.
  asio::awaitable<common::Result<std::shared_ptr<Connection>>> connect(EndpointAddr address,
                                                                       std::string alpn);
  // The next incoming attempt; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();

  // Stops listening, leaves the home relay, and closes every connection with
  // code 0.
  void close();

 private:
  explicit Endpoint(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovuvirod::platform::transport

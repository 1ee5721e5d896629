// The service's peer-to-peer endpoint: its persistent secret key, its
// options, binding it with the fallback to operating-system ports, and the
// address lookups it consults and publishes to.
//
// `Endpoint` is what the service needs of the endpoint, and
// `EndpointFactory` makes one from its options; `bind_transport` is the real
// one over platform/transport (TLS 1.3 over TCP with our stream
// multiplexer), and tests may put another behind the same seam.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "config.h"
#include "rovuvirod/common/async/watch.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::endpoint_setup {

using SecretKey = std::array<uint8_t, 32>;  // Ed25519 seed
using platform::transport::EndpointId;

// The protocols the endpoint accepts, in order.
inline constexpr std::string_view kOriginalAlpn = "rovuvirod/original/1";
inline constexpr std::string_view kPeerAlpn = "rovuvirod/peer/1";
inline constexpr std::string_view kGossipAlpn = "/kelv-gossip/1";
inline const std::vector<std::string> kAlpns = {std::string(kOriginalAlpn), std::string(kPeerAlpn),
                                                std::string(kGossipAlpn)};
// TLS key-exchange groups offered and accepted, in order of preference.
inline constexpr std::array<uint16_t, 5> kKeyExchangeGroups = {0x11ED, 0x11EC, 24, 29, 23};
// Bidirectional streams a peer-protocol dialler may have open at once: the
// hello stream and eight requests.
inline constexpr uint64_t kPeerStreamLimit = 9;

// Reads the 32-byte key file; creates it (0600, in a 0700 folder) when it
// does not exist. A file of another length, or one that exists but cannot be
// read, fails: replacing it would give the device a new identity.
common::Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& path);

struct RelaySettings {
  bool quic = true;
  std::optional<std::string> token;
  friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

// One transport address: a direct "ip:port" or a relay URL.
struct TransportAddress {
  bool relay = false;
  std::string text;
  friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

// Where another endpoint can be reached.
struct EndpointAddr {
  EndpointId id{};
  std::vector<std::string> relay_urls;
  std::vector<asio::ip::tcp::endpoint> direct_addresses;
};

// What an endpoint publishes about itself and what a lookup knows of others.
struct AddressInfo {
  std::vector<asio::ip::tcp::endpoint> direct;
  std::vector<std::string> relays;
  friend bool operator==(const AddressInfo&, const AddressInfo&) = default;
};

// An address-lookup service the endpoint consults when it dials an id
// without direct addresses, and publishes its own addresses to. Thread-safe.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual void publish(const AddressInfo& info) = 0;
  // What is known now of the endpoint; none when nothing is.
  virtual std::optional<AddressInfo> resolve(const EndpointId& id) = 0;
};

struct EndpointOptions {
  SecretKey secret_key{};
  std::vector<std::string> alpns = kAlpns;
  std::vector<uint16_t> key_exchange_groups{kKeyExchangeGroups.begin(), kKeyExchangeGroups.end()};
  bool ip_transports = true;          // false: relays only, no socket of its own
  std::optional<uint16_t> bind_port;  // none: ports the system chooses
  bool port_mapping = true;
};

// An incoming connection attempt; accept() runs its handshake.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual asio::awaitable<common::Result<std::shared_ptr<platform::transport::Connection>>> accept() = 0;
};

// What the service needs of its endpoint. Thread-safe.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual EndpointId id() const = 0;
  // Current transport addresses in the endpoint's order; the first relay
  // address is the home relay. Closed when the endpoint closes.
  virtual std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses() const = 0;
  // The relay map, keyed by URL text.
  virtual void set_relay(const std::string& url, RelaySettings settings) = 0;
  virtual void remove_relay(const std::string& url) = 0;
  virtual std::map<std::string, RelaySettings> relays() const = 0;
  // The next incoming attempt, or none once the endpoint is closed.
  virtual asio::awaitable<std::unique_ptr<Incoming>> accept() = 0;
  // Dials with the protocol; the error's text says why it failed.
  virtual asio::awaitable<common::Result<std::shared_ptr<platform::transport::Connection>>> connect(
      EndpointAddr address, std::string alpn) = 0;
  virtual void close() = 0;
  // Whether the system port mapper runs (this platform has none).
  virtual bool port_mapping() const = 0;

  // The address-lookup registry: added once, never removed. Each lookup is
  // given the endpoint's current addresses at once and on every change.
  void add_lookup(std::shared_ptr<AddressLookup> lookup);
  // Direct addresses and relays from the lookups, for a dial that names none.
  AddressInfo resolve(const EndpointId& id) const;

 protected:
  // Publishes to every lookup; called by implementations on address changes.
  void publish(const AddressInfo& info);
  virtual AddressInfo own_info() const = 0;

 private:
  mutable std::mutex lookups_mu_;
  std::vector<std::shared_ptr<AddressLookup>> lookups_;
};

// Why a bind failed; `sockets` when the endpoint's sockets could not be bound.
struct BindFailure {
  bool sockets = false;
  common::Error error;
};

using EndpointFactory = std::function<common::Expected<std::shared_ptr<Endpoint>, BindFailure>(
    const asio::any_io_executor&, const EndpointOptions&)>;

// The real endpoint: listeners on `bind_addresses` (by default IPv4 0.0.0.0
// and IPv6 [::], IPv6 skipped where the host has none), none at all for
// relay-only.
EndpointFactory bind_transport(std::vector<asio::ip::address> bind_addresses = {});

struct Bound {
  std::shared_ptr<Endpoint> endpoint;
  bool bind_fallback = false;
};

// Relay-only binds no socket; an explicit port that cannot be bound warns
// and falls back to system ports (bind_fallback).
common::Result<Bound> bind_endpoint(const asio::any_io_executor& ex, const SecretKey& key,
                                    const ServiceConfig& config, const EndpointFactory& factory);

// 127.0.0.1, ::1, then the addresses the routing table picks for outside
// destinations (found without sending anything); never fails.
std::vector<std::string> local_host_addresses();

// "ip:port" or "[ip]:port"; an IPv4-mapped IPv6 address as IPv4.
std::string address_text(const asio::ip::tcp::endpoint& e);
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace rovuvirod::blobs::endpoint_setup

// The service's peer-to-peer endpoint: its persistent secret key, its
// options, and binding it with the fallback to operating-system ports.
//
// The endpoint itself is a seam: `Endpoint` is what the service needs of it,
// and `EndpointFactory` makes one from its options. This build's factory
// (`bind_listeners`) binds the endpoint's sockets on the requested port and
// reports them, so that the key, the bind rules, the fallback and the flags
// work end to end; it accepts no peer connection yet: the TLS endpoint of
// platform/transport takes its place behind the same factory.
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

#include "config.h"
#include "rovuvirod/common/async/watch.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::endpoint_setup {

using SecretKey = std::array<uint8_t, 32>;  // Ed25519 seed

// The protocols the endpoint accepts, in order.
inline const std::vector<std::string> kAlpns = {"rovuvirod/original/1", "rovuvirod/peer/1", "/kelv-gossip/1"};
// TLS key-exchange groups offered and accepted, in order of preference.
inline constexpr std::array<uint16_t, 5> kKeyExchangeGroups = {0x11ED, 0x11EC, 24, 29, 23};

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

struct EndpointOptions {
  SecretKey secret_key{};
  std::vector<std::string> alpns = kAlpns;
  std::vector<uint16_t> key_exchange_groups{kKeyExchangeGroups.begin(), kKeyExchangeGroups.end()};
  bool ip_transports = true;          // false: relays only, no socket of its own
  std::optional<uint16_t> bind_port;  // none: ports the system chooses
  bool port_mapping = true;
};

// What the service needs of its endpoint. Thread-safe.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual platform::transport::EndpointId id() const = 0;
  // Current transport addresses in the endpoint's order; the first relay
  // address is the home relay. Closed when the endpoint closes.
  virtual std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses() const = 0;
  // The relay map, keyed by URL text.
  virtual void set_relay(const std::string& url, RelaySettings settings) = 0;
  virtual void remove_relay(const std::string& url) = 0;
  virtual std::map<std::string, RelaySettings> relays() const = 0;
  // The next incoming connection, or none once the endpoint is closed.
  virtual asio::awaitable<std::shared_ptr<platform::transport::Connection>> accept() = 0;
  virtual void close() = 0;
  // Whether the system port mapper runs (this platform has none).
  virtual bool port_mapping() const = 0;
};

// Why a bind failed; `sockets` when the endpoint's sockets could not be bound.
struct BindFailure {
  bool sockets = false;
  common::Error error;
};

using EndpointFactory = std::function<std::expected<std::shared_ptr<Endpoint>, BindFailure>(
    const asio::any_io_executor&, const EndpointOptions&)>;

// This build's endpoint: TCP listeners on IPv4 0.0.0.0 and IPv6 [::] on the
// port (IPv6 skipped where the host has none), no socket at all for relay-only.
EndpointFactory bind_listeners();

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

}  // namespace rovuvirod::blobs::endpoint_setup

// Peer sessions of "rovuvirod/peer/1", both ways, and the routing of every
// incoming connection by its protocol.
//
// Accepting: the acceptor reads the dialler's hello within 10 s, checks
// revocation and the binding, asks the controller (peer.authorize), answers,
// reports the session (peerConnection) and serves one request per stream,
// at most 8 at once. Dialling: peer.connect opens a session (or hands back
// the live one of its dial key), proves this device with the controller's
// proof and checks the answer. The controller's peer.request, peer.cancel,
// peer.disconnect, peer.close and peer.revoke act on these sessions.
//
// Failures towards a peer travel as stream resets, close codes and refusal
// records, never as error text; error text goes to logs and the controller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

#include "control_client.h"
#include "endpoint_setup.h"
#include "outcome.h"
#include "peer_wire.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::peer {

using platform::transport::AppCode;
using platform::transport::Connection;
using platform::transport::EndpointId;

// The application close codes with their reason texts.
struct CloseCode {
  AppCode code;
  std::string_view reason;
};
inline constexpr CloseCode kTimeout{1, "timeout"};
inline constexpr CloseCode kSourceChanged{1, "source-changed"};
inline constexpr CloseCode kLocalError{1, "error"};
inline constexpr CloseCode kAlpn{2, "alpn"};
inline constexpr CloseCode kGossipStopped{2, "gossip-stopped"};
inline constexpr CloseCode kProtocol{2, "protocol"};
inline constexpr CloseCode kFetchUnattested{2, "unattested"};
inline constexpr CloseCode kStopped{2, "stopped"};
inline constexpr CloseCode kUpgradeRequired{3, "upgrade-required"};
inline constexpr CloseCode kDownloadError{3, "error"};
inline constexpr CloseCode kBusy{4, "busy"};
inline constexpr CloseCode kDeny{5, "deny"};
inline constexpr CloseCode kUnbound{5, "unbound"};
inline constexpr CloseCode kDenyOnRenewPreparing{6, "deny-on-renew"};
inline constexpr CloseCode kExpired{7, "expired"};
inline constexpr CloseCode kDenyOnRenew{8, "deny-on-renew"};
inline constexpr CloseCode kChanged{8, "changed"};
inline constexpr CloseCode kRevoked{9, "revoked"};
inline constexpr CloseCode kRebinding{10, "rebinding"};
inline constexpr CloseCode kUnattested{10, "unattested"};
inline constexpr CloseCode kDenied{10, "denied"};
inline constexpr CloseCode kDisconnect{10, "disconnect"};
inline constexpr CloseCode kClosed{10, "closed"};
inline constexpr CloseCode kControlClosed{11, "control-closed"};
inline constexpr CloseCode kPolicy{13, "policy"};
inline constexpr CloseCode kThreeStrikes{20, "three-strikes"};
// Stream codes: a request stream given up, timed out or cancelled.
inline constexpr AppCode kStreamGivenUp = 2;
inline constexpr AppCode kStreamTimeout = 1;
inline constexpr AppCode kStreamCancelled = 12;

inline void close(Connection& c, CloseCode code) {
  c.close(code.code, code.reason);
}

// An address range in CIDR form; an IPv4-mapped IPv6 address is compared as
// the IPv4 address it maps.
struct Cidr {
  asio::ip::address network;
  unsigned prefix = 0;
  bool contains(const asio::ip::address& a) const;
};
std::optional<Cidr> parse_cidr(std::string_view text);
bool allowed(const std::vector<Cidr>& cidrs, const asio::ip::address& a);

// The endpoints the service refuses. Thread-safe.
class RevokedSet {
 public:
  bool contains(const EndpointId& id) const;
  void replace(std::set<EndpointId> ids);

 private:
  mutable std::shared_mutex mu_;
  std::set<EndpointId> ids_;
};

// Open connections of one kind by connection id. Thread-safe; the lock is
// held only for one insert, removal or scan.
class ConnectionRegistry {
 public:
  struct Entry {
    EndpointId remote{};
    std::shared_ptr<Connection> connection;
    std::string team_id;                 // dialled connections
    std::optional<std::string> file_id;  // original transfers
  };
  void insert(uint64_t id, Entry entry);
  void remove(uint64_t id);
  void set_file_id(uint64_t id, std::string file_id);
  // Closes every entry `match` takes; removes them when `remove` is set.
  size_t close_matching(const std::function<bool(const Entry&)>& match, CloseCode code, bool remove = false);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
};

// Time limits of the peer protocols, shortened by tests.
struct Timings {
  std::chrono::milliseconds hello{10000};          // a hello to arrive, an answer to come back
  std::chrono::milliseconds final_answer{5000};    // a last answer before a close
  std::chrono::milliseconds request_read{10000};   // a request frame to arrive
  std::chrono::milliseconds origin_stream{10000};  // the original-transfer stream and its hello
  std::chrono::milliseconds preparing_poll{1000};  // asking again while the origin prepares
  std::chrono::milliseconds progress_interval{250};
};

// A dialled session as the dial cache records it.
struct Session {
  std::shared_ptr<Connection> connection;
  std::string device_id;
  std::optional<std::string> remote_device_id;  // verified binding
  bool bound() const { return remote_device_id.has_value(); }
};

struct DialEntry {
  std::shared_ptr<common::async::Semaphore> lock = std::make_shared<common::async::Semaphore>(1);
  std::optional<Session> session;  // under lock
};

// What the peer code shares; one per process.
struct PeerContext {
  std::shared_ptr<control_client::ControlClient> control;
  std::shared_ptr<endpoint_setup::Endpoint> endpoint;
  Timings timings;
  asio::thread_pool* blocking = nullptr;
  asio::any_io_executor runtime;

  ConnectionRegistry inbound, gossip_connections, dialled, originals;
  RevokedSet revoked;

  // Dial cache: (team id, endpoint id, revocation) -> entry.
  std::shared_ptr<DialEntry> dial_cache_entry(const std::string& team, const EndpointId& id, bool revocation);

  // In-flight peer.request ids with their cancellation.
  struct InFlight {
    uint64_t serial;
    std::shared_ptr<common::async::WatchCell<bool>> cancel;
  };
  std::mutex in_flight_mu;
  std::map<std::string, InFlight> in_flight;
  std::atomic<uint64_t> next_serial{1};

  // The other protocols, served by their modules.
  std::function<asio::awaitable<void>(std::shared_ptr<Connection>)> serve_original;
  std::function<asio::awaitable<common::Status>(std::shared_ptr<Connection>)> serve_gossip;
  std::function<void(const std::optional<std::string>&, const std::optional<std::string>&)> revoke_originals;

 private:
  std::mutex dial_mu_;
  std::map<std::tuple<std::string, EndpointId, bool>, std::shared_ptr<DialEntry>> dial_cache_;
};

bool is_revoked(const PeerContext& ctx, const EndpointId& id);

// "direct", "relay" or null for the connection's selected path.
Json route_json(const Connection& c);
std::optional<std::string> route_of(const Connection& c);
// The negotiated group's name, or null.
Json key_exchange_json(const Connection& c);
// "an unknown group" where there is no name.
std::string group_text(const Connection& c);

// The identity binding of a connection, when it can be exported.
std::optional<std::array<uint8_t, 32>> exporter_of(const Connection& c);

// Delivers a last answer on the hello stream within the time limit, then
// closes the connection with the code whatever happened.
asio::awaitable<void> refuse(std::shared_ptr<Connection> connection, platform::transport::SendStream& send,
                             peer_wire::PeerAnswer answer, CloseCode code, std::chrono::milliseconds limit);

// The task of one incoming connection.
asio::awaitable<void> accept_connection(std::unique_ptr<endpoint_setup::Incoming> incoming,
                                        std::shared_ptr<PeerContext> ctx);

// Reports route changes and the end of a session; closes it when its path
// leaves the allowed ranges.
asio::awaitable<void> watch_connection(std::shared_ptr<PeerContext> ctx,
                                       std::shared_ptr<Connection> connection, std::string team_id,
                                       std::vector<Cidr> cidrs, bool inbound);

// The session record every request stream of an accepted connection shares.
struct AuthorizedPeer {
  std::string team_id;
  std::string remote;  // endpoint id text
  std::optional<wire::Bytes> credential;
  uint8_t scope = 0;  // 0 full, 1 bound, 2 pairing, 3 revocation
};

// Serves exactly one request on its stream.
asio::awaitable<void> serve_peer_requests(std::shared_ptr<PeerContext> ctx,
                                          std::shared_ptr<Connection> connection,
                                          platform::transport::BiStream stream,
                                          std::shared_ptr<const AuthorizedPeer> peer,
                                          std::shared_ptr<std::atomic<uint32_t>> refusals);

// The control methods.
asio::awaitable<Outcome> dial_peer(Json params, std::shared_ptr<PeerContext> ctx);
asio::awaitable<Outcome> peer_request(Json params, std::shared_ptr<PeerContext> ctx);
Outcome cancel_request(const Json& params, PeerContext& ctx);
Outcome disconnect(const Json& params, PeerContext& ctx);
Outcome close_peer(const Json& params, PeerContext& ctx);
asio::awaitable<Outcome> revoke(Json params, std::shared_ptr<PeerContext> ctx);

// The endpoint ids of a JSON list: "missing endpoint id list",
// "invalid endpoint id {json}".
common::Expected<std::vector<EndpointId>, Failure> read_endpoint_id_list(const Json* value);

// A duration as "1.5s", "250ms", "0ns".
std::string compact_duration(std::chrono::milliseconds d);

}  // namespace rovuvirod::blobs::peer

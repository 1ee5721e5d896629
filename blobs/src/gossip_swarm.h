// Topic-based gossip over the endpoint's "/kelv-gossip/1" connections.
//
// A device subscribes to a topic with bootstrap peers; it dials them, and
// every device it exchanges Join with becomes its neighbour on the topic. A
// broadcast is flooded: each device delivers a message once (by its id) and
// forwards it to its other neighbours. Devices that share one topic thus
// reach each other through any connected chain of neighbours.
//
// One gossip connection serves every topic two devices share. Wanted peers
// (bootstrap and joined ones) that are not neighbours are dialled again
// with a growing pause, so a swarm heals after a cut.
//
// Limits: frames of at most 16384 bytes (a larger one ends the connection
// with an error), 2048 events queued per subscriber (a subscriber that falls
// behind loses events and is told by a lag event), 1024 frames queued per
// connection (a peer that stops reading is cut off), 8192 message ids
// remembered per topic.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "endpoint_setup.h"
#include "gossip_wire.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::gossip {

using platform::transport::Connection;
using platform::transport::EndpointId;

struct Event {
  enum class Kind : uint8_t { neighbor_up, neighbor_down, received, lagged };
  Kind kind = Kind::received;
  EndpointId peer{};    // the neighbour (for received: the one that delivered it)
  wire::Bytes content;  // received
};

class Swarm;
struct TopicState;

// A subscription's sending side. Dropping it leaves the topic: neighbours
// are told, and the receiver's stream ends.
class TopicSender {
 public:
  TopicSender(std::shared_ptr<Swarm> swarm, std::shared_ptr<TopicState> topic);
  ~TopicSender();
  TopicSender(const TopicSender&) = delete;
  TopicSender& operator=(const TopicSender&) = delete;

  // Floods the content to the topic's neighbours (none is no error).
  common::Status broadcast(std::span<const uint8_t> content);
  // Adds peers to the topic's wanted set and dials them now.
  common::Status join_peers(const std::vector<EndpointId>& peers);

 private:
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<TopicState> topic_;
};

struct Subscription {
  std::shared_ptr<TopicSender> sender;
  common::async::Receiver<Event> events;
};

struct SwarmOptions {
  size_t event_capacity = 2048;
  std::chrono::milliseconds redial_first{1000};
  std::chrono::milliseconds redial_max{30000};
  std::chrono::milliseconds stream_timeout{10000};  // the dialler's stream to arrive
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // `register_link` is told of each connection the swarm dials (so that
  // revocation reaches it) and `is_revoked` keeps revoked peers out.
  Swarm(std::shared_ptr<endpoint_setup::Endpoint> endpoint, asio::any_io_executor runtime,
        SwarmOptions options, std::function<bool(const EndpointId&)> is_revoked,
        std::function<void(std::shared_ptr<Connection>)> register_link);
  ~Swarm();

  common::Result<Subscription> subscribe(const TopicId& topic, const std::vector<EndpointId>& bootstrap);
  // Serves an accepted connection until it ends; an error when the peer
  // broke the protocol.
  asio::awaitable<common::Status> handle_connection(std::shared_ptr<Connection> c);
  // Leaves every topic and closes every connection; later calls fail.
  void shutdown();

  struct Link;

 private:
  friend class TopicSender;
  void start_maintenance();
  asio::awaitable<void> maintain();
  asio::awaitable<void> dial(EndpointId peer);
  asio::awaitable<common::Status> serve_link(std::shared_ptr<Link> link);
  void attach(const std::shared_ptr<Link>& link);
  void detach(const std::shared_ptr<Link>& link);
  void on_message(const std::shared_ptr<Link>& link, GossipMessage m);
  void send_to(const EndpointId& peer, const GossipMessage& m);
  void leave(const std::shared_ptr<TopicState>& topic);
  void want(const std::shared_ptr<TopicState>& topic, const std::vector<EndpointId>& peers);

  std::shared_ptr<endpoint_setup::Endpoint> endpoint_;
  asio::any_io_executor runtime_;
  SwarmOptions options_;
  std::function<bool(const EndpointId&)> is_revoked_;
  std::function<void(std::shared_ptr<Connection>)> register_link_;

  std::mutex mu_;
  bool shut_ = false;
  bool maintaining_ = false;
  std::map<TopicId, std::shared_ptr<TopicState>> topics_;
  std::map<EndpointId, std::vector<std::shared_ptr<Link>>> links_;
  std::set<EndpointId> dialling_;
  struct Backoff {
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds pause{0};
  };
  std::map<EndpointId, Backoff> backoff_;
  std::shared_ptr<common::async::WatchCell<uint64_t>> wake_ =
      std::make_shared<common::async::WatchCell<uint64_t>>(0);
};

}  // namespace rovuvirod::blobs::gossip

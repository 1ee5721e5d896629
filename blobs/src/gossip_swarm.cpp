/*
 * Keeps topic memberships over peer connections and floods broadcasts through them. A subscription
 * opens an event queue and records wanted peers; maintain dials those without a link and sends
 * Join to those with one. Dialled and accepted connections both end up in serve_link, whose read
 * loop hands messages to on_message, which updates neighbours, queues events and forwards data.
 * Outgoing messages pass through send_to into a link's queue, which write_frames drains. Topics,
 * links and back-off share mu_, which is not recursive: send_to, deliver and remember expect it
 * held, while want, leave, attach, detach and on_message take it themselves.
 */
#include "gossip_swarm.h"

#include <deque>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "deadline.h"
#include "peer.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/crypto/random.h"

namespace rovuvirod::blobs::gossip {

using namespace asio::experimental::awaitable_operators;
using platform::transport::BiStream;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::gossip";
constexpr size_t kOutboundFrames = 1024;
constexpr size_t kSeenIds = 8192;
// The longest maintain sleeps between scans, so a back-off that has run out may be noticed about
// 250 ms late.
constexpr auto kTick = std::chrono::milliseconds(250);

// Puts the payload length in front as four bytes, lowest first: a 300-byte payload (0x012C) starts
// with 2C 01 00 00.
wire::Bytes frame_of(const GossipMessage& m) {
  wire::Bytes payload = encode(m);
  wire::Bytes out(4 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

}  // namespace

// One topic's membership, guarded by the swarm's mu_. Senders share ownership, so it can outlive
// its entry in topics_; events is then empty and deliver does nothing.
struct TopicState {
  TopicId id{};
  uint64_t generation = 0;
  common::async::Sender<Event> events;
  bool lagged = false;
  // Peers whose Join arrived and that have neither sent Leave nor lost their last link since.
  std::set<EndpointId> neighbours;
  // Peers to keep asking. Neither a Leave nor a lost link takes one out, which is why maintain
  // tries them again.
  std::set<EndpointId> wanted;
  std::set<MessageId> seen;
  std::deque<MessageId> seen_order;

  // Queues an event without waiting; a full queue drops it and owes the
  // subscriber a lag event.
  void deliver(Event e) {
    if (!events) return;
    // The lag event goes first so that it marks where the gap is. If just one slot has come free,
    // the lag event takes it, the new event is dropped and lagged is set again.
    if (lagged) {
      Event lag{Event::Kind::lagged, {}, {}};
      if (events.try_send(lag) != common::async::TrySend::sent) return;
      lagged = false;
    }
    if (events.try_send(e) == common::async::TrySend::full) lagged = true;
  }
  // True the first time an id is seen.
  bool remember(const MessageId& id) {
    if (!seen.insert(id).second) return false;
    seen_order.push_back(id);
    // The set and the queue hold the same ids, the queue in order of arrival. The 8193rd id pushes
    // out the oldest, which would count as new if it came again.
    if (seen_order.size() > kSeenIds) {
      seen.erase(seen_order.front());
      seen_order.pop_front();
    }
    return true;
  }
};

struct Swarm::Link {
  std::shared_ptr<Connection> c;
  EndpointId peer{};
  BiStream stream;
  common::async::Sender<wire::Bytes> out;
};

TopicSender::TopicSender(std::shared_ptr<Swarm> swarm, std::shared_ptr<TopicState> topic)
    : swarm_(std::move(swarm)), topic_(std::move(topic)) {}

TopicSender::~TopicSender() {
  swarm_->leave(topic_);
}

common::Status TopicSender::broadcast(std::span<const uint8_t> content) {
  // 15360 bytes of content plus 64 for topic and id make 15424, which leaves 960 of the 16384-byte
  // frame limit for the tag and the length.
  if (content.size() > kMaxPayload)
    return common::fail(common::ErrorKind::resource_exhausted,
                        fmt::format("message of {} bytes exceeds {}", content.size(), kMaxPayload));
  std::lock_guard l(swarm_->mu_);
  if (swarm_->shut_) return common::fail(common::ErrorKind::unavailable, "gossip is shut down");
  GossipMessage::Data data{topic_->id, crypto::random_array<32>(),
                           wire::Bytes(content.begin(), content.end())};
  // Our own id is remembered before flooding, so a copy that comes back through a ring of
  // neighbours is neither delivered nor forwarded.
  topic_->remember(data.id);
  const GossipMessage m{std::move(data)};
  for (const auto& n : topic_->neighbours) swarm_->send_to(n, m);
  return {};
}

common::Status TopicSender::join_peers(const std::vector<EndpointId>& peers) {
  {
    std::lock_guard l(swarm_->mu_);
    if (swarm_->shut_) return common::fail(common::ErrorKind::unavailable, "gossip is shut down");
  }
  // want locks mu_ itself, so the lock above has to be released first.
  swarm_->want(topic_, peers);
  return {};
}

Swarm::Swarm(std::shared_ptr<endpoint_setup::Endpoint> endpoint, asio::any_io_executor runtime,
             SwarmOptions options, std::function<bool(const EndpointId&)> is_revoked,
             std::function<void(std::shared_ptr<Connection>)> register_link)
    : endpoint_(std::move(endpoint)),
      runtime_(std::move(runtime)),
      options_(options),
      is_revoked_(std::move(is_revoked)),
      register_link_(std::move(register_link)) {}

Swarm::~Swarm() {
  // maintain holds its own reference to wake_ and may be waiting on it; closing it ends that wait
  // and the loop.
  wake_->close();
}

common::Result<Subscription> Swarm::subscribe(const TopicId& topic,
                                              const std::vector<EndpointId>& bootstrap) {
  auto ends = common::async::channel<Event>(options_.event_capacity);
  std::shared_ptr<TopicState> state;
  {
    std::lock_guard l(mu_);
    if (shut_) return common::fail(common::ErrorKind::unavailable, "gossip is shut down");
    auto& slot = topics_[topic];
    if (!slot) {
      slot = std::make_shared<TopicState>();
      slot->id = topic;
    }
    state = slot;
    // A new subscriber replaces an earlier one (whose stream ends) and
    // learns of the neighbours the topic has.
    ++state->generation;
    state->events = std::move(ends.first);
    state->lagged = false;
    for (const auto& n : state->neighbours) state->deliver(Event{Event::Kind::neighbor_up, n, {}});
  }
  want(state, bootstrap);
  start_maintenance();
  // The sender owns a reference to the swarm, so a live subscription keeps the swarm alive.
  // shared_from_this needs the swarm to be held by a shared_ptr.
  auto sender = std::make_shared<TopicSender>(shared_from_this(), state);
  return Subscription{std::move(sender), std::move(ends.second)};
}

void Swarm::want(const std::shared_ptr<TopicState>& topic, const std::vector<EndpointId>& peers) {
  {
    std::lock_guard l(mu_);
    for (const auto& p : peers) {
      if (p == endpoint_->id()) continue;
      topic->wanted.insert(p);
      // Forgetting the back-off makes the peer due at once, even after a row of failed dials.
      backoff_.erase(p);
    }
  }
  // The new version wakes maintain before its tick is over.
  wake_->modify([](uint64_t& v) { ++v; });
}

void Swarm::leave(const std::shared_ptr<TopicState>& topic) {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic->id);
  // After a shutdown the id is gone, and after a later subscribe it may map to a fresh state; a
  // sender of the old state must not remove that one.
  if (it == topics_.end() || it->second != topic) return;
  const GossipMessage m{GossipMessage::Leave{topic->id}};
  for (const auto& n : topic->neighbours) send_to(n, m);
  topics_.erase(it);
  topic->events.reset();
}

void Swarm::shutdown() {
  std::map<EndpointId, std::vector<std::shared_ptr<Link>>> links;
  {
    std::lock_guard l(mu_);
    shut_ = true;
    for (auto& [id, t] : topics_) t->events.reset();
    topics_.clear();
    // The links are moved out so that they are closed without holding mu_. A detach that follows
    // finds no entry and reports no neighbour changes.
    links.swap(links_);
  }
  for (auto& [peer, list] : links)
    for (auto& link : list) link->c->close(0, "");
  wake_->close();
}

// Needs mu_ held. It uses the peer's oldest link even if there are several, and drops the message
// silently if there is none. Queuing never waits, so one slow peer cannot hold up the lock.
void Swarm::send_to(const EndpointId& peer, const GossipMessage& m) {
  auto it = links_.find(peer);
  if (it == links_.end() || it->second.empty()) return;
  const auto& link = it->second.front();
  wire::Bytes frame = frame_of(m);
  if (link->out.try_send(frame) == common::async::TrySend::full) {
    // The peer does not read: it is cut off.
    ROVU_LOG_WARN(kTarget, "closing a gossip connection whose peer stopped reading");
    peer::close(*link->c, peer::kGossipStopped);
  }
}

void Swarm::attach(const std::shared_ptr<Link>& link) {
  std::lock_guard l(mu_);
  links_[link->peer].push_back(link);
  // Two devices that dial each other end up with two links. Only the first one triggers Joins; the
  // second is a spare that send_to turns to once the first is detached.
  const bool first = links_[link->peer].size() == 1;
  if (!first) return;
  for (auto& [id, t] : topics_)
    if (t->wanted.contains(link->peer) && !t->neighbours.contains(link->peer))
      send_to(link->peer, GossipMessage{GossipMessage::Join{id}});
}

void Swarm::detach(const std::shared_ptr<Link>& link) {
  std::lock_guard l(mu_);
  // Without its sender the queue ends, and write_frames with it.
  link->out.reset();
  auto it = links_.find(link->peer);
  if (it == links_.end()) return;
  std::erase(it->second, link);
  // While another link remains the peer stays a neighbour; only losing the last one raises
  // neighbor_down.
  if (!it->second.empty()) return;
  links_.erase(it);
  for (auto& [id, t] : topics_)
    if (t->neighbours.erase(link->peer)) t->deliver(Event{Event::Kind::neighbor_down, link->peer, {}});
}

void Swarm::on_message(const std::shared_ptr<Link>& link, GossipMessage m) {
  std::lock_guard l(mu_);
  const EndpointId& peer = link->peer;
  if (auto* join = std::get_if<GossipMessage::Join>(&m.v)) {
    auto it = topics_.find(join->topic);
    if (it == topics_.end()) {
      send_to(peer, GossipMessage{GossipMessage::Leave{join->topic}});
      return;
    }
    // Only a newly added neighbour is answered, which ends the exchange: A sends Join, B adds A
    // and answers, A adds B and answers, and B already has A and stays quiet.
    if (it->second->neighbours.insert(peer).second) {
      it->second->deliver(Event{Event::Kind::neighbor_up, peer, {}});
      send_to(peer, GossipMessage{GossipMessage::Join{join->topic}});
    }
  } else if (auto* leave = std::get_if<GossipMessage::Leave>(&m.v)) {
    auto it = topics_.find(leave->topic);
    if (it != topics_.end() && it->second->neighbours.erase(peer))
      it->second->deliver(Event{Event::Kind::neighbor_down, peer, {}});
  } else {
    auto& data = std::get<GossipMessage::Data>(m.v);
    auto it = topics_.find(data.topic);
    // An id seen before stops here, which is what ends the flood where neighbours form a loop.
    if (it == topics_.end() || !it->second->remember(data.id)) return;
    auto& t = *it->second;
    // Forwarding comes before the delivery below, because data refers into m and deliver's
    // argument moves the content out of it.
    for (const auto& n : t.neighbours)
      if (n != peer) send_to(n, m);
    t.deliver(Event{Event::Kind::received, peer, std::move(data.content)});
  }
}

namespace {

asio::awaitable<void> write_frames(std::shared_ptr<Connection> c, platform::transport::SendStream* send,
                                   common::async::Receiver<wire::Bytes> frames) {
  while (auto frame = co_await frames.recv()) {
    auto w = co_await send->write_all(*frame);
    if (!w) {
      // Closing the whole connection also ends the read loop in serve_link, which would otherwise
      // wait on a link that can no longer send.
      c->close(peer::kGossipStopped.code, peer::kGossipStopped.reason);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<common::Status> Swarm::serve_link(std::shared_ptr<Link> link) {
  auto ends = common::async::channel<wire::Bytes>(kOutboundFrames);
  // The queue must exist before attach, which makes the link visible to send_to and may queue
  // Joins on it right away.
  link->out = std::move(ends.first);
  spawn_task(runtime_, write_frames(link->c, link->stream.send.get(), std::move(ends.second)));
  attach(link);
  wire::FramedRecv in;
  in.stream = link->stream.recv.get();
  common::Status outcome;
  for (;;) {
    auto payload = co_await wire::next_frame(in, kMaxMessageSize);
    if (!payload) {
      // The end of the stream or of the connection is no fault of the peer.
      if (payload.error().kind == common::ErrorKind::resource_exhausted)
        outcome = std::unexpected(payload.error());
      break;
    }
    auto m = decode_gossip(*payload);
    if (!m) {
      outcome = std::unexpected(m.error());
      break;
    }
    wire::consume(in, *payload);
    on_message(link, std::move(*m));
  }
  detach(link);
  if (!outcome) ROVU_LOG_WARN(kTarget, fmt::format("gossip connection ended: {}", outcome.error().message));
  co_return outcome;
}

asio::awaitable<common::Status> Swarm::handle_connection(std::shared_ptr<Connection> c) {
  auto accepting = c->accept_bi();
  auto accepted = co_await within(options_.stream_timeout, std::move(accepting));
  // The outer check covers the time limit, the inner one a failed accept; both are reported as a
  // timeout.
  if (!accepted || !*accepted) co_return common::fail(common::ErrorKind::timeout, "no gossip stream");
  {
    std::lock_guard l(mu_);
    if (shut_) co_return common::fail(common::ErrorKind::unavailable, "gossip is shut down");
  }
  auto link = std::make_shared<Link>();
  link->c = c;
  link->peer = c->remote_id();
  link->stream = std::move(**accepted);
  co_return co_await serve_link(std::move(link));
}

asio::awaitable<void> Swarm::dial(EndpointId peer) {
  auto self = shared_from_this();
  endpoint_setup::EndpointAddr to{peer, {}, {}};
  std::string alpn(endpoint_setup::kGossipAlpn);
  auto connected = co_await endpoint_->connect(std::move(to), std::move(alpn));
  std::shared_ptr<Link> link;
  if (connected) {
    auto c = *connected;
    if (register_link_) register_link_(c);
    auto opened = co_await c->open_bi();
    if (opened) {
      link = std::make_shared<Link>();
      link->c = c;
      link->peer = peer;
      link->stream = std::move(*opened);
    } else {
      c->close(0, "");
    }
  }
  {
    std::lock_guard l(mu_);
    dialling_.erase(peer);
    auto& b = backoff_[peer];
    // With the default options, failed dials in a row pause for 1, 2, 4, 8, 16 and then 30
    // seconds. A success resets the pause to zero.
    b.pause = link ? std::chrono::milliseconds(0)
                   : std::min(options_.redial_max, std::max(options_.redial_first, b.pause * 2));
    // After a success the peer still rests for redial_first. That gives the Join exchange time and
    // covers the moment when the peer is no longer in dialling_ and not yet in links_, so maintain
    // does not dial it twice.
    b.next = std::chrono::steady_clock::now() + (link ? options_.redial_first : b.pause);
  }
  if (!link) {
    ROVU_LOG_DEBUG(
        kTarget, fmt::format("gossip dial failed: {}", connected ? "no stream" : connected.error().message));
    co_return;
  }
  // This returns only when the link has ended; the wake below then lets maintain look at the peer
  // again, subject to its back-off.
  auto served = co_await serve_link(link);
  if (!served) peer::close(*link->c, peer::kGossipStopped);
  wake_->modify([](uint64_t& v) { ++v; });
}

void Swarm::start_maintenance() {
  {
    std::lock_guard l(mu_);
    // The flag is never cleared, so a swarm starts one maintenance loop at most.
    if (maintaining_ || shut_) return;
    maintaining_ = true;
  }
  spawn_task(runtime_, maintain());
}

// Dials wanted peers without a connection, and asks connected ones that are
// not yet neighbours to join, each no more often than its back-off allows.
asio::awaitable<void> Swarm::maintain() {
  // A weak reference, locked only during a scan, lets the swarm be destroyed while the loop
  // sleeps.
  std::weak_ptr<Swarm> weak = shared_from_this();
  auto wake = wake_;
  for (;;) {
    // The version is read before the scan. A want that arrives during the scan then makes
    // changed(seen) finish at once instead of being missed until the tick.
    const uint64_t seen = wake->version();
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<EndpointId> to_dial;
      {
        std::lock_guard l(mu_);
        if (shut_) co_return;
        const auto now = std::chrono::steady_clock::now();
        // A set, because several topics may want the same peer and it needs one dial only.
        std::set<EndpointId> pending;
        for (auto& [id, t] : topics_)
          for (const auto& p : t->wanted)
            if (!t->neighbours.contains(p)) pending.insert(p);
        for (const auto& p : pending) {
          // is_revoked_ runs with mu_ held, so it must not call back into the swarm.
          if (dialling_.contains(p) || is_revoked_(p)) continue;
          auto b = backoff_.find(p);
          if (b != backoff_.end() && b->second.next > now) continue;
          if (links_.contains(p)) {
            for (auto& [id, t] : topics_)
              if (t->wanted.contains(p) && !t->neighbours.contains(p))
                send_to(p, GossipMessage{GossipMessage::Join{id}});
            // The back-off belongs to the peer, not to the topic: one pause covers the Joins for
            // all its topics, and it grows as for failed dials.
            auto& bo = backoff_[p];
            bo.pause = std::min(options_.redial_max, std::max(options_.redial_first, bo.pause * 2));
            bo.next = now + bo.pause;
          } else {
            dialling_.insert(p);
            to_dial.push_back(p);
          }
        }
      }
      for (const auto& p : to_dial) spawn_task(runtime_, dial(p));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kTick);
    auto ticking = timer.async_wait(asio::use_awaitable);
    auto woken = wake->changed(seen);
    auto first = co_await (std::move(ticking) || std::move(woken));
    // Index 1 means the wake side finished first, and a false value there means wake_ was closed.
    if (first.index() == 1 && !std::get<1>(first)) co_return;
  }
}

}  // namespace rovuvirod::blobs::gossip

#include "gossip.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "deadline.h"
#include "peer.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/crypto/blake3.h"

namespace rovuvirod::blobs::gossip {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::gossip";

std::optional<std::string> string_at(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<void> wait_true(std::shared_ptr<common::async::WatchCell<bool>> cell) {
  for (;;) {
    const uint64_t seen = cell->version();
    if (cell->read([](bool v) { return v; })) co_return;
    const bool open = co_await cell->changed(seen);
    if (!open) co_return;
  }
}

asio::awaitable<void> receive_loop(std::string team_id,
                                   std::shared_ptr<control_client::ControlClient> control,
                                   common::async::Receiver<Event> events,
                                   std::shared_ptr<common::async::WatchCell<bool>> abort,
                                   std::shared_ptr<common::async::WatchCell<bool>> finished) {
  for (;;) {
    auto ready = events.wait_ready();
    auto aborting = wait_true(abort);
    auto first = co_await (std::move(ready) || std::move(aborting));
    if (first.index() == 1) break;
    auto e = events.try_recv();
    if (!e) {
      if (events.finished()) break;
      continue;
    }
    std::optional<std::string> no_id;
    if (e->kind == Event::Kind::lagged) {
      ROVU_LOG_WARN(kTarget, fmt::format("gossip topic for {} lagged; messages dropped", team_id));
      continue;
    }
    if (e->kind == Event::Kind::received) {
      Json data{{"bytes", common::base64_encode(e->content)},
                {"from", peer_wire::endpoint_text(e->peer)},
                {"teamId", team_id}};
      std::string event = "gossipReceived";
      (void)co_await control->emit_event(std::move(no_id), std::move(event), std::move(data));
    } else {
      Json data{{"endpointId", peer_wire::endpoint_text(e->peer)},
                {"teamId", team_id},
                {"up", e->kind == Event::Kind::neighbor_up}};
      std::string event = "gossipNeighbor";
      (void)co_await control->emit_event(std::move(no_id), std::move(event), std::move(data));
    }
  }
  finished->modify([](bool& v) { v = true; });
}

}  // namespace

TopicId team_topic(std::string_view team_id) {
  const std::string text = "rovuvirod/peer/1/" + std::string(team_id);
  return crypto::blake3::hash(common::byte_view(text));
}

GossipTopics::GossipTopics(std::shared_ptr<Swarm> swarm,
                           std::shared_ptr<control_client::ControlClient> control,
                           asio::any_io_executor runtime)
    : swarm_(std::move(swarm)), control_(std::move(control)), runtime_(std::move(runtime)) {}

asio::awaitable<Outcome> GossipTopics::join(Json params) {
  auto team = string_at(params, "teamId");
  if (!team) co_return protocol("missing teamId");
  const Json* list = nullptr;
  if (params.is_object())
    if (auto it = params.find("bootstrap"); it != params.end()) list = &*it;
  auto bootstrap = peer::read_endpoint_id_list(list);
  if (!bootstrap) co_return std::unexpected(bootstrap.error());

  std::optional<Joined> replaced;  // released after the lock
  {
    auto permit = co_await lock_->acquire();
    auto it = topics_.find(*team);
    if (it != topics_.end() && !it->second.finished->read([](bool v) { return v; })) {
      if (!bootstrap->empty()) {
        auto joined = it->second.sender->join_peers(*bootstrap);
        if (!joined) co_return unavailable(joined.error().message);
      }
      co_return Json::object();
    }
    std::vector<EndpointId> set(bootstrap->begin(), bootstrap->end());
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    auto sub = swarm_->subscribe(team_topic(*team), set);
    if (!sub) co_return unavailable(sub.error().message);
    Joined entry{std::make_shared<common::async::WatchCell<bool>>(false),
                 std::make_shared<common::async::WatchCell<bool>>(false), std::move(sub->sender)};
    spawn_task(runtime_, receive_loop(*team, control_, std::move(sub->events), entry.abort, entry.finished));
    if (it != topics_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    } else {
      topics_.emplace(*team, std::move(entry));
    }
  }
  if (replaced) replaced->abort->modify([](bool& v) { v = true; });
  co_return Json::object();
}

asio::awaitable<Outcome> GossipTopics::leave(Json params) {
  auto team = string_at(params, "teamId");
  if (!team) co_return protocol("missing teamId");
  std::optional<Joined> removed;
  {
    auto permit = co_await lock_->acquire();
    if (auto it = topics_.find(*team); it != topics_.end()) {
      removed = std::move(it->second);
      topics_.erase(it);
    }
  }
  if (removed) removed->abort->modify([](bool& v) { v = true; });
  co_return Json::object();
}

asio::awaitable<Outcome> GossipTopics::broadcast(Json params) {
  auto team = string_at(params, "teamId");
  if (!team) co_return protocol("missing teamId");
  auto text = string_at(params, "bytes");
  auto bytes = text ? common::base64_decode(*text)
                    : common::Result<std::vector<uint8_t>>(std::unexpected(common::Error{}));
  if (!bytes) co_return protocol("missing or non-base64 bytes");
  if (bytes->size() > kMaxPayload)
    co_return protocol(fmt::format("gossip payload of {} bytes exceeds {}", bytes->size(), kMaxPayload));
  std::shared_ptr<TopicSender> sender;
  {
    auto permit = co_await lock_->acquire();
    auto it = topics_.find(*team);
    if (it == topics_.end()) co_return protocol("not joined to team " + *team);
    sender = it->second.sender;
  }
  auto sent = sender->broadcast(*bytes);
  if (!sent) co_return unavailable(sent.error().message);
  co_return Json::object();
}

asio::awaitable<void> GossipTopics::shut_down() {
  std::map<std::string, Joined> removed;
  {
    auto permit = co_await lock_->acquire();
    removed.swap(topics_);
  }
  for (auto& [team, j] : removed) j.abort->modify([](bool& v) { v = true; });
  removed.clear();
  swarm_->shutdown();
}

}  // namespace rovuvirod::blobs::gossip

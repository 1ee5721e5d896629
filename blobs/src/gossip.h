// Gossip topics on the control side: one topic per team, joined, left and
// broadcast to by the controller ("gossip.join", "gossip.leave",
// "gossip.broadcast"), and a receive loop per joined topic that reports
// "gossipReceived" and "gossipNeighbor" events.
//
// A team's topic id is BLAKE3 of "rovuvirod/peer/1/" followed by the team id
// as the controller sent it. Payloads travel as strict standard base64 and
// hold at most 15360 bytes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "control_client.h"
#include "gossip_swarm.h"
#include "outcome.h"
#include "rovuvirod/common/async/semaphore.h"

namespace rovuvirod::blobs::gossip {

TopicId team_topic(std::string_view team_id);

class GossipTopics {
 public:
  GossipTopics(std::shared_ptr<Swarm> swarm, std::shared_ptr<control_client::ControlClient> control,
               asio::any_io_executor runtime);

  asio::awaitable<Outcome> join(Json params);
  asio::awaitable<Outcome> leave(Json params);
  asio::awaitable<Outcome> broadcast(Json params);
  // Empties the table (every receive loop ends) and stops the swarm.
  asio::awaitable<void> shut_down();

 private:
  struct Joined {
    std::shared_ptr<common::async::WatchCell<bool>> finished;  // the loop has ended
    std::shared_ptr<common::async::WatchCell<bool>> abort;
    std::shared_ptr<TopicSender> sender;
  };
  std::shared_ptr<Swarm> swarm_;
  std::shared_ptr<control_client::ControlClient> control_;
  asio::any_io_executor runtime_;
  std::shared_ptr<common::async::Semaphore> lock_ = std::make_shared<common::async::Semaphore>(1);
  std::map<std::string, Joined> topics_;  // under lock_
};

}  // namespace rovuvirod::blobs::gossip

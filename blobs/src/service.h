// The blob service's shared state, its start-up, run and shutdown, and the
// per-request path from a controller's request to its one answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "config.h"
#include "consumer_fetch.h"
#include "control_client.h"
#include "discovery.h"
#include "endpoint_setup.h"
#include "gossip.h"
#include "origin.h"
#include "outcome.h"
#include "peer.h"
#include "rovuvirod/blobstore/api.h"
#include "store_setup.h"
#include "view_session.h"

namespace rovuvirod::blobs {

// Why the store stopped serving, when it did: logged once, reported by
// status and in the answers, and the end of the run, since the service
// cannot serve without its store (its supervisor then starts it again).
class StoreHealth {
 public:
  void record(const std::string& error);
  std::optional<std::string> last_error() const;
  // Waits for the first failure recorded; its text.
  asio::awaitable<std::string> stopped() const;

 private:
  using Cell = common::async::WatchCell<std::optional<std::string>>;
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

// One per process, built at the end of the start-up and never replaced.
struct ServiceState {
  ServiceConfig config;
  std::filesystem::path store_root;
  const blobstore::StoreClient* store = nullptr;
  const blobstore::Store* store_owner = nullptr;
  std::shared_ptr<endpoint_setup::Endpoint> endpoint;
  endpoint_setup::SecretKey secret_key{};
  std::shared_ptr<control_client::ControlClient> control;
  std::shared_ptr<common::async::Semaphore> relay_lock = std::make_shared<common::async::Semaphore>(1);
  std::map<std::string, endpoint_setup::RelaySettings> relay_registry;  // under relay_lock
  std::shared_ptr<consumer_fetch::FetchJobs> fetch_jobs;
  std::shared_ptr<peer::PeerContext> peers;
  std::shared_ptr<origin::OriginContext> origins;
  std::shared_ptr<gossip::GossipTopics> gossip;
  std::shared_ptr<discovery::MdnsSwitch> discovery;
  bool bind_fallback = false;
  bool relay_only = false;
  store_setup::CloneCapability clone_capable = store_setup::CloneCapability::undetermined;
  std::shared_ptr<StoreHealth> store_health = std::make_shared<StoreHealth>();
  asio::thread_pool* blocking = nullptr;  // for file work that blocks
  // View sessions and the loopback HTTP client their relays share.
  std::shared_ptr<view_peer::ViewContext> view = std::make_shared<view_peer::ViewContext>();
};

// The per-request task's dispatcher: the method's outcome.
asio::awaitable<Outcome> dispatch_control_requests(Json params, std::shared_ptr<ServiceState> state,
                                                   std::string id, std::string method);

// The per-request task: dispatches (or starts a fetch job) and answers.
asio::awaitable<void> handle_control_request(json_rpc::Request request, std::shared_ptr<ServiceState> state);

// A store failure's text as the methods answer it: with why the store
// stopped serving, when it did (which also ends the run).
std::string with_store_health(const ServiceState& s, std::string text);

// Parameter readers shared by the methods.
std::optional<std::string> string_param(const Json& params, std::string_view key);
std::expected<blobstore::Hash, Failure> read_hash_param(const Json& params);

// Sends "homeRelayChanged" whenever the first relay address changes.
asio::awaitable<void> home_relay_watcher(
    std::shared_ptr<control_client::ControlClient> control,
    std::shared_ptr<common::async::WatchCell<std::vector<endpoint_setup::TransportAddress>>> addresses);

// Seams for tests; the defaults are the real ones.
struct ServiceHooks {
  endpoint_setup::EndpointFactory endpoint_factory = endpoint_setup::bind_transport();
  consumer_fetch::JobBody fetch_body;  // none: the real fetch job
  peer::Timings timings;
  gossip::SwarmOptions gossip;
  discovery::MdnsFactory mdns_factory = discovery::default_mdns_factory();
  std::optional<blobstore::GcOptions> gc;  // none: the store's collection every 60 s
};

// The main body after the configuration: returns after an orderly shutdown
// (controller gone, SIGINT or SIGTERM), or with the error that ended the
// start-up or the run (a control framing the controller broke, a store that
// can serve no more); the shutdown runs in order either way.
common::Status service_main(const ServiceConfig& config, ServiceHooks hooks = {});

}  // namespace rovuvirod::blobs

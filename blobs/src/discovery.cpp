#include "discovery.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "deadline.h"
#include "peer_wire.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::blobs::discovery {

using namespace asio::experimental::awaitable_operators;
using platform::transport::EndpointId;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::discovery";
constexpr auto kSubscriptionGrace = std::chrono::seconds(5);

asio::awaitable<void> wait_true(std::shared_ptr<common::async::WatchCell<bool>> cell) {
  for (;;) {
    const uint64_t seen = cell->version();
    if (cell->read([](bool v) { return v; })) co_return;
    const bool open = co_await cell->changed(seen);
    if (!open) co_return;
  }
}

asio::awaitable<void> emit(std::shared_ptr<control_client::ControlClient> control, std::string event,
                           const EndpointId& id) {
  Json data{{"endpointId", peer_wire::endpoint_text(id)}};
  std::optional<std::string> no_id;
  (void)co_await control->emit_event(std::move(no_id), std::move(event), std::move(data));
}

asio::awaitable<void> emit_discovery_events(EndpointId self,
                                            common::async::Receiver<mdns::DiscoveryEvent> events,
                                            std::shared_ptr<control_client::ControlClient> control,
                                            std::shared_ptr<common::async::WatchCell<bool>> abort,
                                            std::shared_ptr<common::async::WatchCell<bool>> done) {
  std::set<EndpointId> reported;
  for (;;) {
    auto ready = events.wait_ready();
    auto aborting = wait_true(abort);
    auto first = co_await (std::move(ready) || std::move(aborting));
    if (first.index() == 1) break;
    auto e = events.try_recv();
    if (!e) {
      if (!events.finished()) continue;
      // The service went: whatever was reported has expired.
      for (const auto& id : reported) {
        std::string event = "peerExpired";
        co_await emit(control, std::move(event), id);
      }
      break;
    }
    if (e->id == self) continue;
    if (e->kind == mdns::DiscoveryEvent::Kind::discovered) {
      if (reported.insert(e->id).second) {
        std::string event = "peerDiscovered";
        co_await emit(control, std::move(event), e->id);
      }
    } else if (reported.erase(e->id)) {
      std::string event = "peerExpired";
      co_await emit(control, std::move(event), e->id);
    }
  }
  done->modify([](bool& v) { v = true; });
}

}  // namespace

void SwitchableMdns::publish(const endpoint_setup::AddressInfo& info) {
  std::lock_guard l(mu_);
  published_ = info;
  if (current_) current_->publish(info);
}

std::optional<endpoint_setup::AddressInfo> SwitchableMdns::resolve(const EndpointId& id) {
  std::lock_guard l(mu_);
  if (!current_) return std::nullopt;
  return current_->resolve(id);
}

std::shared_ptr<mdns::MdnsService> SwitchableMdns::swap(std::shared_ptr<mdns::MdnsService> next) {
  std::lock_guard l(mu_);
  if (next && published_) next->publish(*published_);
  std::swap(current_, next);
  return next;
}

MdnsFactory default_mdns_factory() {
  return [](asio::any_io_executor ex, EndpointId id) {
    return mdns::MdnsService::start(std::move(ex), id, std::string(kServiceName));
  };
}

MdnsSwitch::MdnsSwitch(std::shared_ptr<endpoint_setup::Endpoint> endpoint,
                       std::shared_ptr<control_client::ControlClient> control, asio::any_io_executor runtime,
                       MdnsFactory factory)
    : endpoint_(std::move(endpoint)),
      control_(std::move(control)),
      runtime_(std::move(runtime)),
      factory_(std::move(factory)) {}

asio::awaitable<common::Status> MdnsSwitch::set_enabled(bool on) {
  auto permit = co_await lock_->acquire();
  const bool running = task_done_ != nullptr;
  if (on == running) co_return common::Status{};
  if (on) {
    const EndpointId self = endpoint_->id();
    auto service = factory_(runtime_, self);
    if (!service) co_return std::unexpected(std::move(service).error());
    auto events = (*service)->subscribe();
    auto previous = lookup_->swap(*service);
    if (previous) previous->stop();
    if (!registered_) {
      endpoint_->add_lookup(lookup_);
      registered_ = true;
    }
    task_done_ = std::make_shared<common::async::WatchCell<bool>>(false);
    task_abort_ = std::make_shared<common::async::WatchCell<bool>>(false);
    spawn_task(runtime_, emit_discovery_events(self, std::move(events), control_, task_abort_, task_done_));
    co_return common::Status{};
  }
  auto previous = lookup_->swap(nullptr);
  if (previous) previous->stop();  // ends the event stream
  auto done = std::move(task_done_);
  auto abort = std::move(task_abort_);
  auto waiting = wait_true(done);
  const bool finished = co_await within(kSubscriptionGrace, std::move(waiting));
  if (!finished) {
    ROVU_LOG_WARN(kTarget, "mDNS subscription outlived its service; aborting it");
    abort->modify([](bool& v) { v = true; });
  }
  co_return common::Status{};
}

asio::awaitable<void> MdnsSwitch::shut_down() {
  auto permit = co_await lock_->acquire();
  if (!task_done_) co_return;
  if (auto previous = lookup_->swap(nullptr)) previous->stop();
  task_abort_->modify([](bool& v) { v = true; });
  task_done_.reset();
  task_abort_.reset();
}

}  // namespace rovuvirod::blobs::discovery

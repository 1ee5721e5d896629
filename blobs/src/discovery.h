// Local discovery, switchable while the service runs: the mDNS service
// under the name "rovuvirod" (mdns.h), the address lookup the endpoint
// consults and publishes to, and the task that reports "peerDiscovered" and
// "peerExpired" to the controller.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <asio/awaitable.hpp>

#include "control_client.h"
#include "endpoint_setup.h"
#include "mdns.h"
#include "rovuvirod/common/async/semaphore.h"

namespace rovuvirod::blobs::discovery {

inline constexpr std::string_view kServiceName = "rovuvirod";

// An address lookup over whichever mDNS service is current (none while
// discovery is off). Thread-safe.
class SwitchableMdns final : public endpoint_setup::AddressLookup {
 public:
  void publish(const endpoint_setup::AddressInfo& info) override;
  std::optional<endpoint_setup::AddressInfo> resolve(const platform::transport::EndpointId& id) override;
  // Puts a service in place (publishing the last information to it at once),
  // or none; gives the previous one.
  std::shared_ptr<mdns::MdnsService> swap(std::shared_ptr<mdns::MdnsService> next);

 private:
  std::mutex mu_;
  std::shared_ptr<mdns::MdnsService> current_;
  std::optional<endpoint_setup::AddressInfo> published_;
};

// Builds the mDNS service of a switch-on; tests give other options.
using MdnsFactory = std::function<common::Result<std::shared_ptr<mdns::MdnsService>>(
    asio::any_io_executor, platform::transport::EndpointId)>;
MdnsFactory default_mdns_factory();

class MdnsSwitch {
 public:
  MdnsSwitch(std::shared_ptr<endpoint_setup::Endpoint> endpoint,
             std::shared_ptr<control_client::ControlClient> control, asio::any_io_executor runtime,
             MdnsFactory factory = default_mdns_factory());
  asio::awaitable<common::Status> set_enabled(bool on);
  // At exit: stops the service (its goodbye goes out) and its events task at
  // once, without reporting the devices it saw as expired.
  asio::awaitable<void> shut_down();
  std::shared_ptr<SwitchableMdns> lookup() const { return lookup_; }

 private:
  std::shared_ptr<endpoint_setup::Endpoint> endpoint_;
  std::shared_ptr<control_client::ControlClient> control_;
  asio::any_io_executor runtime_;
  MdnsFactory factory_;
  std::shared_ptr<SwitchableMdns> lookup_ = std::make_shared<SwitchableMdns>();
  std::shared_ptr<common::async::Semaphore> lock_ = std::make_shared<common::async::Semaphore>(1);
  // Under lock_: the running events task (its end), and whether the lookup
  // joined the endpoint's registry.
  std::shared_ptr<common::async::WatchCell<bool>> task_done_;
  std::shared_ptr<common::async::WatchCell<bool>> task_abort_;
  bool registered_ = false;
};

}  // namespace rovuvirod::blobs::discovery

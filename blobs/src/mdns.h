// Local-network discovery by multicast DNS (224.0.0.251, UDP port 5353):
// our own responder and resolver.
//
// A device announces, under the service name it is given, one DNS-SD
// instance named by its endpoint id (lower-case base32, 52 characters):
//   PTR _<service>._udp.local -> <id>._<service>._udp.local
//   TXT <id>._<service>._udp.local -> "addr=<ip:port>"..., "relay=<url>"...
// It answers queries for the service's PTR name, announces itself at start,
// whenever its addresses change and then periodically, and says goodbye
// (TTL 0) when it stops. Other devices of the same service name are
// reported as discovered (again when their information changes) and as
// expired when their records' TTL runs out or they say goodbye.
//
// Packets are outside input: the parser bounds the packet size, the record
// counts, name lengths and compression pointers (which must point backwards),
// and refuses what it does not understand without touching the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "endpoint_setup.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::mdns {

using platform::transport::EndpointId;

inline constexpr uint16_t kPort = 5353;
inline constexpr std::string_view kGroup = "224.0.0.251";
inline constexpr size_t kMaxPacket = 9000;
inline constexpr size_t kMaxRecords = 64;

// --- DNS messages, the part mDNS needs ---

inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kClassIn = 1;

struct Question {
  std::string name;  // dotted, lower case as received
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  uint32_t ttl = 0;
  std::string ptr;               // PTR: the target name
  std::vector<std::string> txt;  // TXT: the strings
  std::vector<uint8_t> rdata;    // other types: kept as they came
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> answers;  // answers and additional records together
  friend bool operator==(const Message&, const Message&) = default;
};

std::vector<uint8_t> encode(const Message& m);
common::Result<Message> decode(std::span<const uint8_t> packet);

// --- the responder and resolver ---

struct Discovered {
  EndpointId id{};
  endpoint_setup::AddressInfo info;
};
struct DiscoveryEvent {
  enum class Kind : uint8_t { discovered, expired };
  Kind kind = Kind::discovered;
  EndpointId id{};
  endpoint_setup::AddressInfo info;  // discovered
};

struct MdnsOptions {
  uint32_t ttl_seconds = 120;
  std::chrono::milliseconds announce_interval{20000};
  std::chrono::milliseconds expiry_check{1000};
  uint16_t port = kPort;
};

// The service's name and its instance names.
std::string service_domain(std::string_view service);  // "_rovuvirod._udp.local"
std::string instance_name(const EndpointId& id, std::string_view service);
std::optional<EndpointId> instance_id(std::string_view name, std::string_view service);
// TXT strings of, and from, address information.
std::vector<std::string> txt_of(const endpoint_setup::AddressInfo& info);
endpoint_setup::AddressInfo info_of(const std::vector<std::string>& txt);

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  // Binds the port, joins the group on every IPv4 interface that can
  // multicast, and starts announcing. Fails when no interface can.
  static common::Result<std::shared_ptr<MdnsService>> start(asio::any_io_executor ex, EndpointId self,
                                                            std::string service, MdnsOptions options = {});
  ~MdnsService();

  void publish(const endpoint_setup::AddressInfo& info);
  std::optional<endpoint_setup::AddressInfo> resolve(const EndpointId& id) const;
  // The events from now on, led by one discovered event for each device
  // known already; one subscriber (a later call replaces it). The stream
  // ends when the service stops.
  common::async::Receiver<DiscoveryEvent> subscribe();
  // Says goodbye, closes the socket, ends the event stream. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit MdnsService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovuvirod::blobs::mdns

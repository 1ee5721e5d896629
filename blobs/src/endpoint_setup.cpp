#include "endpoint_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/endpoint.h"

namespace rovuvirod::blobs::endpoint_setup {

namespace pt = platform::transport;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::endpoint_setup";

// One probe of the address the routing table picks for `to`: a UDP
// connect sends nothing.
std::optional<std::string> probe(int family, const sockaddr* to, socklen_t len) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::connect(fd, to, len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&local);
      const uint32_t a = ntohl(in->sin_addr.s_addr);
      const bool skip = a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE;
      if (!skip && ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out = text;
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&local);
      const auto& b = in->sin6_addr.s6_addr;
      const bool skip = IN6_IS_ADDR_UNSPECIFIED(&in->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in->sin6_addr) ||
                        (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
      if (!skip && ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text)) out = text;
    }
  }
  ::close(fd);
  return out;
}

class TransportIncoming final : public Incoming {
 public:
  explicit TransportIncoming(pt::Incoming in) : in_(std::move(in)) {}
  asio::awaitable<common::Result<std::shared_ptr<pt::Connection>>> accept() override {
    co_return co_await in_.accept();
  }

 private:
  pt::Incoming in_;
};

// The direct addresses of the listeners: every local host address of the
// listener's family for a wildcard listener, else the listener itself.
std::vector<asio::ip::tcp::endpoint> direct_of(const std::vector<asio::ip::tcp::endpoint>& bound) {
  std::vector<asio::ip::tcp::endpoint> out;
  const auto hosts = local_host_addresses();
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      out.push_back(b);
      continue;
    }
    for (const std::string& host : hosts) {
      std::error_code ec;
      auto a = asio::ip::make_address(host, ec);
      if (ec || a.is_v6() != b.address().is_v6()) continue;
      out.emplace_back(a, b.port());
    }
  }
  return out;
}

class TransportEndpoint final : public Endpoint {
 public:
  TransportEndpoint(std::shared_ptr<pt::Endpoint> ep, std::shared_ptr<pt::RelayMap> relays, bool port_mapping)
      : ep_(std::move(ep)),
        relay_map_(std::move(relays)),
        direct_(direct_of(ep_->bound_addresses())),
        port_mapping_(port_mapping) {
    addresses_ = std::make_shared<common::async::WatchCell<std::vector<TransportAddress>>>(compute());
  }
  ~TransportEndpoint() override { close(); }

  // Follows the platform endpoint's addresses (its home relay) until it closes.
  static asio::awaitable<void> follow(std::weak_ptr<TransportEndpoint> weak,
                                      std::shared_ptr<pt::Endpoint> ep) {
    uint64_t seen = ep->addresses_version();
    for (;;) {
      auto next = co_await ep->addresses_changed(seen);
      if (!next) co_return;
      seen = *next;
      auto self = weak.lock();
      if (!self) co_return;
      auto now = self->compute();
      self->addresses_->modify([&](std::vector<TransportAddress>& v) { v = now; });
      self->publish(self->own_info());
    }
  }

  EndpointId id() const override { return ep_->id(); }
  std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses() const override {
    return addresses_;
  }
  void set_relay(const std::string& url, RelaySettings settings) override {
    relay_map_->insert(pt::RelaySettings{url, settings.quic, settings.token});
  }
  void remove_relay(const std::string& url) override { relay_map_->remove(url); }
  std::map<std::string, RelaySettings> relays() const override {
    std::map<std::string, RelaySettings> out;
    for (auto& r : relay_map_->entries()) out[r.url] = RelaySettings{r.quic, r.token};
    return out;
  }
  asio::awaitable<std::unique_ptr<Incoming>> accept() override {
    auto in = co_await ep_->accept();
    if (!in) co_return nullptr;
    co_return std::make_unique<TransportIncoming>(std::move(*in));
  }
  asio::awaitable<common::Result<std::shared_ptr<pt::Connection>>> connect(EndpointAddr address,
                                                                           std::string alpn) override {
    pt::EndpointAddr to{address.id, std::move(address.relay_urls), std::move(address.direct_addresses)};
    if (to.direct_addresses.empty() || to.relay_urls.empty()) {
      AddressInfo known = resolve(to.id);
      if (to.direct_addresses.empty()) to.direct_addresses = std::move(known.direct);
      if (to.relay_urls.empty()) to.relay_urls = std::move(known.relays);
    }
    // Devices of one team share their relays: without a relay of its own the
    // dial tries ours.
    if (to.relay_urls.empty())
      for (auto& r : relay_map_->entries()) to.relay_urls.push_back(r.url);
    co_return co_await ep_->connect(std::move(to), std::move(alpn));
  }
  void close() override {
    ep_->close();
    addresses_->close();
  }
  bool port_mapping() const override { return port_mapping_; }

 protected:
  AddressInfo own_info() const override {
    AddressInfo info;
    info.direct = direct_;
    for (const auto& a : addresses_->read([](const auto& v) { return v; }))
      if (a.relay) info.relays.push_back(a.text);
    return info;
  }

 private:
  std::vector<TransportAddress> compute() const {
    std::vector<TransportAddress> out;
    for (const auto& a : ep_->addresses())
      if (a.kind == pt::TransportAddr::Kind::relay) out.push_back({true, a.text});
    for (const auto& d : direct_) out.push_back({false, address_text(d)});
    return out;
  }

  std::shared_ptr<pt::Endpoint> ep_;
  std::shared_ptr<pt::RelayMap> relay_map_;
  std::vector<asio::ip::tcp::endpoint> direct_;
  std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses_;
  bool port_mapping_;
};

}  // namespace

void Endpoint::add_lookup(std::shared_ptr<AddressLookup> lookup) {
  {
    std::lock_guard l(lookups_mu_);
    lookups_.push_back(lookup);
  }
  lookup->publish(own_info());
}

AddressInfo Endpoint::resolve(const EndpointId& id) const {
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  {
    std::lock_guard l(lookups_mu_);
    lookups = lookups_;
  }
  AddressInfo out;
  for (const auto& lookup : lookups) {
    auto found = lookup->resolve(id);
    if (!found) continue;
    for (auto& d : found->direct)
      if (std::find(out.direct.begin(), out.direct.end(), d) == out.direct.end()) out.direct.push_back(d);
    for (auto& r : found->relays)
      if (std::find(out.relays.begin(), out.relays.end(), r) == out.relays.end()) out.relays.push_back(r);
  }
  return out;
}

void Endpoint::publish(const AddressInfo& info) {
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  {
    std::lock_guard l(lookups_mu_);
    lookups = lookups_;
  }
  for (const auto& lookup : lookups) lookup->publish(info);
}

common::Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& path) {
  return pt::load_or_create_secret_key(path);
}

EndpointFactory bind_transport(std::vector<asio::ip::address> bind_addresses) {
  return [bind_addresses](
             const asio::any_io_executor& ex,
             const EndpointOptions& o) -> common::Expected<std::shared_ptr<Endpoint>, BindFailure> {
    auto relays = std::make_shared<pt::RelayMap>();
    pt::EndpointOptions po;
    po.secret_key = o.secret_key;
    po.alpns = o.alpns;
    po.relays = relays;
    po.key_exchange_groups = o.key_exchange_groups;
    po.relay_only = !o.ip_transports;
    po.max_concurrent_bi_streams_by_alpn = {{std::string(kPeerAlpn), kPeerStreamLimit}};
    if (!bind_addresses.empty()) po.bind_addresses = bind_addresses;
    // An explicit port that cannot be bound is reported, not replaced: the
    // fallback and its warning are bind_endpoint's.
    if (o.bind_port) {
      for (const auto& a : po.bind_addresses) {
        asio::ip::tcp::acceptor probe(ex);
        std::error_code ec;
        const asio::ip::tcp::endpoint at(a, *o.bind_port);
        probe.open(at.protocol(), ec);
        if (ec) continue;  // no such family here
        if (a.is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
        probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        probe.bind(at, ec);
        if (ec.value() == EADDRNOTAVAIL && a.is_v6()) continue;
        if (ec) return std::unexpected(BindFailure{true, common::os_error(address_text(at), ec.value())});
      }
      po.bind_port = o.bind_port;
    }
    auto ep = pt::Endpoint::bind(ex, std::move(po));
    if (!ep) return std::unexpected(BindFailure{false, std::move(ep).error()});
    if ((*ep)->bind_fallback()) {  // taken between the probe and the bind
      (*ep)->close();
      return std::unexpected(
          BindFailure{true, common::Error{common::ErrorKind::unavailable, "the port was taken meanwhile"}});
    }
    std::shared_ptr<pt::Endpoint> shared(std::move(*ep));
    auto wrapper = std::make_shared<TransportEndpoint>(shared, relays, o.port_mapping);
    asio::co_spawn(asio::make_strand(ex), TransportEndpoint::follow(wrapper, shared), asio::detached);
    return wrapper;
  };
}

common::Result<Bound> bind_endpoint(const asio::any_io_executor& ex, const SecretKey& key,
                                    const ServiceConfig& config, const EndpointFactory& factory) {
  EndpointOptions o;
  o.secret_key = key;
  o.port_mapping = config.port_mapping;
  if (config.relay_only) {
    o.ip_transports = false;
    auto e = factory(ex, o);
    if (!e) return std::unexpected(e.error().error);
    return Bound{*e, false};
  }
  if (config.bind_port) {
    o.bind_port = config.bind_port;
    auto e = factory(ex, o);
    if (e) return Bound{*e, false};
    if (!e.error().sockets) return std::unexpected(e.error().error);
    ROVU_LOG_WARN(kTarget, fmt::format("UDP port {} unavailable ({}); binding an OS-chosen port",
                                       *config.bind_port, e.error().error.message));
    EndpointOptions fresh;
    fresh.secret_key = key;
    fresh.port_mapping = config.port_mapping;
    auto again = factory(ex, fresh);
    if (!again) return std::unexpected(again.error().error);
    return Bound{*again, true};
  }
  auto e = factory(ex, o);
  if (!e) return std::unexpected(e.error().error);
  return Bound{*e, false};
}

std::vector<std::string> local_host_addresses() {
  std::vector<std::string> out{"127.0.0.1", "::1"};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  for (auto a : {probe(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4),
                 probe(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6)}) {
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

std::string address_text(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port_text.size() > 1 && port_text[0] == '0') return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec || a.is_v6() != bracketed) return std::nullopt;
  return asio::ip::tcp::endpoint(a, static_cast<uint16_t>(port));
}

}  // namespace rovuvirod::blobs::endpoint_setup

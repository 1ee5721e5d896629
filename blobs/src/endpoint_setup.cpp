#include "endpoint_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "rovuvirod/platform/file.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"

namespace rovuvirod::blobs::endpoint_setup {

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::endpoint_setup";

class ListenerEndpoint final : public Endpoint {
 public:
  ListenerEndpoint(const EndpointOptions& o, std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors)
      : id_(crypto::ed25519::public_key(o.secret_key)),
        acceptors_(std::move(acceptors)),
        port_mapping_(o.port_mapping) {
    std::vector<TransportAddress> direct;
    for (const auto& a : acceptors_) {
      std::error_code ec;
      auto local = a->local_endpoint(ec);
      if (ec) continue;
      for (const std::string& host : local_host_addresses()) {
        const bool v6 = host.find(':') != std::string::npos;
        if (v6 != local.address().is_v6()) continue;
        direct.push_back({false, v6 ? fmt::format("[{}]:{}", host, local.port())
                                    : fmt::format("{}:{}", host, local.port())});
      }
    }
    direct_ = direct;
    addresses_ = std::make_shared<common::async::WatchCell<std::vector<TransportAddress>>>(std::move(direct));
  }
  ~ListenerEndpoint() override { close(); }

  platform::transport::EndpointId id() const override { return id_; }
  std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses() const override {
    return addresses_;
  }
  void set_relay(const std::string& url, RelaySettings settings) override {
    std::lock_guard l(mu_);
    relays_[url] = std::move(settings);
  }
  void remove_relay(const std::string& url) override {
    std::lock_guard l(mu_);
    relays_.erase(url);
  }
  std::map<std::string, RelaySettings> relays() const override {
    std::lock_guard l(mu_);
    return relays_;
  }
  // No TLS endpoint yet: nothing is accepted until the endpoint closes.
  asio::awaitable<std::shared_ptr<platform::transport::Connection>> accept() override {
    uint64_t seen = closed_->version();
    while (!closed_->read([](bool v) { return v; })) {
      if (!co_await closed_->changed(seen)) break;
      seen = closed_->version();
    }
    co_return nullptr;
  }
  void close() override {
    std::lock_guard l(mu_);
    for (auto& a : acceptors_) {
      std::error_code ignored;
      a->close(ignored);
    }
    closed_->modify([](bool& v) { v = true; });
    addresses_->close();
  }
  bool port_mapping() const override { return port_mapping_; }

 private:
  platform::transport::EndpointId id_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<TransportAddress> direct_;
  std::shared_ptr<common::async::WatchCell<std::vector<TransportAddress>>> addresses_;
  std::shared_ptr<common::async::WatchCell<bool>> closed_ =
      std::make_shared<common::async::WatchCell<bool>>(false);
  std::map<std::string, RelaySettings> relays_;
  bool port_mapping_;
};

std::expected<std::unique_ptr<asio::ip::tcp::acceptor>, std::error_code> listen_on(
    const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& at) {
  auto a = std::make_unique<asio::ip::tcp::acceptor>(ex);
  std::error_code ec;
  a->open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
  if (!ec) a->bind(at, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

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

}  // namespace

common::Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& path) {
  auto bytes = platform::file::read_file(path, 4096);
  if (bytes) {
    if (bytes->size() != 32)
      return common::fail(common::ErrorKind::corrupt,
                          fmt::format("bad secret key file length at {}", path.string()));
    SecretKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  if (bytes.error().kind == common::ErrorKind::resource_exhausted)
    return common::fail(common::ErrorKind::corrupt,
                        fmt::format("bad secret key file length at {}", path.string()));
  if (bytes.error().kind != common::ErrorKind::not_found) {
    // An existing key that cannot be read is the device's identity: keep it.
    return common::fail(bytes.error().kind, fmt::format("cannot read secret key file {}: {}", path.string(),
                                                        bytes.error().message));
  }
  SecretKey key = crypto::random_array<32>();
  if (path.has_parent_path()) ROVU_TRY(platform::file::create_dirs(path.parent_path()));
  ROVU_TRY(platform::file::write_file_atomic(path,
                                     std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                     platform::file::FileAccess::owner_only));
  return key;
}

EndpointFactory bind_listeners() {
  return [](const asio::any_io_executor& ex,
            const EndpointOptions& o) -> std::expected<std::shared_ptr<Endpoint>, BindFailure> {
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    if (o.ip_transports) {
      const uint16_t port = o.bind_port.value_or(0);
      auto v4 = listen_on(ex, {asio::ip::address_v4::any(), port});
      if (!v4)
        return std::unexpected(BindFailure{true, common::os_error("bind 0.0.0.0", v4.error().value())});
      acceptors.push_back(std::move(*v4));
      auto v6 = listen_on(ex, {asio::ip::address_v6::any(), port});
      if (v6) {
        acceptors.push_back(std::move(*v6));
      } else if (v6.error() != asio::error::address_family_not_supported) {
        return std::unexpected(BindFailure{true, common::os_error("bind [::]", v6.error().value())});
      }
    }
    return std::make_shared<ListenerEndpoint>(o, std::move(acceptors));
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

}  // namespace rovuvirod::blobs::endpoint_setup

#include "rovuvirod/testing/relay.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rovuvirod/crypto/ed25519.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/relay_protocol.h"

namespace rovuvirod::test_support {

namespace relay = platform::transport::relay;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
using Session = std::array<uint8_t, relay::kSessionSize>;

namespace {

// One message read exactly, or none (end, error, malformed).
asio::awaitable<std::optional<relay::Message>> read_message(tcp::socket& socket) {
  std::vector<uint8_t> buf(3);
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  const size_t length = (size_t{buf[1]} << 8) | buf[2];
  if (length > relay::kMaxPayload) co_return std::nullopt;
  buf.resize(3 + length);
  co_await asio::async_read(socket, asio::buffer(buf.data() + 3, length),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  relay::Decoded d = relay::decode(buf);
  if (d.status != relay::Decoded::Status::message) co_return std::nullopt;
  co_return std::move(d.message);
}

// Messages are a few bytes; they go out at once.
void send(tcp::socket& socket, const relay::Message& m) {
  std::vector<uint8_t> out;
  relay::encode(out, m);
  std::error_code ec;
  asio::write(socket, asio::buffer(out), ec);
}

void refuse(tcp::socket& socket, std::string reason) {
  relay::Message m;
  m.type = relay::Type::refused;
  m.reason = std::move(reason);
  send(socket, m);
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RelayOptions opts)
      : strand(asio::make_strand(ex)), options(std::move(opts)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  RelayOptions options;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::atomic<size_t> registered{0}, joined{0};

  // Strand only.
  bool stopped = false;
  std::map<std::array<uint8_t, 32>, Socket> registrations;
  std::map<Session, Socket> pending;
  std::map<Session, std::shared_ptr<asio::steady_timer>> expiries;
  std::vector<std::weak_ptr<tcp::socket>> live;

  template <class T>
  asio::awaitable<std::optional<T>> within(asio::awaitable<std::optional<T>> task) {
    asio::steady_timer timer(strand, options.join_timeout);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(task) || std::move(waiting));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
  }

  bool token_ok(const relay::Message& m) const { return !options.token || m.token == *options.token; }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(self->strand);
      std::error_code ec;
      co_await self->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->stopped) co_return;
      self->live.push_back(socket);
      asio::co_spawn(self->strand, serve(self, socket), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Socket socket) {
    auto reading = read_message(*socket);
    auto first = co_await self->within(std::move(reading));
    if (!first) co_return;
    switch (first->type) {
      case relay::Type::register_endpoint:
        co_await self->take_registration(socket, *first);
        break;
      case relay::Type::connect:
        self->take_dial(socket, *first);
        break;
      case relay::Type::accept:
        self->take_accept(socket, first->session);
        break;
      default:
        refuse(*socket, "unexpected message");
    }
  }

  asio::awaitable<void> take_registration(Socket socket, relay::Message hello) {
    if (!token_ok(hello)) {
      refuse(*socket, "token refused");
      co_return;
    }
    relay::Message challenge;
    challenge.type = relay::Type::challenge;
    challenge.nonce = crypto::random_array<32>();
    send(*socket, challenge);
    auto reading = read_message(*socket);
    auto proof = co_await within(std::move(reading));
    if (!proof || proof->type != relay::Type::proof ||
        !crypto::ed25519::verify(hello.id, relay::proof_message(challenge.nonce), proof->signature)) {
      refuse(*socket, "registration proof refused");
      co_return;
    }
    relay::Message ready;
    ready.type = relay::Type::ready;
    send(*socket, ready);
    registrations[hello.id] = socket;
    ++registered;
    // A registered endpoint says nothing more; its end ends the registration.
    for (;;) {
      auto more = co_await read_message(*socket);
      if (!more) break;
    }
    auto it = registrations.find(hello.id);
    if (it != registrations.end() && it->second == socket) registrations.erase(it);
    --registered;
  }

  void take_dial(Socket socket, const relay::Message& hello) {
    if (!token_ok(hello)) return refuse(*socket, "token refused");
    auto it = registrations.find(hello.id);
    if (it == registrations.end()) return refuse(*socket, "endpoint not connected to this relay");
    relay::Message incoming;
    incoming.type = relay::Type::incoming;
    incoming.session = crypto::random_array<relay::kSessionSize>();
    pending[incoming.session] = socket;
    send(*it->second, incoming);
    asio::co_spawn(strand, expire(shared_from_this(), incoming.session), asio::detached);
  }

  static asio::awaitable<void> expire(std::shared_ptr<Impl> self, Session session) {
    auto timer = std::make_shared<asio::steady_timer>(self->strand, self->options.join_timeout);
    self->expiries[session] = timer;
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    self->expiries.erase(session);
    auto it = self->pending.find(session);
    if (it == self->pending.end()) co_return;
    refuse(*it->second, "endpoint did not answer");
    self->pending.erase(it);
  }

  void take_accept(Socket socket, const Session& session) {
    auto it = pending.find(session);
    if (it == pending.end()) return refuse(*socket, "unknown session");
    Socket dialler = it->second;
    pending.erase(it);
    if (auto t = expiries.find(session); t != expiries.end()) t->second->cancel();
    relay::Message ready;
    ready.type = relay::Type::ready;
    send(*dialler, ready);
    send(*socket, ready);
    ++joined;
    auto self = shared_from_this();
    asio::co_spawn(strand, copy(self, dialler, socket, true), asio::detached);
    asio::co_spawn(strand, copy(self, socket, dialler, false), asio::detached);
  }

  // One direction of a joined pair; its end ends the other socket's sending.
  static asio::awaitable<void> copy(std::shared_ptr<Impl> self, Socket from, Socket to, bool to_acceptor) {
    std::vector<uint8_t> buf(size_t{64} << 10);
    for (;;) {
      std::error_code ec;
      const size_t n =
          co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (ec) break;
      if (self->options.on_copy) self->options.on_copy(to_acceptor, std::span(buf.data(), n));
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    std::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  void drop_all(bool listener) {
    std::error_code ec;
    if (listener) {
      stopped = true;
      acceptor.close(ec);
      registrations.clear();
      pending.clear();
      for (auto& [session, timer] : expiries) timer->cancel();
    }
    for (auto& weak : live) {
      if (auto s = weak.lock()) {
        // A cut keeps the registrations; only joined pairs go.
        if (!listener) {
          bool registration = false;
          for (auto& [id, r] : registrations) registration |= r == s;
          if (registration) continue;
        }
        s->close(ec);
      }
    }
    std::erase_if(live, [](auto& w) { return w.expired(); });
  }
};

RelayServer::RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
  stop();
}

common::Result<std::unique_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                                RelayOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  std::error_code ec;
  impl->acceptor.open(impl->options.listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(impl->options.listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail(common::kind_from_errno(ec.value()), "relay listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->strand, Impl::accept_loop(impl), asio::detached);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

uint16_t RelayServer::port() const {
  return impl_->port;
}

std::string RelayServer::url() const {
  return fmt::format("http://127.0.0.1:{}/", impl_->port);
}

size_t RelayServer::registered() const {
  return impl_->registered.load();
}

size_t RelayServer::joined() const {
  return impl_->joined.load();
}

void RelayServer::cut() {
  asio::post(impl_->strand, [impl = impl_] { impl->drop_all(false); });
}

void RelayServer::stop() {
  asio::post(impl_->strand, [impl = impl_] { impl->drop_all(true); });
}

}  // namespace rovuvirod::test_support

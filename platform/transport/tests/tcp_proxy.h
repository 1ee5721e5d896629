// A TCP forwarder on loopback for the endpoint tests: it stands between a
// dialler and an endpoint and may change the bytes it forwards (a
// man-in-the-middle).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace rovuvirod::platform::transport::testing_harness {

class TcpProxy {
 public:
  // Sees each run of bytes of one direction (the dialler's when
  // `from_dialler`), with the count already forwarded in it, and may change
  // them in place.
  using Hook = std::function<void(bool from_dialler, uint64_t offset, std::span<uint8_t> bytes)>;

  // Port 0 lets the system choose a free port, which `address()` then reports. Setting up the
  // listener uses asio's throwing calls, so a port that can't be bound makes the constructor
  // throw.
  TcpProxy(asio::any_io_executor ex, asio::ip::tcp::endpoint to, uint16_t port = 0, Hook hook = {})
      : state_(std::make_shared<State>(ex, to, std::move(hook))) {
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    state_->acceptor.open(at.protocol());
    // The option has to be set after `open` and before `bind` to have an effect. It lets a new
    // proxy take a fixed port on which connections of an earlier one still linger.
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    // The coroutine owns a share of the state, so the state outlives the proxy object until the
    // coroutine has seen the acceptor close. Nothing is accepted unless `ex` is being run.
    asio::co_spawn(ex, serve(state_), asio::detached);
  }
  // Closing the acceptor makes the pending accept fail, which ends `serve`; closing the sockets
  // does the same for the pumps' reads and writes. No lock guards the state, so this must not run
  // at the same time as the coroutines.
  ~TcpProxy() {
    std::error_code ec;
    state_->acceptor.close(ec);
    for (auto& weak : state_->sockets) {
      if (auto s = weak.lock()) s->close(ec);
    }
  }
  asio::ip::tcp::endpoint address() const { return state_->acceptor.local_endpoint(); }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  struct State {
    State(asio::any_io_executor e, asio::ip::tcp::endpoint t, Hook h)
        : ex(e), to(t), hook(std::move(h)), acceptor(e) {}
    asio::any_io_executor ex;
    asio::ip::tcp::endpoint to;
    Hook hook;
    asio::ip::tcp::acceptor acceptor;
    // The pumps own the sockets. Weak references let a finished connection release its pair while
    // the proxy still runs.
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> st) {
    for (;;) {
      auto in = std::make_shared<asio::ip::tcp::socket>(st->ex);
      std::error_code ec;
      co_await st->acceptor.async_accept(*in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto out = std::make_shared<asio::ip::tcp::socket>(st->ex);
      co_await out->async_connect(st->to, asio::redirect_error(asio::use_awaitable, ec));
      // When the target can't be reached, `in` is destroyed on the way to the next round, so the
      // dialler sees its connection close and the proxy goes on accepting.
      if (ec) continue;
      st->sockets.push_back(in);
      st->sockets.push_back(out);
      // One pump per direction, each holding both sockets, so neither socket is destroyed while
      // the opposite direction still forwards.
      asio::co_spawn(st->ex, pump(st, in, out, true), asio::detached);
      asio::co_spawn(st->ex, pump(st, out, in, false), asio::detached);
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<State> st, Socket from, Socket to, bool from_dialler) {
    std::vector<uint8_t> buf(size_t{64} << 10);
    uint64_t offset = 0;
    for (;;) {
      std::error_code ec;
      size_t n =
          co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // The end of one direction is passed on as a half-close, and the opposite pump carries on
        // until its own source ends.
        to->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
      }
      // The hook runs before the write, so its changes are what the receiver gets. Runs follow the
      // reads and not the sender's writes: reads of 100 and then 50 bytes give offsets 0 and 100.
      if (st->hook) st->hook(from_dialler, offset, std::span(buf.data(), n));
      offset += n;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace rovuvirod::platform::transport::testing_harness

// A loopback HTTP/1.1 server for the benchmarks whose client is a browser:
// "/" is an empty page (the origin the page's own requests go to) and
// "/blob" is `total` bytes of a fixed pattern, each connection served on its
// own so that a socket the browser opens ahead and leaves idle holds nothing
// up. Serves on a thread of its own until destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace rovuvirod::bench {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(uint64_t total)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), total_(total) {
    block_.resize(1 << 20);
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i * 7 + 3);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::ip::tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    std::string request;
    co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
    const bool blob = request.starts_with("GET /blob ");
    const std::string body = "<!doctype html><title>bench</title>";
    const uint64_t length = blob ? total_ : body.size();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(blob ? "application/octet-stream" : "text/html") +
        "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    if (!blob) {
      co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
      co_return;
    }
    for (uint64_t sent = 0; sent < total_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block_.size(), total_ - sent));
      co_await asio::async_write(s, asio::buffer(block_.data(), n), asio::use_awaitable);
      sent += n;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint64_t total_;
  std::vector<uint8_t> block_;
  std::thread thread_;
};

}  // namespace rovuvirod::bench

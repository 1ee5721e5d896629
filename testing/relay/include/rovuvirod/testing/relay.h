// A relay server for tests: it joins two endpoints' TCP connections on
// loopback, as relay_protocol.h describes, and copies the bytes between
// them without reading them.
//
// An endpoint registers with a signed challenge (so nobody else can take
// its id); a dialler names the endpoint id it wants; the relay tells the
// registered endpoint, which opens a TCP connection of its own to accept.
// Both then get READY and the relay copies bytes both ways, ending each
// direction after its sender ends it.
//
// Test hooks: a function that sees every run of bytes it copies (and may
// change them), and cut(), which drops every joined pair at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_support {

struct RelayOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  std::optional<std::string> token;  // when set, REGISTER and CONNECT must present it
  std::chrono::milliseconds join_timeout{10000};
  // Sees each run of bytes copied from the dialler (to_acceptor) or to it,
  // before it goes on. Called on the relay's executor.
  std::function<void(bool to_acceptor, std::span<uint8_t> bytes)> on_copy;
};

class RelayServer {
 public:
  struct Impl;
  static common::Result<std::unique_ptr<RelayServer>> start(asio::any_io_executor executor,
                                                            RelayOptions options);
  ~RelayServer();

  uint16_t port() const;
  // "http://127.0.0.1:<port>/".
  std::string url() const;
  // Endpoints registered now, and pairs joined so far.
  size_t registered() const;
  size_t joined() const;
  // Drops every joined pair (both TCP connections, without a proper end).
  void cut();
  // Stops listening and drops every connection.
  void stop();

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovuvirod::test_support

// Two ends of one connection for the contract tests, from either
// implementation: the in-memory pair, or two real endpoints on loopback.
// settle() runs until everything in flight has happened: for the real
// endpoints, PING round trips both ways (each answered only after the peer
// handled all that came before it), then the handlers they woke.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "mux.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/endpoint.h"
#include "rovuvirod/platform/transport.h"
#include "rovuvirod/platform/transport_memory.h"
#include "rovuvirod/testing/coro_steps.h"

namespace rovuvirod::platform::transport::testing_harness {

using test_support::drive;
using test_support::spawn;

struct HarnessOptions {
  uint64_t stream_window = uint64_t{1} << 20;
  std::string alpn = "test/1";
};

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs the context until `slot` is filled; handlers of the endpoints keep
// it busy, so this waits for network events too. A time limit keeps a
// broken test from hanging.
template <class T>
bool run_until(asio::io_context& io, const std::shared_ptr<std::optional<T>>& slot,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!slot->has_value() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return slot->has_value();
}

class Harness {
 public:
  virtual ~Harness() = default;
  asio::io_context io;
  virtual std::shared_ptr<Connection> dialler() = 0;
  virtual std::shared_ptr<Connection> acceptor() = 0;
  // Lets go of the acceptor's handle to its connection.
  virtual void drop_acceptor() = 0;
  virtual void settle() = 0;
};

class MemoryHarness final : public Harness {
 public:
  explicit MemoryHarness(HarnessOptions o = {}) {
    memory::PairOptions opts;
    opts.alpn = o.alpn;
    opts.stream_window = o.stream_window;
    opts.tls_secret = std::array<uint8_t, 32>{7};
    opts.dialler.id[0] = 1;
    opts.acceptor.id[0] = 2;
    pair_.emplace(std::move(opts));
    acceptor_ = pair_->acceptor();
  }
  ~MemoryHarness() override {
    acceptor_.reset();
    pair_.reset();
  }
  std::shared_ptr<Connection> dialler() override { return pair_ ? pair_->dialler() : dialler_keep_; }
  std::shared_ptr<Connection> acceptor() override { return acceptor_; }
  void drop_acceptor() override {
    acceptor_.reset();
    // The pair holds both ends too; only the test's handles count here.
    auto d = pair_->dialler();
    pair_.reset();
    dialler_keep_ = std::move(d);
  }
  void settle() override { drive(io); }

 private:
  std::optional<memory::Pair> pair_;
  std::shared_ptr<Connection> acceptor_, dialler_keep_;
};

inline EndpointOptions loopback_options(std::vector<std::string> alpns) {
  EndpointOptions o;
  o.secret_key = crypto::random_array<32>();
  o.alpns = std::move(alpns);
  o.bind_addresses = {asio::ip::address_v4::loopback()};
  return o;
}

inline EndpointAddr direct_address(const Endpoint& e) {
  EndpointAddr a;
  a.id = e.id();
  a.direct_addresses = e.bound_addresses();
  return a;
}

// Dials `to` from `from` and accepts there: both ends, or a failure.
struct Dialled {
  common::Result<std::shared_ptr<Connection>> dialler;
  common::Result<std::shared_ptr<Connection>> acceptor;
};

inline asio::awaitable<common::Result<std::shared_ptr<Connection>>> accept_one(Endpoint& at) {
  auto incoming = co_await at.accept();
  if (!incoming) co_return common::fail(common::ErrorKind::unavailable, "endpoint closed");
  co_return co_await incoming->accept();
}

inline Dialled dial(asio::io_context& io, Endpoint& from, Endpoint& to, EndpointAddr addr, std::string alpn) {
  auto accepted = spawn(io, accept_one(to));
  auto connected = spawn(io, from.connect(std::move(addr), std::move(alpn)));
  run_until(io, connected);
  if (connected->has_value() && **connected) run_until(io, accepted);
  Dialled out{common::fail(common::ErrorKind::timeout, "no result"),
              common::fail(common::ErrorKind::timeout, "no result")};
  if (connected->has_value()) out.dialler = std::move(**connected);
  if (accepted->has_value()) out.acceptor = std::move(**accepted);
  return out;
}

class TlsHarness final : public Harness {
 public:
  explicit TlsHarness(HarnessOptions o = {}) {
    auto opts = loopback_options({o.alpn});
    opts.stream_window = o.stream_window;
    a_ = std::move(*Endpoint::bind(io.get_executor(), opts));
    opts.secret_key = crypto::random_array<32>();
    b_ = std::move(*Endpoint::bind(io.get_executor(), opts));
    auto d = dial(io, *a_, *b_, direct_address(*b_), o.alpn);
    EXPECT_TRUE(d.dialler && d.acceptor)
        << (d.dialler ? d.acceptor.error().message : d.dialler.error().message);
    if (d.dialler) dialler_ = *d.dialler;
    if (d.acceptor) acceptor_ = *d.acceptor;
  }
  ~TlsHarness() override {
    dialler_.reset();
    acceptor_.reset();
    a_->close();
    b_->close();
    // Let the connections' last frames and the listeners' ends run out.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    a_.reset();
    b_.reset();
  }
  std::shared_ptr<Connection> dialler() override { return dialler_; }
  std::shared_ptr<Connection> acceptor() override { return acceptor_; }
  void drop_acceptor() override { acceptor_.reset(); }
  void settle() override {
    for (int round = 0; round < 3; ++round) {
      auto there = dialler_ ? spawn(io, mux::round_trip(*dialler_)) : nullptr;
      auto back = acceptor_ ? spawn(io, mux::round_trip(*acceptor_)) : nullptr;
      if (there) run_until(io, there);
      if (back) run_until(io, back);
      drive(io);
    }
  }
  Endpoint& dialling_endpoint() { return *a_; }
  Endpoint& accepting_endpoint() { return *b_; }

 private:
  std::unique_ptr<Endpoint> a_, b_;
  std::shared_ptr<Connection> dialler_, acceptor_;
};

}  // namespace rovuvirod::platform::transport::testing_harness

// The multiplexer over one end of a local socket pair, without TLS: for
// tests and fuzzing that write or read the other end's raw frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mux.h"

namespace rovuvirod::platform::transport::mux {

// Each operation turns an asio error code into a `LinkResult` value, so I/O errors on the socket
// reach the multiplexer as results and not as exceptions.
class PlainLink final : public Link {
 public:
  using Socket = asio::local::stream_protocol::socket;
  explicit PlainLink(Socket s) : s_(std::move(s)) {}
  // Three outcomes are kept apart: nullopt when nothing has arrived yet, 0 when the other end has
  // finished sending, and otherwise the count read. `out` must not be empty, since a read into no
  // space also gives 0.
  LinkResult<std::optional<size_t>> read_now(std::span<uint8_t> out) override {
    std::error_code ec;
    // Without non-blocking mode `read_some` would hold up the thread that runs the event loop, and
    // `would_block` would not be reported.
    s_.non_blocking(true, ec);
    const size_t n = s_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block) return std::nullopt;
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return failure(ec);
    return n;
  }
  // Waits for readiness only and takes no bytes; the caller fetches them with `read_now`
  // afterwards.
  asio::awaitable<LinkResult<void>> readable() override {
    std::error_code ec;
    co_await s_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ec);
    co_return LinkResult<void>{};
  }
  asio::awaitable<LinkResult<void>> write(std::span<const uint8_t> bytes) override {
    std::error_code ec;
    // `async_write` completes once the whole span is sent or an error occurs, so the memory behind
    // `bytes` must stay valid until then.
    co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ec);
    co_return LinkResult<void>{};
  }
  asio::awaitable<void> finish() override {
    std::error_code ec;
    // Only the sending direction is shut, so the other end reads everything already sent and then
    // end of file, while this side can still read.
    s_.shutdown(Socket::shutdown_send, ec);
    co_return;
  }
  void abort() override {
    std::error_code ec;
    // Closing cancels a pending wait or write, which then ends through `failure` as a transport
    // error.
    s_.close(ec);
  }
  common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t>,
                                                              std::span<const uint8_t>,
                                                              size_t) const override {
    return common::fail(common::ErrorKind::unavailable, "no TLS here");
  }

 private:
  static std::unexpected<ConnectionError> failure(const std::error_code& ec) {
    return std::unexpected(ConnectionError{ConnectionError::Kind::transport_error, 0, ec.message()});
  }
  Socket s_;
};

}  // namespace rovuvirod::platform::transport::mux

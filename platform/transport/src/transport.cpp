/*
 * Holds what transports share whatever carries the bytes: connection numbering, error texts and
 * their mapping, and stream helpers. The helpers loop over the virtual write_all and read, so an
 * implementation may keep them or override them, as the in-memory streams do.
 */
#include "rovuvirod/platform/transport.h"

#include <fmt/format.h>

#include <atomic>

#include "connection_ids.h"

namespace rovuvirod::platform::transport {

// Relaxed order is enough, since only the number's uniqueness matters and the increment is atomic.
// Numbering starts at 1.
uint64_t next_connection_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string ConnectionError::message() const {
  switch (kind) {
    case Kind::application_closed:
      return reason.empty() ? fmt::format("closed by peer: {}", code)
                            : fmt::format("closed by peer: {} ({})", code, reason);
    case Kind::locally_closed:
      return "closed";
    case Kind::timed_out:
      return "timed out";
    case Kind::reset:
      return "reset by peer";
    case Kind::transport_error:
      return reason.empty() ? std::string("connection lost") : "connection lost: " + reason;
  }
  return "connection lost";
}

std::string StreamError::message() const {
  switch (kind) {
    case Kind::reset:
      return fmt::format("stream reset by peer: error {}", code);
    case Kind::stopped:
      return fmt::format("sending stopped by peer: error {}", code);
    case Kind::connection:
      return "connection lost: " + connection.message();
    case Kind::closed_stream:
      return "closed stream";
  }
  return "closed stream";
}

// Only a stream lost to a connection timeout maps to timeout; every other failure is io.
common::Error StreamError::to_error() const {
  common::ErrorKind kind = common::ErrorKind::io;
  if (this->kind == Kind::connection && connection.kind == ConnectionError::Kind::timed_out) {
    kind = common::ErrorKind::timeout;
  }
  return common::Error{kind, message()};
}

// `written` counts the pieces wholly written, on failure too: if the second of three fails, it is
// 1.
asio::awaitable<StreamResult<void>> SendStream::write_all_chunks(
    std::span<const std::span<const uint8_t>> pieces, size_t& written) {
  for (written = 0; written < pieces.size(); ++written) {
    auto w = co_await write_all(pieces[written]);
    if (!w) co_return w;
  }
  co_return StreamResult<void>{};
}

asio::awaitable<StreamResult<size_t>> RecvStream::read_full(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read(out.subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    // Zero bytes mean the stream ended, so a count below out.size() is a stream that ended early;
    // an error discards the count.
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

std::optional<Path> selected_path(const Connection& connection) {
  for (auto& p : connection.paths()) {
    if (p.selected) return p;
  }
  return std::nullopt;
}

}  // namespace rovuvirod::platform::transport

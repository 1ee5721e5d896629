// The stream multiplexer: one Connection made of bidirectional streams over
// one ordered, reliable byte pipe (the TLS session of a TCP carrier).
//
// Each stream has flow control of its own and the connection a window over
// all of them, so a stream whose reader is slow holds back only its own
// writer. The receiving side limits how many streams the peer may have open
// at once. The reader task never waits on a stream: frames go into stream
// buffers at once, within the windows the receiver announced.
//
// A peer that breaks the rules (a frame over its cap, data beyond a window,
// a stream beyond the limit, a stream it cannot have opened, an unknown
// frame) gets the connection closed with a CLOSE_TRANSPORT of the QUIC code
// that names the fault; both sides read it back as a transport error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::platform::transport::mux {

template <class T>
using LinkResult = common::Expected<T, ConnectionError>;

// The byte pipe under the multiplexer. Its operations run on the
// connection's strand, one read and one write at a time.
class Link {
 public:
  virtual ~Link() = default;
  // The bytes that have arrived, into `out`, without waiting: their count
  // (0 at a clean end of the peer's direction), or none when there are none.
  virtual LinkResult<std::optional<size_t>> read_now(std::span<uint8_t> out) = 0;
  // Completes when read_now may find something.
  virtual asio::awaitable<LinkResult<void>> readable() = 0;
  virtual asio::awaitable<LinkResult<void>> write(std::span<const uint8_t> bytes) = 0;
  // Ends this side's direction after everything written.
  virtual asio::awaitable<void> finish() = 0;
  // Drops the pipe; operations in progress end with an error.
  virtual void abort() = 0;
  virtual common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                                      std::span<const uint8_t> context,
                                                                      size_t length) const = 0;
};

enum class Role : uint8_t { dialler, acceptor };

struct Settings {
  uint64_t stream_window = uint64_t{1} << 20;       // bytes the peer may send ahead on one stream
  uint64_t connection_window = uint64_t{16} << 20;  // and on all streams together
  uint64_t max_concurrent_bi_streams = 100;         // streams the peer may have open at once
  size_t send_buffer = size_t{256} << 10;           // framed bytes waiting for the pipe
  // The peer is given up when nothing arrives for this long, or when a
  // write makes no progress for this long; PINGs keep a quiet connection
  // alive at a quarter of it.
  std::chrono::milliseconds idle_timeout{30000};
};

struct Facts {
  EndpointId remote_id{};
  std::string alpn;
  std::optional<uint16_t> key_exchange_group;
};

class Core;

// A started connection: the public handle, and the core the endpoint keeps
// (it must not keep the handle, whose end closes the connection).
struct Started {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Core> core;
};

// Starts the reader, writer and timer tasks on `strand`.
Started start(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Link> link, Role role,
              const Settings& settings, Facts facts, std::vector<Path> paths);

// What the endpoint and the tests reach beside the public interface.
class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual void set_paths(std::vector<Path> paths) = 0;
  virtual void close(AppCode code, std::string_view reason) = 0;
  virtual std::optional<ConnectionError> close_reason() const = 0;
  virtual asio::awaitable<ConnectionError> closed() = 0;
  // A PING sent behind everything written so far, answered once the peer
  // has handled all of it: false when the connection ended first.
  virtual asio::awaitable<bool> round_trip() = 0;
  virtual uint64_t stable_id() const = 0;
  virtual EndpointId remote_id() const = 0;
};

// round_trip() of a connection this module made; false for any other.
asio::awaitable<bool> round_trip(Connection& connection);

}  // namespace rovuvirod::platform::transport::mux

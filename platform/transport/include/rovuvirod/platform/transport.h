// The peer-to-peer endpoint's connections as the blob protocol and the peer
// sessions use them: QUIC-like connections that carry bidirectional streams.
//
// A stream has two halves. The sending half writes bytes, then either
// finishes (the reader sees the end of the stream after the last byte) or
// resets with an application code (the reader's next read fails with it,
// unread bytes are dropped). The receiving half reads bytes and may stop the
// stream with a code (the writer's next write fails with it). A connection
// ends by a close with an application code and a reason text that both sides
// can read back; every pending and later stream operation then fails.
//
// Handles: a Connection is shared by the tasks that use it; stream halves are
// move-only and owned by one task each. Dropping a sending half that was not
// finished or reset finishes it; dropping a receiving half before the end of
// its stream stops it with code 0. When the Connection handle and every stream
// of one side are gone, that side closes the connection with code 0.
//
// Every operation may be called from any thread or executor; awaiting ones
// complete on the caller's executor and can be cancelled (the losing branch of
// an `||`) without losing bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::transport {

// A QUIC application error code: carried by resets, stops and closes.
using AppCode = uint64_t;

// A device's 32-byte endpoint id (its public key).
using EndpointId = std::array<uint8_t, 32>;

// Why a connection is gone.
struct ConnectionError {
  enum class Kind : uint8_t {
    application_closed,  // the peer closed it with `code` and `reason`
    locally_closed,      // this side closed it with `code` and `reason`
    timed_out,           // nothing heard from the peer for too long
    reset,               // the peer lost the connection's state
    transport_error,     // a protocol violation or lost path; `reason` says which
  };
  Kind kind = Kind::transport_error;
  AppCode code = 0;
  std::string reason;

  // "closed by peer: 20 (three-strikes)", "closed", "timed out", ...
  std::string message() const;
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// Why a stream operation failed.
struct StreamError {
  enum class Kind : uint8_t {
    reset,          // reading: the peer reset its sending half with `code`
    stopped,        // writing: the peer stopped its receiving half with `code`
    connection,     // the connection is gone; `connection` says why
    closed_stream,  // this side already finished, reset or stopped this half
  };
  Kind kind = Kind::closed_stream;
  AppCode code = 0;
  ConnectionError connection;  // for Kind::connection

  static StreamError lost(ConnectionError e) { return {Kind::connection, 0, std::move(e)}; }
  // "stream reset by peer: error 3", "stopped by peer: error 1", ...
  std::string message() const;
  // The same failure as an I/O error of the caller's module.
  common::Error to_error() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamResult = common::Expected<T, StreamError>;

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual uint64_t id() const = 0;
  // Writes every byte, waiting while the peer's receive window is full.
  virtual asio::awaitable<StreamResult<void>> write_all(std::span<const uint8_t> bytes) = 0;
  // Writes the pieces in order, as write_all would write them joined, without
  // joining them first. `written` counts the pieces that went out whole, so
  // after a failure it names the piece that did not.
  virtual asio::awaitable<StreamResult<void>> write_all_chunks(
      std::span<const std::span<const uint8_t>> pieces, size_t& written);
  // Ends the stream after the bytes written so far; never waits.
  virtual StreamResult<void> finish() = 0;
  // Abandons the stream: unsent bytes are dropped and the peer's reads fail
  // with `code`. No effect after a finish that was read, a reset or a stop.
  virtual void reset(AppCode code) = 0;
  // Completes once the peer has read everything up to the finish (none) or
  // has stopped the stream (its code); fails when the connection is gone or
  // this half was reset.
  virtual asio::awaitable<StreamResult<std::optional<AppCode>>> stopped() = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual uint64_t id() const = 0;
  // Waits for bytes and reads at most out.size() of them; 0 at the end of the
  // stream (and for an empty `out`).
  virtual asio::awaitable<StreamResult<size_t>> read(std::span<uint8_t> out) = 0;
  // Asks the peer to stop sending: its later writes fail with `code`; bytes
  // not yet read are dropped.
  virtual void stop(AppCode code) = 0;

  // Reads until `out` is full or the stream ends: the count read.
  virtual asio::awaitable<StreamResult<size_t>> read_full(std::span<uint8_t> out);
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// One network path of a connection.
struct Path {
  enum class Kind : uint8_t { ip, relay };
  Kind kind = Kind::ip;
  std::string address;  // "address:port" for IP paths, the relay URL for relay paths
  bool selected = false;
  friend bool operator==(const Path&, const Path&) = default;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // A bidirectional stream; waits while the peer allows no further stream.
  // The peer learns of the stream when the first bytes, finish or reset arrive.
  virtual asio::awaitable<common::Expected<BiStream, ConnectionError>> open_bi() = 0;
  // The next stream that the peer opened.
  virtual asio::awaitable<common::Expected<BiStream, ConnectionError>> accept_bi() = 0;
  // How many streams the peer may have open towards this side at once.
  virtual void set_max_concurrent_bi_streams(uint64_t count) = 0;

  // Closes the connection at once; the peer reads `code` and `reason`.
  // Only the first close counts.
  virtual void close(AppCode code, std::string_view reason) = 0;
  // Why the connection ended, or none while it is open.
  virtual std::optional<ConnectionError> close_reason() const = 0;
  // Completes when the connection has ended.
  virtual asio::awaitable<ConnectionError> closed() = 0;

  // Unique among the live connections of the process.
  virtual uint64_t stable_id() const = 0;
  virtual EndpointId remote_id() const = 0;
  // The negotiated application protocol.
  virtual std::string alpn() const = 0;
  // The TLS key-exchange group's code point, when known.
  virtual std::optional<uint16_t> key_exchange_group() const = 0;
  // Keying material exported from the TLS session (both sides get the same).
  virtual common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                                      std::span<const uint8_t> context,
                                                                      size_t length) const = 0;

  // The current paths; at most one is selected.
  virtual std::vector<Path> paths() const = 0;
  virtual uint64_t paths_version() const = 0;
  // Waits for a paths version other than `seen`: the new version, or none
  // once the connection has ended.
  virtual asio::awaitable<std::optional<uint64_t>> path_changed(uint64_t seen) = 0;
};

// The selected path, if any.
std::optional<Path> selected_path(const Connection& connection);

}  // namespace rovuvirod::platform::transport

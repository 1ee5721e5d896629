// The blob service's HTTP/1.1 client for upstreams on 127.0.0.1: one
// connection per exchange, the response head read whole, the body handed out
// piece by piece as the socket yields it (fixed length, chunked, or up to the
// close), so nothing is buffered beyond one read.
//
// The upstream's response is outside input: the head is capped at 64 KiB
// with at most 100 header lines, chunk-size lines at 4 KiB, and every length
// is parsed strictly before it is trusted. Safe for concurrent use: each
// exchange owns its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::loopback_http {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;
// The largest body piece, one read: the payload of one view Body frame, so
// a full read leaves as one frame and not as a full one and a 5-byte one.
inline constexpr size_t kReadPiece = 65531;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                        // "GET", "HEAD", "POST"
  std::string url;                           // "http://127.0.0.1:{port}/path?query"
  Headers headers;                           // values checked: no control bytes but tab
  std::optional<std::vector<uint8_t>> body;  // sent with Content-Length when present
};

struct ResponseHead {
  uint16_t status = 0;
  Headers headers;  // names in lower case, in the order received
};

// One request's answer: its head, then its body in pieces.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const ResponseHead& head() const = 0;
  // The next piece of the body (never empty), none at its end, or the error
  // that broke it off.
  virtual asio::awaitable<common::Result<std::optional<std::vector<uint8_t>>>> next_piece() = 0;
};

class Client {
 public:
  // Sends the request and waits for the response head. Errors carry the
  // text the viewer sees ("Connection refused", "invalid header value", ...).
  asio::awaitable<common::Result<std::unique_ptr<Exchange>>> send(Request request) const;
};

}  // namespace rovuvirod::blobs::loopback_http

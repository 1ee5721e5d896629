// A small HTTP/1.1 server over TLS on 127.0.0.1, for test doubles and
// benchmarks: the controller double's two ports, a loopback front of the
// desktop's media scheme, and the plain file server benchmarks compare with.
//
// Connections are kept alive (one request at a time each); a handler answers
// through its responder whenever it is ready, from any thread. A request is
// read with limits (header block, header count, body by Content-Length); a
// malformed one is answered 400 and its connection closed. Responses carry
// Content-Length, from the body or the headers given with a pulled body.
//
// Faults for tests: a response may instead write raw bytes and close, close
// at once, or hang (the connection stays open, unanswered, until the server
// stops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_controller {

struct HttpRequest {
  std::string method{};
  std::string target{};  // path and query as sent
  std::string path{};    // the target before "?"
  std::string query{};   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The first header of that name (any case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  enum class Fault : uint8_t {
    none,
    raw,    // write `body` as it stands (no status line of ours), then close
    close,  // close the connection without a byte
    hang,   // never answer; the connection stays open
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the body is pulled from here in pieces (the headers must hold
  // its Content-Length): the count written, 0 at the end; an error closes
  // the connection where it stands.
  std::function<common::Result<std::size_t>(std::span<char>)> pull{};
  // Write the headers and this many bytes of the body, then close (a peer
  // that dies mid-answer); none: the whole answer.
  std::optional<std::size_t> cut_after{};
  Fault fault = Fault::none;
};

// Answers one request. Called on a server thread; `respond` may be called
// later from any thread, once. Dropping it unanswered closes the connection.
using HttpRespond = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest request, HttpRespond respond)>;

struct HttpsServerOptions {
  std::string cert_pem{};
  std::string key_pem{};
  uint16_t port = 0;  // 0: a free port
  std::size_t threads = 2;
  std::size_t max_header_bytes = 64u << 10;
  std::size_t max_headers = 100;
  std::size_t max_body = 16u << 20;
};

class HttpsServer {
 public:
  static common::Result<std::unique_ptr<HttpsServer>> start(HttpsServerOptions options, HttpHandler handler);
  // Stops: closes the listener and every connection, waits for its threads.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const;

 private:
  struct Impl;
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

// The reason phrase of a status ("OK", "Partial Content", ...).
std::string_view reason_phrase(int status);

// A self-signed certificate for "localhost", 127.0.0.1 and `extra_names`
// (DNS names) with its key, for doubles started without the desktop's own
// pair.
struct TestCertificate {
  std::string cert_pem{};
  std::string key_pem{};
};
common::Result<TestCertificate> make_test_certificate(const std::vector<std::string>& extra_names = {});

}  // namespace rovuvirod::test_controller

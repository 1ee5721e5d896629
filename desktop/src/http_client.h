// HTTPS clients that trust one given root certificate only (the system's
// roots are never consulted), send default headers with every request and
// keep their connections for reuse. Built on libcurl.
//
// Client is blocking: any thread may send through one client at once; each
// send takes an idle connection handle from the client's pool, or makes one.
// AsyncClient runs its transfers on one thread of its own and reports each
// end through a callback; a transfer can be cancelled.
//
// Failures, by ErrorKind:
//   unavailable        the connection could not be made (refused, no route)
//   timeout            the request's time limit passed
//   permission_denied  the TLS handshake or the server's certificate failed
//   resource_exhausted the answer's body was larger than the client takes
//   cancelled          AsyncClient::cancel, or the client went away
//   io                 anything else on the way
// The message is libcurl's text of the failure with its detail. Sensitive
// header values never appear in a message or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a secret: kept out of every diagnostic
};

// Whether a header value may be sent: every byte visible ASCII, space or tab.
bool valid_header_value(std::string_view value);
// Whether a header name may be sent: one or more token characters.
bool valid_header_name(std::string_view name);

struct ClientOptions {
  std::string trusted_root_pem;  // one or more PEM certificates
  std::vector<Header> default_headers;
  // The whole request, from connecting to the last byte; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_body = 64u << 20;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // after the default ones
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // in place of the client's
  // Set: the body is handed over piece by piece as it arrives (with the
  // answer's status) instead of being collected, and no size limit applies;
  // false ends the transfer (it then fails).
  std::function<bool(int status, std::string_view piece)> on_body;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Client {
 public:
  // Fails when the root is not a readable PEM certificate ("invalid root
  // certificate: ...") or a default header cannot be sent.
  static common::Result<std::shared_ptr<Client>> build(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  common::Result<Response> send(const Request& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AsyncClient {
 public:
  using Done = std::function<void(common::Result<Response>)>;

  static common::Result<std::shared_ptr<AsyncClient>> build(ClientOptions options);
  // Cancels what is still running (their callbacks run with `cancelled`) and
  // ends the client's thread.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts a request; `done` runs once, on the client's thread. The id
  // names it for cancel().
  uint64_t start(Request request, Done done);
  // Ends a running request; its callback runs with ErrorKind::cancelled.
  // Nothing happens when it has ended already.
  void cancel(uint64_t id);

 private:
  struct Impl;
  explicit AsyncClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovuvirod::desktop::http

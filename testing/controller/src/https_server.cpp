/*
 * Runs a small HTTP/1.x server over TLS on the loopback address and makes self-signed certificates
 * for it. start() loads certificate and key, binds, then spawns an accept coroutine on an
 * io_context driven by a pool of threads. An accepted socket gets its own coroutine, which loops
 * over requests: parse_head splits the head, Content-Length sizes the body, the handler receives
 * the request with a callback, and write_response sends what the callback was given. A response
 * may instead ask for a fault, such as a hang, raw bytes or a cut body. Destruction stops the
 * io_context and joins the threads before their shared state goes.
 */
#include "rovuvirod/testing/https_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rovuvirod/common/async/channel.h"

namespace rovuvirod::test_controller {
namespace {

using asio::ip::tcp;
using common::ErrorKind;
using common::fail;

// Folds only ASCII A-Z by adding 32 ('H' 72 becomes 'h' 104), so the result does not depend on the
// locale. The size test comes first because std::equal reads b for the full length of a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request line and headers of `head` (without the blank line).
std::optional<HttpRequest> parse_head(std::string_view head, std::size_t max_headers) {
  HttpRequest r;
  auto line_end = head.find("\r\n");
  // When there is no CRLF, line_end is npos and substr takes the whole head, so a lone request
  // line still parses.
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The method ends at the first space and the version starts after the last one. "GET /a?x=1
  // HTTP/1.1" gives sp1 = 3 and sp2 = 10, hence the target "/a?x=1"; a line with a single space
  // has sp1 == sp2 and is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || r.target.empty() || r.method.empty())
    return std::nullopt;
  const auto q = r.target.find('?');
  // Without a '?', q is npos and the path is the whole target. For "/a?x=1" the path is "/a" and
  // the query "x=1"; neither is percent-decoded here.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  while (line_end != std::string_view::npos) {
    // Skips the line just handled and its CRLF. The loop condition guarantees that a CRLF was
    // found, so the view is long enough for the removal.
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A line without a colon, or with an empty name, spoils the whole request, as does one header
    // more than max_headers.
    if (colon == std::string_view::npos || colon == 0 || r.headers.size() >= max_headers) return std::nullopt;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// Returns the first match when a name is repeated. The view points into this request's own
// storage, so it must not outlive the request or a change to its headers.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Codes outside the list get a placeholder word, so a 431 goes out as "HTTP/1.1 431 Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 499:
      return "Client Closed Request";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// State shared by the io threads. The coroutines use it through a plain pointer, so it must stay
// at one address and outlive the threads.
struct HttpsServer::Impl {
  HttpsServerOptions options;
  HttpHandler handler;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::io_context io;  // after `ssl`: destroyed first, with the connections it holds
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // An aborted accept or a closed acceptor ends the loop; other errors concern a single
        // attempt, so accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      // Several threads may run the io_context, so the strand keeps the steps of one connection
      // from overlapping while different connections proceed in parallel.
      auto strand = asio::make_strand(io);
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the socket by value so that the coroutine frame owns it. Returning at any point destroys
  // the stream, which closes the connection.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
    std::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Lives across requests: bytes read past the end of one request stay here and begin the next,
    // which lets a client send several without waiting.
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Tested before another read and only while the blank line is still missing, so the buffer
        // can exceed the limit by up to one 65536-byte chunk.
        if (buffer.size() > options.max_header_bytes) {
          co_await write_simple(stream, 431, "header block too large");
          co_return;
        }
        const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.append(chunk.data(), n);
      }
      // The extra 2 keeps the CRLF that ends the last header line, so parse_head sees every line
      // terminated and stops at the empty remainder.
      std::optional<HttpRequest> parsed =
          parse_head(std::string_view(buffer).substr(0, head_end + 2), options.max_headers);
      if (!parsed) {
        co_await write_simple(stream, 400, "malformed request");
        co_return;
      }
      HttpRequest request = std::move(*parsed);
      // Drops the head and its 4-byte terminator. The request already holds its own copies of the
      // strings.
      buffer.erase(0, head_end + 4);
      std::size_t length = 0;
      if (auto cl = request.header("Content-Length")) {
        auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        // The number must fill the whole value: "12x" stops at 'x' and is refused, as are an empty
        // value and "-1".
        if (e != std::errc() || p != cl->data() + cl->size() || length > options.max_body) {
          co_await write_simple(stream, 400, "bad content length");
          co_return;
        }
      } else if (request.header("Transfer-Encoding")) {
        co_await write_simple(stream, 501, "chunked request bodies are not taken");
        co_return;
      }
      while (buffer.size() < length) {
        const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.append(chunk.data(), n);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Has to be worked out before the request is moved into the handler below.
      const bool close_after =
          request.header("Connection") && iequals(*request.header("Connection"), "close");

      auto ends = common::async::oneshot<HttpResponse>();
      common::async::OneshotReceiver<HttpResponse> answer = std::move(ends.second);
      // The handler runs on an io thread, so blocking in it occupies that thread, and with several
      // threads it can be entered concurrently for different connections. It may keep the callback
      // and answer later; the coroutine is suspended in recv meanwhile.
      handler(std::move(request),
              [tx = std::move(ends.first)](HttpResponse r) mutable { tx.send(std::move(r)); });
      std::optional<HttpResponse> response = co_await answer.recv();
      if (!response || response->fault == HttpResponse::Fault::close) co_return;
      if (response->fault == HttpResponse::Fault::hang) {
        // An expiry at time_point::max is not reached in practice, so the client keeps an open
        // connection without an answer until the server is torn down.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (response->fault == HttpResponse::Fault::raw) {
        // The body goes out as it is, with no status line or headers, so the client gets bytes
        // that need not be HTTP.
        co_await asio::async_write(stream, asio::buffer(response->body),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      const bool done = co_await write_response(stream, *response);
      if (!done || close_after) co_return;
    }
  }

  asio::awaitable<void> write_simple(asio::ssl::stream<tcp::socket>& stream, int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    r.headers.emplace_back("Connection", "close");
    co_await write_response(stream, r);
  }

  // False when the connection must end (a fault, a cut, a failed write).
  asio::awaitable<bool> write_response(asio::ssl::stream<tcp::socket>& stream, HttpResponse& r) {
    std::string head =
        "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      has_length |= iequals(k, "Content-Length");
      head += k + ": " + v + "\r\n";
    }
    // Declares the full body size even when cut_after will shorten it. A pulled body has no size
    // known here, so its length header is left to the handler.
    if (!has_length && !r.pull) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += "\r\n";
    std::error_code ec;
    // Counts body bytes only, not the head. With cut_after = 3 and a 10-byte body, the client is
    // promised 10 bytes, gets 3 and then loses the connection.
    std::size_t budget = r.cut_after.value_or(SIZE_MAX);
    if (!r.pull) {
      const std::size_t body = std::min(budget, r.body.size());
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(r.body.data(), body)};
      co_await asio::async_write(stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec && !r.cut_after;
    }
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::vector<char> piece(1 << 18);
    for (;;) {
      // The span is capped by the remaining budget: with cut_after = 300000 the first pull may
      // fill 262144 bytes and the next at most 37856. pull must not report more than the span
      // holds, or the budget would wrap around.
      auto n = r.pull(std::span<char>(piece.data(), std::min(piece.size(), budget)));
      // The status line has already been sent, so a failing source can only be shown by ending the
      // connection; a count of 0 is the normal end.
      if (!n) co_return false;
      if (*n == 0) break;
      budget -= *n;
      co_await asio::async_write(stream, asio::buffer(piece.data(), *n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      if (budget == 0) co_return false;
    }
    co_return !r.cut_after;
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads must be joined before impl_ is released, because they run on its io_context. A
// handler that is still running delays the join until it returns.
HttpsServer::~HttpsServer() {
  impl_->io.stop();
  for (std::thread& t : impl_->threads) t.join();
}

// Asks the socket rather than the options, so the actual port is reported when port 0 let the
// system choose one.
uint16_t HttpsServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

common::Result<std::unique_ptr<HttpsServer>> HttpsServer::start(HttpsServerOptions options,
                                                                HttpHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  std::error_code ec;
  impl->ssl.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                        asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  impl->ssl.use_certificate_chain(asio::buffer(impl->options.cert_pem), ec);
  if (!ec) impl->ssl.use_private_key(asio::buffer(impl->options.key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail(ErrorKind::invalid_argument, "TLS certificate or key: " + ec.message());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Must precede bind to have an effect. The chained tests on ec skip the later steps and keep the
  // first error for the message.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec)
    return fail(ErrorKind::unavailable,
                "listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message());
  Impl* raw = impl.get();
  // Spawned before the threads start, since run() returns at once when the io_context has no work;
  // the pending accept keeps it busy.
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(raw->options.threads, 1); ++i)
    raw->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

common::Result<TestCertificate> make_test_certificate(const std::vector<std::string>& extra_names) {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& n : extra_names) {
    if (n.empty() || n.find_first_of(",:\r\n") != std::string::npos)
      return fail(ErrorKind::invalid_argument, "not a host name: " + n);
    names += ",DNS:" + n;
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  auto done = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  X509_NAME* name = cert ? X509_get_subject_name(cert) : nullptr;
  const auto* cn = reinterpret_cast<const unsigned char*>("test double");
  // The && chain stops at the first failure, so a null key or certificate is not used further.
  // Validity starts 3600 seconds in the past to allow for clock differences and ends 3650 days
  // ahead. The issuer equals the subject, which makes the certificate self-signed.
  bool ok = key && cert && X509_set_version(cert, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 3650) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1;
  if (ok) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, names.c_str());
    // Signing comes last because the signature covers the extensions. X509_add_ext stores a copy,
    // so san is still ours to free, and freeing null is harmless.
    ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  TestCertificate out;
  if (ok) {
    BIO* c = BIO_new(BIO_s_mem());
    BIO* k = BIO_new(BIO_s_mem());
    // No cipher is given for the private key, so its PEM text is unencrypted.
    ok = c && k && PEM_write_bio_X509(c, cert) == 1 &&
         PEM_write_bio_PKCS8PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(c, &data);
      // data points into the BIO's own memory, so the text has to be copied before BIO_free.
      out.cert_pem.assign(data, static_cast<std::size_t>(n));
      const long m = BIO_get_mem_data(k, &data);
      out.key_pem.assign(data, static_cast<std::size_t>(m));
    }
    BIO_free(c);
    BIO_free(k);
  }
  done();
  // OpenSSL keeps errors in a per-thread queue; entries left here could be mistaken for the result
  // of a later call on the same thread.
  ERR_clear_error();
  if (!ok) return fail(ErrorKind::internal, "make a test certificate");
  return out;
}

}  // namespace rovuvirod::test_controller

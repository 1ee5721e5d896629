// TLS 1.3 over TCP carriers: the endpoint's identity certificate, the TLS
// contexts with the hybrid group offer, the handshake, and the link that
// carries the multiplexer's bytes.
//
// Both sides present a self-signed Ed25519 certificate whose public key is
// their endpoint id; the handshake's CertificateVerify proves the key. The
// dialler refuses a peer whose id is not the one it dialled.
//
// A link's TLS byte stream may move from one carrier to another (a relayed
// connection that found a direct path): each side stops writing on the old
// carrier and ends it, then writes on the new one; each side reads the old
// carrier to its end, then the new one. The TLS records never notice.
// The dialler's attach request and the acceptor's one-byte answer on the new
// carrier come before any TLS byte on it.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "mux.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::platform::transport::tls {

// The process's TLS library context: OpenSSL's default provider and the
// hybrid-group provider. Made once.
OSSL_LIB_CTX* library();

// An endpoint's Ed25519 key and its self-signed certificate.
class Identity {
 public:
  static common::Result<std::shared_ptr<const Identity>> create(std::span<const uint8_t, 32> seed);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const EndpointId& id() const { return id_; }
  EVP_PKEY* key() const { return key_; }
  X509* certificate() const { return cert_; }
  // The certificate and the key in PEM, for tools that take files.
  std::string certificate_pem() const;

 private:
  Identity() = default;
  EndpointId id_{};
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

struct ContextOptions {
  std::shared_ptr<const Identity> identity;
  std::vector<std::string> alpns;  // accepted, in preference order
  std::vector<uint16_t> groups;    // offered, in preference order
};

class Context {
 public:
  static common::Result<std::shared_ptr<Context>> create(const ContextOptions& options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  SSL_CTX* client() const { return client_; }
  SSL_CTX* server() const { return server_; }

 private:
  Context() = default;
  SSL_CTX* client_ = nullptr;
  SSL_CTX* server_ = nullptr;
};

// A connected TCP socket and the path it stands for.
struct Carrier {
  asio::ip::tcp::socket socket;
  Path path;
  // Bytes already taken from the socket (the acceptor reads the first TLS
  // record before it starts a handshake); the TLS layer reads them first.
  std::vector<uint8_t> received;
  // Kept for as long as the connection lives (the endpoint counts its
  // connections by it).
  std::shared_ptr<const void> lease;
};

class TlsLink;

struct Handshaken {
  std::unique_ptr<TlsLink> link;
  mux::Facts facts;
};

// Runs the handshake on `strand`. The client offers `alpn` and checks the
// peer's id against `expected`; the server takes the first of its ALPNs the
// client offers. Errors are the reason the handshake failed ("the peer
// presented endpoint ..., not ...", "TLS alert handshake failure", ...).
asio::awaitable<common::Result<Handshaken>> handshake(const Context& context, Carrier carrier, mux::Role role,
                                                      std::optional<EndpointId> expected, std::string alpn);

class TlsLink final : public mux::Link {
 public:
  TlsLink(SSL* ssl, Carrier carrier);
  ~TlsLink() override;

  mux::LinkResult<std::optional<size_t>> read_now(std::span<uint8_t> out) override;
  asio::awaitable<mux::LinkResult<void>> readable() override;
  asio::awaitable<mux::LinkResult<void>> write(std::span<const uint8_t> bytes) override;
  asio::awaitable<void> finish() override;
  void abort() override;
  common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const override;

  // Moving to another carrier (call on the strand). The acceptor of a move
  // stages the new carrier, then acknowledges it to the dialler; the
  // dialler, once acknowledged, stages it and switches its writing there,
  // ending the old carrier. Each side's reader goes on to the staged carrier
  // when the old one ends, and the acceptor then switches its writing too.
  // `on_moved` runs (inside the reader) when this side's reading moved.
  void stage(asio::ip::tcp::socket next, Path path);
  void switch_write();
  std::function<void(const Path&)> on_moved;

  // For the BIO.
  int bio_read(char* out, int len, bool& retry);
  int bio_write(const char* in, int len, bool& retry);

  // Runs the handshake's steps; then the link reads ahead, several records
  // at once.
  asio::awaitable<common::Status> run_handshake();

 private:
  enum class Want { none, read, write, done, failed };
  Want want_of(int ret, int& err);
  asio::awaitable<bool> wait(Want want);
  ConnectionError error_of(int err) const;

  mutable std::mutex ssl_mu_;  // SSL calls (the exporter may come from any thread)
  SSL* ssl_;
  void move_write_to(size_t index);
  enum class Sent { all, blocked, failed };
  Sent send_pending();

  // The records of one write are gathered here and go out in as few sends
  // as the socket takes; whatever TLS writes while some are left waits
  // behind them, so the byte order holds.
  bool corked_ = false;
  std::vector<uint8_t> pending_;
  size_t pending_sent_ = 0;

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> carriers_;
  std::vector<Path> paths_;
  std::vector<uint8_t> received_;  // the first carrier's bytes read before the handshake
  size_t received_at_ = 0;
  std::shared_ptr<const void> lease_;
  size_t read_index_ = 0, write_index_ = 0;
  bool read_eof_ = false;
  bool read_wants_write_ = false;  // the last read_now waits for the carrier to take bytes
  int last_errno_ = 0;
  bool aborted_ = false;
};

// The group code that OpenSSL reports for an SSL object.
std::optional<uint16_t> negotiated_group(SSL* ssl);

}  // namespace rovuvirod::platform::transport::tls

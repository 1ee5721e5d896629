// The DTLS 1.2 server of a peer connection, on OpenSSL, without sockets.
//
// Datagrams go in and out through a BIO of our own that keeps datagram
// boundaries (one BIO read is one received datagram, one BIO write one
// datagram to send). The client must present a certificate whose digest
// matches one of the fingerprints of the SDP offer; the certificate itself is
// self-signed and not checked otherwise. Retransmission timers are OpenSSL's
// own: `next_timeout` says when `handle_timeout` is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "sdp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rovuvirod::platform::webrtc::dtls {

// A fresh ECDSA P-256 key with a self-signed certificate. Move-only.
class Identity {
 public:
  static common::Result<Identity> generate();
  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  sdp::Fingerprint fingerprint() const;  // sha-256 of the certificate
  X509* certificate() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Identity(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {}
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// The link MTU the handshake's flights are cut to.
inline constexpr long kLinkMtu = 1200;

class Server {
 public:
  // `expected` lists the offer's fingerprints; the client must match one.
  static common::Result<std::unique_ptr<Server>> create(const Identity& identity,
                                                        std::vector<sdp::Fingerprint> expected);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One received DTLS datagram. Handshake progress, application records
  // (taken with take_received) and datagrams to send (take_datagrams) follow.
  // An error is fatal for the session: a failed handshake, a wrong
  // fingerprint, a broken record layer.
  common::Status handle_datagram(std::span<const uint8_t> datagram);
  common::Status handle_timeout();
  std::optional<std::chrono::steady_clock::duration> time_to_timeout() const;

  bool handshake_done() const { return done_; }
  // The peer sent close_notify or an alert ended the session.
  bool peer_closed() const { return peer_closed_; }

  // Encrypts one record of application data (after the handshake).
  common::Status write(std::span<const uint8_t> bytes);
  // Sends close_notify.
  void shutdown();

  std::deque<std::vector<uint8_t>> take_datagrams();
  std::deque<std::vector<uint8_t>> take_received();

  struct Io {
    std::deque<std::vector<uint8_t>> in;
    std::deque<std::vector<uint8_t>> out;
  };

 private:
  Server() = default;
  common::Status pump();
  common::Error ssl_error(const char* what, int rc);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Io io_;
  std::vector<sdp::Fingerprint> expected_;
  std::deque<std::vector<uint8_t>> received_;
  // One record's plaintext at most; reused by every read.
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(16384 + 256);
  bool done_ = false;
  bool peer_closed_ = false;
  bool failed_ = false;
  bool fingerprint_mismatch_ = false;

  friend int verify_fingerprint(X509_STORE_CTX* store, void* arg);
};

}  // namespace rovuvirod::platform::webrtc::dtls

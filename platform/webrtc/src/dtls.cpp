/*
 * Runs the server end of a DTLS session entirely in memory. A received datagram is queued in
 * io_.in, pump() lets OpenSSL consume it through the BIO callbacks, and the results collect in two
 * queues: datagrams to send in io_.out and decrypted records in received_, which the caller must
 * fetch after each step. The handshake comes first; once it completes, the same pump goes on to
 * read records. Errors pass through ssl_error(), which marks the session as failed, and later
 * input is then refused.
 */
#include "dtls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>

namespace rovuvirod::platform::webrtc::dtls {

using common::ErrorKind;
using common::fail;
using common::Result;
using common::Status;

namespace {

// Drains this thread's OpenSSL error queue into one line, oldest entry first. Since the queue is
// emptied, anything that depends on it, such as SSL_get_error, must be called before this.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

// --- a BIO that keeps datagram boundaries ---

int dgram_write(BIO* bio, const char* data, int len) {
  auto* io = static_cast<Server::Io*>(BIO_get_data(bio));
  io->out.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

// An empty queue must set the retry flag as well as return -1: that is how SSL_get_error comes to
// report WANT_READ, which pump() takes as "wait for more", instead of a fatal error.
int dgram_read(BIO* bio, char* data, int len) {
  auto* io = static_cast<Server::Io*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (io->in.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::vector<uint8_t> d = std::move(io->in.front());
  io->in.pop_front();
  // Like a datagram socket: what does not fit the reader's buffer is lost.
  size_t n = std::min(d.size(), static_cast<size_t>(len));
  std::memcpy(data, d.data(), n);
  return static_cast<int>(n);
}

// Flush has to report success, because OpenSSL flushes after writing a handshake flight and treats
// 0 as a failed write. Pending covers the front datagram alone, as that is what the next read can
// return.
long dgram_ctrl(BIO* bio, int cmd, long, void*) {
  auto* io = static_cast<Server::Io*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return io->in.empty() ? 0 : static_cast<long>(io->in.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      // MTU queries and overheads: none; the link MTU is set on the session.
      return 0;
  }
}

int dgram_create(BIO* bio) {
  // A BIO that is not marked initialised refuses reads and writes.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* dgram_method() {
  // Built once per process and shared by every session, since BIO_get_new_index hands out a new
  // type number on each call. Initialisation of the static is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rovuvirod datagrams");
    ROVU_CHECK(m, "BIO_meth_new failed");
    BIO_meth_set_write(m, dgram_write);
    BIO_meth_set_read(m, dgram_read);
    BIO_meth_set_ctrl(m, dgram_ctrl);
    BIO_meth_set_create(m, dgram_create);
    return m;
  }();
  return method;
}

// Names match in lower case only; nullptr for an unknown name makes verify_fingerprint skip that
// entry.
const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// --- identity ---

Result<Identity> Identity::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(ErrorKind::internal, "dtls: key generation failed: " + openssl_errors());
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    uint8_t serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit leaves at most 63 bits, so the serial encodes as a positive integer
    // without an extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    // The name is owned by the certificate and is not freed here. Version 2 encodes X.509 v3, and
    // issuer equals subject because the certificate signs itself. Validity starts a day in the
    // past so that a peer whose clock runs behind still finds it valid. X509_sign returns the
    // signature's size, hence the test for > 0.
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_set_version(cert, 2) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("rovuvirod"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -86400) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400) != nullptr &&
         X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return fail(ErrorKind::internal, "dtls: certificate failed: " + openssl_errors());
  }
  return Identity(key, cert);
}

// The moved-from object is left with null pointers, which its destructor can pass to the OpenSSL
// free functions without effect.
Identity::Identity(Identity&& o) noexcept
    : key_(std::exchange(o.key_, nullptr)), cert_(std::exchange(o.cert_, nullptr)) {}
Identity& Identity::operator=(Identity&& o) noexcept {
  if (this != &o) {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    key_ = std::exchange(o.key_, nullptr);
    cert_ = std::exchange(o.cert_, nullptr);
  }
  return *this;
}
Identity::~Identity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

sdp::Fingerprint Identity::fingerprint() const {
  sdp::Fingerprint f{"sha-256", std::vector<uint8_t>(32)};
  unsigned int len = 0;
  ROVU_CHECK(X509_digest(cert_, EVP_sha256(), f.digest.data(), &len) == 1 && len == 32,
             "certificate digest failed");
  return f;
}

// --- server ---

int verify_fingerprint(X509_STORE_CTX* store, void* arg) {
  auto* server = static_cast<Server*>(arg);
  X509* peer = X509_STORE_CTX_get0_cert(store);
  if (peer) {
    for (const auto& f : server->expected_) {
      const EVP_MD* md = digest_of(f.algorithm);
      uint8_t digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (md && X509_digest(peer, md, digest, &len) == 1 && len == f.digest.size() &&
          CRYPTO_memcmp(digest, f.digest.data(), len) == 0)
        return 1;
    }
  }
  server->fingerprint_mismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

Result<std::unique_ptr<Server>> Server::create(const Identity& identity,
                                               std::vector<sdp::Fingerprint> expected) {
  // OpenSSL keeps raw pointers to this object and to its io_, so the Server must stay at one heap
  // address. Holding it in a unique_ptr from the start also lets each early return free what was
  // already created.
  std::unique_ptr<Server> s(new Server());
  s->expected_ = std::move(expected);
  ERR_clear_error();
  s->ctx_ = SSL_CTX_new(DTLS_server_method());
  if (!s->ctx_) return fail(ErrorKind::internal, "dtls: context failed: " + openssl_errors());
  SSL_CTX* ctx = s->ctx_;
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, identity.certificate()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, identity.key()) == 1 &&
            SSL_CTX_set_cipher_list(ctx,
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305") == 1 &&
            SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1 &&
            // No media flows here, but some peers insist on an SRTP profile
            // being agreed (0 is success for this one call).
            SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
  if (!ok) return fail(ErrorKind::internal, "dtls: context settings failed: " + openssl_errors());
  // The verify callback runs only when a certificate arrives; FAIL_IF_NO_PEER_CERT covers the
  // client that sends none, which would otherwise complete the handshake unchecked.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_fingerprint, s.get());
  // NO_QUERY_MTU keeps OpenSSL on the MTU set below instead of asking the BIO. With tickets and
  // the session cache off there is no resumption, so each session goes through a full handshake
  // with its certificate check.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  s->ssl_ = SSL_new(ctx);
  if (!s->ssl_) return fail(ErrorKind::internal, "dtls: session failed: " + openssl_errors());
  BIO* bio = BIO_new(dgram_method());
  if (!bio) return fail(ErrorKind::internal, "dtls: BIO failed: " + openssl_errors());
  BIO_set_data(bio, &s->io_);
  SSL_set_bio(s->ssl_, bio, bio);  // the session owns the BIO
  DTLS_set_link_mtu(s->ssl_, kLinkMtu);
  SSL_set_accept_state(s->ssl_);
  return s;
}

Server::~Server() {
  // Also frees the BIO; io_, which the BIO points to, outlives this destructor body.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

common::Error Server::ssl_error(const char* what, int rc) {
  failed_ = true;
  // Must precede openssl_errors(), because SSL_get_error looks at the queue that call empties.
  int e = SSL_get_error(ssl_, rc);
  std::string detail = openssl_errors();
  if (fingerprint_mismatch_)
    return {ErrorKind::permission_denied,
            std::string("dtls: ") + what + ": the certificate does not match the offer's fingerprint"};
  return {ErrorKind::invalid_argument,
          std::string("dtls: ") + what + " failed (" + std::to_string(e) + "): " + detail};
}

Status Server::pump() {
  if (failed_) return fail(ErrorKind::unavailable, "dtls: the session failed earlier");
  // A stale entry left by other OpenSSL work on this thread would make SSL_get_error report a
  // failure for a call that only wants more input.
  ERR_clear_error();
  if (!done_) {
    int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        io_.in.clear();
        return {};
      }
      io_.in.clear();
      return std::unexpected(ssl_error("handshake", rc));
    }
    done_ = true;
  }
  // Entered in the same call that finishes the handshake, so records already waiting are not held
  // back until the next datagram. Each SSL_read yields at most one record, and the loop runs until
  // the input is used up. Records read before a close_notify or an error stay in received_.
  for (;;) {
    int rc = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (rc > 0) {
      received_.emplace_back(read_buffer_.begin(), read_buffer_.begin() + rc);
      continue;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
      break;
    }
    io_.in.clear();
    peer_closed_ = true;
    return std::unexpected(ssl_error("read", rc));
  }
  io_.in.clear();
  return {};
}

Status Server::handle_datagram(std::span<const uint8_t> datagram) {
  if (peer_closed_) return {};
  io_.in.emplace_back(datagram.begin(), datagram.end());
  return pump();
}

Status Server::handle_timeout() {
  if (failed_ || peer_closed_) return {};
  ERR_clear_error();
  // Returns 1 after a retransmission and 0 when no timer had expired; both are fine. A repeated
  // flight lands in io_.out.
  if (DTLSv1_handle_timeout(ssl_) < 0) return std::unexpected(ssl_error("retransmission", -1));
  return {};
}

std::optional<std::chrono::steady_clock::duration> Server::time_to_timeout() const {
  if (failed_ || peer_closed_) return std::nullopt;
  timeval tv{};
  // No running timer gives nullopt. Otherwise the remaining time is returned, not a point in time:
  // tv_sec 1 and tv_usec 500000 give 1.5 s.
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

Status Server::write(std::span<const uint8_t> bytes) {
  if (!done_ || failed_) return fail(ErrorKind::unavailable, "dtls: no session to write to");
  if (peer_closed_) return {};  // the peer is gone; what it would not read is dropped
  ERR_clear_error();
  int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  if (rc != static_cast<int>(bytes.size())) return std::unexpected(ssl_error("write", rc));
  return {};
}

void Server::shutdown() {
  if (done_ && !failed_) {
    ERR_clear_error();
    // The result is ignored: 0 merely means the peer's own close_notify has not come yet. The
    // alert waits in io_.out until take_datagrams().
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

std::deque<std::vector<uint8_t>> Server::take_datagrams() {
  return std::exchange(io_.out, {});
}
std::deque<std::vector<uint8_t>> Server::take_received() {
  return std::exchange(received_, {});
}

}  // namespace rovuvirod::platform::webrtc::dtls

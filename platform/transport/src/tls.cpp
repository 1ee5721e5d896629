/*
 * Runs mutually authenticated TLS 1.3 over TCP sockets and lets a live connection move from one
 * socket to another. An Identity feeds a Context, which holds one OpenSSL context per role;
 * handshake() makes an SSL object from it, wraps it in a TlsLink and returns the link once the
 * peer's key is known. OpenSSL reaches the sockets through a custom BIO that calls back into the
 * link, so it sees one unbroken byte stream while the link changes carriers underneath. SSL calls
 * on a link run under ssl_mu_, and waiting for a socket happens outside that lock.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "kem_provider.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/random.h"

namespace rovuvirod::platform::transport::tls {

using common::ErrorKind;
using common::fail;

namespace {

// Bytes one receive may take from the carrier: several records at once.
constexpr size_t kReadAhead = size_t{128} << 10;

// What the handshake learns, kept on the link that the SSL object's app
// data points to.
struct HandshakeState {
  // Set for a side that knows whom it wants to reach; when empty, verify_peer accepts whichever
  // Ed25519 id the peer proves.
  std::optional<EndpointId> expected;
  std::optional<EndpointId> peer;
  std::string failure;
  // Alert numbers start at 0, so -1 stands for no alert.
  int sent_alert = -1;
  int received_alert = -1;
};

// Reserves the slot once per process; the static local makes the first call thread-safe. The slot
// has no free callback, so ~TlsLink deletes the state by hand.
int state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeState* state_of(const SSL* ssl) {
  return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, state_index()));
}

// Peeks at the calling thread's error queue without emptying it, so it must run before
// ERR_clear_error. Gives an empty string when nothing is queued.
std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return {};
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fmt::format("OpenSSL error {:#x}", e);
}

// Gives nullptr for a code that is not offered. make_ctx refuses such codes, so choose_group can
// pass the result on without a check.
const char* group_option_name(uint16_t code) {
  switch (code) {
    case 0x11ED:
      return "SecP384r1MLKEM1024";
    case 0x11EC:
      return "X25519MLKEM768";
    case 0x0017:
      return "P-256";
    case 0x0018:
      return "P-384";
    case 0x0019:
      return "P-521";
    case 0x001D:
      return "X25519";
    case 0x001E:
      return "X448";
  }
  return nullptr;
}

// Accepts a self-signed Ed25519 certificate and learns the endpoint id from
// it; the dialler also requires the id it dialled. The CertificateVerify
// that follows proves that the peer holds the key.
int verify_peer(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* hs = ssl ? state_of(ssl) : nullptr;
  // Returning 0 refuses the peer: without the state there is nowhere to record who it is.
  if (!hs) return 0;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  EVP_PKEY* pub = cert ? X509_get0_pubkey(cert) : nullptr;
  EndpointId id{};
  size_t len = id.size();
  // The key type is tested before the raw bytes are read, because other key types can have raw
  // keys of 32 bytes too. len goes in as the room available and comes back as the key's size.
  if (!pub || !EVP_PKEY_is_a(pub, "ED25519") || EVP_PKEY_get_raw_public_key(pub, id.data(), &len) != 1 ||
      len != id.size()) {
    hs->failure = "the peer's certificate holds no Ed25519 key";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // This callback replaces OpenSSL's own chain check, so nothing else verifies the certificate's
  // signature.
  if (X509_verify(cert, pub) != 1) {
    ERR_clear_error();
    hs->failure = "the peer's certificate is not signed by its own key";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Stored before the comparison below, so a filled peer alone does not mean that the peer was
  // accepted; the handshake result decides that.
  hs->peer = id;
  if (hs->expected && *hs->expected != id) {
    hs->failure = fmt::format("the peer presented endpoint {}, not {}", common::hex_encode(id),
                              common::hex_encode(*hs->expected));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// ret carries the alert level in its high byte and the description in its low byte: 0x022A is
// level 2, fatal, with description 42. Warnings, close_notify among them, are not recorded, so a
// normal close does not look like a failure to error_of.
void note_alert(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_ALERT) || (ret >> 8) != SSL3_AL_FATAL) return;
  if (HandshakeState* hs = state_of(ssl))
    (where & SSL_CB_WRITE ? hs->sent_alert : hs->received_alert) = ret & 0xff;
}

// The client's list is a run of names, each after a length byte. The outer loop walks our own
// list, so our order wins: with a, b here and b, a from the client, a is chosen. The result points
// into the client's list and is not a copy.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const auto* alpns = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& want : *alpns) {
    for (unsigned int at = 0; at < inlen;) {
      const unsigned int len = in[at];
      // at is below inlen, so the subtraction cannot wrap. With 4 bytes left, a length of up to 3
      // fits; a zero or larger length ends the scan.
      if (len == 0 || len > inlen - at - 1) break;
      if (len == want.size() && std::memcmp(in + at + 1, want.data(), len) == 0) {
        *out = in + at + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + len;
    }
  }
  // Ends the handshake with an alert instead of going on without a protocol.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The server's offer, in its order of preference.
struct ServerGroups {
  std::vector<uint16_t> codes;
};

// The lambda deletes the object when OpenSSL frees the context. Each SSL holds a reference to its
// context, so the pointer given to the callback stays valid while a link lives.
int groups_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ServerGroups*>(ptr); });
  return index;
}

// The server picks the group: the first of its own offer that the client
// supports, not the client's first key share. The TLS library takes the
// first share of a group it allows and asks for another share (a
// HelloRetryRequest) only when none fits, so the connection is narrowed to
// that one group here, before the key shares are read: a share for it is
// taken, and without one the retry asks for it.
int choose_group(SSL* ssl, int* alert, void* arg) {
  const auto* ours = static_cast<const ServerGroups*>(arg);
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &len) != 1 || len < 2)
    return SSL_CLIENT_HELLO_SUCCESS;  // the library refuses such a hello itself
  // The extension opens with a two-byte list length, here rounded down to even and then capped by
  // the bytes present. For 00 04 00 1D 00 17 the client lists 0x001D and 0x0017; if our offer
  // starts with 0x0017, P-256 is chosen although the client named it second.
  const size_t listed = (size_t{ext[0]} << 8 | ext[1]) & ~size_t{1};
  std::span<const unsigned char> theirs(ext + 2, std::min(listed, len - 2));
  for (uint16_t code : ours->codes) {
    for (size_t at = 0; at + 1 < theirs.size(); at += 2) {
      if ((uint16_t{theirs[at]} << 8 | theirs[at + 1]) != code) continue;
      // Applies to this connection alone; the shared context keeps its full offer for the next
      // client.
      if (SSL_set1_groups_list(ssl, group_option_name(code)) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;  // nothing in common: the library says so
}

// --- the BIO over the link's carriers ---

int bio_write(BIO* b, const char* in, int len) {
  bool retry = false;
  int n = static_cast<TlsLink*>(BIO_get_data(b))->bio_write(in, len, retry);
  // Old retry flags must go before a new one is set. With no flag, OpenSSL would report a full
  // socket as a failed system call and not as SSL_ERROR_WANT_WRITE.
  BIO_clear_retry_flags(b);
  if (retry) BIO_set_retry_write(b);
  return n;
}

int bio_read(BIO* b, char* out, int len) {
  bool retry = false;
  int n = static_cast<TlsLink*>(BIO_get_data(b))->bio_read(out, len, retry);
  BIO_clear_retry_flags(b);
  if (retry) BIO_set_retry_read(b);
  return n;
}

// OpenSSL flushes after its handshake messages and treats a result of 0 as a failure, so flush
// answers 1. There is nothing to do for it: bio_write has already sent the bytes or queued them in
// pending_.
long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* carrier_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rovuvirod carrier");
    ROVU_CHECK(m != nullptr, "BIO method allocation failed");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

// A library context apart from the process-wide one, created on first use and kept until exit. The
// default provider is loaded by name because loading providers explicitly turns off OpenSSL's
// automatic loading of it.
OSSL_LIB_CTX* library() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    ROVU_CHECK(c != nullptr, "TLS library context allocation failed");
    ROVU_CHECK(OSSL_PROVIDER_load(c, "default") != nullptr, "OpenSSL's default provider did not load");
    ROVU_CHECK(kem_provider::load(c), "the hybrid key-exchange provider did not load");
    return c;
  }();
  return ctx;
}

// --- identity ---

common::Result<std::shared_ptr<const Identity>> Identity::create(std::span<const uint8_t, 32> seed) {
  std::shared_ptr<Identity> id(new Identity);
  id->key_ = EVP_PKEY_new_raw_private_key_ex(library(), "ED25519", nullptr, seed.data(), seed.size());
  size_t len = id->id_.size();
  if (!id->key_ || EVP_PKEY_get_raw_public_key(id->key_, id->id_.data(), &len) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::internal, "Ed25519 key from the secret key failed");
  }
  // Handed to the object at once, so the destructor frees the certificate if a later step fails.
  X509* cert = id->cert_ = X509_new_ex(library(), nullptr);
  const std::string cn = common::hex_encode(id->id_);
  const auto serial = crypto::random_array<8>();
  uint64_t serial_value = 0;
  for (uint8_t b : serial) serial_value = (serial_value << 8) | b;
  X509_NAME* name = X509_NAME_new();
  // The chain stops at the first failure and leaves its reason in the error queue. The shift
  // clears the serial's top bit, which keeps it positive within 8 bytes. Subject and issuer are
  // the same name because the certificate signs itself, and X509_sign takes no digest because
  // Ed25519 does its own hashing.
  const bool ok =
      cert && name && X509_set_version(cert, X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial_value >> 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert), 100 * 365, 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
      X509_set_pubkey(cert, id->key_) == 1 && X509_sign(cert, id->key_, nullptr) > 0;
  // The certificate took its own copies of the name, so this one is freed on success and failure
  // alike.
  X509_NAME_free(name);
  if (!ok) {
    std::string why = openssl_error_text();
    ERR_clear_error();
    return fail(ErrorKind::internal, "self-signed certificate failed: " + why);
  }
  return std::shared_ptr<const Identity>(std::move(id));
}

// Also runs when create gives up half-way, so both pointers must be null until they are set;
// OpenSSL's free functions accept null.
Identity::~Identity() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string Identity::certificate_pem() const {
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // data points into the BIO's memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(mem);
  return out;
}

// --- contexts ---

namespace {

struct ServerAlpns {
  std::vector<std::string> alpns;
};

int alpn_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ServerAlpns*>(ptr); });
  return index;
}

// Builds the context for one role. The caller owns the result, and failure paths after its
// creation free it before returning.
common::Result<SSL_CTX*> make_ctx(const ContextOptions& options, bool server) {
  SSL_CTX* ctx = SSL_CTX_new_ex(library(), nullptr, TLS_method());
  if (!ctx) return fail(ErrorKind::internal, "SSL_CTX_new failed: " + openssl_error_text());
  std::string groups;
  for (uint16_t code : options.groups) {
    const char* name = group_option_name(code);
    if (!name) {
      SSL_CTX_free(ctx);
      return fail(ErrorKind::invalid_argument,
                  fmt::format("key-exchange group {:#06x} is not offered here", code));
    }
    // OpenSSL takes the groups as one list split by colons: 0x11EC and 0x001D become
    // X25519MLKEM768:X25519.
    if (!groups.empty()) groups += ':';
    groups += name;
  }
  // With no tickets here and no session cache below, sessions are not resumed. That matters
  // because the peer's id is learnt from its certificate, which a resumed handshake would not
  // carry.
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_use_certificate(ctx, options.identity->certificate()) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, options.identity->key()) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1 &&
                  SSL_CTX_set_num_tickets(ctx, 0) == 1;
  if (!ok) {
    std::string why = openssl_error_text();
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return fail(ErrorKind::internal, "TLS context set-up failed: " + why);
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Buffers are held only while records are in them: an idle connection
  // keeps none.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Asking for the peer's certificate makes the server request one from the client as well; the
  // second flag has the server refuse a client that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_peer, nullptr);
  SSL_CTX_set_info_callback(ctx, note_alert);
  if (server) {
    auto* alpns = new ServerAlpns{options.alpns};
    // From here the context owns the list and frees it through the callback registered in
    // alpn_index.
    SSL_CTX_set_ex_data(ctx, alpn_index(), alpns);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &alpns->alpns);
    auto* groups = new ServerGroups{options.groups};
    SSL_CTX_set_ex_data(ctx, groups_index(), groups);
    SSL_CTX_set_client_hello_cb(ctx, choose_group, groups);
  }
  return ctx;
}

}  // namespace

common::Result<std::shared_ptr<Context>> Context::create(const ContextOptions& options) {
  std::shared_ptr<Context> ctx(new Context);
  // Stored at once, so that ~Context frees the client context if the server one cannot be made.
  ctx->client_ = ROVU_TRY(make_ctx(options, false));
  ctx->server_ = ROVU_TRY(make_ctx(options, true));
  return ctx;
}

Context::~Context() {
  SSL_CTX_free(client_);
  SSL_CTX_free(server_);
}

std::optional<uint16_t> negotiated_group(SSL* ssl) {
  const int nid = SSL_get_negotiated_group(ssl);
  if (nid <= 0) return std::nullopt;
  // For a group without a NID of its own, OpenSSL returns the TLS code with a marker bit above the
  // low 16 bits: 0x10011EC gives 0x11EC. Other groups come back as NIDs and are mapped to their
  // codes below.
  if (nid & TLSEXT_nid_unknown) return static_cast<uint16_t>(nid & 0xffff);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return 0x0017;
    case NID_secp384r1:
      return 0x0018;
    case NID_secp521r1:
      return 0x0019;
    case NID_X25519:
      return 0x001D;
    case NID_X448:
      return 0x001E;
    case NID_ffdhe2048:
      return 0x0100;
    case NID_ffdhe3072:
      return 0x0101;
    case NID_ffdhe4096:
      return 0x0102;
    case NID_ffdhe6144:
      return 0x0103;
    case NID_ffdhe8192:
      return 0x0104;
  }
  return std::nullopt;
}

// --- the link ---

TlsLink::TlsLink(SSL* ssl, Carrier carrier)
    : ssl_(ssl), received_(std::move(carrier.received)), lease_(std::move(carrier.lease)) {
  // Each socket lives behind its own pointer, so adding a carrier to the vector does not move a
  // socket that a coroutine is waiting on.
  carriers_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(carrier.socket)));
  paths_.push_back(std::move(carrier.path));
  BIO* bio = BIO_new(carrier_bio_method());
  ROVU_CHECK(bio != nullptr, "BIO allocation failed");
  // The BIO keeps a raw pointer to this link, so the link must stay at one address for as long as
  // the SSL object lives.
  BIO_set_data(bio, this);
  // Passing the same BIO for both directions hands over a single reference, which SSL_free
  // releases.
  SSL_set_bio(ssl_, bio, bio);
  // Records are read as they come, several in one receive.
  SSL_set_read_ahead(ssl_, 1);
}

TlsLink::~TlsLink() {
  // Must come before SSL_free, since the state is found through ssl_.
  delete state_of(ssl_);
  SSL_free(ssl_);
}

int TlsLink::bio_read(char* out, int len, bool& retry) {
  // Bytes that arrived with the carrier come ahead of anything still in the socket, so they are
  // handed out first. With 100 such bytes and a len of 40, three calls return 40, 40 and 20, and
  // the fourth reads the socket.
  if (received_at_ < received_.size() && !aborted_) {
    const size_t n = std::min(received_.size() - received_at_, static_cast<size_t>(len));
    std::memcpy(out, received_.data() + received_at_, n);
    received_at_ += n;
    if (received_at_ == received_.size()) {
      received_ = {};
      received_at_ = 0;
    }
    return static_cast<int>(n);
  }
  for (;;) {
    if (aborted_) {
      last_errno_ = ECONNABORTED;
      return -1;
    }
    const ssize_t n = ::recv(carriers_[read_index_]->native_handle(), out, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // The end of one carrier is the start of the next, if there is one.
      if (read_index_ + 1 < carriers_.size()) {
        ++read_index_;
        // Writing never stays on an older carrier than reading. With both on carrier 0, its end
        // takes both to carrier 1 and closes carrier 0; if writing had moved ahead already, just
        // the old carriers are closed.
        if (write_index_ < read_index_) {
          move_write_to(read_index_);
        } else {
          std::error_code ec;
          for (size_t i = 0; i < std::min(read_index_, write_index_); ++i) carriers_[i]->close(ec);
        }
        // Runs inside an SSL call with ssl_mu_ held, so the callback must not call the link's
        // methods that use the SSL object.
        if (on_moved) on_moved(paths_[read_index_]);
        continue;
      }
      // Lets read_now and run_handshake tell an ended socket from a failed one, as OpenSSL's error
      // code alone does not.
      read_eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      retry = true;
      return -1;
    }
    last_errno_ = errno;
    return -1;
  }
}

int TlsLink::bio_write(const char* in, int len, bool& retry) {
  // While corked, records are gathered so that write() can send many at once. Bytes also queue
  // behind an unsent remainder, because a record that overtook it would break the order of the
  // stream. OpenSSL is told that all len bytes were written, so pending_ now has to deliver them.
  if (corked_ || pending_sent_ < pending_.size()) {
    if (aborted_) {
      last_errno_ = ECONNABORTED;
      return -1;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    pending_.insert(pending_.end(), bytes, bytes + len);
    return len;
  }
  for (;;) {
    if (aborted_) {
      last_errno_ = ECONNABORTED;
      return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that could
    // end the process. A short count is fine: OpenSSL offers the rest again.
    const ssize_t n =
        ::send(carriers_[write_index_]->native_handle(), in, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      retry = true;
      return -1;
    }
    last_errno_ = errno;
    return -1;
  }
}

// Needs ssl_mu_ held, as write() does. If the socket takes 6 of 10 bytes, pending_sent_ stays at 6
// and the next call goes on from there, on the new carrier if writing has moved meanwhile; the
// peer reads the old carrier to its end first, so the stream has no gap.
TlsLink::Sent TlsLink::send_pending() {
  while (pending_sent_ < pending_.size()) {
    if (aborted_) {
      last_errno_ = ECONNABORTED;
      return Sent::failed;
    }
    const ssize_t n = ::send(carriers_[write_index_]->native_handle(), pending_.data() + pending_sent_,
                             pending_.size() - pending_sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      pending_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
    last_errno_ = errno;
    return Sent::failed;
  }
  pending_.clear();
  pending_sent_ = 0;
  return Sent::all;
}

// Makes a socket available without using it yet: reading moves to it when the current carrier
// ends, writing through switch_write or along with reading. It has to be staged before the old
// carrier's end is read, or bio_read reports the end of the connection.
void TlsLink::stage(asio::ip::tcp::socket next, Path path) {
  std::error_code ec;
  next.set_option(asio::ip::tcp::no_delay(true), ec);
  next.non_blocking(true, ec);
  // abort() has already closed the carriers it knew of, so a late one is closed here.
  if (aborted_) {
    next.close(ec);
    return;
  }
  carriers_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(next)));
  paths_.push_back(std::move(path));
}

void TlsLink::switch_write() {
  if (!aborted_ && write_index_ + 1 < carriers_.size()) move_write_to(carriers_.size() - 1);
}

// Ends writing on the current carrier (a waiting writer retries on the new
// one) and drops carriers that neither direction uses any more.
void TlsLink::move_write_to(size_t index) {
  std::error_code ec;
  // The peer's bio_read sees this as the end of the carrier and moves to its next one.
  carriers_[write_index_]->shutdown(asio::socket_base::shutdown_send, ec);
  carriers_[write_index_]->cancel(ec);
  write_index_ = index;
  // With reading on 0 and writing on 1 the lower index is 0 and nothing is closed, since the peer
  // may still be sending on carrier 0.
  for (size_t i = 0; i < std::min(read_index_, write_index_); ++i) carriers_[i]->close(ec);
}

// Goes from the most telling cause to the least: an alert from the peer, an alert of our own, a
// socket error, then OpenSSL's queue. Alerts are reported as 0x100 plus their number, so alert 42
// becomes 0x12A. Call it before clearing the error queue, which supplies part of the text.
ConnectionError TlsLink::error_of(int err) const {
  const HandshakeState* hs = state_of(ssl_);
  if (hs && hs->received_alert >= 0) {
    return ConnectionError{
        ConnectionError::Kind::transport_error, 0x100 + static_cast<uint64_t>(hs->received_alert),
        fmt::format("TLS alert received: {}", SSL_alert_desc_string_long(hs->received_alert))};
  }
  if (hs && hs->sent_alert >= 0) {
    std::string why = openssl_error_text();
    return ConnectionError{ConnectionError::Kind::transport_error,
                           0x100 + static_cast<uint64_t>(hs->sent_alert),
                           fmt::format("TLS alert sent: {}{}{}", SSL_alert_desc_string_long(hs->sent_alert),
                                       why.empty() ? "" : ": ", why)};
  }
  if (err == SSL_ERROR_SYSCALL && (last_errno_ == ECONNRESET || last_errno_ == EPIPE)) {
    return ConnectionError{ConnectionError::Kind::reset, 0, {}};
  }
  if (err == SSL_ERROR_SYSCALL && last_errno_ != 0) {
    return ConnectionError{ConnectionError::Kind::transport_error, 0, std::strerror(last_errno_)};
  }
  std::string why = openssl_error_text();
  return ConnectionError{ConnectionError::Kind::transport_error, 0x1,
                         why.empty() ? "TLS failure" : "TLS: " + why};
}

asio::awaitable<bool> TlsLink::wait(Want want) {
  if (aborted_) co_return false;
  // The reference outlasts the wait because carriers are closed but not removed from the vector.
  auto& socket = want == Want::read ? *carriers_[read_index_] : *carriers_[write_index_];
  std::error_code ec;
  co_await socket.async_wait(
      want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
      asio::redirect_error(asio::use_awaitable, ec));
  // A wait cut short by a move to another carrier is simply tried again.
  co_return !aborted_;
}

// Has three outcomes besides an error: a count of bytes, 0 for the end of the stream, and nullopt
// when the caller should await readable() and try again.
mux::LinkResult<std::optional<size_t>> TlsLink::read_now(std::span<uint8_t> out) {
  std::lock_guard l(ssl_mu_);
  // SSL_get_error also looks at the thread's error queue, so an entry left by other work could
  // turn a plain retry into a failure.
  ERR_clear_error();
  size_t n = 0;
  if (SSL_read_ex(ssl_, out.data(), out.size(), &n) == 1) {
    // The records already received go along, up to the room there is;
    // anything else, an end or an error, is for the next call.
    size_t more = 0;
    while (n < out.size() && SSL_has_pending(ssl_) &&
           SSL_read_ex(ssl_, out.data() + n, out.size() - n, &more) == 1) {
      n += more;
    }
    ERR_clear_error();
    return n;
  }
  const int err = SSL_get_error(ssl_, 0);
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && read_eof_ && last_errno_ == 0))
    return size_t{0};
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // TLS may have to send before it can read on. readable() uses this to wait for the right
    // direction.
    read_wants_write_ = err == SSL_ERROR_WANT_WRITE;
    return std::nullopt;
  }
  return std::unexpected(error_of(err));
}

asio::awaitable<mux::LinkResult<void>> TlsLink::readable() {
  const Want want = read_wants_write_ ? Want::write : Want::read;
  if (!co_await wait(want)) {
    co_return std::unexpected(
        ConnectionError{ConnectionError::Kind::transport_error, 0, "connection aborted"});
  }
  co_return mux::LinkResult<void>{};
}

// Encrypts as much as it can under the cork, sends the gathered records, and waits if either step
// is stuck. at survives the rounds, so bytes that OpenSSL has taken are not encrypted twice. It
// returns success only when all bytes were taken and pending_ is empty.
asio::awaitable<mux::LinkResult<void>> TlsLink::write(std::span<const uint8_t> bytes) {
  size_t at = 0;
  for (;;) {
    int err = SSL_ERROR_NONE;
    Sent sent = Sent::all;
    {
      std::lock_guard l(ssl_mu_);
      corked_ = true;
      while (at < bytes.size() && err == SSL_ERROR_NONE) {
        ERR_clear_error();
        size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data() + at, bytes.size() - at, &n) == 1) {
          at += n;
        } else {
          err = SSL_get_error(ssl_, 0);
        }
      }
      corked_ = false;
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        co_return std::unexpected(error_of(err));
      sent = send_pending();
      if (sent == Sent::failed) co_return std::unexpected(error_of(SSL_ERROR_SYSCALL));
      if (sent == Sent::all && at == bytes.size()) co_return mux::LinkResult<void>{};
    }
    // While corked, bio_write does not ask for a retry, so a full socket shows up as
    // Sent::blocked. Reading is awaited only when everything queued is out and OpenSSL needs
    // input.
    const Want want = sent == Sent::blocked || err != SSL_ERROR_WANT_READ ? Want::write : Want::read;
    // Reached after the lock's scope has ended: holding ssl_mu_ while suspended would block
    // readers on this link.
    if (!co_await wait(want)) {
      co_return std::unexpected(
          ConnectionError{ConnectionError::Kind::transport_error, 0, "connection aborted"});
    }
  }
}

// Half-closes the current socket; the peer reads what was sent and then the end, while this side
// can go on reading. Call it after write() has returned, since queued bytes cannot follow the
// shutdown.
asio::awaitable<void> TlsLink::finish() {
  std::error_code ec;
  if (!aborted_) carriers_[write_index_]->shutdown(asio::socket_base::shutdown_send, ec);
  co_return;
}

void TlsLink::abort() {
  // Set before the sockets close, so that a coroutine woken by the closing finds the flag and
  // wait() returns false.
  aborted_ = true;
  std::error_code ec;
  for (auto& c : carriers_) c->close(ec);
}

common::Result<std::vector<uint8_t>> TlsLink::export_keying_material(std::span<const uint8_t> label,
                                                                     std::span<const uint8_t> context,
                                                                     size_t length) const {
  std::vector<uint8_t> out(length);
  // The export reads the same SSL object as reads and writes do, so it takes the lock too. Before
  // the handshake is done OpenSSL refuses, which is reported as unavailable.
  std::lock_guard l(ssl_mu_);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), reinterpret_cast<const char*>(label.data()),
                                 label.size(), context.data(), context.size(), 1) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::unavailable, "keying material export failed");
  }
  return out;
}

asio::awaitable<common::Status> TlsLink::run_handshake() {
  for (;;) {
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard l(ssl_mu_);
      ERR_clear_error();
      if (SSL_do_handshake(ssl_) == 1) {
        // A connection's read buffer is allocated while it reads and given
        // back whenever it is empty; it grows to the read-ahead size only
        // once the peer has proved itself.
        SSL_set_default_read_buffer_len(ssl_, kReadAhead);
        // In TLS 1.3 a client gets here before the server has judged the client's certificate, so
        // a refusal can still arrive as an alert on a later read.
        co_return common::Status{};
      }
      err = SSL_get_error(ssl_, 0);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        const HandshakeState* hs = state_of(ssl_);
        // The reason from verify_peer goes first, since it says more than the alert it caused.
        if (hs && !hs->failure.empty()) co_return fail(ErrorKind::permission_denied, hs->failure);
        if (err == SSL_ERROR_SYSCALL && read_eof_) {
          co_return fail(ErrorKind::unavailable, "the peer ended the connection during the TLS handshake");
        }
        ConnectionError e = error_of(err);
        co_return fail(ErrorKind::unavailable, e.reason.empty() ? e.message() : e.reason);
      }
    }
    if (!co_await wait(err == SSL_ERROR_WANT_READ ? Want::read : Want::write)) {
      co_return fail(ErrorKind::cancelled, "the TLS handshake was abandoned");
    }
  }
}

asio::awaitable<common::Result<Handshaken>> handshake(const Context& context, Carrier carrier, mux::Role role,
                                                      std::optional<EndpointId> expected, std::string alpn) {
  const bool client = role == mux::Role::dialler;
  SSL* ssl = SSL_new(client ? context.client() : context.server());
  if (!ssl) co_return fail(ErrorKind::internal, "SSL_new failed: " + openssl_error_text());
  // Freed by ~TlsLink, so hs may be read as long as link exists.
  auto* hs = new HandshakeState;
  hs->expected = expected;
  SSL_set_ex_data(ssl, state_index(), hs);
  std::error_code ec;
  carrier.socket.set_option(asio::ip::tcp::no_delay(true), ec);
  carrier.socket.non_blocking(true, ec);
  // The link now owns ssl and the state, so the early returns below free both.
  auto link = std::make_unique<TlsLink>(ssl, std::move(carrier));
  if (client) {
    std::vector<uint8_t> wire(1 + alpn.size());
    wire[0] = static_cast<uint8_t>(alpn.size());
    std::memcpy(wire.data() + 1, alpn.data(), alpn.size());
    // SSL_set_alpn_protos returns 0 on success, unlike most OpenSSL calls. The name goes after one
    // length byte, h2 as 02 68 32, which limits it to 255 bytes.
    if (alpn.empty() || alpn.size() > 255 || SSL_set_alpn_protos(ssl, wire.data(), wire.size()) != 0) {
      co_return fail(ErrorKind::invalid_argument, "invalid application protocol name");
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  auto done = co_await link->run_handshake();
  if (!done) co_return std::unexpected(std::move(done).error());

  const unsigned char* selected = nullptr;
  unsigned int selected_len = 0;
  SSL_get0_alpn_selected(ssl, &selected, &selected_len);
  std::string negotiated(reinterpret_cast<const char*>(selected), selected_len);
  // select_alpn does not run when the client sends no protocol list, so an empty result has to be
  // refused here.
  if (negotiated.empty() || (client && negotiated != alpn)) {
    co_return fail(ErrorKind::unavailable, "the peer accepted none of the offered application protocols");
  }
  if (!hs->peer) co_return fail(ErrorKind::permission_denied, "the peer presented no certificate");
  mux::Facts facts{*hs->peer, std::move(negotiated), negotiated_group(ssl)};
  co_return Handshaken{std::move(link), std::move(facts)};
}

}  // namespace rovuvirod::platform::transport::tls

/*
 * Gives the desktop and its controller a shared loopback endpoint: a self-signed localhost
 * certificate kept on disk, a random secret, two ports, and a JSON file that names them.
 * prepare_transport drives the rest: on first use it has ensure_certificate reuse the stored pair
 * or make a new one, and stores the finished transport in the caller's cell. Each call then picks
 * both ports again by opening listeners on them, and writes the file last, because its text is
 * built from those ports. A failing step returns its error at once, so later steps can rely on the
 * earlier ones.
 */
#include "controller_manager/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth_files.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

using common::ErrorKind;
using common::fail;

// The free function is part of the type, so each owning pointer needs no stored deleter.
// unique_ptr skips the call for null, which is what a failed OpenSSL constructor returns.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The certificate library's text of what failed.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error takes the oldest queued error, usually the root cause; with an empty queue only
  // `what` is returned.
  if (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  // Drops the remaining errors of this failure, so that the next message does not report them as
  // its own.
  ERR_clear_error();
  return text;
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// BIO is freed. An empty buffer gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The BIO reads straight from `pem` without copying it, which works because it dies before this
// function returns. Text without a parseable certificate gives null and leaves errors queued;
// pair_matches clears them.
Cert read_certificate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Pkey read_key(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

common::Result<CertificatePair> make_certificate() {
  PkeyCtx kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  // Must start as null: EVP_PKEY_keygen then allocates the key itself. Ownership passes to `key`
  // only after the whole chain has succeeded.
  EVP_PKEY* raw_key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx.get(), NID_X9_62_prime256v1) <= 0 ||
      EVP_PKEY_keygen(kctx.get(), &raw_key) <= 0)
    return fail(ErrorKind::internal, openssl_error("generate the P-256 key"));
  Pkey key(raw_key);

  Cert cert(X509_new());
  if (!cert) return fail(ErrorKind::resource_exhausted, openssl_error("X509_new"));
  const auto serial = crypto::random_array<16>();
  std::array<uint8_t, 16> positive = serial;
  // A first byte of 0x9c becomes 0x1c. With the top bit clear, DER needs no leading zero byte, so
  // the serial fits in 16 bytes.
  positive[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(positive.data(), 16, nullptr));
  // This name belongs to the certificate and is edited in place, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The steps run left to right and stop at the first failure. The issuer is copied from the
  // subject, so it has to be set after the CN entry is added; equal names are what make the
  // certificate self-issued.
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && bn &&
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCertificateSubject.data()),
                                 static_cast<int>(kCertificateSubject.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) return fail(ErrorKind::internal, openssl_error("fill the certificate"));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  Extension san(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
  // X509_add_ext stores a copy, so `san` still frees its own. The extension must be in place
  // before signing, because the signature covers it.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1)
    return fail(ErrorKind::internal, openssl_error("add the subject alternative names"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail(ErrorKind::internal, openssl_error("sign the certificate"));

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes a plain PKCS#8 block, which read_key can parse without a passphrase.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(ErrorKind::internal, openssl_error("write the PEM blocks"));
  return CertificatePair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Compares bytes rather than parsed keys: the encoded public point, 65 bytes for an uncompressed
// P-256 key (0x04, then two 32-byte coordinates), must occur in the certificate's DER form. A key
// without such an encoding yields size 0 and so no match.
bool pair_matches(std::string_view cert_pem, std::string_view key_pem) {
  Cert cert = read_certificate(cert_pem);
  Pkey key = read_key(key_pem);
  // A failed parse is an ordinary answer here, so its errors must not linger for a later
  // openssl_error.
  ERR_clear_error();
  if (!cert || !key) return false;
  unsigned char* point = nullptr;
  const std::size_t point_size = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  bool found = false;
  if (point && point_size > 0 && der && der_size > 0)
    found = std::search(der, der + der_size, point, point + point_size) != der + der_size;
  // OpenSSL allocated both buffers, so its own free function releases them; it accepts null.
  OPENSSL_free(point);
  OPENSSL_free(der);
  ERR_clear_error();
  return found;
}

common::Result<std::string> ensure_certificate(const std::filesystem::path& cert_path,
                                               const std::filesystem::path& key_path) {
  constexpr std::size_t kMaxPem = 64 << 10;
  auto cert = platform::file::read_file(cert_path, kMaxPem);
  auto key = platform::file::read_file(key_path, kMaxPem);
  // A missing file, unreadable text and a mismatched pair all lead to a new pair. Failing to
  // restrict a good key, however, is returned as an error and does not replace it.
  if (cert && key && pair_matches(*cert, *key)) {
    ROVU_TRY(auth::restrict_to_owner(key_path, false));
    return std::move(*cert);
  }
  auto pair = ROVU_TRY(make_certificate());
  // If the program stops between these two writes, the new key stands beside the old certificate
  // or none; the next call finds no match and makes another pair.
  ROVU_TRY(auth::write_file_atomically(key_path, pair.key_pem));
  ROVU_TRY(auth::write_file_atomically(cert_path, pair.cert_pem));
  return std::move(pair.cert_pem);
}

std::string random_token() {
  return common::base64url_encode(crypto::random_array<32>());
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  // Without this test a self-move would close the very socket it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<uint16_t> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail(common::kind_from_errno(errno), common::os_text(errno));
  return ntohs(address.sin_port);
}

common::Expected<LoopbackListener, int> bind_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Owns the socket from here on, so each early return closes it. The errno value is copied into
  // the result before that close can change it.
  LoopbackListener listener(fd);
  // As the controller binds: a port whose only other sockets wait out
  // TIME_WAIT (a killed controller's connections) counts as free; one that
  // another program listens on does not.
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening matters as well as binding: on Linux two SO_REUSEADDR sockets may share a port as
  // long as neither listens.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0)
    return std::unexpected(errno);
  return listener;
}

common::Result<LoopbackListener> listen_for_port(uint16_t wanted) {
  auto listener = bind_loopback(wanted);
  // Any failure on the wanted port leads here, not just a port in use. If 3001 is taken, the
  // system picks another, which local_port then reports. The error returned below is that of this
  // second attempt.
  if (!listener) listener = bind_loopback(0);
  if (!listener)
    return fail(common::kind_from_errno(listener.error()),
                fmt::format("bind a loopback port: {}", common::os_text(listener.error())));
  return std::move(*listener);
}

std::string transport_json(const ipc::ControllerTransport& t) {
  nlohmann::ordered_json j;
  j["certPath"] = t.cert_path.string();
  j["port"] = t.port.load();
  j["secret"] = t.secret;
  j["streamPort"] = t.stream_port.load();
  j["version"] = 1;
  // The `replace` handler turns bytes that are not valid UTF-8, possible in a file path, into the
  // replacement character where the default would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<std::shared_ptr<ipc::ControllerTransport>> prepare_transport(
    ipc::TransportCell& cell, const std::filesystem::path& data_dir) {
  static std::mutex transport_lock;
  std::shared_ptr<ipc::ControllerTransport> transport;
  {
    // Held over both the look and the store, so that two first callers cannot each make a
    // certificate and a secret.
    std::lock_guard lock(transport_lock);
    transport = cell.get();
    if (!transport) {
      const auto certs = data_dir / kCertsFolder;
      ROVU_TRY(auth::ensure_private_dir(certs));
      auto made = std::make_shared<ipc::ControllerTransport>();
      made->cert_path = certs / kCertFile;
      made->key_path = certs / kKeyFile;
      ROVU_TRY(ensure_certificate(made->cert_path, made->key_path));
      // Read back from the path that the controller is given, so cert_pem holds what is on disk.
      auto text = platform::file::read_file(made->cert_path, 64 << 10);
      if (!text)
        return fail(text.error().kind,
                    fmt::format("read {}: {}", made->cert_path.string(), text.error().message));
      made->cert_pem = std::move(*text);
      made->secret = random_token();
      // Stored only when complete. A failure above leaves the cell as it was, and the next call
      // tries again, reusing a pair that had already been written.
      transport = cell.set(std::move(made));
    }
  }
  // Both sockets are held until both ports are known, so they differ; a
  // failure keeps the last ports.
  const LoopbackListener first = ROVU_TRY(listen_for_port(transport->port.load()));
  const LoopbackListener second = ROVU_TRY(listen_for_port(transport->stream_port.load()));
  const uint16_t port = ROVU_TRY(first.local_port());
  const uint16_t stream_port = ROVU_TRY(second.local_port());
  transport->port = port;
  transport->stream_port = stream_port;
  ROVU_TRY(auth::write_file_atomically(data_dir / kTransportFile, transport_json(*transport)));
  // Both listeners close on return, which frees the ports for the controller to bind.
  return transport;
}

}  // namespace rovuvirod::desktop::controller_manager

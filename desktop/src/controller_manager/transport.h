// Making the controller's loopback transport: the self-signed certificate
// and its key (kept across desktop runs), the per-run secret, the two ports
// (probed before every start) and the transport file the controller reads.
//
// The key file and transport.json (which holds the secret) are owner-only;
// neither the key nor the secret is ever logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "ipc.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::string_view kCertsFolder = "certs";
inline constexpr std::string_view kCertFile = "localhost.pem";
inline constexpr std::string_view kKeyFile = "localhost-key.pem";
inline constexpr std::string_view kTransportFile = "transport.json";
inline constexpr uint16_t kFirstPort = 3001;
inline constexpr uint16_t kFirstStreamPort = 3002;
inline constexpr std::string_view kCertificateSubject = "Rovuvirod local controller";

struct CertificatePair {
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // PKCS#8 "PRIVATE KEY"
};

// A new ECDSA P-256 pair, signed with SHA-256: subject alternative names DNS
// "localhost" and IP 127.0.0.1, valid from 1975-01-01 to 4096-01-01 UTC.
common::Result<CertificatePair> make_certificate();

// Whether the two files' contents belong together: a certificate block, a
// key that parses, and the key's public point inside the certificate.
bool pair_matches(std::string_view cert_pem, std::string_view key_pem);

// The certificate text to trust: the pair in the two files when it belongs
// together (the key made owner-only again), otherwise a new pair written
// there (the key first), each through an owner-only temporary sibling.
common::Result<std::string> ensure_certificate(const std::filesystem::path& cert_path,
                                               const std::filesystem::path& key_path);

// A URL-safe base64 text without padding of 32 random bytes (43 characters).
std::string random_token();

// A listening IPv4 socket on 127.0.0.1 (backlog 128), closed when destroyed.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd) : fd_(fd) {}
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener();
  common::Result<uint16_t> local_port() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
// Binds `port` (0: any free one) with SO_REUSEADDR, as the controller
// binds its ports; the system's errno when a step fails.
common::Expected<LoopbackListener, int> bind_loopback(uint16_t port);

// A listener on `wanted` when it is free, else on a port the system picks;
// "bind a loopback port: {}" when neither can be bound.
common::Result<LoopbackListener> listen_for_port(uint16_t wanted);

// transport.json: keys certPath, port, secret, streamPort, version (1), with
// two-space indentation.
std::string transport_json(const ipc::ControllerTransport& transport);

// The run's transport: made (certificate, secret, ports 3001 and 3002) on
// the first call of a run and stored in `cell`; then at every call the two
// ports chosen afresh (the last ones first) and transport.json written.
common::Result<std::shared_ptr<ipc::ControllerTransport>> prepare_transport(
    ipc::TransportCell& cell, const std::filesystem::path& data_dir);

}  // namespace rovuvirod::desktop::controller_manager

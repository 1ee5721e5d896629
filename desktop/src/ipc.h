// The controller's transport as the desktop's clients use it: where the
// controller listens, the secret every request carries, and the HTTPS
// clients that trust only the controller's own certificate.
//
// The transport is made by the first controller start of a desktop run
// (controller_manager/transport.h) and kept in a TransportCell, written once;
// its two ports are rewritten before every start, so URLs are formed afresh
// at every call. Until the cell is filled the base URL is a placeholder that
// nothing serves and every client builder refuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller_client.h"
#include "http_client.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::ipc {

inline constexpr std::string_view kSecretHeader = "x-rovuvirod-transport-secret";
inline constexpr std::string_view kPlaceholderBase = "https://localhost:3001";
inline constexpr std::string_view kNotWritten = "the controller transport is not written yet";

// How to reach the controller, one per desktop run.
struct ControllerTransport {
  std::string secret;  // 43 characters; never logged
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::string cert_pem;  // the only root the desktop's clients trust
  std::atomic<uint16_t> port{3001};
  std::atomic<uint16_t> stream_port{3002};
};

// The write-once cell of the run's transport, with the blocking client that
// the desktop's plain threads share (its connections are pooled).
class TransportCell {
 public:
  std::shared_ptr<ControllerTransport> get() const;
  // Stores `made` unless a transport is there already; returns the stored one.
  std::shared_ptr<ControllerTransport> set(std::shared_ptr<ControllerTransport> made);

  // The shared blocking client, built on first use.
  common::Result<std::shared_ptr<http::Client>> blocking_client();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ControllerTransport> transport_;
  std::shared_ptr<http::Client> client_;
};

// "https://127.0.0.1:{port}", or the placeholder before the transport exists.
std::string controller_base_url(const TransportCell& cell);
// "{base}/trpc/{procedure}"; the procedure is not escaped.
common::Result<std::string> controller_trpc_url(const TransportCell& cell, std::string_view procedure);
// The secret header, marked sensitive; "transport secret header: {}" when the
// secret is not a valid header value.
common::Result<std::vector<http::Header>> transport_secret_headers(std::string_view secret);
// The transport's certificate as the only trusted root and the secret header
// as a default header; fails with kNotWritten before the transport exists.
common::Status apply_controller_transport(const TransportCell& cell, http::ClientOptions& options);
// An asynchronous client for the controller; `timeout` limits each request.
common::Result<std::shared_ptr<http::AsyncClient>> build_controller_async_client(
    const TransportCell& cell, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The blocking controller client of the desktop's threads: procedures by
// name on the current port, POST bodies as JSON.
common::Result<std::shared_ptr<ControllerClient>> controller_http_client(
    const std::shared_ptr<TransportCell>& cell);
// The link that hands out controller_http_client of the cell.
std::shared_ptr<ControllerLink> transport_link(std::shared_ptr<TransportCell> cell);

}  // namespace rovuvirod::desktop::ipc

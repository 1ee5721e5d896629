#include "ipc.h"

#include <fmt/format.h>

namespace rovuvirod::desktop::ipc {
namespace {

using common::ErrorKind;
using common::fail;

// Sends procedures through the cell's shared client; the port is read at
// every request, so a restarted controller on a new port is reached at once.
class HttpsControllerClient final : public ControllerClient {
 public:
  HttpsControllerClient(std::shared_ptr<TransportCell> cell, std::shared_ptr<http::Client> client)
      : cell_(std::move(cell)), client_(std::move(client)) {}

  common::Result<ControllerResponse> send(const ControllerRequest& r) override {
    http::Request request;
    request.url = ROVU_TRY(controller_trpc_url(*cell_, r.procedure));
    request.timeout = r.timeout;
    for (const auto& [name, value] : r.headers) request.headers.push_back({name, value, false});
    if (r.method == ControllerRequest::Method::post) {
      request.method = "POST";
      request.body = r.body;
      request.headers.push_back({"Content-Type", "application/json", false});
    }
    auto answer = ROVU_TRY(client_->send(request));
    return ControllerResponse{answer.status, std::move(answer.body)};
  }

 private:
  std::shared_ptr<TransportCell> cell_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<ControllerTransport> TransportCell::get() const {
  std::lock_guard lock(mutex_);
  return transport_;
}

std::shared_ptr<ControllerTransport> TransportCell::set(std::shared_ptr<ControllerTransport> made) {
  std::lock_guard lock(mutex_);
  if (!transport_) transport_ = std::move(made);
  return transport_;
}

common::Result<std::shared_ptr<http::Client>> TransportCell::blocking_client() {
  std::lock_guard lock(mutex_);
  if (client_) return client_;
  if (!transport_) return fail(ErrorKind::unavailable, std::string(kNotWritten));
  http::ClientOptions options;
  options.trusted_root_pem = transport_->cert_pem;
  options.default_headers = ROVU_TRY(transport_secret_headers(transport_->secret));
  options.timeout = std::chrono::seconds(30);
  client_ = ROVU_TRY(http::Client::build(std::move(options)));
  return client_;
}

std::string controller_base_url(const TransportCell& cell) {
  auto transport = cell.get();
  if (!transport) return std::string(kPlaceholderBase);
  return fmt::format("https://127.0.0.1:{}", transport->port.load());
}

common::Result<std::string> controller_trpc_url(const TransportCell& cell, std::string_view procedure) {
  return fmt::format("{}/trpc/{}", controller_base_url(cell), procedure);
}

common::Result<std::vector<http::Header>> transport_secret_headers(std::string_view secret) {
  if (!http::valid_header_value(secret))
    return fail(ErrorKind::invalid_argument, "transport secret header: failed to parse header value");
  return std::vector<http::Header>{{std::string(kSecretHeader), std::string(secret), true}};
}

common::Status apply_controller_transport(const TransportCell& cell, http::ClientOptions& options) {
  auto transport = cell.get();
  if (!transport) return fail(ErrorKind::unavailable, std::string(kNotWritten));
  options.trusted_root_pem = transport->cert_pem;
  auto headers = ROVU_TRY(transport_secret_headers(transport->secret));
  options.default_headers = std::move(headers);
  return {};
}

common::Result<std::shared_ptr<http::AsyncClient>> build_controller_async_client(
    const TransportCell& cell, std::optional<std::chrono::milliseconds> timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  ROVU_TRY(apply_controller_transport(cell, options));
  return http::AsyncClient::build(std::move(options));
}

common::Result<std::shared_ptr<ControllerClient>> controller_http_client(
    const std::shared_ptr<TransportCell>& cell) {
  auto client = ROVU_TRY(cell->blocking_client());
  return std::shared_ptr<ControllerClient>(std::make_shared<HttpsControllerClient>(cell, std::move(client)));
}

namespace {

class TransportLink final : public ControllerLink {
 public:
  explicit TransportLink(std::shared_ptr<TransportCell> cell) : cell_(std::move(cell)) {}
  common::Result<std::shared_ptr<ControllerClient>> client() const override {
    return controller_http_client(cell_);
  }

 private:
  const std::shared_ptr<TransportCell> cell_;
};

}  // namespace

std::shared_ptr<ControllerLink> transport_link(std::shared_ptr<TransportCell> cell) {
  return std::make_shared<TransportLink>(std::move(cell));
}

}  // namespace rovuvirod::desktop::ipc

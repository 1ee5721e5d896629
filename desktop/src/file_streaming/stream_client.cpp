/*
 * Carries a share's requests to the local stream port over HTTPS. live_hooks hands the live code a
 * factory, which calls make_stream_port to build a client of its own for a location from the
 * transport cell. The three request methods differ in what they do with the answer: fetch collects
 * a successful body, get passes on whatever status came, and read streams the body into a sink.
 * For fetch and read, a send that failed goes through send_failed and a status outside 200 to 299
 * through classify_answer.
 */
#include "file_streaming/stream_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "ipc.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

using live::ReadFailure;
using live::ReadOutcome;
using live::StreamFailure;

constexpr size_t kErrorBodyLimit = 4096;  // more than any reason word needs

// Names match without regard to case and the first match wins. The casts keep tolower defined for
// bytes above 127.
std::optional<std::string> header_of(const http::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return std::nullopt;
}

// The failure is Transport either way; only the outcome tells a passed time limit (stalled) from
// the rest. Each call also raises the shared failure count by one.
ReadFailure send_failed(const std::string& path, const common::Error& error) {
  ROVU_LOG_DEBUG(live::kLog, fmt::format("[file-streaming] {}: {}", path, error.message));
  live::transport_failure_count().fetch_add(1);
  return {StreamFailure::Transport,
          error.kind == common::ErrorKind::timeout ? ReadOutcome::stalled : ReadOutcome::transport};
}

}  // namespace

HttpsStreamPort::HttpsStreamPort(std::shared_ptr<http::Client> client, std::function<uint16_t()> port_of)
    : client_(std::move(client)), port_of_(std::move(port_of)) {}

std::string HttpsStreamPort::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_of_(), path);
}

common::Expected<std::string, StreamFailure> HttpsStreamPort::fetch(const std::string& path) {
  http::Request request;
  request.url = url(path);
  auto response = client_->send(request);
  if (!response) return std::unexpected(send_failed(path, response.error()).failure);
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);
  return std::unexpected(
      live::classify_answer(path, response->status, header_of(*response, "retry-after"), response->body)
          .failure);
}

common::Result<live::RawAnswer> HttpsStreamPort::get(const std::string& path) {
  http::Request request;
  request.url = url(path);
  auto response = client_->send(request);
  // Only a failed send is an error here; a 404 is an answer like a 200.
  if (!response) return std::unexpected(response.error());
  return live::RawAnswer{static_cast<uint16_t>(response->status), std::move(response->body)};
}

common::Expected<void, ReadFailure> HttpsStreamPort::read(const std::string& path, live::ReadKind kind,
                                                          const live::ChunkSink& sink) {
  http::Request request;
  request.url = url(path);
  request.headers.push_back(
      {std::string(kReadHeader), kind == live::ReadKind::hydrate ? "hydrate" : "partial"});
  bool stopped = false;
  std::string error_body;
  request.on_body = [&](int status, std::string_view piece) {
    if (status < 200 || status > 299) {
      // Keeps the first 4096 bytes: with 4000 held, a piece of 500 adds 96. Later pieces add
      // nothing, but the transfer runs on so that the status can be classified below.
      error_body.append(piece.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, error_body.size())));
      return true;
    }
    while (!piece.empty()) {
      auto chunk = piece.substr(0, live::kBodyChunk);
      piece.remove_prefix(chunk.size());
      if (!sink(chunk)) {
        stopped = true;
        return false;
      }
    }
    return true;
  };
  auto response = client_->send(request);
  // A sink that wants no more makes send fail with a write error. This test comes before the one
  // of the response, so that such an early end counts as success.
  if (stopped) return {};
  if (!response) return std::unexpected(send_failed(path, response.error()));
  if (response->status >= 200 && response->status <= 299) return {};
  // With on_body set the client leaves response->body empty, so the text collected above is used.
  return std::unexpected(
      live::classify_answer(path, response->status, header_of(*response, "retry-after"), error_body));
}

common::Result<std::shared_ptr<live::StreamPort>> make_stream_port(
    const std::shared_ptr<ipc::TransportCell>& cell, const std::string& location_key) {
  http::ClientOptions options;
  ROVU_TRY(ipc::apply_controller_transport(*cell, options));
  // The limit covers the whole body too: a read still running after 30 seconds ends as stalled.
  options.timeout = std::chrono::seconds(30);
  if (!location_key.empty()) options.default_headers.push_back({std::string(kLocationHeader), location_key});
  auto client = ROVU_TRY(http::Client::build(std::move(options)));
  auto transport = cell->get();
  // The lambda keeps the transport alive and loads its port anew for each request.
  return std::shared_ptr<live::StreamPort>(std::make_shared<HttpsStreamPort>(
      std::move(client), [transport] { return transport->stream_port.load(); }));
}

live::LiveHooks live_hooks(std::shared_ptr<ipc::TransportCell> cell) {
  live::LiveHooks hooks;
  hooks.stream_port = [cell](const Location& location) -> common::Result<std::shared_ptr<live::StreamPort>> {
    auto port = make_stream_port(cell, location.key);
    if (!port) return std::unexpected(port.error());
    return *port;
  };
  hooks.engine_loop = live::run_engine;
  hooks.callbacks = live::live_callbacks;
  hooks.attributes_changed = [](live::LiveEngine& engine, std::vector<std::filesystem::path> paths) {
    live::queue_pins(engine, paths, live::PinKind::changed);
  };
  return hooks;
}

}  // namespace rovuvirod::desktop::file_streaming

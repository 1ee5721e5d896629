// The stream port over HTTPS: one blocking client per served share, trusting
// the controller's certificate and sending the transport secret (and the
// location's key, when it has one) with every request.
#pragma once

#include <memory>
#include <string>

#include "file_streaming/live/live.h"
#include "http_client.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::ipc {
class TransportCell;
}

namespace rovuvirod::desktop::file_streaming {

inline constexpr std::string_view kLocationHeader = "X-Rovuvirod-Location";
inline constexpr std::string_view kReadHeader = "X-Rovuvirod-Read";

class HttpsStreamPort : public live::StreamPort {
 public:
  // `port_of` gives the stream port's current number (it changes with each
  // controller start).
  HttpsStreamPort(std::shared_ptr<http::Client> client, std::function<uint16_t()> port_of);

  common::Expected<std::string, live::StreamFailure> fetch(const std::string& path) override;
  common::Result<live::RawAnswer> get(const std::string& path) override;
  common::Expected<void, live::ReadFailure> read(const std::string& path, live::ReadKind kind,
                                                 const live::ChunkSink& sink) override;

 private:
  std::string url(const std::string& path) const;
  std::shared_ptr<http::Client> client_;
  std::function<uint16_t()> port_of_;
};

// The stream port of one location: 30-second requests, the transport's
// certificate and secret, the location header when the key is not empty.
common::Result<std::shared_ptr<live::StreamPort>> make_stream_port(
    const std::shared_ptr<ipc::TransportCell>& cell, const std::string& location_key);

// The hooks a served share runs with: this stream port, the engine thread,
// the callback table and the pins queue.
live::LiveHooks live_hooks(std::shared_ptr<ipc::TransportCell> cell);

}  // namespace rovuvirod::desktop::file_streaming

// View sessions around the protocol engine: view.open and view.close, the
// service-wide table of sessions, the session task that drives the WebRTC
// peer over its own UDP sockets, the relay of each request to the loopback
// upstream, and the "viewClosed" event.
//
// Only this machine reaches a session: datagrams from any other address are
// counted and dropped before the WebRTC stack sees them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "control_client.h"
#include "loopback_http.h"
#include "outcome.h"
#include "view_peer.h"

namespace rovuvirod::blobs::view_peer {

inline constexpr size_t kMaxViewSessions = 8;

// Session id to the sending end of that session's close signal.
struct ViewSessionMap {
  std::mutex mu;
  std::map<std::string, common::async::Sender<char>> sessions;
};

// What view.open needs of the service.
struct ViewContext {
  std::shared_ptr<ViewSessionMap> sessions = std::make_shared<ViewSessionMap>();
  std::shared_ptr<const loopback_http::Client> http = std::make_shared<loopback_http::Client>();
  std::shared_ptr<control_client::ControlClient> control;  // for viewClosed; may be empty in tests
  asio::any_io_executor runtime;
};

// "http://127.0.0.1:{port}" with a port from 1 to 65535 (leading zeros and
// one plus sign tolerated), in canonical form; none otherwise.
std::optional<std::string> parse_upstream(std::string_view text);

// 127.0.0.1, ::1, then the addresses the system would send from to reach
// the outside (probed without sending), without duplicates.
std::vector<asio::ip::address> local_addresses();

// Split at line feeds, trimmed, empty lines dropped, CRLF after each line.
std::string normalise_offer(std::string_view offer);

// view.open: returns once the session runs, with {"answer": sdp}.
asio::awaitable<Outcome> open_view(Json params, std::shared_ptr<ViewContext> context);
// view.close: {} whether or not the session was open.
Outcome close_view(const Json& params, ViewContext& context);

// Each session runs on a thread of its own; at the service's end, after its
// runtime has stopped, this stops the sessions still running and waits for
// their threads.
void stop_view_sessions();

// The relay of one request to `target_url`; everything it produces goes into
// the request's response queue.
asio::awaitable<void> proxy_view_request(RelayStart start, std::string target_url, std::string credential,
                                         std::shared_ptr<const loopback_http::Client> http);

}  // namespace rovuvirod::blobs::view_peer

// The dialler's side of one peer request stream: send the request, read the
// response, and for a granted object receive its bytes into the target.
//
// An object's bytes are checked against the request's digest (XXH3 of 64 or
// 128 bits, or MD5) before the result is "ok". They go to a temporary
// sibling of the target, which is renamed into place only then: a transfer
// that fails, is cut short, cancelled or timed out leaves no partial target.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "outcome.h"
#include "peer_wire.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobs::peer_fetch {

struct Exchange {
  Json result;
  uint64_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> first_byte;
};

// "protocol" while the connection is open, "source-unavailable" once it has
// closed; the detail is the failure's text.
Failure classify_transfer_error(const platform::transport::Connection& c, std::string detail);

asio::awaitable<common::Expected<Exchange, Failure>> get_object(
    std::shared_ptr<platform::transport::Connection> c, platform::transport::BiStream& stream,
    peer_wire::PeerRequest request, std::optional<std::string> target, asio::thread_pool& blocking);

}  // namespace rovuvirod::blobs::peer_fetch

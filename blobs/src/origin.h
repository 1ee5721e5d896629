// The origin side of "rovuvirod/original/1": a consumer presents its
// controller's grant, this side asks its own controller ("authorize"),
// relays the preparation's progress, answers Ready, refuses with Deny, and
// then serves blob requests for the granted blob on further streams of the
// same connection until the grant expires or a renewal is refused.
//
// At most 8 connections are served at once (the ninth is refused Busy once
// it has said hello). When serving ends the connection is closed, so no
// blob stream outlives it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "control_client.h"
#include "origin_message.h"
#include "outcome.h"
#include "peer.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/hash.h"

namespace rovuvirod::blobs::origin {

inline constexpr size_t kMaxOriginConnections = 8;

struct OriginContext {
  OriginContext(blobstore::StoreClient s, std::shared_ptr<control_client::ControlClient> c,
                std::shared_ptr<peer::PeerContext> p)
      : store(std::move(s)), control(std::move(c)), peers(std::move(p)) {}
  blobstore::StoreClient store;
  std::shared_ptr<control_client::ControlClient> control;
  std::shared_ptr<peer::PeerContext> peers;  // its originals registry, timings and runtime
  std::atomic<size_t> active{0};             // connections holding a permit
};

// The controller's answer to "authorize".
struct AuthorizeDecision {
  enum class Kind : uint8_t { preparing, deny, allow };
  Kind kind = Kind::deny;
  uint64_t hashed_bytes = 0, total_bytes = 0;  // preparing
  DenyClass deny = DenyClass::unavailable;     // deny
  blobstore::Hash hash;                        // allow
  uint64_t size = 0;
  std::string xxh3;
  std::optional<std::string> xxh64;
  uint64_t exp_unix_ms = 0;  // preparing and allow
  // Beside preparing and allow: this side's own proof for a bound hello.
  std::optional<std::pair<wire::Bytes, wire::Bytes>> own_proof;
};

AuthorizeDecision read_decision(const common::Result<Json>& answer);

// The "fileId" of a grant's payload (its middle dot-separated part, URL-safe
// base64 without padding of a JSON object), or none.
std::optional<std::string> grant_file_id(std::string_view grant);
bool same_file_grant(const std::optional<std::string>& first, std::string_view grant);

asio::awaitable<void> serve_original(std::shared_ptr<platform::transport::Connection> c,
                                     std::shared_ptr<OriginContext> ctx);

// Closes (with 9 "revoked") and forgets every original transfer of the
// endpoint (text) or of the file.
void revoke_connections(peer::PeerContext& peers, const std::optional<std::string>& endpoint,
                        const std::optional<std::string>& file_id);

// "serve.close" {"endpointId", "fileId"}, both optional.
Outcome serve_close(const Json& params, peer::PeerContext& peers);

}  // namespace rovuvirod::blobs::origin

#include "origin.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "deadline.h"
#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/blobstore/provider.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::blobs::origin {

namespace key_exchange = platform::transport::key_exchange;
using namespace asio::experimental::awaitable_operators;
using M = OriginMessage;
using platform::transport::Connection;
using Frames = common::async::Receiver<common::Result<OriginMessage>>;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::origin";

uint64_t number_at(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::string text_at(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t unix_ms_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::chrono::steady_clock::time_point deadline_of(uint64_t exp_unix_ms) {
  const uint64_t now = unix_ms_now();
  const uint64_t left = exp_unix_ms > now ? exp_unix_ms - now : 0;
  // Far-future expiries are capped so that the clock arithmetic stays in range.
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(std::min<uint64_t>(left, uint64_t{1} << 40));
}

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// The next frame, or none when `limit` passed first. A finished channel
// gives "stream closed".
asio::awaitable<std::optional<common::Result<M>>> next_message(Frames& frames,
                                                               std::chrono::steady_clock::time_point until) {
  auto ready = frames.wait_ready();
  auto waiting = wait_until(until);
  auto first = co_await (std::move(ready) || std::move(waiting));
  if (first.index() == 1) co_return std::nullopt;
  auto m = frames.try_recv();
  if (!m) co_return common::Result<M>(common::fail(common::ErrorKind::unavailable, "stream closed"));
  co_return std::move(*m);
}

asio::awaitable<void> deliver(std::shared_ptr<OriginStream> s, M message) {
  auto written = co_await write_origin_frame(*s->stream.send, message);
  if (!written) co_return;
  if (!s->stream.send->finish()) co_return;
  (void)co_await s->stream.send->stopped();
}

// A last message within the time limit, then the close whatever happened.
asio::awaitable<void> send_final_message(std::shared_ptr<OriginStream> s, Connection& c, M message,
                                         peer::CloseCode code, std::chrono::milliseconds limit) {
  auto delivering = deliver(std::move(s), std::move(message));
  (void)co_await within(limit, std::move(delivering));
  peer::close(c, code);
}

struct BoundHello {
  std::array<uint8_t, 32> exporter{};
  wire::Bytes credential, binding;
};

asio::awaitable<AuthorizeDecision> authorize_grant(OriginContext& ctx, std::string grant, std::string remote,
                                                   uint32_t version, const wire::Bytes& alpn,
                                                   const std::optional<BoundHello>& bound) {
  Json params{{"grant", std::move(grant)},
              {"remoteEndpointId", std::move(remote)},
              {"protocolVersion", version},
              {"blobsAlpn", common::lossy_utf8(
                                std::string_view(reinterpret_cast<const char*>(alpn.data()), alpn.size()))}};
  if (bound) {
    params["exporter"] = common::base64_encode(bound->exporter);
    params["credential"] = common::base64_encode(bound->credential);
    params["binding"] = common::base64_encode(bound->binding);
  }
  std::string method = "authorize";
  auto answer = co_await ctx.control->request(std::move(method), std::move(params));
  co_return read_decision(answer);
}

class Permit {
 public:
  explicit Permit(OriginContext& ctx) : ctx_(ctx) {
    held_ = ctx_.active.fetch_add(1) < kMaxOriginConnections;
    if (!held_) ctx_.active.fetch_sub(1);
  }
  ~Permit() {
    if (held_) ctx_.active.fetch_sub(1);
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  bool held() const { return held_; }

 private:
  OriginContext& ctx_;
  bool held_;
};

asio::awaitable<void> accept_streams(std::shared_ptr<Connection> c, blobstore::ServeContext serving,
                                     asio::any_io_executor runtime) {
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    spawn_task(runtime, blobstore::origin::serve_blob_stream(std::move(*s), serving));
  }
}

struct Exchange {
  std::shared_ptr<OriginContext> ctx;
  std::shared_ptr<Connection> c;
  std::shared_ptr<OriginStream> stream;
  Frames frames;
  std::string remote;
  uint32_t version = 1;
  wire::Bytes alpn;
  std::optional<BoundHello> bound;
  std::optional<std::string> first_file_id;

  const peer::Timings& timings() const { return ctx->peers->timings; }

  // Arguments of awaited calls are built into named values first: GCC 12
  // destroys temporaries of a co_await expression twice.
  asio::awaitable<void> final_message(M message, peer::CloseCode code) {
    co_await send_final_message(stream, *c, std::move(message), code, timings().final_answer);
  }
  asio::awaitable<void> final_deny(DenyClass cls, peer::CloseCode code) {
    M message{M::Deny{cls}};
    co_await final_message(std::move(message), code);
  }
  asio::awaitable<void> final_expired() {
    M message{M::Close{"expired"}};
    co_await final_message(std::move(message), peer::kExpired);
  }
  asio::awaitable<bool> write(M message) {
    auto written = co_await write_origin_frame(*stream->stream.send, message);
    co_return written.has_value();
  }
  asio::awaitable<bool> write_renewed(uint64_t exp) {
    M message{M::Renewed{exp}};
    co_return co_await write(std::move(message));
  }
  asio::awaitable<AuthorizeDecision> authorize(std::string grant) {
    co_return co_await authorize_grant(*ctx, std::move(grant), remote, version, alpn, bound);
  }

  // The serving phase of a granted blob.
  asio::awaitable<void> serve(blobstore::Hash granted, uint64_t exp_unix_ms) {
    auto deadline = deadline_of(exp_unix_ms);
    for (;;) {
      auto next = co_await next_message(frames, deadline);
      if (!next) {
        co_await final_expired();
        co_return;
      }
      if (!*next) co_return;
      auto* renew = std::get_if<M::Renew>(&(*next)->v);
      if (!renew) continue;
      if (!same_file_grant(first_file_id, renew->grant)) {
        co_await final_deny(DenyClass::permission, peer::kDenyOnRenew);
        co_return;
      }
      auto asking = authorize(renew->grant);
      auto waiting = wait_until(deadline);
      auto first = co_await (std::move(asking) || std::move(waiting));
      if (first.index() == 1) {
        co_await final_expired();
        co_return;
      }
      const AuthorizeDecision d = std::get<0>(std::move(first));
      if (d.kind == AuthorizeDecision::Kind::deny) {
        co_await final_deny(d.deny, peer::kDenyOnRenew);
        co_return;
      }
      if (d.kind == AuthorizeDecision::Kind::preparing || d.hash != granted) {
        co_await final_deny(DenyClass::changed, peer::kChanged);
        co_return;
      }
      deadline = deadline_of(d.exp_unix_ms);
      const bool renewed = co_await write_renewed(d.exp_unix_ms);
      if (!renewed) co_return;
    }
  }

  asio::awaitable<void> run(std::string grant, bool own_proof) {
    for (;;) {
      AuthorizeDecision d = co_await authorize(grant);
      if (own_proof && d.kind != AuthorizeDecision::Kind::deny) {
        if (!d.own_proof) {
          co_await final_deny(DenyClass::unavailable, peer::kDeny);
          co_return;
        }
        M bound_message{M::Bound{d.own_proof->first, d.own_proof->second}};
        const bool sent = co_await write(std::move(bound_message));
        if (!sent) co_return;
        own_proof = false;
      }
      if (d.kind == AuthorizeDecision::Kind::deny) {
        co_await final_deny(d.deny, peer::kDeny);
        co_return;
      }
      if (d.kind == AuthorizeDecision::Kind::allow) {
        M ready_message{M::Ready{d.hash.to_hex(), d.size, d.xxh3, d.xxh64, d.exp_unix_ms}};
        const bool ready = co_await write(std::move(ready_message));
        if (!ready) co_return;
        blobstore::ServeContext serving{c, ctx->store, d.hash};
        auto serving_requests = accept_streams(c, std::move(serving), ctx->peers->runtime);
        auto watching = serve(d.hash, d.exp_unix_ms);
        co_await (std::move(watching) || std::move(serving_requests));
        co_return;
      }
      M preparing_message{M::Preparing{d.hashed_bytes, d.total_bytes}};
      const bool preparing = co_await write(std::move(preparing_message));
      if (!preparing) co_return;
      // Waits a while for a renewal before asking again.
      auto next = co_await next_message(frames, std::chrono::steady_clock::now() + timings().preparing_poll);
      if (!next) continue;
      if (!*next) co_return;
      auto* renew = std::get_if<M::Renew>(&(*next)->v);
      if (!renew) co_return;
      if (!same_file_grant(first_file_id, renew->grant)) {
        co_await final_deny(DenyClass::permission, peer::kDenyOnRenewPreparing);
        co_return;
      }
      AuthorizeDecision r = co_await authorize(renew->grant);
      if (r.kind == AuthorizeDecision::Kind::deny) {
        co_await final_deny(r.deny, peer::kDenyOnRenewPreparing);
        co_return;
      }
      const bool renewed = co_await write_renewed(r.exp_unix_ms);
      if (!renewed) co_return;
      grant = renew->grant;
    }
  }
};

asio::awaitable<void> exchange(std::shared_ptr<Connection> c, std::shared_ptr<OriginContext> ctx,
                               const Permit& permit) {
  const auto& t = ctx->peers->timings;
  auto accepting = c->accept_bi();
  auto accepted = co_await within(t.origin_stream, std::move(accepting));
  if (!accepted || !*accepted) {
    peer::close(*c, peer::kTimeout);
    co_return;
  }
  auto stream = std::make_shared<OriginStream>();
  stream->stream = std::move(**accepted);
  Exchange x;
  x.ctx = ctx;
  x.c = c;
  x.stream = stream;
  x.frames = start_reader(ctx->peers->runtime, stream);
  x.remote = peer_wire::endpoint_text(c->remote_id());
  auto first = co_await next_message(x.frames, std::chrono::steady_clock::now() + t.origin_stream);
  if (!first || !*first) {
    peer::close(*c, peer::kTimeout);
    co_return;
  }
  std::string grant;
  bool bound_hello = false;
  if (auto* h = std::get_if<M::Hello>(&(*first)->v)) {
    grant = h->grant;
    x.version = h->protocol_version;
    x.alpn = h->blobs_alpn;
  } else if (auto* hb = std::get_if<M::HelloBound>(&(*first)->v)) {
    grant = hb->grant;
    x.version = hb->protocol_version;
    x.alpn = hb->blobs_alpn;
    bound_hello = true;
    x.bound = BoundHello{{}, hb->credential, hb->binding};
  } else {
    peer::close(*c, peer::kProtocol);
    co_return;
  }
  const std::string_view alpn(reinterpret_cast<const char*>(x.alpn.data()), x.alpn.size());
  if (x.version != 1 || alpn != blobstore::kBlobsAlpn) {
    co_await x.final_deny(DenyClass::upgrade_required, peer::kUpgradeRequired);
    co_return;
  }
  if (!permit.held()) {
    co_await x.final_deny(DenyClass::busy, peer::kBusy);
    co_return;
  }
  if (bound_hello) {
    std::optional<std::array<uint8_t, 32>> exporter;
    if (key_exchange::is_post_quantum(c->key_exchange_group())) exporter = peer::exporter_of(*c);
    if (!exporter) {
      co_await x.final_deny(DenyClass::upgrade_required, peer::kUpgradeRequired);
      co_return;
    }
    x.bound->exporter = *exporter;
  }
  x.first_file_id = grant_file_id(grant);
  if (x.first_file_id) ctx->peers->originals.set_file_id(c->stable_id(), *x.first_file_id);
  co_await x.run(std::move(grant), bound_hello);
}

}  // namespace

AuthorizeDecision read_decision(const common::Result<Json>& answer) {
  AuthorizeDecision d;
  if (!answer || !answer->is_object()) return d;
  const Json& a = *answer;
  const std::string decision = text_at(a, "decision");
  if (decision == "deny") {
    d.deny = deny_class_from_word(text_at(a, "class")).value_or(DenyClass::unavailable);
    return d;
  }
  if (decision == "preparing") {
    d.kind = AuthorizeDecision::Kind::preparing;
    d.hashed_bytes = number_at(a, "hashedBytes");
    d.total_bytes = number_at(a, "totalBytes");
    d.exp_unix_ms = number_at(a, "exp");
  } else if (decision == "allow") {
    auto hash = blobstore::hash::parse(text_at(a, "hash"));
    if (!hash) return d;
    d.kind = AuthorizeDecision::Kind::allow;
    d.hash = *hash;
    d.size = number_at(a, "size");
    d.xxh3 = text_at(a, "xxh3");
    if (auto x = a.find("xxh64"); x != a.end() && x->is_string()) d.xxh64 = x->get<std::string>();
    d.exp_unix_ms = number_at(a, "exp");
  } else {
    return d;
  }
  auto credential = peer_wire::base64_at(a, "credential");
  auto binding = peer_wire::base64_at(a, "binding");
  if (credential && binding) d.own_proof = std::make_pair(std::move(*credential), std::move(*binding));
  return d;
}

std::optional<std::string> grant_file_id(std::string_view grant) {
  const auto first = grant.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = grant.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = common::base64url_decode(grant.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto json = common::parse_json_value(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!json || !json->is_object()) return std::nullopt;
  auto id = json->find("fileId");
  if (id == json->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool same_file_grant(const std::optional<std::string>& first, std::string_view grant) {
  return first && grant_file_id(grant) == first;
}

asio::awaitable<void> serve_original(std::shared_ptr<Connection> c, std::shared_ptr<OriginContext> ctx) {
  if (!ctx) {  // the service is shutting down
    peer::close(*c, peer::kBusy);
    co_return;
  }
  Permit permit(*ctx);
  co_await exchange(c, ctx, permit);
  // Blob streams still in service end with the exchange.
  if (!c->close_reason()) peer::close(*c, peer::kStopped);
}

void revoke_connections(peer::PeerContext& peers, const std::optional<std::string>& endpoint,
                        const std::optional<std::string>& file_id) {
  peers.originals.close_matching(
      [&](const peer::ConnectionRegistry::Entry& e) {
        return (endpoint && peer_wire::endpoint_text(e.remote) == *endpoint) ||
               (file_id && e.file_id == file_id);
      },
      peer::kRevoked, true);
}

Outcome serve_close(const Json& params, peer::PeerContext& peers) {
  std::optional<std::string> endpoint, file_id;
  if (params.is_object()) {
    if (auto e = params.find("endpointId"); e != params.end() && e->is_string())
      endpoint = e->get<std::string>();
    if (auto f = params.find("fileId"); f != params.end() && f->is_string()) file_id = f->get<std::string>();
  }
  revoke_connections(peers, endpoint, file_id);
  return Json::object();
}

}  // namespace rovuvirod::blobs::origin

// The dialler's side of the peer protocol: peer.connect, the controller's
// requests on dialled sessions, and the methods that end connections.
#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "deadline.h"
#include "peer.h"
#include "peer_fetch.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::blobs::peer {

namespace key_exchange = platform::transport::key_exchange;
using peer_wire::PeerAnswer;
using peer_wire::PeerProof;
using peer_wire::PeerRequest;
using platform::transport::BiStream;
using platform::transport::ConnectionError;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::peer";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Failure fail(std::string class_word, std::string detail) {
  return Failure{std::move(class_word), std::move(detail)};
}

struct DialParams {
  std::string team_id;
  EndpointId id{};
  std::vector<Cidr> cidrs;
  std::vector<std::string> relays;
  std::vector<asio::ip::tcp::endpoint> direct;
  bool bound = false;
  PeerProof proof;
};

common::Expected<DialParams, Failure> read_dial_params(const Json& params) {
  DialParams p;
  auto key = peer_wire::endpoint_params(params);
  if (!key) return std::unexpected(key.error());
  p.team_id = std::move(key->first);
  p.id = key->second;
  if (const Json* c = member(params, "cidrs"); c && !c->is_null()) {
    if (!c->is_array()) return protocol("cidrs is not an array: " + c->dump());
    for (const Json& e : *c) {
      auto range = e.is_string() ? parse_cidr(e.get<std::string>()) : std::nullopt;
      if (!range) return protocol("invalid cidr " + e.dump());
      p.cidrs.push_back(*range);
    }
  }
  if (const Json* r = member(params, "relays"); r && r->is_array()) {
    for (const Json& e : *r) {
      if (!e.is_string()) continue;
      const std::string text = e.get<std::string>();
      auto url = common::parse_url(text);
      if (!url) return protocol(fmt::format("invalid relay url {}: {}", text, url.error().message));
      p.relays.push_back(text);
    }
  }
  if (const Json* d = member(params, "directAddrs")) {
    if (!d->is_array()) return protocol("directAddrs is not an array");
    for (const Json& e : *d) {
      auto at = e.is_string() ? endpoint_setup::parse_socket_address(e.get<std::string>()) : std::nullopt;
      if (!at) return protocol("invalid direct address " + e.dump());
      if (allowed(p.cidrs, at->address())) p.direct.push_back(*at);
    }
  }
  const Json* proof = member(params, "proof");
  if (proof && string_at(*proof, "kind") == "bound") {
    p.bound = true;
    p.proof.kind = PeerProof::Kind::bound;
  } else {
    auto parsed = proof ? peer_wire::proof_from_json(*proof) : std::nullopt;
    if (!parsed || parsed->kind == PeerProof::Kind::bound) return protocol("missing or malformed proof");
    p.proof = std::move(*parsed);
  }
  return p;
}

Json session_result(const Session& s) {
  auto exporter = exporter_of(*s.connection);
  return Json{{"deviceId", s.device_id},
              {"keyExchange", key_exchange_json(*s.connection)},
              {"route", route_json(*s.connection)},
              {"exporter", exporter ? Json(common::base64_encode(*exporter)) : Json(nullptr)},
              {"bound", s.bound()},
              {"remoteDeviceId", s.remote_device_id ? Json(*s.remote_device_id) : Json(nullptr)}};
}

struct HelloStream {
  std::optional<BiStream> stream;
  wire::FramedRecv framed;
};

// Opens the hello stream, sends the hello and reads the answer.
asio::awaitable<common::Result<PeerAnswer>> exchange_hello(std::shared_ptr<Connection> c,
                                                           std::shared_ptr<HelloStream> hs,
                                                           peer_wire::PeerHello hello) {
  auto opened = co_await c->open_bi();
  if (!opened) co_return common::fail(common::ErrorKind::unavailable, opened.error().message());
  hs->stream = std::move(*opened);
  hs->framed.stream = hs->stream->recv.get();
  auto written = co_await peer_wire::write_peer_hello_frame(*hs->stream->send, hello);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return co_await peer_wire::read_peer_answer_frame(hs->framed);
}

// Waits for anything on the hello stream, then ends the dialled session.
asio::awaitable<void> watch_hello_stream(std::shared_ptr<PeerContext> ctx, std::shared_ptr<DialEntry> entry,
                                         std::shared_ptr<Connection> c, std::shared_ptr<HelloStream> hs) {
  (void)co_await wire::next_frame(hs->framed, wire::kFrameLimit);
  close(*c, kControlClosed);
  ctx->dialled.remove(c->stable_id());
  auto permit = co_await entry->lock->acquire();
  if (entry->session && entry->session->connection == c) entry->session.reset();
}

// The class of a failed hello exchange, from how the responder closed.
std::string hello_failure_class(const Connection& c, bool bound) {
  auto why = c.close_reason();
  if (why && why->kind == ConnectionError::Kind::application_closed) {
    if (why->code == kProtocol.code && bound) return "refused:legacy-peer";
    if (why->code == kRevoked.code) return "refused:revoked";
    if (why->code == kPolicy.code) return "refused:policy";
  }
  return "source-unavailable";
}

asio::awaitable<common::Expected<Json, Failure>> dial_locked(std::shared_ptr<PeerContext> ctx,
                                                             std::shared_ptr<DialEntry> entry, DialParams p) {
  if (entry->session && !entry->session->connection->close_reason()) {
    if (entry->session->bound() || !p.bound) co_return session_result(*entry->session);
    close(*entry->session->connection, kRebinding);
  }
  endpoint_setup::EndpointAddr to{p.id, p.relays, p.direct};
  std::string alpn(endpoint_setup::kPeerAlpn);
  auto connected = co_await ctx->endpoint->connect(std::move(to), std::move(alpn));
  if (!connected) co_return std::unexpected(fail("source-unavailable", connected.error().message));
  std::shared_ptr<Connection> c = std::move(*connected);
  if (!p.cidrs.empty()) {
    auto path = platform::transport::selected_path(*c);
    if (path && path->kind == platform::transport::Path::Kind::ip) {
      auto at = endpoint_setup::parse_socket_address(path->address);
      if (at && !allowed(p.cidrs, at->address())) {
        close(*c, kPolicy);
        co_return std::unexpected(fail(
            "policy", fmt::format("the selected path {} is outside the connection's cidrs", path->address)));
      }
    }
  }
  std::optional<std::array<uint8_t, 32>> exporter;
  if (p.bound) {
    if (key_exchange::is_post_quantum(c->key_exchange_group())) exporter = exporter_of(*c);
    if (!exporter) {
      close(*c, kUpgradeRequired);
      co_return std::unexpected(
          fail("refused:peer-upgrade-required",
               "a bound proof needs the post-quantum hybrid; the connection negotiated " + group_text(*c)));
    }
    Json context = peer_wire::binding_context(p.team_id, endpoint_setup::kPeerAlpn, "dialer",
                                              ctx->endpoint->id(), p.id, *exporter);
    std::string method = "identity.attest";
    auto attested = co_await ctx->control->request(std::move(method), std::move(context));
    auto credential = attested ? peer_wire::base64_at(*attested, "credential") : std::nullopt;
    auto binding = attested ? peer_wire::base64_at(*attested, "binding") : std::nullopt;
    if (!credential || !binding) {
      close(*c, kUnattested);
      co_return std::unexpected(
          fail("unavailable", "the controller attested no binding for this connection"));
    }
    p.proof.credential = std::move(*credential);
    p.proof.binding = std::move(*binding);
  }

  auto hs = std::make_shared<HelloStream>();
  peer_wire::PeerHello hello{peer_wire::kProtocolVersion, p.team_id, p.proof};
  auto exchanging = exchange_hello(c, hs, std::move(hello));
  auto answered = co_await within(ctx->timings.hello, std::move(exchanging));
  if (!answered) {
    close(*c, kTimeout);
    co_return std::unexpected(fail("source-unavailable", "no answer to PeerHello"));
  }
  if (!*answered)
    co_return std::unexpected(fail(hello_failure_class(*c, p.bound), answered->error().message));
  const PeerAnswer answer = std::move(**answered);
  if (auto* deny = std::get_if<peer_wire::PeerDeny>(&answer)) {
    close(*c, kDenied);
    const std::string word(peer_wire::deny_word(deny->cls));
    co_return std::unexpected(fail("refused:" + word, "responder denied the hello: " + word));
  }
  const bool fits = p.bound ? std::holds_alternative<peer_wire::PeerReadyBound>(answer)
                            : std::holds_alternative<peer_wire::PeerReady>(answer);
  if (!fits) {
    close(*c, kProtocol);
    co_return std::unexpected(
        fail("protocol", "the answer does not match the hello's proof: " + peer_wire::to_text(answer)));
  }
  Session session{c, {}, std::nullopt};
  if (auto* ready = std::get_if<peer_wire::PeerReady>(&answer)) {
    session.device_id = ready->device_id;
  } else {
    const auto& rb = std::get<peer_wire::PeerReadyBound>(answer);
    session.device_id = rb.device_id;
    Json params = peer_wire::binding_context(p.team_id, endpoint_setup::kPeerAlpn, "responder",
                                             ctx->endpoint->id(), p.id, *exporter);
    params["credential"] = common::base64_encode(rb.credential);
    params["binding"] = common::base64_encode(rb.binding);
    std::string method = "identity.verify";
    auto verified = co_await ctx->control->request(std::move(method), std::move(params));
    std::optional<std::string> device;
    if (verified && verified->is_object()) {
      auto ok = verified->find("ok");
      auto id = verified->find("deviceId");
      if (ok != verified->end() && *ok == true && id != verified->end() && id->is_string())
        device = id->get<std::string>();
    }
    if (!device) {
      close(*c, kUnbound);
      co_return std::unexpected(fail("refused:permission", "the responder's binding does not verify"));
    }
    session.remote_device_id = std::move(device);
  }

  const uint64_t cid = c->stable_id();
  ctx->dialled.insert(cid, {p.id, c, p.team_id, {}});
  if (is_revoked(*ctx, p.id)) {
    close(*c, kRevoked);
    ctx->dialled.remove(cid);
    co_return std::unexpected(fail("refused:revoked", "endpoint was revoked during the dial"));
  }
  Json open{{"endpointId", peer_wire::endpoint_text(p.id)},
            {"teamId", p.team_id},
            {"connectionId", cid},
            {"state", "open"},
            {"route", route_json(*c)},
            {"keyExchange", key_exchange_json(*c)},
            {"inbound", false},
            {"reason", nullptr}};
  std::optional<std::string> no_id;
  std::string event = "peerConnection";
  (void)co_await ctx->control->emit_event(std::move(no_id), std::move(event), std::move(open));
  spawn_task(ctx->runtime, watch_connection(ctx, c, p.team_id, p.cidrs, false));
  spawn_task(ctx->runtime, watch_hello_stream(ctx, entry, c, hs));
  Json result = session_result(session);
  entry->session = std::move(session);
  co_return result;
}

}  // namespace

asio::awaitable<Outcome> dial_peer(Json params, std::shared_ptr<PeerContext> ctx) {
  auto p = read_dial_params(params);
  if (!p) co_return std::unexpected(p.error());
  if (is_revoked(*ctx, p->id)) co_return std::unexpected(fail("refused:revoked", "endpoint is revoked"));
  auto entry = ctx->dial_cache_entry(p->team_id, p->id, p->proof.kind == PeerProof::Kind::revocation);
  auto permit = co_await entry->lock->acquire();
  auto dialled = dial_locked(ctx, entry, std::move(*p));
  co_return co_await std::move(dialled);
}

// --- peer.request ---

namespace {

// Waits until the request is cancelled (the cell turns true or closes).
asio::awaitable<void> wait_cancelled(std::shared_ptr<common::async::WatchCell<bool>> cell) {
  for (;;) {
    const uint64_t seen = cell->version();
    if (cell->read([](bool v) { return v; })) co_return;
    const bool open = co_await cell->changed(seen);
    if (!open) co_return;
  }
}

struct StreamHolder {
  std::optional<BiStream> stream;
};

asio::awaitable<common::Expected<peer_fetch::Exchange, Failure>> run_exchange(
    std::shared_ptr<Connection> c, std::shared_ptr<StreamHolder> holder, PeerRequest request,
    std::optional<std::string> target, asio::thread_pool* blocking) {
  auto opened = co_await c->open_bi();
  if (!opened) co_return std::unexpected(fail("source-unavailable", opened.error().message()));
  holder->stream = std::move(*opened);
  co_return co_await peer_fetch::get_object(c, *holder->stream, std::move(request), std::move(target),
                                            *blocking);
}

asio::awaitable<void> sleep_for(std::optional<std::chrono::milliseconds> limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  co_await timer.async_wait(asio::use_awaitable);
}

int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Drops the in-flight entry of one request when it ends.
struct InFlightGuard {
  PeerContext& ctx;
  std::string id;
  uint64_t serial;
  ~InFlightGuard() {
    std::lock_guard l(ctx.in_flight_mu);
    if (auto it = ctx.in_flight.find(id); it != ctx.in_flight.end() && it->second.serial == serial)
      ctx.in_flight.erase(it);
  }
};

}  // namespace

asio::awaitable<Outcome> peer_request(Json params, std::shared_ptr<PeerContext> ctx) {
  auto key = peer_wire::endpoint_params(params);
  if (!key) co_return std::unexpected(key.error());
  auto request_id = string_at(params, "requestId");
  if (!request_id) co_return protocol("missing requestId");
  std::optional<std::chrono::milliseconds> limit;
  if (const Json* t = member(params, "timeoutMs"); t && t->is_number_unsigned())
    limit = std::chrono::milliseconds(
        std::min<uint64_t>(t->get<uint64_t>(), uint64_t{std::numeric_limits<int64_t>::max()} / 1000000));
  const Json* request_json = member(params, "request");
  auto read = request_json ? peer_wire::request_from_json(*request_json) : std::nullopt;
  if (!read) co_return protocol("missing or malformed request");
  const PeerRequest& request = read->request;
  if (std::holds_alternative<PeerRequest::Pair>(request.v))
    co_return std::unexpected(
        fail("refused:peer-upgrade-required", "ticket-only pairing is retired; pair with pairBound"));

  auto cancel = std::make_shared<common::async::WatchCell<bool>>(false);
  const uint64_t serial = ctx->next_serial++;
  {
    std::lock_guard l(ctx->in_flight_mu);
    if (ctx->in_flight.contains(*request_id))
      co_return protocol("requestId " + *request_id + " is in flight");
    ctx->in_flight[*request_id] = {serial, cancel};
  }
  InFlightGuard guard{*ctx, *request_id, serial};

  const bool revocations = std::holds_alternative<PeerRequest::Revocations>(request.v);
  auto entry = ctx->dial_cache_entry(key->first, key->second, revocations);
  std::optional<Session> session;
  {
    auto permit = co_await entry->lock->acquire();
    session = entry->session;
  }
  if (!session || session->connection->close_reason())
    co_return std::unexpected(fail("source-unavailable", "not connected"));
  std::shared_ptr<Connection> c = session->connection;
  const bool binds = std::holds_alternative<PeerRequest::PairBound>(request.v) ||
                     std::holds_alternative<PeerRequest::Upgrade>(request.v);
  if (std::holds_alternative<PeerRequest::Upgrade>(request.v) && !session->bound())
    co_return protocol("upgrade needs a bound connection");
  std::optional<std::array<uint8_t, 32>> exporter;
  if (binds) exporter = exporter_of(*c);
  if (binds && !key_exchange::is_post_quantum(c->key_exchange_group()))
    co_return std::unexpected(
        fail("refused:peer-upgrade-required",
             "the connection negotiated " + group_text(*c) + ", not the post-quantum hybrid"));

  const auto start = std::chrono::steady_clock::now();
  auto holder = std::make_shared<StreamHolder>();
  using namespace asio::experimental::awaitable_operators;
  auto exchanging = run_exchange(c, holder, request, read->target, ctx->blocking);
  auto cancelling = wait_cancelled(cancel);
  auto sleeping = sleep_for(limit);
  auto first = co_await (std::move(exchanging) || std::move(cancelling) || std::move(sleeping));
  if (first.index() != 0) {
    const bool cancelled = first.index() == 1;
    const AppCode code = cancelled ? kStreamCancelled : kStreamTimeout;
    if (holder->stream) {
      holder->stream->recv->stop(code);
      holder->stream->send->reset(code);
    }
    if (cancelled) co_return std::unexpected(fail("cancelled", "cancelled by the controller"));
    co_return std::unexpected(fail("timeout", "no complete answer within " + compact_duration(*limit)));
  }
  auto done = std::get<0>(std::move(first));
  if (!done) co_return std::unexpected(done.error());
  Json result = std::move(done->result);
  if (exporter) result["exporter"] = common::base64_encode(*exporter);
  const auto now = std::chrono::steady_clock::now();
  result["stats"] =
      Json{{"route", route_json(*c)},
           {"keyExchange", key_exchange_json(*c)},
           {"firstByteMs", done->first_byte ? Json(ms_between(start, *done->first_byte)) : Json(nullptr)},
           {"bytes", done->bytes},
           {"elapsedMs", ms_between(start, now)}};
  co_return result;
}

Outcome cancel_request(const Json& params, PeerContext& ctx) {
  auto id = string_at(params, "requestId");
  if (!id) return protocol("missing requestId");
  std::shared_ptr<common::async::WatchCell<bool>> cell;
  {
    std::lock_guard l(ctx.in_flight_mu);
    if (auto it = ctx.in_flight.find(*id); it != ctx.in_flight.end()) {
      cell = it->second.cancel;
      ctx.in_flight.erase(it);
    }
  }
  if (cell) cell->modify([](bool& v) { v = true; });
  return Json::object();
}

Outcome disconnect(const Json& params, PeerContext& ctx) {
  auto key = peer_wire::endpoint_params(params);
  if (!key) return std::unexpected(key.error());
  ctx.dialled.close_matching(
      [&](const ConnectionRegistry::Entry& e) { return e.team_id == key->first && e.remote == key->second; },
      kDisconnect);
  return Json::object();
}

Outcome close_peer(const Json& params, PeerContext& ctx) {
  auto text = string_at(params, "endpointId");
  auto id = text ? peer_wire::parse_endpoint_id(*text)
                 : common::Result<EndpointId>(std::unexpected(common::Error{}));
  if (!id) return protocol("missing or invalid endpointId");
  const auto match = [&](const ConnectionRegistry::Entry& e) { return e.remote == *id; };
  ctx.inbound.close_matching(match, kClosed);
  ctx.dialled.close_matching(match, kClosed);
  return Json::object();
}

asio::awaitable<Outcome> revoke(Json params, std::shared_ptr<PeerContext> ctx) {
  auto ids = read_endpoint_id_list(member(params, "endpointIds"));
  if (!ids) co_return std::unexpected(ids.error());
  ctx->revoked.replace(std::set<EndpointId>(ids->begin(), ids->end()));
  for (const EndpointId& id : *ids) {
    const auto match = [&](const ConnectionRegistry::Entry& e) { return e.remote == id; };
    ctx->inbound.close_matching(match, kRevoked);
    ctx->dialled.close_matching(match, kRevoked);
    ctx->gossip_connections.close_matching(match, kRevoked);
    if (ctx->revoke_originals) ctx->revoke_originals(peer_wire::endpoint_text(id), std::nullopt);
  }
  ROVU_LOG_DEBUG(kTarget, fmt::format("{} endpoints revoked", ids->size()));
  co_return Json::object();
}

}  // namespace rovuvirod::blobs::peer

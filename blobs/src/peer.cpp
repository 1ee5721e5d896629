/*
 * Accepts incoming connections and runs each one by its negotiated protocol: peer session,
 * original transfer or gossip. A peer session reads one hello within a time limit, asks the
 * control side to authorize it, answers, and then serves request streams until the connection or
 * its hello stream ends. Alongside it a watcher reports route changes and closes the connection if
 * its path leaves the granted address ranges. Each kind of connection is entered in a registry of
 * the shared PeerContext while it is handled, so that other code can find and close it; every exit
 * has to take that entry out again.
 */
#include "peer.h"

#include <fmt/format.h>

#include "deadline.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::blobs::peer {

namespace key_exchange = platform::transport::key_exchange;
using peer_wire::PeerAnswer;
using peer_wire::PeerDeny;
using peer_wire::PeerDenyClass;
using peer_wire::PeerHello;
using peer_wire::PeerProof;
using platform::transport::BiStream;
using platform::transport::ConnectionError;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::peer";
// Limit on request streams served at once within one connection: with eight running, a ninth is
// accepted but waits for a permit.
constexpr size_t kRequestPermits = 8;

}  // namespace

// --- address ranges ---

bool Cidr::contains(const asio::ip::address& a0) const {
  asio::ip::address a = a0;
  // An IPv4 address can arrive wrapped in IPv6 form. Unwrapping it first lets it match IPv4
  // ranges; left wrapped, it would fail the family comparison below.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != network.is_v4()) return false;
  if (a.is_v4()) {
    // Prefix 24 shifts by 8 and gives 0xFFFFFF00. Prefix 0 is handled apart because shifting a
    // 32-bit value by 32 is undefined; its mask of 0 matches every IPv4 address.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (a.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
  }
  const auto x = a.to_v6().to_bytes();
  const auto y = network.to_v6().to_bytes();
  // Compares the leading bits byte by byte. Prefix 20 checks bytes 0 and 1 in full, then takes 4
  // bits of byte 2 with mask 0xF0 and stops; prefix 0 never enters the loop and matches every IPv6
  // address.
  unsigned bits = prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Strict parser for "address/prefix"; anything malformed gives nullopt. Host bits in the address
// are kept as written, which does no harm because contains masks both sides.
std::optional<Cidr> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  // Allows one to three characters after the slash. That covers 128 and also keeps the
  // accumulation below from overflowing.
  if (slash == std::string_view::npos || slash + 1 == text.size() || text.size() - slash > 4)
    return std::nullopt;
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned prefix = 0;
  for (char c : text.substr(slash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  // Refuses leading zeros, so "/08" fails, while a lone "/0" has only one digit and passes.
  if (text.size() - slash > 2 && text[slash + 1] == '0') return std::nullopt;
  if (prefix > (a.is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{a, prefix};
}

// An empty list means no restriction, not that nothing is allowed. Code that builds a list must
// therefore fail on a bad entry and not drop it.
bool allowed(const std::vector<Cidr>& cidrs, const asio::ip::address& a) {
  if (cidrs.empty()) return true;
  for (const auto& c : cidrs)
    if (c.contains(a)) return true;
  return false;
}

// --- registries ---

bool RevokedSet::contains(const EndpointId& id) const {
  // Lookups share the lock with each other and exclude only replace, so a reader sees either the
  // old set or the new one, never a mixture.
  std::shared_lock l(mu_);
  return ids_.contains(id);
}

// The new set takes the place of the old one completely; an id missing from it is no longer
// revoked.
void RevokedSet::replace(std::set<EndpointId> ids) {
  std::unique_lock l(mu_);
  ids_ = std::move(ids);
}

void ConnectionRegistry::insert(uint64_t id, Entry entry) {
  std::lock_guard l(mu_);
  // Inserting under an id already present overwrites the earlier entry.
  entries_[id] = std::move(entry);
}

void ConnectionRegistry::remove(uint64_t id) {
  std::lock_guard l(mu_);
  entries_.erase(id);
}

void ConnectionRegistry::set_file_id(uint64_t id, std::string file_id) {
  std::lock_guard l(mu_);
  // Does nothing if the connection has already left the registry, so a late call cannot bring back
  // an entry that nobody would remove.
  if (auto it = entries_.find(id); it != entries_.end()) it->second.file_id = std::move(file_id);
}

// Closes each entry that match accepts and returns how many there were. With remove false the
// entries stay, and the coroutine handling each connection takes out its own. The predicate runs
// while the lock is held, so it must not call back into this registry.
size_t ConnectionRegistry::close_matching(const std::function<bool(const Entry&)>& match, CloseCode code,
                                          bool remove) {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!match(it->second)) {
      ++it;
      continue;
    }
    close(*it->second.connection, code);
    ++n;
    // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
    it = remove ? entries_.erase(it) : std::next(it);
  }
  return n;
}

size_t ConnectionRegistry::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

// Finds or creates the entry under the lock, so callers with the same team, id and revocation flag
// share one DialEntry. The flag is part of the key, which keeps revocation dials apart from
// ordinary ones.
std::shared_ptr<DialEntry> PeerContext::dial_cache_entry(const std::string& team, const EndpointId& id,
                                                         bool revocation) {
  std::lock_guard l(dial_mu_);
  auto& slot = dial_cache_[{team, id, revocation}];
  if (!slot) slot = std::make_shared<DialEntry>();
  return slot;
}

bool is_revoked(const PeerContext& ctx, const EndpointId& id) {
  return ctx.revoked.contains(id);
}

// --- connection facts ---

std::optional<std::string> route_of(const Connection& c) {
  // There may be no selected path at the moment; that is reported as no route, which route_json
  // turns into null.
  auto p = platform::transport::selected_path(c);
  if (!p) return std::nullopt;
  return p->kind == platform::transport::Path::Kind::relay ? "relay" : "direct";
}

Json route_json(const Connection& c) {
  auto r = route_of(c);
  return r ? Json(*r) : Json(nullptr);
}

Json key_exchange_json(const Connection& c) {
  auto name = key_exchange::group_name(c.key_exchange_group());
  return name ? Json(*name) : Json(nullptr);
}

// Text for messages, with a fallback phrase where key_exchange_json would give null.
std::string group_text(const Connection& c) {
  return key_exchange::group_name(c.key_exchange_group()).value_or("an unknown group");
}

std::optional<std::array<uint8_t, 32>> exporter_of(const Connection& c) {
  auto e = key_exchange::export_identity_binding(c);
  if (!e) return std::nullopt;
  return *e;
}

// Zero becomes "0ns", 250 stays "250ms", 2000 becomes "2s" and 1500 becomes "1.5s".
std::string compact_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Padding to three digits keeps the place value: 1050 leaves 50, written "050" and trimmed to
  // "05", for "1.05s". Unpadded, it would read as "1.5s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, frac);
}

// All or nothing: the first entry that is not a string or not a valid id fails the whole list, and
// the message quotes it. A null pointer or a non-array fails too, while an empty array gives an
// empty list.
common::Expected<std::vector<EndpointId>, Failure> read_endpoint_id_list(const Json* value) {
  if (!value || !value->is_array()) return protocol("missing endpoint id list");
  std::vector<EndpointId> out;
  for (const Json& e : *value) {
    if (!e.is_string()) return protocol("invalid endpoint id " + e.dump());
    auto id = peer_wire::parse_endpoint_id(e.get<std::string>());
    if (!id) return protocol("invalid endpoint id " + e.dump());
    out.push_back(*id);
  }
  return out;
}

// --- the last answer before a close ---

namespace {

// After writing and finishing the stream it waits on stopped(), so that refuse does not close the
// connection right behind the answer. If the write or the finish fails there is nothing to wait
// for.
asio::awaitable<void> deliver_answer(platform::transport::SendStream& send, PeerAnswer answer) {
  auto written = co_await peer_wire::write_peer_answer_frame(send, answer);
  if (!written) co_return;
  if (!send.finish()) co_return;
  (void)co_await send.stopped();
}

}  // namespace

// Sends a last answer, then closes. The limit bounds the wait for a peer that does not react, and
// the close follows whether or not the answer got through. The caller keeps the object behind send
// alive until this returns.
asio::awaitable<void> refuse(std::shared_ptr<Connection> connection, platform::transport::SendStream& send,
                             PeerAnswer answer, CloseCode code, std::chrono::milliseconds limit) {
  auto delivering = deliver_answer(send, std::move(answer));
  (void)co_await within(limit, std::move(delivering));
  close(*connection, code);
}

// --- events ---

namespace {

// Route and key exchange are filled in only for an open connection and are null once it has
// closed. The connection is taken by reference, so the caller must hold it until the event has
// been emitted.
asio::awaitable<void> emit_peer_connection(std::shared_ptr<PeerContext> ctx, const Connection& c,
                                           std::string team_id, bool open, bool inbound,
                                           std::optional<std::string> reason) {
  Json data{{"endpointId", peer_wire::endpoint_text(c.remote_id())},
            {"teamId", std::move(team_id)},
            {"connectionId", c.stable_id()},
            {"state", open ? "open" : "closed"},
            {"route", open ? route_json(c) : Json(nullptr)},
            {"keyExchange", open ? key_exchange_json(c) : Json(nullptr)},
            {"inbound", inbound},
            {"reason", reason ? Json(*reason) : Json(nullptr)}};
  std::optional<std::string> no_id;
  (void)co_await ctx->control->emit_event(std::move(no_id), "peerConnection", std::move(data));
}

// True when either side closed the connection with the policy code; other kinds of error do not
// count even if their code happens to match.
bool closed_for_policy(const std::optional<ConnectionError>& why) {
  return why &&
         (why->kind == ConnectionError::Kind::application_closed ||
          why->kind == ConnectionError::Kind::locally_closed) &&
         why->code == kPolicy.code;
}

// Whether the selected path is an IP path outside the ranges; its address.
std::optional<std::string> path_outside(const Connection& c, const std::vector<Cidr>& cidrs) {
  if (cidrs.empty()) return std::nullopt;
  auto p = platform::transport::selected_path(c);
  // Ranges apply to IP paths only; a relayed connection, or one with no selected path yet, is not
  // judged here.
  if (!p || p->kind != platform::transport::Path::Kind::ip) return std::nullopt;
  auto at = endpoint_setup::parse_socket_address(p->address);
  if (!at || allowed(cidrs, at->address())) return std::nullopt;
  return p->address;
}

}  // namespace

// Runs beside the session for as long as the connection lives, and emits the closed event at the
// end. The caller emits the first open event itself, before starting this.
asio::awaitable<void> watch_connection(std::shared_ptr<PeerContext> ctx, std::shared_ptr<Connection> c,
                                       std::string team_id, std::vector<Cidr> cidrs, bool inbound) {
  // Taken as already reported, so the first pass emits an event only if the route has changed
  // since.
  std::optional<std::string> reported = route_of(*c);
  bool policy = false;
  // Read before the path is examined, so a change that happens during the checks carries a newer
  // version than the one passed to path_changed.
  uint64_t seen = c->paths_version();
  for (;;) {
    // The range check comes before the route report, so a path that fails it is not first
    // announced as open.
    if (auto outside = path_outside(*c, cidrs)) {
      ROVU_LOG_INFO(kTarget,
                    fmt::format("closing a peer connection whose path {} is outside its cidrs", *outside));
      close(*c, kPolicy);
      policy = true;
      break;
    }
    auto route = route_of(*c);
    if (route != reported) {
      reported = route;
      std::optional<std::string> none;
      co_await emit_peer_connection(ctx, *c, team_id, true, inbound, std::move(none));
    }
    auto next = co_await c->path_changed(seen);
    if (!next) break;
    seen = *next;
  }
  auto why = c->close_reason();
  // The loop can end before a close reason is recorded; the closed event then waits until the
  // connection has really gone.
  if (!why) why = co_await c->closed();
  std::optional<std::string> reason;
  // The local flag covers the close made above and the recorded reason covers policy closes made
  // elsewhere. Any other ending is reported with a null reason.
  if (policy || closed_for_policy(why)) reason = "policy";
  co_await emit_peer_connection(ctx, *c, std::move(team_id), false, inbound, std::move(reason));
}

// --- accepting ---

namespace {

// State shared by the read under the time limit, the session and the later watch on the same
// stream. The hello is empty until a frame has been attempted, then holds either the error or the
// message.
struct HelloStream {
  std::optional<BiStream> stream;
  wire::FramedRecv framed;
  std::optional<common::Result<PeerHello>> hello;
};

// Accepts the hello stream and reads one frame: false when no stream came.
asio::awaitable<bool> read_hello(std::shared_ptr<Connection> c, std::shared_ptr<HelloStream> hs) {
  auto s = co_await c->accept_bi();
  if (!s) co_return false;
  hs->stream = std::move(*s);
  // Set only after the stream has been moved into its final place, because the frame reader keeps
  // a raw pointer to the receiving half.
  hs->framed.stream = hs->stream->recv.get();
  hs->hello = co_await peer_wire::read_peer_hello_frame(hs->framed);
  co_return true;
}

asio::awaitable<void> serve_stream(std::shared_ptr<PeerContext> ctx, std::shared_ptr<Connection> c,
                                   BiStream stream, std::shared_ptr<const AuthorizedPeer> peer,
                                   std::shared_ptr<common::async::Semaphore> permits,
                                   std::shared_ptr<std::atomic<uint32_t>> refusals) {
  // The permit is a local, so it is held until the stream has been served and is given back
  // however the coroutine ends.
  auto permit = co_await permits->acquire();
  co_await serve_peer_requests(std::move(ctx), std::move(c), std::move(stream), std::move(peer),
                               std::move(refusals));
}

asio::awaitable<void> accept_requests(std::shared_ptr<PeerContext> ctx, std::shared_ptr<Connection> c,
                                      std::shared_ptr<const AuthorizedPeer> peer) {
  auto permits = std::make_shared<common::async::Semaphore>(kRequestPermits);
  // One counter for the whole connection, shared by its streams, so refusals add up across
  // requests.
  auto refusals = std::make_shared<std::atomic<uint32_t>>(0);
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    // Each stream gets its own task, so a slow request does not hold up accepting the next; the
    // permits alone limit how many are served together.
    spawn_task(ctx->runtime, serve_stream(ctx, c, std::move(*s), peer, permits, refusals));
  }
}

// The dialler keeps its hello stream open for the whole session.
asio::awaitable<void> watch_hello_stream_in(std::shared_ptr<Connection> c, std::shared_ptr<HelloStream> hs) {
  auto again = co_await peer_wire::read_peer_hello_frame(hs->framed);
  // After the hello this stream must stay silent: a second readable frame is a protocol error, and
  // a failed read, such as the end of the stream, closes the session as control closed.
  close(*c, again ? kProtocol : kControlClosed);
}

// The numbers are handed on in AuthorizedPeer. Certificate and roster proofs share scope 0; the
// return after the switch covers values outside the enum.
uint8_t scope_of(PeerProof::Kind k) {
  switch (k) {
    case PeerProof::Kind::cert:
    case PeerProof::Kind::roster:
      return 0;
    case PeerProof::Kind::bound:
      return 1;
    case PeerProof::Kind::pairing:
      return 2;
    case PeerProof::Kind::revocation:
      return 3;
  }
  return 0;
}

// What an allow answer grants; none refuses with Unavailable.
struct Allowed {
  std::string device_id;
  std::vector<Cidr> cidrs;
  wire::Bytes credential, binding;
};

// Takes the answer completely or not at all, so a partly readable allow grants nothing.
std::optional<Allowed> read_allow(const Json& answer, bool bound) {
  Allowed a;
  auto device = answer.find("deviceId");
  if (device == answer.end() || !device->is_string()) return std::nullopt;
  a.device_id = device->get<std::string>();
  // Missing or null ranges leave the list empty, which means unrestricted. One unreadable range
  // therefore refuses the whole answer: dropping it could leave an empty list and open the
  // connection to every address.
  if (auto c = answer.find("cidrs"); c != answer.end() && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    for (const Json& e : *c) {
      if (!e.is_string()) return std::nullopt;
      auto range = parse_cidr(e.get<std::string>());
      if (!range) return std::nullopt;
      a.cidrs.push_back(*range);
    }
  }
  if (bound) {
    auto credential = peer_wire::base64_at(answer, "credential");
    auto binding = peer_wire::base64_at(answer, "binding");
    if (!credential || !binding) return std::nullopt;
    a.credential = std::move(*credential);
    a.binding = std::move(*binding);
  }
  return a;
}

// Handles one inbound peer connection from hello to end. The steps go from cheap local checks to
// the control request, and the peer gets a ready answer only after all of them pass.
asio::awaitable<void> serve_session(std::shared_ptr<PeerContext> ctx, std::shared_ptr<Connection> c) {
  const uint64_t id = c->stable_id();
  const EndpointId remote = c->remote_id();
  // Registered before the hello arrives, so a connection that is still being authorized can
  // already be closed through the registry. Each early return below must remove it.
  ctx->inbound.insert(id, {remote, c, {}, {}});
  c->set_max_concurrent_bi_streams(endpoint_setup::kPeerStreamLimit);

  auto hs = std::make_shared<HelloStream>();
  auto reading = read_hello(c, hs);
  auto got = co_await within(ctx->timings.hello, std::move(reading));
  // Looked up after the wait, so a revocation that came in while the hello was pending is seen.
  const bool revoked = is_revoked(*ctx, remote);
  // An empty result means the time limit passed, and false means no stream came; both close as a
  // timeout unless the peer is revoked.
  if (!got || !*got) {
    close(*c, revoked ? kRevoked : kTimeout);
    ctx->inbound.remove(id);
    co_return;
  }
  if (!hs->hello || !*hs->hello) {
    close(*c, revoked ? kRevoked : kProtocol);
    ctx->inbound.remove(id);
    co_return;
  }
  const PeerHello hello = **hs->hello;
  auto& send = *hs->stream->send;
  // A revoked peer may go on only with a revocation proof; with any other kind it is closed
  // without an answer.
  if (revoked && hello.proof.kind != PeerProof::Kind::revocation) {
    close(*c, kRevoked);
    ctx->inbound.remove(id);
    co_return;
  }
  const bool bound = hello.proof.kind == PeerProof::Kind::bound;
  std::optional<std::array<uint8_t, 32>> exporter;
  // Exporter bytes are taken only for a bound proof over a post-quantum key exchange. In other
  // cases exporter stays empty, and for a bound proof that leads to the upgrade refusal below,
  // just like a different protocol version.
  if (bound && key_exchange::is_post_quantum(c->key_exchange_group())) exporter = exporter_of(*c);
  const auto deny = [](PeerDenyClass cls) { return PeerAnswer{PeerDeny{cls}}; };
  if (hello.protocol_version != peer_wire::kProtocolVersion || (bound && !exporter)) {
    PeerAnswer refusal = deny(PeerDenyClass::upgrade_required);
    co_await refuse(c, send, std::move(refusal), kUpgradeRequired, ctx->timings.final_answer);
    ctx->inbound.remove(id);
    co_return;
  }

  Json params{{"teamId", hello.team_id},
              {"remoteEndpointId", peer_wire::endpoint_text(remote)},
              {"protocolVersion", hello.protocol_version},
              {"proof", peer_wire::proof_to_json(hello.proof)},
              {"keyExchange", key_exchange_json(*c)}};
  if (exporter) params["exporter"] = common::base64_encode(*exporter);
  std::string method = "peer.authorize";
  auto answer = co_await ctx->control->request(std::move(method), std::move(params));
  std::optional<std::string> decision;
  if (answer && answer->is_object())
    if (auto d = answer->find("decision"); d != answer->end() && d->is_string())
      decision = d->get<std::string>();
  // A failed request, an answer that is not an object, and a missing or unknown decision all end
  // here, since an empty optional equals neither word. The peer is told unavailable, so only an
  // explicit allow goes further.
  if (decision != "allow" && decision != "deny") {
    PeerAnswer refusal = deny(PeerDenyClass::unavailable);
    co_await refuse(c, send, std::move(refusal), kDeny, ctx->timings.final_answer);
    ctx->inbound.remove(id);
    co_return;
  }
  if (decision == "deny") {
    PeerAnswer refusal = deny(peer_wire::deny_class_from_json(*answer));
    co_await refuse(c, send, std::move(refusal), kDeny, ctx->timings.final_answer);
    ctx->inbound.remove(id);
    co_return;
  }
  auto allow = read_allow(*answer, bound);
  if (!allow) {
    PeerAnswer refusal = deny(PeerDenyClass::unavailable);
    co_await refuse(c, send, std::move(refusal), kDeny, ctx->timings.final_answer);
    ctx->inbound.remove(id);
    co_return;
  }
  // Checked before the ready answer is written, so a peer outside its ranges is closed without
  // being told it was accepted. The watcher repeats the check as paths change.
  if (path_outside(*c, allow->cidrs)) {
    close(*c, kPolicy);
    ctx->inbound.remove(id);
    co_return;
  }
  PeerAnswer ready =
      bound ? PeerAnswer{peer_wire::PeerReadyBound{allow->device_id, allow->credential, allow->binding}}
            : PeerAnswer{peer_wire::PeerReady{allow->device_id}};
  auto written = co_await peer_wire::write_peer_answer_frame(send, ready);
  if (!written) {
    close(*c, kControlClosed);
    ctx->inbound.remove(id);
    co_return;
  }
  std::optional<std::string> none;
  // Emitted before the watcher starts, so the open event is issued ahead of the route changes and
  // the closed event that the watcher reports.
  co_await emit_peer_connection(ctx, *c, hello.team_id, true, true, std::move(none));
  spawn_task(ctx->runtime, watch_connection(ctx, c, hello.team_id, allow->cidrs, true));

  auto peer = std::make_shared<AuthorizedPeer>();
  peer->team_id = hello.team_id;
  peer->remote = peer_wire::endpoint_text(remote);
  // Only a bound proof hands its credential on to the request handlers; for the other kinds the
  // field keeps its default.
  if (bound) peer->credential = hello.proof.credential;
  peer->scope = scope_of(hello.proof.kind);
  using namespace asio::experimental::awaitable_operators;
  auto serving = accept_requests(ctx, c, std::move(peer));
  auto watching = watch_hello_stream_in(c, hs);
  // Whichever side finishes first cancels the other: accepting ends when no more streams can be
  // accepted, watching when the hello stream breaks its silence or ends. Request tasks already
  // spawned are not part of this wait.
  co_await (std::move(serving) || std::move(watching));
  ctx->inbound.remove(id);
}

// The connection is registered before the revocation check, so it can be found from the start. A
// successful hand-over leaves it open, and this coroutine then just waits for it to close.
asio::awaitable<void> serve_gossip_connection(std::shared_ptr<PeerContext> ctx,
                                              std::shared_ptr<Connection> c) {
  const uint64_t id = c->stable_id();
  const EndpointId remote = c->remote_id();
  ctx->gossip_connections.insert(id, {remote, c, {}, {}});
  if (is_revoked(*ctx, remote)) {
    close(*c, kRevoked);
  } else if (ctx->serve_gossip) {
    auto served = co_await ctx->serve_gossip(c);
    if (!served) close(*c, kGossipStopped);
  } else {
    close(*c, kGossipStopped);
  }
  // The follow-up: the entry leaves the registry once the connection is gone.
  (void)co_await c->closed();
  ctx->gossip_connections.remove(id);
}

}  // namespace

asio::awaitable<void> accept_connection(std::unique_ptr<endpoint_setup::Incoming> incoming,
                                        std::shared_ptr<PeerContext> ctx) {
  auto accepted = co_await incoming->accept();
  // A connection that fails to be accepted is dropped quietly; nothing has been registered yet.
  if (!accepted) co_return;
  std::shared_ptr<Connection> c = std::move(*accepted);
  const std::string alpn = c->alpn();
  if (alpn == endpoint_setup::kPeerAlpn) {
    co_await serve_session(std::move(ctx), std::move(c));
  } else if (alpn == endpoint_setup::kOriginalAlpn) {
    const uint64_t id = c->stable_id();
    // The entry lasts exactly as long as the handler runs, or just for the busy close when no
    // handler is set.
    ctx->originals.insert(id, {c->remote_id(), c, {}, {}});
    if (ctx->serve_original) {
      co_await ctx->serve_original(c);
    } else {
      close(*c, kBusy);
    }
    ctx->originals.remove(id);
  } else if (alpn == endpoint_setup::kGossipAlpn) {
    co_await serve_gossip_connection(std::move(ctx), std::move(c));
  } else {
    // A protocol with no branch here is closed at once and never enters a registry.
    close(*c, kAlpn);
  }
}

}  // namespace rovuvirod::blobs::peer

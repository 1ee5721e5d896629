// The responder's side of one peer request: read, check, ask the
// controller, answer (and stream a granted object).
#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "deadline.h"
#include "peer.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::blobs::peer {

namespace key_exchange = platform::transport::key_exchange;
using peer_wire::PeerDenyClass;
using peer_wire::PeerRequest;
using peer_wire::PeerResponse;
using platform::transport::BiStream;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::peer";
// send_object() reads and sends at most this many bytes at a time. If each read fills the buffer,
// a 20000-byte object goes out as pieces of 8192, 8192 and 3616 bytes.
constexpr size_t kCopyBuffer = 8192;

// Runs `fn` on the blocking pool and gives its result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool& pool, F fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(pool, asio::use_awaitable);
  auto r = fn();
  co_await asio::post(ex, asio::use_awaitable);
  co_return r;
}

// Each scope opens its own set of requests: 3 gives Revocations alone, 2 the two pairing requests,
// 1 Upgrade and the ordinary reads, 0 the ordinary reads without Upgrade. The final else catches
// each type not named above it, so a newly added request type is open to scopes 0 and 1 until it
// gets its own branch. A scope above 3 admits nothing.
bool admitted(const PeerRequest& r, uint8_t scope) {
  return std::visit(
      [scope](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PeerRequest::Revocations>)
          return scope == 3;
        else if constexpr (std::is_same_v<T, PeerRequest::Pair> || std::is_same_v<T, PeerRequest::PairBound>)
          return scope == 2;
        else if constexpr (std::is_same_v<T, PeerRequest::Upgrade>)
          return scope == 1;
        else
          return scope == 0 || scope == 1;
      },
      r.v);
}

// Replies to PairBound and Upgrade can carry a root seed, so these requests are held to a
// post-quantum key exchange. Pair is listed too, although the dispatch further down refuses it on
// such a connection as well.
bool needs_hybrid(const PeerRequest& r) {
  return std::holds_alternative<PeerRequest::Pair>(r.v) ||
         std::holds_alternative<PeerRequest::PairBound>(r.v) ||
         std::holds_alternative<PeerRequest::Upgrade>(r.v);
}

// Writes the response, finishes the stream; a failed write ends the task.
asio::awaitable<bool> answer(platform::transport::SendStream& send, const PeerResponse& r) {
  auto written = co_await peer_wire::write_peer_response_frame(send, r);
  if (!written) co_return false;
  // True means that the frame was written and finish() accepted, not that the peer has read it.
  // strike() therefore also awaits stopped() before it closes the connection.
  co_return send.finish().has_value();
}

asio::awaitable<void> answer_refused(platform::transport::SendStream& send, PeerDenyClass cls) {
  // Held as a local because answer() takes it by reference and suspends while writing.
  const PeerResponse r = peer_wire::refused(cls);
  (void)co_await answer(send, r);
}

// Counts a strike; the third and later close the connection (a refusal is
// delivered first, within the time limit).
asio::awaitable<void> strike(PeerContext& ctx, Connection& c, std::atomic<uint32_t>& refusals,
                             platform::transport::SendStream* refusal_on) {
  // fetch_add gives the count from before this strike, so requests that fail at the same moment
  // each see a different number. Values 0 and 1 leave the connection open; 2, the third strike,
  // goes on to the close.
  const uint32_t before = refusals.fetch_add(1);
  const PeerResponse refused = peer_wire::refused(PeerDenyClass::permission);
  if (before < 2) {
    // A null stream means the caller has already given it up, so the strike counts without a
    // reply.
    if (refusal_on) (void)co_await answer(*refusal_on, refused);
    co_return;
  }
  if (refusal_on) {
    // The lambda captures nothing and takes the response by value, so what it needs lives in the
    // coroutine's own frame. The stream is still a reference and has to outlive the delivery.
    auto deliver = [](platform::transport::SendStream& s, PeerResponse r) -> asio::awaitable<void> {
      const bool sent = co_await answer(s, r);
      // Without this wait close() could follow finish() at once, while the refusal is still on its
      // way.
      if (sent) (void)co_await s.stopped();
    };
    auto delivering = deliver(*refusal_on, refused);
    (void)co_await within(ctx.timings.final_answer, std::move(delivering));
  }
  // Reached whether the refusal arrived, failed or ran out of time: a peer that doesn't read can
  // delay the close only by the final_answer limit.
  close(c, kThreeStrikes);
}

// Method and params are taken by value, so that callers can move them in and this coroutine owns
// them until it passes them on.
asio::awaitable<common::Result<Json>> ask(PeerContext& ctx, std::string method, Json params) {
  co_return co_await ctx.control->request(std::move(method), std::move(params));
}

// The answer of the controller in the response's shape.
PeerResponse rows_page(const common::Result<Json>& a) {
  if (!a || !a->is_object()) return peer_wire::refused(PeerDenyClass::unavailable);
  auto entries = a->find("entries");
  auto through = a->find("through");
  auto more = a->find("more");
  // All three members must be present with the right type. In parsed JSON 5 counts as unsigned,
  // while -1 and 5.0 do not and lead to the refusal.
  if (entries == a->end() || !entries->is_array() || through == a->end() || !through->is_number_unsigned() ||
      more == a->end() || !more->is_boolean())
    return peer_wire::refused(PeerDenyClass::unavailable);
  PeerResponse::RowsPage page;
  for (const Json& e : *entries) {
    auto row = peer_wire::row_entry_from_json(e);
    // One malformed row refuses the whole page. Skipping it would send a page that looks complete
    // up to "through" while a row is gone.
    if (!row) return peer_wire::refused(PeerDenyClass::unavailable);
    page.entries.push_back(std::move(*row));
  }
  page.through = through->get<uint64_t>();
  page.more = more->get<bool>();
  return PeerResponse{std::move(page)};
}

// The document id is the one from the request, not something read from the controller's answer.
// Both byte fields have to decode, or the update is refused as a whole.
PeerResponse crdt_update(const common::Result<Json>& a, const std::string& doc) {
  if (!a || !a->is_object()) return peer_wire::refused(PeerDenyClass::unavailable);
  auto update = peer_wire::base64_at(*a, "update");
  auto vv = peer_wire::base64_at(*a, "versionVector");
  if (!update || !vv) return peer_wire::refused(PeerDenyClass::unavailable);
  return PeerResponse{PeerResponse::CrdtUpdate{doc, std::move(*update), std::move(*vv)}};
}

PeerResponse revocations(const common::Result<Json>& a) {
  if (!a || !a->is_object()) return peer_wire::refused(PeerDenyClass::unavailable);
  auto records = a->find("records");
  // A missing list is a failure, whereas a list without records is a valid answer and is sent on
  // as such.
  if (records == a->end()) return peer_wire::refused(PeerDenyClass::unavailable);
  auto list = peer_wire::text_list_from_json(*records);
  if (!list) return peer_wire::refused(PeerDenyClass::unavailable);
  return PeerResponse{PeerResponse::Revocations{std::move(*list)}};
}

// A failed controller call turns into "unavailable" here. The reader runs only for an "allow"
// decision, inside decision_from_json().
PeerResponse decision(const common::Result<Json>& a, peer_wire::PayloadReader reader) {
  if (!a) return peer_wire::refused(PeerDenyClass::unavailable);
  return peer_wire::decision_from_json(*a, reader);
}

// Opens the object and checks its length; the open file on success.
struct Opened {
  platform::file::File file;
  // Stays false in each early return of the opening step, so the caller sees one outcome for a bad
  // path, a failed open, a wrong file kind and a size mismatch.
  bool ok = false;
};

// Answers with a refusal, a bare "missing" or "denied" header, or an "ok" header followed by the
// raw bytes. Once the "ok" header is out, no other response can be sent on the stream, so later
// trouble is signalled by a reset.
asio::awaitable<void> send_object(PeerContext& ctx, platform::transport::SendStream& send,
                                  const PeerRequest::GetObject& req, const common::Result<Json>& a) {
  const auto missing = PeerResponse{PeerResponse::ObjectHeader{{peer_wire::ObjectStatus::Kind::missing, 0}}};
  if (!a || !a->is_object()) {
    co_await answer_refused(send, PeerDenyClass::unavailable);
    co_return;
  }
  auto d = a->find("decision");
  const std::string word = d != a->end() && d->is_string() ? d->get<std::string>() : "";
  if (word == "deny") {
    auto cls = a->find("class");
    const std::string c = cls != a->end() && cls->is_string() ? cls->get<std::string>() : "";
    if (c == "missing") {
      (void)co_await answer(send, missing);
    } else if (c == "permission") {
      const PeerResponse denied{PeerResponse::ObjectHeader{{peer_wire::ObjectStatus::Kind::denied, 0}}};
      (void)co_await answer(send, denied);
    } else {
      // Other deny classes are not passed on: a controller that denies with "busy" still gives the
      // peer "unavailable".
      co_await answer_refused(send, PeerDenyClass::unavailable);
    }
    co_return;
  }
  auto path = a->find("path");
  auto size = a->find("sizeBytes");
  // Any decision other than "allow" ends here too, as does an "allow" without a usable path or
  // size.
  if (word != "allow" || path == a->end() || !path->is_string() || size == a->end() ||
      !size->is_number_unsigned()) {
    co_await answer_refused(send, PeerDenyClass::unavailable);
    co_return;
  }
  const std::string file = path->get<std::string>();
  const uint64_t announced = size->get<uint64_t>();
  auto opened = co_await on_pool(*ctx.blocking, [&]() -> Opened {
    // File system calls end a path at a NUL byte, so such a text could open another file than the
    // one it spells out.
    if (file.find('\0') != std::string::npos) return {};
    auto in = platform::file::File::open(file, platform::file::Open::read);
    if (!in) return {};
    // The facts come from the open file rather than from its path, so a file swapped in under the
    // same name afterwards cannot pass for the one checked.
    auto info = in->info();
    if (!info || info->kind != platform::file::FileKind::regular) return {};
    // Request, controller and file have to agree on the length. With 100 requested and 100
    // announced, a file of 90 bytes is reported as missing.
    if (info->size != req.size_bytes || info->size != announced) return {};
    return Opened{std::move(*in), true};
  });
  if (!opened.ok) {
    (void)co_await answer(send, missing);
    co_return;
  }
  const PeerResponse ok{PeerResponse::ObjectHeader{{peer_wire::ObjectStatus::Kind::ok, req.size_bytes}}};
  auto header = co_await peer_wire::write_peer_response_frame(send, ok);
  if (!header) co_return;
  std::vector<uint8_t> buffer(kCopyBuffer);
  uint64_t copied = 0;
  for (;;) {
    // A failed read becomes -1 to keep it apart from 0, the end of the file. Both end the loop,
    // and the byte count then decides between finish and reset.
    auto n = co_await on_pool(*ctx.blocking, [&]() -> ssize_t {
      auto got = opened.file.read_at(copied, buffer);
      return got ? static_cast<ssize_t>(*got) : -1;
    });
    if (n < 0) break;
    if (n == 0) break;
    std::span<const uint8_t> piece(buffer.data(), static_cast<size_t>(n));
    auto w = co_await send.write_all(piece);
    if (!w) break;
    copied += static_cast<uint64_t>(n);
    // Stops early on a file that has grown since the check. For a 10000-byte object, two full
    // reads bring the count to 16384, the loop ends and the stream is reset.
    if (copied > req.size_bytes) break;
  }
  // Short, long or cut: a reset, so that the receiver never takes what came
  // for the whole object.
  if (copied != req.size_bytes) {
    send.reset(kStreamGivenUp);
    co_return;
  }
  (void)send.finish();
}

}  // namespace

// Handles one request on one stream. The shared pointers and the stream are held by value, so they
// stay alive across each suspension. The scope check and the key exchange check both come before
// the controller is asked.
asio::awaitable<void> serve_peer_requests(std::shared_ptr<PeerContext> ctx, std::shared_ptr<Connection> c,
                                          BiStream stream, std::shared_ptr<const AuthorizedPeer> peer,
                                          std::shared_ptr<std::atomic<uint32_t>> refusals) {
  wire::FramedRecv framed;
  framed.stream = stream.recv.get();
  auto& send = *stream.send;
  auto reading = peer_wire::read_peer_request_frame(framed);
  auto read = co_await within(ctx->timings.request_read, std::move(reading));
  // The outer test is for a read that ran out of time, the inner one for a frame that could not be
  // read or decoded. There is no request to answer then, so the stream is reset and the strike
  // gets no stream to reply on.
  if (!read || !*read) {
    send.reset(kStreamGivenUp);
    co_await strike(*ctx, *c, *refusals, nullptr);
    co_return;
  }
  const PeerRequest request = std::move(**read);
  if (!admitted(request, peer->scope)) {
    co_await strike(*ctx, *c, *refusals, &send);
    co_return;
  }
  // This refusal is not a strike: the peer may ask for this, only not over this connection.
  if (needs_hybrid(request) && !key_exchange::is_post_quantum(c->key_exchange_group())) {
    ROVU_LOG_WARN(kTarget,
                  fmt::format("refusing {}'s request that needs a post-quantum connection: it negotiated {}",
                              peer->remote, group_text(*c)));
    co_await answer_refused(send, PeerDenyClass::upgrade_required);
    co_return;
  }
  Json params = peer_wire::request_context(peer->team_id, peer->remote, peer->scope == 1);
  PeerResponse response = peer_wire::refused(PeerDenyClass::unavailable);
  if (auto* q = std::get_if<PeerRequest::RowsRead>(&request.v)) {
    params["authorDeviceId"] = q->author_device_id;
    params["afterVersion"] = q->after_version;
    params["limit"] = q->limit;
    std::string method = "peer.readRows";
    auto a = co_await ask(*ctx, std::move(method), std::move(params));
    response = rows_page(a);
  } else if (auto* q = std::get_if<PeerRequest::CrdtSync>(&request.v)) {
    params["docId"] = q->doc_id;
    params["versionVector"] = common::base64_encode(q->version_vector);
    std::string method = "peer.crdtExport";
    auto a = co_await ask(*ctx, std::move(method), std::move(params));
    response = crdt_update(a, q->doc_id);
  } else if (auto* q = std::get_if<PeerRequest::GetObject>(&request.v)) {
    params["fileId"] = q->file_id;
    params["artifactName"] = q->artifact_name;
    params["sizeBytes"] = q->size_bytes;
    params["digest"] = peer_wire::digest_to_json(q->digest);
    std::string method = "peer.resolveObject";
    auto a = co_await ask(*ctx, std::move(method), std::move(params));
    // send_object() writes its own header and ends the stream, so this branch must return before
    // the common answer() at the bottom.
    co_await send_object(*ctx, send, *q, a);
    co_return;
  } else if (auto* q = std::get_if<PeerRequest::Assembly>(&request.v)) {
    params["body"] = q->body;
    // A dialler that stops the stream no longer wants the answer.
    using namespace asio::experimental::awaitable_operators;
    std::string method = "peer.assembly";
    auto asking = ask(*ctx, std::move(method), std::move(params));
    auto stopping = send.stopped();
    // Whichever finishes first cancels the other. Index 1 means that the stream was stopped, and
    // nothing is written to it any more.
    auto first = co_await (std::move(asking) || std::move(stopping));
    if (first.index() == 1) co_return;
    const auto& a = std::get<0>(first);
    response = a ? peer_wire::assembly_from_json(*a).value_or(peer_wire::refused(PeerDenyClass::unavailable))
                 : peer_wire::refused(PeerDenyClass::unavailable);
  } else if (std::holds_alternative<PeerRequest::Revocations>(request.v)) {
    std::string method = "peer.revocations";
    auto a = co_await ask(*ctx, std::move(method), std::move(params));
    response = revocations(a);
  } else if (std::holds_alternative<PeerRequest::Pair>(request.v)) {
    // Refused without asking the controller, even on a post-quantum connection. PairBound is the
    // form that reaches "peer.pair".
    response = peer_wire::refused(PeerDenyClass::upgrade_required);
  } else if (auto* q = std::get_if<PeerRequest::PairBound>(&request.v)) {
    // The exporter goes to the controller with the pairing data. Without one the controller is not
    // asked at all.
    auto exporter = exporter_of(*c);
    if (!exporter) {
      response = peer_wire::refused(PeerDenyClass::unavailable);
    } else {
      params["pairingId"] = common::base64_encode(q->pairing_id);
      params["hmac"] = common::base64_encode(q->hmac);
      params["workosUserId"] = q->workos_user_id;
      params["deviceId"] = q->device_id;
      params["deviceName"] = q->device_name;
      params["devicePublicKey"] = common::base64_encode(q->device_public_key);
      params["exporter"] = common::base64_encode(*exporter);
      params["bound"] = true;
      std::string method = "peer.pair";
      auto a = co_await ask(*ctx, std::move(method), std::move(params));
      response = decision(a, peer_wire::paired_bound_from_json);
    }
  } else {
    // Upgrade is what remains here. It has no fields of its own: the credential is the one held
    // for the authorized peer, and a peer without one gets "unavailable".
    auto exporter = exporter_of(*c);
    if (!exporter || !peer->credential) {
      response = peer_wire::refused(PeerDenyClass::unavailable);
    } else {
      params["credential"] = common::base64_encode(*peer->credential);
      params["exporter"] = common::base64_encode(*exporter);
      std::string method = "peer.upgrade";
      auto a = co_await ask(*ctx, std::move(method), std::move(params));
      response = decision(a, peer_wire::upgraded_from_json);
    }
  }
  (void)co_await answer(send, response);
}

}  // namespace rovuvirod::blobs::peer

// The body of one fetch job: the consumer's side of "rovuvirod/original/1".
#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "consumer_fetch.h"
#include "deadline.h"
#include "digest.h"
#include "origin_message.h"
#include "peer.h"
#include "peer_fetch.h"
#include "peer_wire.h"
#include "rovuvirod/blobstore/get.h"
#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/blobstore/remote.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/platform/key_exchange.h"

namespace rovuvirod::blobs::consumer_fetch {

namespace key_exchange = platform::transport::key_exchange;
using namespace asio::experimental::awaitable_operators;
using M = origin::OriginMessage;
using platform::transport::Connection;
using Frames = common::async::Receiver<common::Result<M>>;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::consumer_fetch";

// Answers the job's "fetch.start" request once, whoever answers first.
class Answer {
 public:
  Answer(std::shared_ptr<control_client::ControlClient> control, std::string id)
      : control_(std::move(control)), id_(std::move(id)) {}
  asio::awaitable<void> ok() {
    // The exchange tests and claims the answer in one atomic step, because the job and its
    // companion can both get here. The flag is set before the write, so a response that could not
    // be written is not tried again.
    if (done_.exchange(true)) co_return;
    Json empty = Json::object();
    std::string id = id_;
    (void)co_await control_->respond(std::move(id), std::move(empty));
  }
  asio::awaitable<void> fail(std::string class_word, std::optional<std::string> detail) {
    if (done_.exchange(true)) co_return;
    std::string id = id_;
    (void)co_await control_->respond_error(std::move(id), std::move(class_word), std::move(detail));
  }
  asio::awaitable<void> fail(Failure f) {
    std::optional<std::string> detail = std::move(f.detail);
    co_await fail(std::move(f.class_word), std::move(detail));
  }

 private:
  std::shared_ptr<control_client::ControlClient> control_;
  std::string id_;
  std::atomic<bool> done_{false};
};

// What the job and, from Ready on, its companion read.
struct Inbox {
  Frames frames;
  common::async::Receiver<RenewRequest> renewals;
};

// The result of the write is dropped, so an event that cannot be sent does not end the fetch.
asio::awaitable<void> emit(std::shared_ptr<control_client::ControlClient> control, std::string id,
                           std::string phase, Json data) {
  std::optional<std::string> request = std::move(id);
  (void)co_await control->emit_event(std::move(request), std::move(phase), std::move(data));
}

// One renewal on the original-transfer stream.
asio::awaitable<RenewReply> renew_exchange(std::shared_ptr<origin::OriginStream> stream, Frames& frames,
                                           std::string grant) {
  M renew{M::Renew{std::move(grant)}};
  auto written = co_await origin::write_origin_frame(*stream->stream.send, renew);
  if (!written) co_return std::unexpected(Failure{"unavailable", "control stream closed"});
  // Reads the shared frame queue until something settles the renewal, so nobody else may take
  // frames while this runs. The job calls it before Ready and the companion after, and both stop
  // their own reading for that time.
  for (;;) {
    auto next = co_await frames.recv();
    if (!next) co_return std::unexpected(Failure{"unavailable", "stream closed"});
    if (!*next) co_return std::unexpected(Failure{"unavailable", next->error().message});
    const M& m = **next;
    // The origin may still be preparing when the renewal reaches it, so such a frame can come
    // ahead of the answer. It is skipped here without a "preparing" event.
    if (std::holds_alternative<M::Preparing>(m.v)) continue;
    if (auto* r = std::get_if<M::Renewed>(&m.v)) co_return r->exp_unix_ms;
    if (auto* d = std::get_if<M::Deny>(&m.v))
      co_return std::unexpected(Failure{"permission-denied", std::string(origin::deny_word(d->cls))});
    co_return std::unexpected(Failure{"unavailable", "unexpected frame on renew: " + origin::to_text(m)});
  }
}

// The progress event's data.
Json progress_data(const Connection& c, uint64_t verified) {
  // The byte count is there in each event; route and key exchange are added only once the
  // connection has a selected path to describe.
  Json data{{"verifiedBytes", verified}};
  if (platform::transport::selected_path(c)) {
    data["route"] = peer::route_json(c);
    data["keyExchange"] = peer::key_exchange_json(c);
  }
  return data;
}

// Waits for a stop word or the companion's own stop.
asio::awaitable<void> wait_flag(std::shared_ptr<common::async::WatchCell<bool>> flag) {
  for (;;) {
    // The version is taken before the value is read. A change that falls between the read and the
    // wait then makes the seen version stale, so it is noticed instead of slept through.
    const uint64_t seen = flag->version();
    if (flag->read([](bool v) { return v; })) co_return;
    const bool open = co_await flag->changed(seen);
    // A closed cell can no longer turn true, so it ends the wait just as the flag would.
    if (!open) co_return;
  }
}

// From Ready on: renewals, and the origin's closing word.
asio::awaitable<void> watch_origin(JobContext job, std::shared_ptr<Answer> answer,
                                   std::shared_ptr<origin::OriginStream> stream, std::shared_ptr<Inbox> inbox,
                                   std::shared_ptr<common::async::WatchCell<bool>> stop_companion) {
  // Each round races four fresh waits. The two queue waits only report that something is there;
  // the item itself is taken afterwards with try_recv, so a wait that loses the race does not take
  // a frame or a renewal with it.
  for (;;) {
    auto stopping = wait_cancelled(job.stop);
    auto halting = wait_flag(stop_companion);
    auto renewing = inbox->renewals.wait_ready();
    auto reading = inbox->frames.wait_ready();
    auto woke =
        co_await (std::move(stopping) || std::move(halting) || std::move(renewing) || std::move(reading));
    // Indexes 0 and 1 are the stop word and the job's own end. The companion leaves without
    // answering, as the job answers for a stop itself.
    if (woke.index() < 2) co_return;
    if (woke.index() == 2) {
      auto request = inbox->renewals.try_recv();
      if (!request) co_return;  // the queue closed
      auto reply = co_await renew_exchange(stream, inbox->frames, request->grant);
      const bool failed = !reply.has_value();
      // The asker gets the reply, good or bad, before the companion decides whether to go on.
      request->reply.send(std::move(reply));
      if (failed) co_return;
      continue;
    }
    auto frame = inbox->frames.try_recv();
    if (!frame || !*frame) co_return;
    // A Close that arrives while the blob is downloading answers the request at once with the
    // origin's reason. Whatever the job answers later finds the flag in Answer already set and
    // sends nothing. Frames other than Close are read and dropped.
    if (auto* close = std::get_if<M::Close>(&(*frame)->v)) {
      std::optional<std::string> reason = close->reason;
      std::string cls = "source-unavailable";
      co_await answer->fail(std::move(cls), std::move(reason));
      co_return;
    }
  }
}

// XXH3 of a stored blob in the width that `announced` has; none when the
// store cannot give every byte in order.
asio::awaitable<std::optional<std::string>> stored_xxh3(const blobstore::StoreClient& store,
                                                        const blobstore::Hash& hash,
                                                        const std::string& announced) {
  // The length of the announced text picks the width: 16 hex digits ask for the 64-bit digest, 32
  // for the 128-bit one. The result can then be compared with the announcement as text.
  digest::StreamDigest xxh3(peer_wire::Digest::Kind::xxh3, announced.size());
  auto items = co_await blobstore::blobs::export_ranges(store, hash, blobstore::ByteRanges::all());
  uint64_t expected_offset = 0;
  while (auto item = co_await items.recv()) {
    auto* piece = std::get_if<blobstore::RangeDataItem::Piece>(&item->v);
    // The digest depends on byte order, so the pieces must join without a gap. After a first piece
    // of 16384 bytes the next must start at offset 16384; another offset, or an item that is no
    // piece, gives none.
    if (!piece || piece->offset != expected_offset) co_return std::nullopt;
    xxh3.update(piece->data.span());
    expected_offset += piece->data.size();
  }
  co_return xxh3.hex();
}

// A failed download: the store's own failures are this device's; the rest
// are the origin's (see peer_fetch::classify_transfer_error). Asked before
// the job closes the connection itself.
Failure classify_download_error(const Connection& c, const blobstore::GetError& e) {
  std::string text = blobstore::full_text(e);
  const bool local = std::holds_alternative<blobstore::GetError::LocalFailure>(e.v) ||
                     std::holds_alternative<blobstore::GetError::ChannelSend>(e.v);
  // With the connection still open, a store failure or a broken item channel is reported as
  // "unavailable". Once there is a close reason, the lost connection may be what caused the error,
  // so the transfer classifier decides.
  if (local && !c.close_reason()) return Failure{"unavailable", std::move(text)};
  return peer_fetch::classify_transfer_error(c, std::move(text));
}

class Job {
 public:
  // job_ is declared before answer_ and so is initialized first. That is why answer_ reads the
  // control client and the request id from the member: the parameter has been moved from by then.
  Job(JobContext job, std::shared_ptr<FetchDeps> deps)
      : job_(std::move(job)),
        deps_(std::move(deps)),
        answer_(std::make_shared<Answer>(job_.control, job_.request_id)),
        stop_companion_(std::make_shared<common::async::WatchCell<bool>>(false)) {}

  // body() leaves early from many places, each after answering the request, so the cleanup stands
  // here where each of those returns passes through it.
  asio::awaitable<void> run() {
    Json none;
    co_await phase("connecting", std::move(none));
    co_await body();
    // The companion ends with the job; so does the connection.
    stop_companion_->modify([](bool& v) { v = true; });
    // Several failures close the connection with a code that tells the origin why. Code 0 is used
    // only where no close reason exists yet, so it does not replace such a code; c_ is null if the
    // dial never succeeded.
    if (c_ && !c_->close_reason()) c_->close(0, "");
    if (stream_) stream_->stream.send->reset(0);
  }

 private:
  asio::awaitable<void> phase(std::string_view word, Json data) {
    std::string w(word);
    co_await emit(job_.control, job_.request_id, std::move(w), std::move(data));
  }
  asio::awaitable<void> answer_failure() {
    Failure f = std::move(failure_);
    co_await answer_->fail(std::move(f));
  }
  // The stop word itself becomes the class of the answer, so a cancelled fetch is answered
  // "cancelled" without a detail.
  asio::awaitable<void> stopped(std::string word) {
    std::optional<std::string> none;
    co_await answer_->fail(std::move(word), std::move(none));
  }

// The outcome is set before the awaited answer: GCC 12 destroys temporaries
// of a co_await expression twice.
#define JOB_FAIL(cls, detail)        \
  do {                               \
    failure_ = Failure{cls, detail}; \
    co_await answer_failure();       \
    co_return;                       \
  } while (0)
// Needs c_ to be set. The detail is evaluated after the close, so it may only use what a closed
// connection still offers. The co_return inside leaves just the coroutine the macro stands in, not
// its caller.
#define JOB_CLOSE_FAIL(code, cls, detail) \
  do {                                    \
    peer::close(*c_, code);               \
    JOB_FAIL(cls, detail);                \
  } while (0)

  asio::awaitable<void> body() {
    // A reference is enough across the awaits: job_ is a member, and the coroutine made by
    // fetch_job_body keeps the Job alive until run() returns.
    const FetchParams& p = job_.params;
    auto origin_id = peer_wire::parse_endpoint_id(p.origin_endpoint_id);
    if (!origin_id) {
      JOB_FAIL("protocol", "invalid origin endpoint id");
    }
    // All relay addresses are checked before the dial, so a malformed one fails as "protocol" and
    // is not mistaken for an origin that cannot be reached.
    for (const auto& r : p.relays) {
      auto url = common::parse_url(r);
      if (!url) {
        JOB_FAIL("protocol", fmt::format("invalid relay url {}: {}", r, url.error().message));
      }
    }
    endpoint_setup::EndpointAddr to{*origin_id, p.relays, {}};
    std::string alpn(endpoint_setup::kOriginalAlpn);
    auto connecting = deps_->endpoint->connect(std::move(to), std::move(alpn));
    auto stopping = wait_cancelled(job_.stop);
    // Dialing can take long, so it races the stop word. Index 1 means the stop came first; c_ is
    // still null then and run() has nothing to close.
    auto first = co_await (std::move(connecting) || std::move(stopping));
    if (first.index() == 1) {
      co_await stopped(std::get<1>(std::move(first)));
      co_return;
    }
    auto connected = std::get<0>(std::move(first));
    if (!connected) {
      JOB_FAIL("source-unavailable", connected.error().message);
    }
    c_ = std::move(*connected);

    wire::Bytes alpn_bytes(blobstore::kBlobsAlpn.begin(), blobstore::kBlobsAlpn.end());
    M hello{M::Hello{p.grant, 1, alpn_bytes}};
    std::optional<std::array<uint8_t, 32>> exporter;
    // With a team id the hello has to be bound to this very connection. The exporter is taken only
    // from a post-quantum key exchange; without one the connection is closed here, before the
    // grant has been sent.
    if (p.team_id) {
      if (key_exchange::is_post_quantum(c_->key_exchange_group())) exporter = peer::exporter_of(*c_);
      if (!exporter) {
        JOB_CLOSE_FAIL(peer::kUpgradeRequired, "refused:peer-upgrade-required",
                       "a bound hello needs the post-quantum hybrid; the connection negotiated " +
                           peer::group_text(*c_));
      }
      // The same two endpoint ids, in the same order, go into the context for the origin's proof
      // further down; only the role word changes from "dialer" to "responder". Both calls have to
      // stay in step.
      Json context = peer_wire::binding_context(*p.team_id, endpoint_setup::kOriginalAlpn, "dialer",
                                                deps_->endpoint->id(), *origin_id, *exporter);
      std::string method = "identity.attest";
      auto attested = co_await job_.control->request(std::move(method), std::move(context));
      // A failed request, a missing field and one that is not base64 all end up as an empty
      // optional, so the single test below covers the three cases.
      auto credential = attested ? peer_wire::base64_at(*attested, "credential") : std::nullopt;
      auto binding = attested ? peer_wire::base64_at(*attested, "binding") : std::nullopt;
      if (!credential || !binding) {
        JOB_CLOSE_FAIL(peer::kFetchUnattested, "unavailable",
                       "the controller attested no binding for this connection");
      }
      hello.v = M::HelloBound{p.grant, 1, alpn_bytes, std::move(*credential), std::move(*binding)};
    }
    auto opened = co_await c_->open_bi();
    if (!opened) {
      JOB_FAIL("source-unavailable", opened.error().message());
    }
    stream_ = std::make_shared<origin::OriginStream>();
    stream_->stream = std::move(*opened);
    // The inbox is shared because its reader changes: this coroutine takes frames and renewals
    // until Ready, the companion from then on. They must not read at the same time, or one would
    // take what the other waits for.
    auto inbox = std::make_shared<Inbox>();
    inbox->frames = origin::start_reader(deps_->runtime, stream_);
    inbox->renewals = std::move(job_.renewals);
    auto sent = co_await origin::write_origin_frame(*stream_->stream.send, hello);
    if (!sent) {
      JOB_FAIL("source-unavailable", "failed to send Hello");
    }

    // Waiting for the origin.
    const bool bound = p.team_id.has_value();
    // Turns true once the controller has verified the origin's Bound frame. Until then a bound
    // fetch accepts nothing from the origin but that frame or a refusal.
    bool origin_bound = false;
    std::optional<std::string> origin_device;
    std::optional<M::Ready> ready;
    while (!ready) {
      auto stop = wait_cancelled(job_.stop);
      auto renewing = inbox->renewals.wait_ready();
      auto reading = inbox->frames.wait_ready();
      auto woke = co_await (std::move(stop) || std::move(renewing) || std::move(reading));
      if (woke.index() == 0) {
        co_await stopped(std::get<0>(std::move(woke)));
        co_return;
      }
      if (woke.index() == 1) {
        auto request = inbox->renewals.try_recv();
        if (!request) continue;
        auto exchanging = renew_exchange(stream_, inbox->frames, request->grant);
        auto stopping_renewal = wait_cancelled(job_.stop);
        // The origin may be slow to answer a renewal, so the exchange races the stop word too;
        // otherwise a cancel would wait for the origin.
        auto outcome = co_await (std::move(exchanging) || std::move(stopping_renewal));
        if (outcome.index() == 1) {
          const std::string word = std::get<1>(std::move(outcome));
          peer::close(*c_, peer::kStopped);
          // The asker of the renewal is waiting on its own reply, so it is told as well: with the
          // word "cancelled" the detail reads "fetch cancelled".
          request->reply.send(std::unexpected(Failure{"unavailable", "fetch " + word}));
          co_await stopped(word);
          co_return;
        }
        request->reply.send(std::get<0>(std::move(outcome)));
        continue;
      }
      auto frame = inbox->frames.try_recv();
      if (!frame) continue;
      if (!*frame) {
        const auto why = c_->close_reason();
        // An application close with code 1 or 2, before the origin has shown its Bound, is read as
        // a peer that does not know the bound hello. The same code after Bound, or code 3 at any
        // time, gives "source-unavailable".
        const bool legacy = bound && !origin_bound && why &&
                            why->kind == platform::transport::ConnectionError::Kind::application_closed &&
                            (why->code == 1 || why->code == 2);
        JOB_FAIL(legacy ? "refused:legacy-peer" : "source-unavailable", frame->error().message);
      }
      M m = std::move(**frame);
      // Deny and Close are let through before Bound, since they only end the fetch. Their reason
      // then reaches the controller instead of a protocol error.
      const bool refusal = std::holds_alternative<M::Deny>(m.v) || std::holds_alternative<M::Close>(m.v);
      if (bound && !origin_bound && !refusal) {
        auto* b = std::get_if<M::Bound>(&m.v);
        if (!b) {
          JOB_CLOSE_FAIL(peer::kProtocol, "protocol", origin::to_text(m) + " before the origin's Bound");
        }
        Json params = peer_wire::binding_context(*p.team_id, endpoint_setup::kOriginalAlpn, "responder",
                                                 deps_->endpoint->id(), *origin_id, *exporter);
        // The origin's proof travels under the name "credential", the same field name the
        // controller uses when it attests this side.
        params["credential"] = common::base64_encode(b->proof);
        params["binding"] = common::base64_encode(b->binding);
        std::string method = "identity.verify";
        auto verified = co_await job_.control->request(std::move(method), std::move(params));
        // Only an object with "ok" exactly true and a text "deviceId" counts. An answer of {"ok":
        // true} alone leaves origin_device empty and is refused below, as is a failed request.
        if (verified && verified->is_object()) {
          auto ok = verified->find("ok");
          auto id = verified->find("deviceId");
          if (ok != verified->end() && *ok == true && id != verified->end() && id->is_string())
            origin_device = id->get<std::string>();
        }
        if (!origin_device) {
          JOB_CLOSE_FAIL(peer::kUnbound, "refused:permission", "the origin's binding does not verify");
        }
        origin_bound = true;
        // The Bound frame is used up here. A second one, or one sent to a fetch without a team id,
        // falls through to the "unexpected frame" failure.
        continue;
      }
      if (auto* prep = std::get_if<M::Preparing>(&m.v)) {
        Json data{{"hashedBytes", prep->hashed_bytes}, {"totalBytes", prep->total_bytes}};
        co_await phase("preparing", std::move(data));
      } else if (auto* deny = std::get_if<M::Deny>(&m.v)) {
        JOB_FAIL(std::string(origin::deny_word(deny->cls)), "origin denied the grant");
      } else if (auto* close = std::get_if<M::Close>(&m.v)) {
        JOB_FAIL("source-unavailable", close->reason);
      } else if (auto* r = std::get_if<M::Ready>(&m.v)) {
        ready = std::move(*r);
      } else {
        JOB_FAIL("protocol", "unexpected frame: " + origin::to_text(m));
      }
    }

    // Size and hash are checked before a byte of content is requested. An origin announcing 1000
    // bytes where 1024 are expected ends here as "source-changed".
    if (ready->size != p.expected_size) {
      JOB_CLOSE_FAIL(peer::kSourceChanged, "source-changed",
                     fmt::format("size {} != expected {}", ready->size, p.expected_size));
    }
    // This is a comparison of text, made before the hash is parsed, so both sides must be spelled
    // alike.
    if (p.blake3 && ready->hash != *p.blake3) {
      JOB_CLOSE_FAIL(peer::kSourceChanged, "source-changed",
                     fmt::format("blake3 {} != expected {}", ready->hash, *p.blake3));
    }
    auto parsed = blobstore::hash::parse(ready->hash);
    if (!parsed) {
      JOB_FAIL("protocol", "unparsable hash in Ready");
    }
    // tag(), finish() and download() all work on hash_, so it has to be set before any of them
    // runs.
    hash_ = *parsed;
    Json ready_data{{"hash", ready->hash}, {"size", ready->size}, {"xxh3", ready->xxh3}};
    // An absent value is left out of the event rather than sent as null.
    if (ready->xxh64) ready_data["xxh64"] = *ready->xxh64;
    if (origin_device) ready_data["originDeviceId"] = *origin_device;
    co_await phase("ready", std::move(ready_data));
    // Started before the download, so that renewals and a Close from the origin are handled while
    // the blob is being transferred. From this line on the job must leave the inbox alone.
    spawn_task(deps_->runtime, watch_origin(companion_context(), answer_, stream_, inbox, stop_companion_));
    // Without an expected hash only the origin names the content: where it
    // announced an XXH3 digest the complete blob must match it. Any other
    // text is the origin's own and passes through.
    if (!p.blake3 && digest::is_xxh3_text(ready->xxh3)) announced_xxh3_ = digest::lower_hex(ready->xxh3);
    co_await download();
  }

  // Params and renewals stay empty. The renewals receiver was moved into the inbox, and of this
  // context watch_origin uses only the stop cell.
  JobContext companion_context() {
    JobContext c;
    c.control = job_.control;
    c.request_id = job_.request_id;
    c.stop = job_.stop;
    return c;
  }

  blobstore::Tag tag_name() const {
    return blobstore::Tag{"original/" + job_.params.file_id};
  }

  // Sets the original's tag, so that what arrived stays; a failure is only
  // logged: the bytes stay where they are and the next fetch finds them.
  asio::awaitable<void> tag() {
    // Set before the await and whatever its result, so a tag that could not be set is not tried
    // again with each progress item or in finish().
    tagged_ = true;
    blobstore::Tag name = tag_name();
    blobstore::HashAndFormat value{hash_, blobstore::BlobFormat::raw};
    auto set = co_await blobstore::tags::set(deps_->store, std::move(name), std::move(value));
    if (!set)
      ROVU_LOG_WARN(kTarget, fmt::format("could not tag the original {}: {}", job_.params.file_id,
                                         blobstore::full_text(set.error())));
  }

  // The end of a complete download: the xxh3 check where it applies, the
  // tag, the answer. Content that fails the check loses its tag.
  asio::awaitable<void> finish() {
    if (announced_xxh3_) {
      auto actual = co_await stored_xxh3(deps_->store, hash_, *announced_xxh3_);
      if (!actual) {
        JOB_CLOSE_FAIL(peer::kLocalError, "unavailable", "the fetched blob could not be read back");
      }
      // A mismatch also removes a tag that an earlier fetch of the same file id had set, since the
      // name is the same.
      if (*actual != *announced_xxh3_) {
        std::string end = tag_name().name;
        // The name followed by a zero byte is the very next string in byte order. The range from
        // "original/a" to there holds that one tag and leaves "original/ab" alone.
        end.push_back('\0');
        std::optional<blobstore::Tag> from{tag_name()}, to{blobstore::Tag{std::move(end)}};
        (void)co_await blobstore::tags::delete_range(deps_->store, std::move(from), std::move(to));
        JOB_CLOSE_FAIL(peer::kSourceChanged, "source-changed",
                       fmt::format("xxh3 {} != announced {}", *actual, *announced_xxh3_));
      }
    }
    // Still untagged when the blob was already complete in the store, as no progress item came by.
    // The tag is attempted before the answer goes out.
    if (!tagged_) co_await tag();
    co_await answer_->ok();
  }

  asio::awaitable<void> download() {
    const blobstore::HashAndFormat content{hash_, blobstore::BlobFormat::raw};
    // The original's tag comes with the first verified bytes the job takes,
    // which may be after the store has them all: until then the blob is held
    // by a temporary tag, so that a collection meanwhile keeps it.
    auto held = co_await blobstore::tags::create_temp_tag(deps_->store, blobstore::kGlobalScope, content);
    if (!held) {
      JOB_CLOSE_FAIL(peer::kLocalError, "unavailable", held.error().message());
    }
    auto info = co_await blobstore::remote::get_local_info(deps_->store, content);
    if (!info) {
      JOB_CLOSE_FAIL(peer::kLocalError, "protocol", info.error().message);
    }
    // A complete blob needs no transfer, but it still goes through finish() for the digest check,
    // the tag and the answer.
    if (blobstore::remote::local_is_complete(*info)) {
      co_await finish();
      co_return;
    }
    // The transfer counts only what it reads itself, so this is the base for the reported
    // progress. With 400 bytes present and 100 read in this run, the event says 500.
    const uint64_t present = blobstore::remote::local_bytes(*info);
    if (present > 0) {
      Json data = progress_data(*c_, present);
      co_await phase("progress", std::move(data));
    }
    auto get = blobstore::remote::fetch_blob(c_, blobstore::remote::missing_request(*info), deps_->store);
    // The transfer runs as its own task and fills get.items, which the loop below empties. It must
    // be started first, or the loop would wait for items nobody produces.
    spawn_task(deps_->runtime, std::move(get.run));
    std::optional<std::chrono::steady_clock::time_point> last_event;
    // Items waiting are taken without a race (one a progress item per verified
    // group); the stop word is looked at before each, and only an empty queue
    // waits for an item or the stop, whichever comes first.
    const auto stop_word = [this] {
      return job_.stop->read([](const std::optional<std::string>& w) { return w; });
    };
    for (;;) {
      if (auto word = stop_word()) {
        peer::close(*c_, peer::kStopped);
        co_await stopped(std::move(*word));
        co_return;
      }
      auto item = get.items.try_recv();
      if (!item) {
        if (get.items.finished()) break;
        auto ready = get.items.wait_ready();
        auto stopping = wait_cancelled(job_.stop);
        auto woke = co_await (std::move(ready) || std::move(stopping));
        if (woke.index() == 1) {
          peer::close(*c_, peer::kStopped);
          co_await stopped(std::get<1>(std::move(woke)));
          co_return;
        }
        continue;
      }
      if (auto* progress = std::get_if<blobstore::GetProgressItem::Progress>(&item->v)) {
        const uint64_t value = progress->payload_bytes_read;
        if (!tagged_ && value > 0) co_await tag();
        const auto now = std::chrono::steady_clock::now();
        // The first item is reported at once because last_event is empty. With an interval of 250
        // ms, items at 0, 100 and 260 ms give events at 0 and 260. Nothing is lost by the skipped
        // one, since the value is a running total.
        if (!last_event || now - *last_event >= deps_->progress_interval) {
          last_event = now;
          Json data = progress_data(*c_, present + value);
          co_await phase("progress", std::move(data));
        }
      } else if (auto* error = std::get_if<blobstore::GetProgressItem::Error>(&item->v)) {
        Failure f = classify_download_error(*c_, error->error);
        peer::close(*c_, peer::kDownloadError);
        co_await answer_->fail(std::move(f));
        co_return;
      } else {
        break;  // Done
      }
    }
    co_await finish();
  }

  JobContext job_;
  std::shared_ptr<FetchDeps> deps_;
  std::shared_ptr<Answer> answer_;
  std::shared_ptr<common::async::WatchCell<bool>> stop_companion_;
  Failure failure_;
  std::shared_ptr<Connection> c_;
  // Null until open_bi succeeds; shared with the frame reader and the companion, which may hold it
  // a little longer than the job.
  std::shared_ptr<origin::OriginStream> stream_;
  blobstore::Hash hash_;
  bool tagged_ = false;
  std::optional<std::string> announced_xxh3_;  // the digest the blob must match
};

}  // namespace

#undef JOB_FAIL
#undef JOB_CLOSE_FAIL

// The body is a coroutine lambda that reads `deps` through its closure when it starts, so the
// JobBody must still exist then. The Job belongs to the coroutine and lives until run() is done.
JobBody fetch_job_body(std::shared_ptr<FetchDeps> deps) {
  return [deps](JobContext job) -> asio::awaitable<void> {
    auto j = std::make_shared<Job>(std::move(job), deps);
    co_await j->run();
  };
}

}  // namespace rovuvirod::blobs::consumer_fetch

/*
 * Runs view sessions, from the controller's request to open one to the event that reports its end.
 * open_view binds UDP sockets, answers the WebRTC offer and starts session_task on a thread of its
 * own. There run_view_session passes datagrams between the sockets and the peer, and channel
 * messages to a ViewProtocol, which starts a proxy_view_request on the shared runtime for each
 * complete request. The session map in ViewContext, read and changed under its mutex, limits the
 * number of sessions and holds the sender through which close_view signals one.
 */
#include "view_session.h"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <list>
#include <random>
#include <set>
#include <thread>

#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/platform/webrtc.h"

namespace rovuvirod::blobs::view_peer {

namespace webrtc = platform::webrtc;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::view_peer";
constexpr auto kIceTimeout = std::chrono::seconds(30);
constexpr auto kDrainTime = std::chrono::seconds(2);
// When this many datagrams wait, the receivers stop reading their sockets until the session
// catches up.
constexpr size_t kDatagramQueue = 256;
constexpr size_t kDatagramsPerTurn = 32;
constexpr std::string_view kUpstreamPrefix = "http://127.0.0.1:";
// 65531 bytes of payload and the 5 bytes before them make 65536, exactly kMaxViewFrame.
static_assert(loopback_http::kReadPiece <= kRelayBodyChunk, "an upstream read fits one Body frame");

// The headers of an upstream response the viewer sees, in sorted order.
constexpr std::string_view kRelayedResponseHeaders[] = {
    "accept-ranges", "cache-control", "content-length", "content-range",      "content-type",
    "etag",          "last-modified", "retry-after",    "x-rovuvirod-reason",
};

webrtc::SocketAddr to_addr(const udp::endpoint& e) {
  if (e.address().is_v4()) return webrtc::SocketAddr::v4(e.address().to_v4().to_bytes(), e.port());
  return webrtc::SocketAddr::v6(e.address().to_v6().to_bytes(), e.port());
}

udp::endpoint to_endpoint(const webrtc::SocketAddr& a) {
  if (a.family == webrtc::SocketAddr::Family::v4) {
    asio::ip::address_v4::bytes_type b;
    // An IPv4 address occupies the first four bytes of the address field.
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  return {asio::ip::address_v6(a.ip), a.port};
}

bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

Frame frame_of(FrameKind kind, uint32_t id, std::string_view payload) {
  return encode_frame(static_cast<uint8_t>(kind), id,
                      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}

}  // namespace

// --- the relay ---

asio::awaitable<void> proxy_view_request(RelayStart start, std::string target_url, std::string credential,
                                         std::shared_ptr<const loopback_http::Client> http) {
  // However the task ends, the session hears of it: the queue closes first,
  // then a notice wakes the session to look.
  struct Ending {
    RelayStart& s;
    ~Ending() {
      // Once the queue is closed and emptied, send_step can tell a relay that stopped early from a
      // slow one, and refuses the request if no end or refusal frame came.
      s.frames.reset();
      char notice = 0;
      (void)s.wake.try_send(notice);
    }
  } ending{start};
  const uint32_t id = start.request_id;
  // Refers into `start`, which must stay in place; only its body is moved out below.
  const RequestHead& head = start.head;

  loopback_http::Request request;
  request.method = head.method == "HEAD" ? "HEAD" : head.method == "POST" ? "POST" : "GET";
  request.url = std::move(target_url);
  request.headers.emplace_back("x-rovuvirod-session", std::move(credential));
  // A range of 0 to 99 becomes "bytes=0-99", and one from 500 without an end becomes "bytes=500-".
  if (head.range) {
    request.headers.emplace_back(
        "Range", head.range->end ? fmt::format("bytes={}-{}", head.range->start, *head.range->end)
                                 : fmt::format("bytes={}-", head.range->start));
  }
  if (head.content_type) request.headers.emplace_back("Content-Type", *head.content_type);
  if (request.method == "POST") request.body = std::move(start.body);

  auto sent = co_await http->send(std::move(request));
  if (!sent) {
    Frame refusal = refusal_frame(id, "upstream", sent.error().message);
    (void)co_await send_frame(start.frames, start.wake, std::move(refusal));
    co_return;
  }
  loopback_http::Exchange& exchange = **sent;

  // The JSON is put together by hand: the names follow the sorted table and "headers" comes before
  // "status", so the keys are in sorted order.
  std::string json = "{\"headers\":{";
  bool first = true;
  for (std::string_view name : kRelayedResponseHeaders) {
    for (const auto& [n, v] : exchange.head().headers) {
      // An exact comparison: the table is in lower case, so the client's header names must be too.
      if (n != name) continue;
      // A value with other characters than tab and printable ASCII is left out, and a later header
      // of the same name does not take its place.
      if (visible(v)) {
        if (!first) json += ',';
        first = false;
        common::append_json_string(json, name);
        json += ':';
        common::append_json_string(json, v);
      }
      break;  // only the first value counts
    }
  }
  // The doubled braces are fmt's escapes; for status 200 this appends },"status":200} and so
  // closes both objects.
  json += fmt::format("}},\"status\":{}}}", exchange.head().status);
  Frame response_head = frame_of(FrameKind::response_head, id, json);
  // A frame that was not delivered means that the session has dropped this request, so reading on
  // would serve nobody.
  if (!co_await send_frame(start.frames, start.wake, std::move(response_head))) co_return;

  for (;;) {
    auto piece = co_await exchange.next_piece();
    // The response head has already gone out by now; the refusal tells the viewer that the body is
    // incomplete.
    if (!piece) {
      Frame refusal = refusal_frame(id, "upstream", piece.error().message);
      (void)co_await send_frame(start.frames, start.wake, std::move(refusal));
      co_return;
    }
    if (!*piece) break;
    std::span<const uint8_t> bytes = **piece;
    for (size_t at = 0; at < bytes.size(); at += kRelayBodyChunk) {
      Frame body = encode_frame(static_cast<uint8_t>(FrameKind::body), id,
                                bytes.subspan(at, std::min(kRelayBodyChunk, bytes.size() - at)));
      // Waits while the queue is full. That is how the viewer's credit reaches the upstream:
      // without credit the queue fills up, and no further piece is read.
      bool delivered = co_await send_frame(start.frames, start.wake, std::move(body));
      if (!delivered) co_return;
    }
  }
  // Sent for empty bodies and HEAD as well, since the session keeps the request in flight until an
  // end or a refusal.
  Frame end = encode_frame(static_cast<uint8_t>(FrameKind::end), id, {});
  (void)co_await send_frame(start.frames, start.wake, std::move(end));
}

// --- addresses ---

std::optional<std::string> parse_upstream(std::string_view text) {
  if (text.size() <= kUpstreamPrefix.size() || !text.starts_with(kUpstreamPrefix)) return std::nullopt;
  std::string_view port = text.substr(kUpstreamPrefix.size());
  if (port.starts_with('+')) port.remove_prefix(1);
  uint16_t n = 0;
  // Refuses an empty port and a second sign. from_chars reports a number above 65535 as out of
  // range, and a trailing slash or path leaves `p` short of the end.
  if (port.empty() || port[0] < '0' || port[0] > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n == 0) return std::nullopt;
  // Built anew from the number, so "+080" after the prefix yields port 80 without sign or leading
  // zero.
  return fmt::format("http://127.0.0.1:{}", n);
}

// Finds the machine's outward addresses by asking the routing table: connecting a UDP socket makes
// the system choose a source address, which local_endpoint then reads. A family without a route
// adds nothing, but the two loopback addresses are in the result regardless.
std::vector<asio::ip::address> local_addresses() {
  std::vector<asio::ip::address> out{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  asio::io_context io;
  auto probe = [&](udp::endpoint bind, udp::endpoint towards) {
    std::error_code ec;
    udp::socket s(io);
    s.open(bind.protocol(), ec);
    if (!ec) s.bind(bind, ec);
    if (!ec) s.connect(towards, ec);  // no packet is sent
    if (ec) return;
    auto a = s.local_endpoint(ec).address();
    if (ec || a.is_unspecified() || a.is_loopback()) return;
    if (a.is_v4() && (a.to_v4().to_uint() >> 16) == 0xA9FE) return;  // 169.254.0.0/16
    if (a.is_v6() && a.to_v6().is_link_local()) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The destinations come from ranges reserved for documentation; they serve only to select the
  // default route.
  probe({asio::ip::address_v4::any(), 0}, {asio::ip::make_address("192.0.2.1"), 9});
  probe({asio::ip::address_v6::any(), 0}, {asio::ip::make_address("2001:db8::1"), 9});
  return out;
}

// Trims each line, drops empty ones and ends the rest with CR LF. "v=0\n\n  s=-" becomes
// "v=0\r\ns=-\r\n", with a line end added after the last line too.
std::string normalise_offer(std::string_view offer) {
  std::string out;
  size_t at = 0;
  // `at` may equal the size after a final newline; the rest is then empty and the loop ends.
  while (at <= offer.size()) {
    size_t nl = offer.find('\n', at);
    std::string_view line = offer.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) {
      out += line;
      out += "\r\n";
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// --- the session ---

namespace {

// Each session runs on an io_context and a thread of its own. On the shared
// runtime every completion of the session's strand (a datagram, an
// acknowledgement, a timer) could resume on another worker and wake it first,
// and those wake-ups cost the session most of its time; on one thread they
// are plain calls. Relays stay on the shared runtime and reach the session
// once per frame.
class SessionThreads {
 public:
  static SessionThreads& instance() {
    static SessionThreads* threads = new SessionThreads();  // outlives every session
    return *threads;
  }

  // Runs `io` on a new thread until it runs out of work.
  void start(std::shared_ptr<asio::io_context> io) {
    std::lock_guard l(mu_);
    reap();
    // List nodes do not move, not even when spliced into another list, so the thread may keep a
    // reference to its entry.
    auto& e = entries_.emplace_back();
    e.io = io;
    // The thread is assigned while mu_ is held and sets `done` under the same mutex, so reap
    // cannot meet a finished entry whose thread is not yet in place.
    e.thread = std::thread([this, &e, io] {
      common::set_thread_name("view-session");
      io->run();
      std::lock_guard l(mu_);
      e.done = true;
    });
  }

  // Stops every session still running and waits for its thread; their
  // io_contexts are kept, so nothing they hold is destroyed after the
  // runtime it points into.
  void stop_all() {
    std::list<Entry> running;
    {
      std::lock_guard l(mu_);
      // The entries are moved out so that the joins below run without mu_: an ending thread needs
      // the mutex to set `done`, and joining it with the lock held would never return.
      running.splice(running.end(), entries_);
    }
    for (auto& e : running) {
      // run() returns without finishing the session's coroutine, which stays suspended inside the
      // io_context.
      e.io->stop();
      if (e.thread.joinable()) e.thread.join();
    }
    std::lock_guard l(mu_);
    stopped_.splice(stopped_.end(), running);
  }

 private:
  struct Entry {
    std::shared_ptr<asio::io_context> io;
    std::thread thread;
    bool done = false;
  };

  // Joins the threads whose sessions ended (they have returned already).
  void reap() {
    // The caller must hold mu_. Erasing an entry gives up its hold on the io_context as well.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = entries_.erase(it);
    }
  }

  // Guards both lists and the `done` flags.
  std::mutex mu_;
  std::list<Entry> entries_;
  std::list<Entry> stopped_;
};

struct BoundSocket {
  // The peer names the source of a packet by this address; send_datagram finds the socket by it.
  webrtc::SocketAddr local;
  std::shared_ptr<udp::socket> socket;
};

struct Datagram {
  std::vector<uint8_t> bytes;
  udp::endpoint source;
  // The address of the receiving socket, which the peer needs along with the source.
  webrtc::SocketAddr local;
};

struct SessionOutcome {
  std::string reason;
  // Datagrams that SourceFilter turned away.
  uint64_t refused_foreign = 0;
  bool connected = false;
};

struct SessionArgs {
  std::string session_id;
  std::string credential;
  std::string upstream;
  std::vector<BoundSocket> sockets;
  // Must hold a value when the session starts; run_view_session reads it without a check.
  std::optional<webrtc::PeerConnection> peer;
  common::async::Receiver<char> close;
  std::shared_ptr<ViewContext> context;
};

// One such task runs per socket. A full queue makes it wait, and an error other than a retry ends
// it; the session notices only when the last receiver has gone.
asio::awaitable<void> receive_datagrams(std::shared_ptr<udp::socket> socket, webrtc::SocketAddr local,
                                        common::async::Sender<Datagram> queue) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint from;
    std::error_code ec;
    size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return;
    Datagram d{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n)), from, local};
    bool sent = co_await queue.send(std::move(d));
    if (!sent) co_return;
  }
}

// Whether datagrams from this address may reach the peer.
class SourceFilter {
 public:
  // Accepts loopback and the machine's own addresses, and refuses unspecified and multicast ones
  // before the bind is tried. The result of a bind is cached, so a source costs one probe socket
  // per session and not one per datagram.
  bool accept(const asio::ip::address& a) {
    if (a.is_v4()) {
      uint32_t v = a.to_v4().to_uint();
      if ((v >> 24) == 127) return true;
      if (v == 0 || (v >> 28) == 0xE) return false;
    } else {
      auto v6 = a.to_v6();
      if (v6.is_loopback()) return true;
      if (v6.is_unspecified() || v6.to_bytes()[0] == 0xFF) return false;
    }
    auto it = cache_.find(a);
    if (it != cache_.end()) return it->second;
    // Ours when a socket can be bound to it.
    asio::io_context io;
    std::error_code ec;
    udp::socket probe(io);
    probe.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) probe.bind({a, 0}, ec);
    bool ours = !ec;
    cache_.emplace(a, ours);
    return ours;
  }

 private:
  std::map<asio::ip::address, bool> cache_;
};

// Tests for a STUN message by its 20-byte header and the magic cookie in bytes 4 to 7. The result
// only chooses the wording of a warning.
bool looks_like_check(const std::vector<uint8_t>& d) {
  return d.size() >= 20 && d[0] <= 3 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
}

asio::awaitable<SessionOutcome> run_view_session(SessionArgs& a) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  webrtc::PeerConnection& peer = *a.peer;
  SessionOutcome out;

  auto [dgram_tx, dgram_rx] = common::async::channel<Datagram>(kDatagramQueue);
  std::vector<std::shared_ptr<asio::cancellation_signal>> receivers;
  for (const auto& s : a.sockets) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive as long as the task.
    asio::co_spawn(ex, receive_datagrams(s.socket, s.local, dgram_tx),
                   asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    receivers.push_back(sig);
  }
  // Gives up the session's own sender, so that the queue counts as finished once the receivers
  // have ended.
  dgram_tx.reset();
  // One place is enough: a notice carries no data, and send_step looks at the queues of all
  // relaying requests.
  auto [wake_tx, wake_rx] = common::async::channel<char>(1);

  const std::string upstream = a.upstream;
  const std::string credential = a.credential;
  auto http = a.context->http;
  auto runtime = a.context->runtime;
  ViewProtocol protocol(
      [upstream, credential, http, runtime](RelayStart s) -> RelayAbort {
        // The relay and its cancellation share one strand, because a cancellation signal must not
        // be emitted while the coroutine runs on another thread.
        auto strand = asio::make_strand(runtime);
        auto sig = std::make_shared<asio::cancellation_signal>();
        // Built in a statement of its own, before `s` is moved into the relay.
        std::string url = upstream + s.head.path;
        asio::co_spawn(strand, proxy_view_request(std::move(s), std::move(url), credential, http),
                       asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
        // Only posts the cancellation and returns, so the session does not wait for the relay. The
        // captured signal stays valid even if the relay has already ended.
        return [strand, sig] { asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); }); };
      },
      wake_tx);

  const Clock::time_point ice_deadline = Clock::now() + kIceTimeout;
  std::optional<Clock::time_point> drain_deadline;
  std::optional<uint16_t> channel;
  std::optional<std::string> reason;
  bool close_live = true;
  std::set<asio::ip::address> warned;
  SourceFilter filter;
  std::minstd_rand rng(std::random_device{}());
  asio::steady_timer timer(ex);

  // Sends from the socket whose address the peer chose. A failed send is ignored, like a packet
  // lost on the way.
  auto send_datagram = [&](const webrtc::Transmit& t) {
    for (const auto& s : a.sockets) {
      if (s.local == t.source) {
        std::error_code ec;
        s.socket->send_to(asio::buffer(t.bytes), to_endpoint(t.destination), 0, ec);
        return;
      }
    }
  };
  auto writer = [&](std::span<const uint8_t> bytes) -> common::Result<ChannelWrite> {
    // `channel` must be set; send_step is called with this writer only after that check.
    auto w = peer.write(*channel, bytes);
    if (!w) return std::unexpected(w.error());
    return *w == webrtc::WriteOutcome::accepted ? ChannelWrite::accepted : ChannelWrite::not_now;
  };

  for (;;) {
    if (reason) break;
    auto now = Clock::now();
    // drain_deadline is set together with the draining state, so it holds a value here. The outbox
    // must be empty as well, so that queued refusals still go out.
    if (protocol.draining() && (protocol.in_flight() == 0 || now >= *drain_deadline) &&
        protocol.outbox_empty()) {
      reason = "closed-by-controller";
      break;
    }
    // Comes before the polling below, so that packets produced by these writes leave in the same
    // turn.
    if (channel) {
      if (auto st = protocol.send_step(writer); !st) {
        ROVU_LOG_DEBUG(kTarget, fmt::format("view peer: write failed: {}", st.error().message));
        reason = "rtc-error";
        break;
      }
    }
    Clock::time_point next;
    bool handled = false;
    // Takes the peer's output until it names the time at which it next wants handle_timeout; that
    // time ends the loop and bounds the wait.
    for (;;) {
      auto o = peer.poll_output(Clock::now());
      if (!o) {
        ROVU_LOG_DEBUG(kTarget, fmt::format("view peer: {}", o.error().message));
        reason = "rtc-error";
        break;
      }
      if (auto* t = std::get_if<webrtc::Transmit>(&*o)) {
        send_datagram(*t);
      } else if (auto* e = std::get_if<webrtc::Event>(&*o)) {
        if (auto* s = std::get_if<webrtc::IceStateChanged>(e)) {
          // Once set, `connected` stays set: it lifts the ICE deadline and decides how a close is
          // handled.
          if (s->state == webrtc::IceState::connected || s->state == webrtc::IceState::completed)
            out.connected = true;
          if (s->state == webrtc::IceState::disconnected) reason = "ice-disconnected";
        } else if (auto* opened = std::get_if<webrtc::ChannelOpened>(e)) {
          // The first channel to open carries the session; data on others is ignored.
          if (!channel) channel = opened->id;
        } else if (auto* d = std::get_if<webrtc::ChannelData>(e)) {
          if (channel && d->id == *channel) {
            protocol.on_message(d->bytes);
            handled = true;
          }
        } else if (auto* c = std::get_if<webrtc::ChannelClosed>(e)) {
          if (channel && c->id == *channel) reason = "channel-closed";
        }
      } else {
        next = std::get<webrtc::Instant>(*o);
        break;
      }
    }
    if (reason) break;
    // Messages handled above may have produced frames for the channel. Only
    // then: a channel that takes nothing now must not keep this loop from
    // reading the acknowledgements that free it.
    if (handled && !protocol.outbox_empty()) continue;
    now = Clock::now();
    if (!out.connected && now >= ice_deadline) {
      reason = "ice-timeout";
      break;
    }
    // The wait must also end at the session's own deadlines, which the peer knows nothing of.
    if (!out.connected) next = std::min(next, ice_deadline);
    if (drain_deadline) next = std::min(next, *drain_deadline);

    // The first source ready, looked at in a random order.
    bool ready[4] = {false, false, false, false};
    auto poll = [&] {
      // A finished queue counts as ready too; otherwise the session would wait for a message that
      // cannot come.
      ready[0] = close_live && (a.close.finished() || !a.close.is_empty());
      ready[1] = dgram_rx.finished() || !dgram_rx.is_empty();
      ready[2] = !wake_rx.is_empty();
      ready[3] = Clock::now() >= next;
    };
    poll();
    if (!(ready[0] || ready[1] || ready[2] || ready[3])) {
      timer.expires_at(next);
      std::error_code ec;
      if (close_live)
        (void)co_await (a.close.wait_ready() || dgram_rx.wait_ready() || wake_rx.wait_ready() ||
                        timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      else
        (void)co_await (dgram_rx.wait_ready() || wake_rx.wait_ready() ||
                        timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      // Asked again because more than one source may have become ready during the wait.
      poll();
    }
    int order[4] = {0, 1, 2, 3};
    // One source is served per turn; the random order keeps a steady flow of datagrams from
    // holding back a close, a wake-up or a timeout.
    std::shuffle(std::begin(order), std::end(order), rng);
    for (int source : order) {
      if (!ready[source]) continue;
      if (source == 0) {
        // The signal stays ready once fired: it is looked at once.
        close_live = false;
        // Before the connection stands there is no answer to wait for, so the session ends at
        // once. Later, requests in flight get the drain time to finish.
        if (!out.connected) {
          reason = "closed-by-controller";
        } else {
          protocol.set_draining();
          drain_deadline = Clock::now() + kDrainTime;
        }
      } else if (source == 1) {
        // The datagrams waiting now, up to a bound, in one turn: an
        // acknowledgement comes in every other packet, and a turn of its own
        // for each costs more than handling it.
        for (size_t n = 0; n < kDatagramsPerTurn; ++n) {
          auto d = dgram_rx.try_recv();
          if (!d) {
            // Source 1 was ready although the queue is empty, so the queue is finished: no socket
            // is being read any more.
            if (n == 0) reason = "socket-closed";
            break;
          }
          auto source_ip = d->source.address();
          if (!filter.accept(source_ip)) {
            ++out.refused_foreign;
            // One warning per address; the count above still includes every refused datagram.
            if (warned.insert(source_ip).second)
              ROVU_LOG_WARN(kTarget,
                            fmt::format("view peer: refused {} from {}, not this machine",
                                        looks_like_check(d->bytes) ? "a connectivity check" : "a datagram",
                                        source_ip.to_string()));
            continue;
          }
          // Input the peer refuses costs only this datagram, not the session.
          if (auto in = peer.handle_input(to_addr(d->source), d->local, d->bytes, Clock::now()); !in)
            ROVU_LOG_DEBUG(kTarget, fmt::format("view peer: input refused: {}", in.error().message));
        }
      } else if (source == 2) {
        // A notice needs no handling of its own: the next turn of the outer loop calls send_step.
        while (wake_rx.try_recv()) {
        }
      } else {
        if (auto t = peer.handle_timeout(Clock::now()); !t) {
          ROVU_LOG_DEBUG(kTarget, fmt::format("view peer: {}", t.error().message));
          reason = "rtc-error";
        }
      }
      break;
    }
  }

  // The end: requests dropped, the peer closed and flushed, receivers stopped.
  out.reason = *reason;
  protocol.clear();
  if (peer.close()) {
    // Gives the peer up to ten rounds of 20 ms, about 200 ms in all, to send its closing packets
    // and report itself closed.
    for (int round = 0; round < 10; ++round) {
      for (;;) {
        auto o = peer.poll_output(Clock::now());
        if (!o || std::holds_alternative<webrtc::Instant>(*o)) break;
        if (auto* t = std::get_if<webrtc::Transmit>(&*o)) send_datagram(*t);
      }
      if (peer.is_closed()) break;
      timer.expires_after(std::chrono::milliseconds(20));
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!peer.handle_timeout(Clock::now())) break;
    }
  }
  // The receivers must end, or the io_context would keep work and the session's thread would never
  // return from run().
  for (auto& sig : receivers) sig->emit(asio::cancellation_type::terminal);
  for (auto& s : a.sockets) {
    std::error_code ec;
    s.socket->close(ec);
  }
  co_return out;
}

// Holds the arguments in its own frame for as long as run_view_session, which takes them by
// reference, is running.
asio::awaitable<void> session_task(SessionArgs args) {
  auto context = args.context;
  std::string id = args.session_id;
  SessionOutcome outcome = co_await run_view_session(args);
  {
    // The lock ends with this block, so the mutex is not held across the co_await below.
    std::lock_guard l(context->sessions->mu);
    context->sessions->sessions.erase(id);
  }
  ROVU_LOG_INFO(kTarget,
                fmt::format("view peer: session closed ({}); {} datagrams from other machines dropped",
                            outcome.reason, outcome.refused_foreign));
  if (context->control) {
    Json data{{"connected", outcome.connected},
              {"reason", outcome.reason},
              {"refusedForeign", outcome.refused_foreign},
              {"sessionId", id}};
    std::optional<std::string> no_id;
    (void)co_await context->control->emit_event(std::move(no_id), "viewClosed", std::move(data));
  }
}

// An empty string counts as missing, the same as a value of another type.
std::optional<std::string> nonempty_string(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

asio::awaitable<Outcome> open_view(Json params, std::shared_ptr<ViewContext> context) {
  std::optional<std::string> values[4];
  // The order fixes the indexes used below: 0 session id, 1 offer, 2 credential, 3 upstream.
  const char* keys[4] = {"sessionId", "offer", "credential", "upstream"};
  for (int i = 0; i < 4; ++i) {
    values[i] = nonempty_string(params, keys[i]);
    if (!values[i]) co_return protocol(fmt::format("missing {}", keys[i]));
  }
  const std::string& session_id = *values[0];
  auto upstream = parse_upstream(*values[3]);
  if (!upstream) co_return protocol("upstream must be http://127.0.0.1:{port}");
  {
    std::lock_guard l(context->sessions->mu);
    // An early refusal, before sockets are bound. The lock is given up afterwards, so the same
    // conditions are checked again when the session is entered.
    if (context->sessions->sessions.contains(session_id)) co_return protocol("session already open");
    if (context->sessions->sessions.size() >= kMaxViewSessions)
      co_return unavailable("too many view sessions");
  }

  // Declared before the sockets, so that an early return destroys them first. Nothing runs on it
  // until the thread starts.
  auto io = std::make_shared<asio::io_context>(1);
  std::vector<BoundSocket> sockets;
  for (const auto& address : local_addresses()) {
    auto s = std::make_shared<udp::socket>(*io);
    std::error_code ec;
    s->open(address.is_v4() ? udp::v4() : udp::v6(), ec);
    // Port 0 lets the system choose; local_endpoint reads the chosen port back for the candidate.
    if (!ec) s->bind({address, 0}, ec);
    // An address that cannot be bound is passed over; opening fails only if none is left.
    if (ec) {
      ROVU_LOG_DEBUG(kTarget,
                     fmt::format("view peer: bind {} failed: {}", address.to_string(), ec.message()));
      continue;
    }
    auto local = s->local_endpoint(ec);
    if (ec) co_return unavailable(ec.message());
    sockets.push_back({to_addr(local), std::move(s)});
  }
  if (sockets.empty()) co_return unavailable("no address to answer on");

  webrtc::PeerOptions options;
  options.max_buffered_amount = 1048576;
  auto peer = webrtc::PeerConnection::create(options, Clock::now());
  if (!peer) co_return unavailable(peer.error().message);
  // The candidates are added before the offer is accepted, so that the answer can list them.
  for (const auto& s : sockets) (void)peer->add_host_candidate(s.local);  // a refused one is left out
  auto answer = peer->accept_offer(normalise_offer(*values[1]));
  if (!answer) {
    if (answer.error().kind == common::ErrorKind::invalid_argument)
      co_return protocol("offer did not parse: " + answer.error().message);
    co_return protocol("offer refused: " + answer.error().message);
  }

  auto [close_tx, close_rx] = common::async::channel<char>(1);
  {
    std::lock_guard l(context->sessions->mu);
    auto& map = context->sessions->sessions;
    if (map.contains(session_id) || map.size() >= kMaxViewSessions)
      co_return unavailable("too many view sessions");
    // From here on the entry must be removed again by close_view or session_task; no step below
    // returns early.
    map.emplace(session_id, std::move(close_tx));
  }
  SessionArgs args{session_id,
                   std::move(*values[2]),
                   std::move(*upstream),
                   std::move(sockets),
                   std::move(*peer),
                   std::move(close_rx),
                   context};
  // Spawned before the thread starts, because run() returns at once on an io_context without work.
  asio::co_spawn(*io, session_task(std::move(args)), asio::detached);
  SessionThreads::instance().start(std::move(io));
  co_return Json{{"answer", std::move(*answer)}};
}

void stop_view_sessions() {
  // Blocks until the session threads have ended, so it must not be called from one of them.
  SessionThreads::instance().stop_all();
}

// An unknown id gets the same empty answer as a known one, so closing twice is no error. The
// sender is taken from the map under the lock and used after it.
Outcome close_view(const Json& params, ViewContext& context) {
  if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string())
    return protocol("missing sessionId");
  std::string id = params["sessionId"].get<std::string>();
  common::async::Sender<char> signal;
  {
    std::lock_guard l(context.sessions->mu);
    auto it = context.sessions->sessions.find(id);
    if (it != context.sessions->sessions.end()) {
      signal = std::move(it->second);
      context.sessions->sessions.erase(it);
    }
  }
  // Empty when no session had this id.
  if (signal) {
    char fire = 1;
    (void)signal.try_send(fire);
  }
  return Json::object();
}

}  // namespace rovuvirod::blobs::view_peer

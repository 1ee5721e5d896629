/*
 * Carries many two-way streams over one ordered byte pipe, with flow control for each stream and
 * for the whole connection. CoreImpl runs three coroutines on a strand: one decodes frames and
 * updates the streams, one writes queued frames, one watches for silence. The public handles
 * change the same state under mu_, append frames to control_out_ or data_out_ and wake the writer.
 * Callers that cannot go on park on a queue until the state they need is there. The first close
 * wins, ends every stream and leaves the pipe up for a moment so that a CLOSE frame can go out.
 */
#include "mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "connection_ids.h"
#include "mux_frame.h"
#include "rovuvirod/common/expected.h"
#include "waiting.h"

namespace rovuvirod::platform::transport::mux {
namespace {

using Clock = std::chrono::steady_clock;

// How long a closing side keeps its pipe for the CLOSE frame to go out and
// the peer's end to come back.
constexpr auto kLinger = std::chrono::seconds(2);
// The pipe is read and written in pieces of these sizes.
constexpr size_t kReadBuffer = size_t{256} << 10;
// With less free room than this behind the unread bytes, they are moved to the front of the buffer
// before the next read.
constexpr size_t kReadSlack = size_t{32} << 10;
// Each slice restarts the clock by which watch_time judges a write stuck, so a large batch on a
// slow pipe is not taken for a dead one.
constexpr size_t kWriteSlice = size_t{64} << 10;
// Received stream data is kept in chunks of at least this much room.
constexpr size_t kChunkReserve = size_t{16} << 10;
// Answers to PINGs wait in the send buffer up to this much.
constexpr size_t kMaxControlBacklog = size_t{64} << 10;

// State of one stream, guarded by the core's mu_. The two halves end separately; settle marks the
// stream over when both have. sent <= send_max and taken <= received <= recv_max hold throughout,
// which keeps the unsigned window subtractions from wrapping.
struct Stream {
  uint64_t id = 0;
  bool local = false;
  int handles = 0;
  bool queued_for_accept = false;
  bool over = false;

  // Sending half.
  uint64_t sent = 0;      // bytes framed for the pipe
  uint64_t send_max = 0;  // the peer's window end
  bool fin_queued = false;
  bool end_read_by_peer = false;
  std::optional<AppCode> reset_by_us;
  std::optional<AppCode> stopped_by_peer;

  // Receiving half.
  std::deque<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> spare;  // the last chunk read out, filled again next
  bool wake_pending = false;   // its readers are woken once the read in hand is handled
  size_t front_offset = 0;
  size_t buffered = 0;
  uint64_t received = 0;
  uint64_t taken = 0;     // bytes read or dropped
  uint64_t recv_max = 0;  // our window end as announced
  bool fin_received = false;
  bool end_read = false;
  std::optional<AppCode> reset_by_peer;
  std::optional<AppCode> stopped_by_us;

  WaitQueue readers, writers;

  // A queued FIN does not end the sending half by itself: the peer must also report that it read
  // to the end, which is what stopped() waits for.
  bool send_done() const { return reset_by_us || stopped_by_peer || (fin_queued && end_read_by_peer); }
  // After our own stop the half stays open until the peer's FIN or reset arrives, so the slot is
  // given back once the peer has really ended its side.
  bool recv_done() const { return end_read || reset_by_peer || (stopped_by_us && fin_received); }
  bool discarding() const { return reset_by_peer || stopped_by_us; }
  // Leaves the connection's window alone. While the connection goes on, the caller must also pass
  // `buffered` to consume, and read it before it is zeroed here.
  void drop_buffer() {
    chunks.clear();
    spare = {};
    front_offset = 0;
    buffered = 0;
  }
};

class CoreImpl;

// Sending handle of a stream. The raw Stream pointer stays valid because the stream counts its
// handles and is not erased while one is left.
class MuxSend final : public SendStream {
 public:
  MuxSend(std::shared_ptr<CoreImpl> core, Stream* s) : core_(std::move(core)), s_(s) {}
  ~MuxSend() override;
  uint64_t id() const override { return s_->id; }
  asio::awaitable<StreamResult<void>> write_all(std::span<const uint8_t> bytes) override;
  asio::awaitable<StreamResult<void>> write_all_chunks(std::span<const std::span<const uint8_t>> pieces,
                                                       size_t& written) override;
  StreamResult<void> finish() override;
  void reset(AppCode code) override;
  asio::awaitable<StreamResult<std::optional<AppCode>>> stopped() override;

 private:
  std::shared_ptr<CoreImpl> core_;
  Stream* s_;
};

// Receiving handle, counted on the stream like MuxSend. Dropping it before the end was read stops
// the stream with code 0, so that the peer does not go on sending data nobody will read.
class MuxRecv final : public RecvStream {
 public:
  MuxRecv(std::shared_ptr<CoreImpl> core, Stream* s) : core_(std::move(core)), s_(s) {}
  ~MuxRecv() override;
  uint64_t id() const override { return s_->id; }
  asio::awaitable<StreamResult<size_t>> read(std::span<uint8_t> out) override;
  void stop(AppCode code) override;

 private:
  std::shared_ptr<CoreImpl> core_;
  Stream* s_;
};

// Counts as a handle of the side without belonging to a stream. Streams therefore keep the
// connection up after this object is gone, and this object does so when no stream is left.
class MuxConnection final : public Connection {
 public:
  explicit MuxConnection(std::shared_ptr<CoreImpl> core);
  std::shared_ptr<Core> core() const;
  ~MuxConnection() override;

  asio::awaitable<common::Expected<BiStream, ConnectionError>> open_bi() override;
  asio::awaitable<common::Expected<BiStream, ConnectionError>> accept_bi() override;
  void set_max_concurrent_bi_streams(uint64_t count) override;
  void close(AppCode code, std::string_view reason) override;
  std::optional<ConnectionError> close_reason() const override;
  asio::awaitable<ConnectionError> closed() override;
  uint64_t stable_id() const override;
  EndpointId remote_id() const override;
  std::string alpn() const override;
  std::optional<uint16_t> key_exchange_group() const override;
  common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const override;
  std::vector<Path> paths() const override;
  uint64_t paths_version() const override;
  asio::awaitable<std::optional<uint64_t>> path_changed(uint64_t seen) override;

 private:
  std::shared_ptr<CoreImpl> core_;
};

// Shared state and the three loops. mu_ guards the streams, windows, wait queues and frame
// buffers; the timers, the pipe's reads and writes and the fields marked strand only are used from
// the strand without the lock. No co_await happens with the lock held, since a coroutine may
// resume on another thread. The loops hold a shared pointer to the core, so it lives until they
// end.
class CoreImpl final : public Core {
 public:
  CoreImpl(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Link> link, Role role,
           const Settings& settings, Facts facts, std::vector<Path> paths)
      : strand_(std::move(strand)),
        link_(std::move(link)),
        role_(role),
        settings_(settings),
        facts_(std::move(facts)),
        id_(next_connection_id()),
        idle_timer_(strand_),
        linger_timer_(strand_),
        local_limit_(settings.max_concurrent_bi_streams),
        recv_max_data_(settings.connection_window),
        paths_(std::move(paths)) {
    // Queued before the loops start, and control_out_ is written ahead of data_out_, so SETTINGS
    // goes out first; a peer refuses other frames before it. A close before the first write clears
    // it and sends CLOSE alone, which handle accepts.
    put_settings(control_out_, settings_.stream_window, settings_.connection_window, local_limit_);
    max_streams_sent_ = max_streams_highest_ = local_limit_;
  }

  // Cannot be part of the constructor, because shared_from_this needs the shared owner that exists
  // once make_shared has returned.
  void run() {
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    last_recv_ = last_send_ = Clock::now();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    asio::co_spawn(strand_, write_loop(self), asio::detached);
    asio::co_spawn(strand_, timer_loop(self), asio::detached);
  }

  // --- Core ---

  void set_paths(std::vector<Path> paths) override {
    std::lock_guard l(mu_);
    paths_ = std::move(paths);
    ++paths_version_;
    path_waiters_.wake_all();
  }

  void close(AppCode code, std::string_view reason) override {
    std::lock_guard l(mu_);
    // The code is capped so that it can be encoded as a varint, and the reason is cut to
    // kMaxReason bytes, both for the frame and for our own close_reason.
    close_locked(ConnectionError{ConnectionError::Kind::locally_closed, std::min(code, kMaxVarint),
                                 std::string(reason.substr(0, kMaxReason))},
                 true);
  }

  std::optional<ConnectionError> close_reason() const override {
    std::lock_guard l(mu_);
    return closed_;
  }

  asio::awaitable<ConnectionError> closed() override {
    co_await park(close_waiters_, [this] { return closed_.has_value(); });
    std::lock_guard l(mu_);
    // closed_ is set once and not cleared, so it still holds a value after the lock was let go and
    // taken again.
    co_return *closed_;
  }

  asio::awaitable<bool> round_trip() override {
    uint64_t token;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return false;
      token = next_ping_++;
      pings_[token] = false;
      // The PING goes behind the stream data framed so far, so its answer also shows that the
      // peer's read loop got past that data. Tokens start at 1, as 0 marks a PING that wants no
      // answer.
      put_ping(data_out_, token);
      writer_waiters_.wake_all();
    }
    for (;;) {
      co_await park(pong_waiters_, [this, token] { return closed_.has_value() || pings_[token]; });
      std::lock_guard l(mu_);
      // Looked at before the close, so a PONG that came just ahead of a close still counts. Either
      // way the waiter erases its own entry.
      if (pings_[token]) {
        pings_.erase(token);
        co_return true;
      }
      if (closed_) {
        pings_.erase(token);
        co_return false;
      }
    }
  }

  uint64_t stable_id() const override { return id_; }
  EndpointId remote_id() const override { return facts_.remote_id; }

  // --- what the public objects use ---

  template <class Ready>
  asio::awaitable<void> park(WaitQueue& queue, Ready ready) {
    // The wait owns a share of the core, so the mutex it has to lock again stays there even if the
    // last handle is dropped meanwhile.
    std::shared_ptr<Core> owner = shared_from_this();
    co_await wait_until(std::move(owner), mu_, queue, std::move(ready));
  }

  std::mutex& mu() { return mu_; }
  // Returned by reference, so mu() must be held while it is looked at.
  const std::optional<ConnectionError>& closed_state() const { return closed_; }
  const Facts& facts() const { return facts_; }
  const Link& link() const { return *link_; }

  // Called with the lock held. handles_ counts connection objects and stream halves together,
  // s->handles just the halves of that stream, so handing out one stream adds two to each.
  void acquire(Stream* s) {
    ++handles_;
    if (s) ++s->handles;
  }

  // Called with the lock held. The last handle of the side closes it.
  void release_locked(Stream* s) {
    if (s) {
      --s->handles;
      // May free `s`, which must not be used after this.
      maybe_erase(s);
    }
    // The Core pointer that start() returns is not counted: keeping it does not keep the
    // connection open.
    if (--handles_ == 0) close_locked(ConnectionError{ConnectionError::Kind::locally_closed, 0, {}}, true);
  }

  // A wake-up only says that something changed: each waiter looks again.
  asio::awaitable<common::Expected<BiStream, ConnectionError>> open_bi() {
    for (;;) {
      co_await park(open_waiters_, [this] { return closed_.has_value() || next_local_ < peer_max_streams_; });
      std::lock_guard l(mu_);
      if (closed_) co_return std::unexpected(*closed_);
      // Another opener may have taken the last slot between the wake-up and this lock.
      if (next_local_ >= peer_max_streams_) continue;
      // The index sits above two flag bits, and bit 0 tells who opened the stream: the dialler's
      // third stream, index 2, gets id 8, and the other side's third gets 9.
      const uint64_t id = (next_local_++ << 2) | (role_ == Role::dialler ? 0 : 1);
      Stream* s = add_stream(id, true);
      co_return halves(s);
    }
  }

  asio::awaitable<common::Expected<BiStream, ConnectionError>> accept_bi() {
    for (;;) {
      co_await park(accept_waiters_, [this] { return closed_.has_value() || !accept_queue_.empty(); });
      std::lock_guard l(mu_);
      // A close goes before streams still in the queue; they are not handed out any more.
      if (closed_) co_return std::unexpected(*closed_);
      if (accept_queue_.empty()) continue;
      // The stream is there even if the peer has already ended it, because maybe_erase spares
      // streams queued for accept. The flag is cleared and the handles are taken under one lock,
      // so nothing can erase it in between.
      Stream* s = streams_.at(accept_queue_.front()).get();
      accept_queue_.pop_front();
      s->queued_for_accept = false;
      co_return halves(s);
    }
  }

  void set_limit(uint64_t count) {
    std::lock_guard l(mu_);
    local_limit_ = count;
    update_max_streams_locked();
  }

  std::vector<Path> paths() const {
    std::lock_guard l(mu_);
    return paths_;
  }
  uint64_t paths_version() const {
    std::lock_guard l(mu_);
    return paths_version_;
  }
  asio::awaitable<std::optional<uint64_t>> path_changed(uint64_t seen) {
    // Passing the version last seen catches a change made before the wait began; with a bare
    // wake-up it would be missed.
    co_await park(path_waiters_, [this, seen] { return closed_.has_value() || paths_version_ != seen; });
    std::lock_guard l(mu_);
    // A change is reported even if the connection has closed as well; nullopt means closed with
    // nothing new.
    if (paths_version_ != seen) co_return paths_version_;
    co_return std::nullopt;
  }

  // --- streams, called with the lock held ---

  // Bytes a write may frame now: the stream's window, the connection's and
  // room in the send buffer.
  uint64_t writable(const Stream* s) const {
    // Headers do not count against the windows but do take room in data_out_, which can therefore
    // grow a little past send_buffer; the room is then 0. With 100 bytes left on the stream, 40 on
    // the connection and 70 of room, 40 may be framed.
    const uint64_t stream = s->send_max - s->sent;
    const uint64_t conn = send_max_data_ - sent_data_;
    const uint64_t room =
        data_out_.size() < settings_.send_buffer ? settings_.send_buffer - data_out_.size() : 0;
    return std::min({stream, conn, room});
  }

  // Frames `n` bytes of `pieces` from (piece, offset) on.
  void frame_data(Stream* s, std::span<const std::span<const uint8_t>> pieces, size_t& piece, size_t& offset,
                  uint64_t n) {
    // `n` must not exceed writable() nor the bytes left from (piece, offset) on. The data is
    // copied, so the caller's memory is not needed afterwards, and one frame may span several
    // pieces. On return piece and offset stand at the first byte not yet framed.
    while (n > 0) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(n, kStreamChunk));
      put_stream_header(data_out_, s->id, len, false);
      size_t left = len;
      while (left > 0) {
        auto rest = pieces[piece].subspan(offset);
        const size_t take = std::min(left, rest.size());
        data_out_.insert(data_out_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(take));
        left -= take;
        offset += take;
        // A loop rather than a single test, so that empty pieces are stepped over too.
        while (piece < pieces.size() && offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      n -= len;
      s->sent += len;
      sent_data_ += len;
    }
    writer_waiters_.wake_all();
  }

  void queue_fin(Stream* s) {
    s->fin_queued = true;
    // Goes into data_out_, behind the stream's last bytes. Through control_out_ it could overtake
    // them, and the receiving side treats data after a FIN as a violation.
    put_stream_header(data_out_, s->id, 0, true);
    writer_waiters_.wake_all();
  }

  void queue_reset(Stream* s, AppCode code) {
    s->reset_by_us = code;
    // May overtake data of the stream still in data_out_. The peer then drops that data but counts
    // it for the connection window, so the totals of both ends stay equal.
    put_reset_stream(control_out_, s->id, code);
    writer_waiters_.wake_all();
    s->writers.wake_all();
  }

  void queue_stop(Stream* s, AppCode code) {
    s->stopped_by_us = code;
    // Bytes that nobody will read are given back to the connection's window, before drop_buffer
    // sets their count to zero.
    consume(s->buffered);
    s->drop_buffer();
    put_stop_sending(control_out_, s->id, code);
    writer_waiters_.wake_all();
    s->readers.wake_all();
  }

  // Bytes the reader took (or that were dropped): the windows open again
  // once half of them has been used.
  void taken(Stream* s, size_t n) {
    s->taken += n;
    // With a window of 64 KiB, a reader that has taken 32 leaves 64 - 32 = 32, which is half, so
    // the end moves to 32 + 64 = 96. Waiting for half spares a frame for each small read. After a
    // FIN, a reset or a stop the stream needs no more room, but the connection's count goes on
    // below.
    if (!s->fin_received && !s->discarding() && s->recv_max - s->taken <= settings_.stream_window / 2) {
      s->recv_max = s->taken + settings_.stream_window;
      put_max_stream_data(control_out_, s->id, s->recv_max);
      writer_waiters_.wake_all();
    }
    consume(n);
  }

  // Called when a read reports the end, not when the FIN arrives, so the peer's stopped() learns
  // that our reader really got there.
  void mark_end_read(Stream* s) {
    s->end_read = true;
    put_stream_end_read(control_out_, s->id);
    writer_waiters_.wake_all();
  }

  // A stream whose two halves are over gives its slot back (when the peer
  // opened it), and is forgotten once no handle refers to it.
  void settle(Stream* s) {
    // `over` is set once, so a stream gives its slot back a single time however often settle runs.
    // The call may free `s`; a caller without a handle must not touch it afterwards.
    if (!s->over && s->send_done() && s->recv_done()) {
      s->over = true;
      if (!s->local) {
        ++peer_closed_;
        update_max_streams_locked();
      }
    }
    maybe_erase(s);
  }

  // A writer waits on its stream's queue whatever it waits for; one that
  // waits for the connection's window or for room in the send buffer is
  // noted here, and woken when either opens.
  void note_blocked(const Stream* s) { room_blocked_.insert(s->id); }
  void wake_blocked() {
    for (uint64_t id : room_blocked_) {
      if (auto it = streams_.find(id); it != streams_.end()) it->second->writers.wake_all();
    }
    room_blocked_.clear();
  }

 private:
  friend class MuxConnection;

  static std::unexpected<ConnectionError> lost(const ConnectionError& e) { return std::unexpected(e); }

  Stream* add_stream(uint64_t id, bool local) {
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->local = local;
    // The peer's window is known by now: its stream limit is 0 until its SETTINGS arrive, which
    // holds back open_bi, and handle refuses stream frames before them.
    s->send_max = peer_stream_window_;
    s->recv_max = settings_.stream_window;
    Stream* raw = s.get();
    streams_.emplace(id, std::move(s));
    return raw;
  }

  BiStream halves(Stream* s) {
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    // One handle for each half, counted here because the constructors of MuxSend and MuxRecv do
    // not count themselves, while their destructors release.
    acquire(s);
    acquire(s);
    return BiStream{std::make_unique<MuxSend>(self, s), std::make_unique<MuxRecv>(self, s)};
  }

  void maybe_erase(Stream* s) {
    // A stream that is over may still have a handle asking for its outcome, or may not have been
    // handed out by accept_bi yet.
    if (s->over && s->handles == 0 && !s->queued_for_accept) streams_.erase(s->id);
  }

  void consume(uint64_t n) {
    // Counts bytes when they are read or dropped, not when they arrive, so a slow reader holds the
    // peer back. Each received byte has to pass here once; bytes left out would shrink the window
    // for the rest of the connection.
    consumed_data_ += n;
    if (recv_max_data_ - consumed_data_ <= settings_.connection_window / 2) {
      recv_max_data_ = consumed_data_ + settings_.connection_window;
      put_max_data(control_out_, recv_max_data_);
      writer_waiters_.wake_all();
    }
  }

  void update_max_streams_locked() {
    // The limit is a running total, not a number of streams open at once: with a limit of 10 and 3
    // of the peer's streams over, 13 is announced.
    const uint64_t v = peer_closed_ + local_limit_;
    // Nothing is queued after a close, since CLOSE is meant to be the last frame.
    if (v == max_streams_sent_ || closed_) return;
    max_streams_sent_ = v;
    max_streams_highest_ = std::max(max_streams_highest_, v);
    put_max_streams(control_out_, v);
    writer_waiters_.wake_all();
  }

  // Ends the connection for every user; `send_close` queues a CLOSE frame
  // (a local close or a fault of the peer), otherwise nothing more is sent.
  void close_locked(ConnectionError e, bool send_close) {
    // The first reason stands. The end of the pipe that follows an ordinary close comes through
    // here too and changes nothing.
    if (closed_) return;
    const bool application = e.kind == ConnectionError::Kind::locally_closed;
    closed_ = std::move(e);
    // The streams are emptied but stay in the map, because handles still point to them.
    for (auto& [id, s] : streams_) {
      s->drop_buffer();
      s->readers.wake_all();
      s->writers.wake_all();
    }
    // Drops what was queued but not yet taken by the writer. Both buffers hold whole frames, and a
    // batch the writer has swapped out is still written to its end, so CLOSE starts at a frame
    // boundary.
    control_out_.clear();
    data_out_.clear();
    if (send_close) put_close(control_out_, application, closed_->code, closed_->reason);
    for (WaitQueue* q : {&accept_waiters_, &open_waiters_, &writer_waiters_, &close_waiters_, &path_waiters_,
                         &pong_waiters_}) {
      q->wake_all();
    }
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    // A close can come from a caller's thread, while the timers belong to the strand, so the
    // linger is started over there.
    asio::post(strand_, [self] { self->start_linger(); });
  }

  void violate(TransportCode code, std::string text) {
    std::string reason = fmt::format("{}: {}", transport_code_name(static_cast<uint64_t>(code)), text);
    // Needs the lock, as it closes the connection on the spot; callers must then stop using the
    // frame, and the read loop handles no further one.
    close_locked(ConnectionError{ConnectionError::Kind::transport_error, static_cast<uint64_t>(code),
                                 reason.substr(0, kMaxReason)},
                 true);
  }

  // --- strand side ---

  void start_linger() {
    if (link_aborted_) return;
    linger_timer_.expires_after(kLinger);
    auto self = std::static_pointer_cast<CoreImpl>(shared_from_this());
    // If the peer's end comes first, read_frames drops the link and cancels this timer. It bounds
    // the wait for a peer that does not end its side.
    linger_timer_.async_wait([self](std::error_code ec) {
      if (!ec) self->abort_link();
    });
  }

  void abort_link() {
    if (link_aborted_) return;
    link_aborted_ = true;
    link_->abort();
    idle_timer_.cancel();
    linger_timer_.cancel();
  }

  // Ends the connection for a failure of the pipe, then drops the pipe.
  void fail_link(ConnectionError e) {
    {
      // The caller must not hold mu_, which is not recursive. After an earlier close the reason
      // stays as it was and just the link is dropped.
      std::lock_guard l(mu_);
      close_locked(std::move(e), false);
    }
    abort_link();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<CoreImpl> self) { co_await self->read_frames(); }
  static asio::awaitable<void> write_loop(std::shared_ptr<CoreImpl> self) { co_await self->write_frames(); }
  static asio::awaitable<void> timer_loop(std::shared_ptr<CoreImpl> self) { co_await self->watch_time(); }

  // The buffer is held only while bytes come in or part of a frame waits
  // for the rest: a quiet connection keeps none.
  asio::awaitable<void> read_frames() {
    std::unique_ptr<uint8_t[]> buf;
    size_t start = 0, end = 0;
    for (;;) {
      if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
      // With start at 200 KiB and end at 230 KiB, 26 KiB are free, so the 30 KiB of unread bytes
      // move to the front and 226 KiB become free.
      if (kReadBuffer - end < kReadSlack) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      }
      auto n = link_->read_now(std::span(buf.get() + end, kReadBuffer - end));
      // An empty optional means that nothing can be read right now; a count of 0, tested below,
      // means that the peer has ended its side.
      if (n && !*n) {
        if (start == end) {
          buf.reset();
          start = end = 0;
        }
        auto ready = co_await link_->readable();
        if (ready) continue;
        n = std::unexpected(std::move(ready).error());
      }
      if (!n || **n == 0) {
        ConnectionError e = n ? ConnectionError{ConnectionError::Kind::transport_error, 0,
                                                "the peer ended the connection without a close"}
                              : n.error();
        fail_link(std::move(e));
        co_return;
      }
      end += **n;
      last_recv_ = Clock::now();
      // Held for the whole batch, because handle, violate and wake_deferred expect it, and let go
      // at the end of the iteration, before the next co_await.
      std::lock_guard l(mu_);
      if (closed_) {
        start = end = 0;  // draining: the peer's end is awaited
        continue;
      }
      // A frame may close the connection, and nothing behind it is to be handled then.
      while (start < end && !closed_) {
        Decoded d = decode(std::span(buf.get() + start, end - start));
        // The partial frame stays in the buffer from `start` on and is decoded again when more
        // bytes have come.
        if (d.status == Decoded::Status::need_more) break;
        if (d.status == Decoded::Status::error) {
          violate(d.error.code, d.error.text);
          break;
        }
        handle(d.frame);
        start += d.consumed;
      }
      wake_deferred();
      if (start == end) start = end = 0;
    }
  }

  asio::awaitable<void> write_frames() {
    std::vector<uint8_t> control, data;
    for (;;) {
      co_await park(writer_waiters_,
                    [this] { return closed_.has_value() || !control_out_.empty() || !data_out_.empty(); });
      bool final;
      {
        std::lock_guard l(mu_);
        // The swap hands both batches to the writer and leaves empty buffers for new frames, so
        // the lock is not held during pipe writes. `final` is read under the same lock: a batch
        // taken with it set holds the CLOSE frame, if one was queued.
        control.swap(control_out_);
        data.swap(data_out_);
        final = closed_.has_value();
        wake_blocked();
      }
      // Control goes first, so that window updates, resets and PONGs do not wait behind a full
      // buffer of stream data.
      for (auto* bytes : {&control, &data}) {
        for (size_t at = 0; at < bytes->size() && !link_aborted_;) {
          const size_t n = std::min(kWriteSlice, bytes->size() - at);
          writing_since_ = Clock::now();
          writing_ = true;
          auto w = co_await link_->write(std::span(*bytes).subspan(at, n));
          writing_ = false;
          if (!w) {
            fail_link(w.error());
            co_return;
          }
          at += n;
          last_send_ = Clock::now();
        }
        bytes->clear();
      }
      if (link_aborted_) co_return;
      if (final) {
        // Ends our direction of the pipe. The read loop goes on until the peer's end arrives or
        // the linger timer runs out.
        co_await link_->finish();
        co_return;
      }
    }
  }

  asio::awaitable<void> watch_time() {
    const auto idle = settings_.idle_timeout;
    // With an idle timeout of 20 s the clocks are looked at every 5 s, and a side that has sent
    // nothing for 5 s sends a PING. A peer with the same timeout thus hears from us well before
    // its 20 s are up.
    const auto tick = std::max(idle / 4, std::chrono::milliseconds(1));
    for (;;) {
      if (link_aborted_) co_return;  // the pipe may have gone before this task first ran
      idle_timer_.expires_after(tick);
      std::error_code ec;
      co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || link_aborted_) co_return;
      const auto now = Clock::now();
      {
        std::lock_guard l(mu_);
        // After a close the linger timer takes over, and this loop has nothing left to watch.
        if (closed_) co_return;
        // Two things count as a timeout: nothing came in for the idle time, or a single write has
        // been stuck that long, even if the peer still sends.
        if (now - last_recv_ < idle && !(writing_ && now - writing_since_ >= idle)) {
          if (now - last_send_ >= tick && data_out_.empty() && control_out_.empty()) {
            // Token 0 asks for no answer; its arrival alone renews the peer's last_recv_.
            put_ping(data_out_, 0);
            writer_waiters_.wake_all();
          }
          continue;
        }
      }
      fail_link(ConnectionError{ConnectionError::Kind::timed_out, 0, {}});
      co_return;
    }
  }

  // The stream a frame names, opening the peer's streams up to it. Null for
  // a stream that is over and forgotten, or after a violation.
  Stream* stream_for(uint64_t id) {
    // Bit 1 marks a one-way stream, and this connection carries two-way streams alone.
    if (id & 2) {
      violate(TransportCode::stream_state_error, fmt::format("frame on unidirectional stream {}", id));
      return nullptr;
    }
    const bool dialler_opened = (id & 1) == 0;
    const bool ours = dialler_opened == (role_ == Role::dialler);
    const uint64_t index = id >> 2;
    if (ours) {
      // An index below next_local_ that is not in the map belongs to a stream that is over, and
      // late frames for it are normal. One at or above it was not opened by us.
      if (index >= next_local_) {
        violate(TransportCode::stream_state_error,
                fmt::format("frame on stream {} that was never opened", id));
        return nullptr;
      }
    } else {
      // Measured against the highest limit announced, not the latest. After a limit of 100 was
      // lowered to 10, the peer may have opened index 50 before it heard of the change.
      if (index >= max_streams_highest_) {
        violate(TransportCode::stream_limit_error,
                fmt::format("stream {} beyond the limit of {} streams", id, max_streams_highest_));
        return nullptr;
      }
      // A frame for index 3 while next_peer_ is 1 opens 1, 2 and 3, so streams are accepted in the
      // order of their ids and later frames for the skipped ones find them.
      while (next_peer_ <= index) {
        Stream* s = add_stream((next_peer_++ << 2) | (role_ == Role::dialler ? 1 : 0), false);
        s->queued_for_accept = true;
        accept_queue_.push_back(s->id);
        accept_waiters_.wake_all();
      }
    }
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void handle(const Frame& f) {
    // A peer may close before it has said anything else.
    const bool close = f.type == FrameType::close_transport || f.type == FrameType::close_application;
    if (!settings_received_ && f.type != FrameType::settings && !close) {
      return violate(TransportCode::protocol_violation, "frame before SETTINGS");
    }
    switch (f.type) {
      case FrameType::settings:
        if (settings_received_) return violate(TransportCode::protocol_violation, "second SETTINGS");
        settings_received_ = true;
        peer_stream_window_ = f.value;
        send_max_data_ = f.value2;
        peer_max_streams_ = f.value3;
        open_waiters_.wake_all();
        return;
      case FrameType::ping:
        // A peer that sends PINGs faster than it reads the answers gets
        // fewer answers, not more of our memory.
        if (f.value != 0 && control_out_.size() < kMaxControlBacklog) {
          put_ping(control_out_, f.value, true);
          writer_waiters_.wake_all();
        }
        return;
      case FrameType::pong:
        // A token that nobody waits for any more is ignored.
        if (auto it = pings_.find(f.value); it != pings_.end()) {
          it->second = true;
          pong_waiters_.wake_all();
        }
        return;
      case FrameType::stream:
      case FrameType::stream_fin:
        return on_data(f);
      case FrameType::reset_stream: {
        Stream* s = stream_for(f.stream);
        // Once the end was read, or a reset came before, the outcome is fixed and a later reset
        // must not change it.
        if (!s || s->end_read || s->reset_by_peer) return;
        s->reset_by_peer = f.value;
        const size_t dropped = s->buffered;
        s->drop_buffer();
        consume(dropped);
        s->readers.wake_all();
        return settle(s);
      }
      case FrameType::stop_sending: {
        Stream* s = stream_for(f.stream);
        if (!s || s->reset_by_us || s->stopped_by_peer || (s->fin_queued && s->end_read_by_peer)) return;
        s->stopped_by_peer = f.value;
        // Answered by a reset, so that the stopping side's half ends too.
        if (!s->fin_queued) {
          put_reset_stream(control_out_, s->id, f.value);
          writer_waiters_.wake_all();
        }
        s->writers.wake_all();
        return settle(s);
      }
      case FrameType::max_stream_data: {
        Stream* s = stream_for(f.stream);
        // Smaller values are ignored: a window end below `sent` would make the subtraction in
        // writable wrap.
        if (s && f.value > s->send_max) {
          s->send_max = f.value;
          s->writers.wake_all();
        }
        return;
      }
      case FrameType::max_data:
        if (f.value > send_max_data_) {
          send_max_data_ = f.value;
          wake_blocked();
        }
        return;
      case FrameType::max_streams:
        // Taken as it comes, unlike the windows, since a peer may lower its limit. open_bi
        // compares against it and does not subtract, so a value below next_local_ just makes
        // openers wait.
        peer_max_streams_ = f.value;
        open_waiters_.wake_all();
        return;
      case FrameType::stream_end_read: {
        Stream* s = stream_for(f.stream);
        if (!s) return;
        if (!s->fin_queued) {
          return violate(TransportCode::stream_state_error,
                         fmt::format("end of stream {} read before it was finished", f.stream));
        }
        s->end_read_by_peer = true;
        s->writers.wake_all();
        return settle(s);
      }
      case FrameType::close_transport:
        // The peer has closed already, so no CLOSE goes back; the writer wakes and ends our
        // direction.
        return close_locked(ConnectionError{ConnectionError::Kind::transport_error, f.value,
                                            "closed by peer: " + std::string(f.reason)},
                            false);
      case FrameType::close_application:
        return close_locked(
            ConnectionError{ConnectionError::Kind::application_closed, f.value, std::string(f.reason)},
            false);
    }
  }

  void on_data(const Frame& f) {
    Stream* s = stream_for(f.stream);
    // stream_for may have just closed the connection. A null stream without a close is one already
    // forgotten, whose bytes still count below.
    if (closed_) return;
    const uint64_t len = f.data.size();
    // With a window end of 100 and 90 bytes received, a frame of 20 is more than the 10 left and
    // goes 90 + 20 - 100 = 10 bytes too far.
    if (len > recv_max_data_ - received_data_) {
      return violate(TransportCode::flow_control_error,
                     fmt::format("{} bytes beyond the connection window of {}",
                                 received_data_ + len - recv_max_data_, recv_max_data_));
    }
    // Counted before the stream is looked at, because the peer counted these bytes when it framed
    // them, whatever has become of the stream here.
    received_data_ += len;
    if (!s) return consume(len);
    if (s->fin_received) {
      return violate(TransportCode::stream_state_error,
                     fmt::format("data after the finish of stream {}", s->id));
    }
    if (len > s->recv_max - s->received) {
      return violate(TransportCode::flow_control_error,
                     fmt::format("stream {}: {} bytes beyond its window of {}", s->id,
                                 s->received + len - s->recv_max, s->recv_max));
    }
    s->received += len;
    if (s->discarding()) {
      consume(len);
    } else if (len > 0) {
      // Small frames fill one chunk, so that their count costs no memory.
      if (s->chunks.empty() || s->chunks.back().capacity() - s->chunks.back().size() < len) {
        auto& chunk = s->chunks.emplace_back(std::exchange(s->spare, {}));
        chunk.reserve(std::max<size_t>(len, kChunkReserve));
      }
      s->chunks.back().insert(s->chunks.back().end(), f.data.begin(), f.data.end());
      s->buffered += len;
    }
    // Set after the data was stored, because the finishing frame may carry the stream's last
    // bytes.
    if (f.type == FrameType::stream_fin) s->fin_received = true;
    wake_later(s);
    settle(s);
  }

  // The readers of a stream that data reached are woken once everything the
  // read in hand brought has been handled, not frame by frame.
  void wake_later(Stream* s) {
    if (s->readers.empty() || s->wake_pending) return;
    s->wake_pending = true;
    // The id is kept, not the pointer: the stream may be erased before the batch is done.
    to_wake_.push_back(s->id);
  }
  void wake_deferred() {
    for (uint64_t id : to_wake_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      it->second->wake_pending = false;
      it->second->readers.wake_all();
    }
    to_wake_.clear();
  }

  // Declared ahead of the timers, which the constructor builds from it.
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<Link> link_;
  const Role role_;
  const Settings settings_;
  const Facts facts_;
  const uint64_t id_;

  // Strand only.
  asio::steady_timer idle_timer_, linger_timer_;
  bool link_aborted_ = false;
  bool writing_ = false;
  Clock::time_point last_recv_, last_send_, writing_since_;

  mutable std::mutex mu_;
  std::optional<ConnectionError> closed_;
  int handles_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Stream>> streams_;
  std::deque<uint64_t> accept_queue_;
  bool settings_received_ = false;
  uint64_t peer_stream_window_ = 0;
  // Streams this side opens: the next index, and the peer's limit.
  uint64_t next_local_ = 0, peer_max_streams_ = 0;
  // Streams the peer opens: the next index, how many are over, our limit,
  // what we announced last and the most we ever announced.
  uint64_t next_peer_ = 0, peer_closed_ = 0, local_limit_, max_streams_sent_ = 0, max_streams_highest_ = 0;
  uint64_t send_max_data_ = 0, sent_data_ = 0;
  uint64_t recv_max_data_, received_data_ = 0, consumed_data_ = 0;
  std::vector<uint8_t> control_out_, data_out_;
  uint64_t next_ping_ = 1;
  std::map<uint64_t, bool> pings_;  // our PINGs in flight, and whether answered
  std::vector<Path> paths_;
  uint64_t paths_version_ = 0;
  std::set<uint64_t> room_blocked_;
  std::vector<uint64_t> to_wake_;  // streams whose readers wait for the read in hand
  WaitQueue accept_waiters_, open_waiters_, writer_waiters_, close_waiters_, path_waiters_, pong_waiters_;

  friend class MuxSend;
  friend class MuxRecv;
};

// --- the public objects ---

MuxSend::~MuxSend() {
  std::lock_guard l(core_->mu());
  // Dropping an unfinished sender finishes the stream, so the peer sees an ordinary end and not a
  // reset.
  if (!core_->closed_state() && !s_->fin_queued && !s_->reset_by_us && !s_->stopped_by_peer)
    core_->queue_fin(s_);
  // Cannot free the stream yet, as this handle is still counted; release_locked may do so. core_
  // itself goes after the body, when the lock has been let go.
  core_->settle(s_);
  core_->release_locked(s_);
}

asio::awaitable<StreamResult<void>> MuxSend::write_all(std::span<const uint8_t> bytes) {
  size_t written = 0;
  // Lives in this coroutine's frame, and so stays valid while the inner write waits.
  const std::span<const uint8_t> pieces[] = {bytes};
  co_return co_await write_all_chunks(pieces, written);
}

asio::awaitable<StreamResult<void>> MuxSend::write_all_chunks(
    std::span<const std::span<const uint8_t>> pieces, size_t& written) {
  size_t piece = 0, offset = 0;
  auto skip_done = [&] {
    // `written` counts whole pieces framed and is right on an error return too. With pieces of 3,
    // 0 and 5 bytes and 4 bytes framed, it is 2 and the position is byte 1 of the third piece.
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
    written = piece;
  };
  skip_done();
  CoreImpl& core = *core_;
  Stream* s = s_;
  while (piece < pieces.size()) {
    {
      // The state is looked at afresh on each pass, since the stream may have been stopped,
      // finished or reset while this writer waited.
      std::lock_guard l(core.mu());
      if (auto& e = core.closed_state()) co_return std::unexpected(StreamError::lost(*e));
      if (s->stopped_by_peer)
        co_return std::unexpected(StreamError{StreamError::Kind::stopped, *s->stopped_by_peer, {}});
      if (s->fin_queued || s->reset_by_us) co_return std::unexpected(StreamError{});
      const uint64_t n = core.writable(s);
      if (n > 0) {
        uint64_t left = 0;
        // Adds up what remains and stops as soon as it covers `n`. With 10 bytes allowed and
        // pieces of 3 and 4 left, `left` is 7 and 7 bytes are framed.
        for (size_t i = piece, o = offset; i < pieces.size() && left < n; ++i, o = 0)
          left += pieces[i].size() - o;
        core.frame_data(s, pieces, piece, offset, std::min(n, left));
        skip_done();
        continue;
      }
      if (s->send_max != s->sent) core.note_blocked(s);
    }
    co_await core.park(s->writers, [&core, s] {
      return core.closed_state().has_value() || s->stopped_by_peer || s->fin_queued || s->reset_by_us ||
             core.writable(s) > 0;
    });
  }
  // Success means that the bytes are framed in data_out_, not that the peer has them.
  co_return StreamResult<void>{};
}

StreamResult<void> MuxSend::finish() {
  std::lock_guard l(core_->mu());
  if (auto& e = core_->closed_state()) return std::unexpected(StreamError::lost(*e));
  if (s_->stopped_by_peer)
    return std::unexpected(StreamError{StreamError::Kind::stopped, *s_->stopped_by_peer, {}});
  if (s_->fin_queued || s_->reset_by_us) return std::unexpected(StreamError{});
  core_->queue_fin(s_);
  core_->settle(s_);
  return {};
}

void MuxSend::reset(AppCode code) {
  std::lock_guard l(core_->mu());
  // A reset still works after finish() for as long as the peer has not read the end; once the
  // sending half is done it has no effect.
  if (core_->closed_state() || s_->send_done()) return;
  core_->queue_reset(s_, std::min(code, kMaxVarint));
  core_->settle(s_);
}

asio::awaitable<StreamResult<std::optional<AppCode>>> MuxSend::stopped() {
  using Out = StreamResult<std::optional<AppCode>>;
  CoreImpl& core = *core_;
  Stream* s = s_;
  co_await core.park(s->writers, [&core, s] {
    return s->stopped_by_peer || (s->fin_queued && s->end_read_by_peer) || s->reset_by_us ||
           core.closed_state().has_value();
  });
  std::lock_guard l(core.mu());
  // What the peer said is looked at before the close, so a stop or a read end that arrived ahead
  // of it is still reported. nullopt means that the peer read everything up to the FIN.
  if (s->stopped_by_peer) co_return Out(std::in_place, *s->stopped_by_peer);
  if (s->fin_queued && s->end_read_by_peer) co_return Out(std::in_place, std::nullopt);
  if (s->reset_by_us) co_return std::unexpected(StreamError{});
  co_return std::unexpected(StreamError::lost(*core.closed_state()));
}

MuxRecv::~MuxRecv() {
  std::lock_guard l(core_->mu());
  if (!core_->closed_state() && !s_->recv_done() && !s_->stopped_by_us) core_->queue_stop(s_, 0);
  core_->settle(s_);
  core_->release_locked(s_);
}

asio::awaitable<StreamResult<size_t>> MuxRecv::read(std::span<uint8_t> out) {
  // 0 otherwise means the end of the stream, so an empty `out` is answered before any state is
  // looked at or changed.
  if (out.empty()) co_return size_t{0};
  CoreImpl& core = *core_;
  Stream* s = s_;
  for (;;) {
    {
      std::lock_guard l(core.mu());
      // A close wins over received data: close_locked has already dropped what was buffered.
      if (auto& e = core.closed_state()) co_return std::unexpected(StreamError::lost(*e));
      if (s->stopped_by_us) co_return std::unexpected(StreamError{});
      if (s->reset_by_peer)
        co_return std::unexpected(StreamError{StreamError::Kind::reset, *s->reset_by_peer, {}});
      if (s->buffered > 0) {
        size_t got = 0;
        while (got < out.size() && !s->chunks.empty()) {
          auto& front = s->chunks.front();
          const size_t n = std::min(out.size() - got, front.size() - s->front_offset);
          std::memcpy(out.data() + got, front.data() + s->front_offset, n);
          got += n;
          s->front_offset += n;
          if (s->front_offset == front.size()) {
            // One emptied chunk is kept with its memory for on_data to fill again, so steady
            // reading does not allocate for every chunk.
            if (s->spare.capacity() == 0) {
              front.clear();
              s->spare = std::move(front);
            }
            s->chunks.pop_front();
            s->front_offset = 0;
          }
        }
        s->buffered -= got;
        // Opens the windows for the bytes just copied out; without it the peer would run out of
        // room and stall.
        core.taken(s, got);
        co_return got;
      }
      if (s->fin_received) {
        // The end is reported to the peer once; later reads return 0 again without another frame.
        if (!s->end_read) {
          core.mark_end_read(s);
          core.settle(s);
        }
        co_return size_t{0};
      }
    }
    co_await core.park(s->readers, [&core, s] {
      return core.closed_state().has_value() || s->buffered > 0 || s->fin_received || s->reset_by_peer ||
             s->stopped_by_us;
    });
  }
}

void MuxRecv::stop(AppCode code) {
  std::lock_guard l(core_->mu());
  // Nothing to stop once the end was read or a reset came, and a second stop keeps the first code.
  if (core_->closed_state() || s_->recv_done() || s_->stopped_by_us) return;
  core_->queue_stop(s_, std::min(code, kMaxVarint));
  core_->settle(s_);
}

MuxConnection::MuxConnection(std::shared_ptr<CoreImpl> core) : core_(std::move(core)) {
  std::lock_guard l(core_->mu());
  core_->acquire(nullptr);
}

MuxConnection::~MuxConnection() {
  std::lock_guard l(core_->mu());
  core_->release_locked(nullptr);
}

std::shared_ptr<Core> MuxConnection::core() const {
  return core_;
}

asio::awaitable<common::Expected<BiStream, ConnectionError>> MuxConnection::open_bi() {
  return core_->open_bi();
}
asio::awaitable<common::Expected<BiStream, ConnectionError>> MuxConnection::accept_bi() {
  return core_->accept_bi();
}
void MuxConnection::set_max_concurrent_bi_streams(uint64_t count) {
  core_->set_limit(count);
}
void MuxConnection::close(AppCode code, std::string_view reason) {
  core_->close(code, reason);
}
std::optional<ConnectionError> MuxConnection::close_reason() const {
  return core_->close_reason();
}
asio::awaitable<ConnectionError> MuxConnection::closed() {
  return core_->closed();
}
uint64_t MuxConnection::stable_id() const {
  return core_->stable_id();
}
EndpointId MuxConnection::remote_id() const {
  return core_->facts().remote_id;
}
std::string MuxConnection::alpn() const {
  return core_->facts().alpn;
}
std::optional<uint16_t> MuxConnection::key_exchange_group() const {
  return core_->facts().key_exchange_group;
}
common::Result<std::vector<uint8_t>> MuxConnection::export_keying_material(std::span<const uint8_t> label,
                                                                           std::span<const uint8_t> context,
                                                                           size_t length) const {
  return core_->link().export_keying_material(label, context, length);
}
std::vector<Path> MuxConnection::paths() const {
  return core_->paths();
}
uint64_t MuxConnection::paths_version() const {
  return core_->paths_version();
}
asio::awaitable<std::optional<uint64_t>> MuxConnection::path_changed(uint64_t seen) {
  return core_->path_changed(seen);
}

}  // namespace

Started start(asio::strand<asio::any_io_executor> strand, std::unique_ptr<Link> link, Role role,
              const Settings& settings, Facts facts, std::vector<Path> paths) {
  auto core = std::make_shared<CoreImpl>(std::move(strand), std::move(link), role, settings, std::move(facts),
                                         std::move(paths));
  // The connection object takes its handle before the loops run.
  auto connection = std::make_shared<MuxConnection>(core);
  core->run();
  return Started{std::move(connection), std::move(core)};
}

asio::awaitable<bool> round_trip(Connection& connection) {
  // Another kind of Connection gives false, the same answer as a connection that closed before the
  // PONG.
  auto* mine = dynamic_cast<MuxConnection*>(&connection);
  if (!mine) co_return false;
  // Holds the core itself, so the wait does not depend on `connection` staying alive.
  std::shared_ptr<Core> core = mine->core();
  co_return co_await core->round_trip();
}

}  // namespace rovuvirod::platform::transport::mux

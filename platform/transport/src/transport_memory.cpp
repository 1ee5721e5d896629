/*
 * Joins two connection ends inside one process: both point at one Shared record, and its single
 * mutex guards the changing state. Side 0 is the dialler and side 1 the acceptor. A stream is two
 * pipes; a write copies bytes into a pipe's chunks, and the other side's read copies them out and
 * frees window for the writer. Blocked operations run a step under the lock through wait_for, and
 * whoever changes what a step looks at must wake the matching queue. Handle counts decide when a
 * stream leaves the map and when the connection closes by itself.
 */
#include "rovuvirod/platform/transport_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_ids.h"
#include "rovuvirod/common/async/wait_queue.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/crypto/blake3.h"

namespace rovuvirod::platform::transport::memory {

namespace detail {

namespace {

using common::async::detail::WaitQueue;

// Emptied chunks a pipe keeps for reuse, at most.
constexpr size_t kSpareChunks = 2;

// One direction of a stream.
struct Pipe {
  // The bytes in flight, oldest chunk first. A chunk leaves the queue once it is wholly read.
  std::deque<std::vector<uint8_t>> chunks;
  // Chunks the reader has emptied, for the writer to fill again: a stream
  // that moves much reuses a few warm buffers instead of fresh ones.
  std::vector<std::vector<uint8_t>> spare;
  // Bytes of chunks.front() already read; back to 0 whenever the front chunk goes.
  size_t front_offset = 0;
  // Unread bytes: the sizes of all chunks less front_offset. The writer holds it at or below the
  // stream window.
  size_t buffered = 0;
  // Total bytes ever written, not lowered by reads, so it is also the stream offset of the next
  // chunk.
  uint64_t written = 0;
  // The writer has ended the pipe; bytes still buffered remain readable.
  bool finished = false;
  std::optional<AppCode> reset;
  std::optional<AppCode> stopped;
  // The reader has been told of the end, which happens only after it has taken every byte.
  bool end_read = false;

  // `finished` alone does not count, because the reader may still have bytes to take.
  bool done() const { return reset || stopped || end_read; }
  // Clears all three together, as buffered must match the chunks. The spare buffers and the
  // running total stay.
  void drop_data() {
    chunks.clear();
    front_offset = 0;
    buffered = 0;
  }
};

struct StreamState {
  uint64_t id = 0;
  int opener = 0;
  Pipe pipe[2];  // pipe[s] is written by side s
  // Whether the accepting side has been told of the stream; opening alone does not tell it.
  bool announced = false;
  // While this is true the stream must stay in the map, even with no handles.
  bool counted = true;  // holds a slot of the accepting side's limit
  // Live send and receive halves of both sides, so up to four.
  int handles = 0;
  // Waiters for a change of pipe[s]: its reader, and its writer.
  WaitQueue readable[2], writable[2];
};

}  // namespace

// The state both ends share. Arrays are indexed by side. `options` and `ids` are read without the
// lock, which works because they are set before the ends exist and not changed afterwards.
struct Shared {
  std::mutex mu;
  PairOptions options;
  uint64_t ids[2] = {};
  // Both entries are set in the same step, so either both sides are closed or neither is.
  std::optional<ConnectionError> closed[2];
  std::map<uint64_t, std::unique_ptr<StreamState>> streams;
  // Ids rather than pointers, because a stream may be erased while it waits here to be accepted.
  std::deque<uint64_t> incoming[2];
  // open_towards[s] counts the streams opened by the other side that hold a slot of limit[s].
  uint64_t open_towards[2] = {};
  uint64_t limit[2] = {};
  // Each side steps by 4 from its own start, so ids cannot collide: the dialler opens 0, 4, 8 and
  // the acceptor 1, 5, 9.
  uint64_t next_stream[2] = {0, 1};
  std::vector<Path> paths[2];
  uint64_t paths_version[2] = {};
  // The side's connection object plus each of its stream halves; at zero the connection closes.
  int handles[2] = {};
  // Waiters of each side, by what they wait for; a change wakes only the
  // queue it concerns, a close every queue.
  WaitQueue accepting[2], opening[2], paths_changed[2], closing[2];

  void wake_all() {
    for (int s = 0; s < 2; ++s) {
      accepting[s].wake_all();
      opening[s].wake_all();
      paths_changed[s].wake_all();
      closing[s].wake_all();
    }
    for (auto& [id, st] : streams) {
      for (int p = 0; p < 2; ++p) {
        st->readable[p].wake_all();
        st->writable[p].wake_all();
      }
    }
  }
  // The queues are indexed by pipe, that is by the side that writes it, not by the side that
  // waits.
  void wake_reader(StreamState& st, int pipe) { st.readable[pipe].wake_all(); }
  void wake_writer(StreamState& st, int pipe) { st.writable[pipe].wake_all(); }

  // Called with the lock held. The first close wins and later ones change nothing. Buffered bytes
  // are dropped, so data written but not yet read is lost to the reader.
  void close_locked(int side, ConnectionError local, ConnectionError remote) {
    if (closed[0] || closed[1]) return;
    closed[side] = std::move(local);
    closed[1 - side] = std::move(remote);
    for (auto& [id, st] : streams) {
      st->pipe[0].drop_data();
      st->pipe[1].drop_data();
    }
    wake_all();
  }

  // Queues the stream for the other side once, at its first write, finish or reset; later calls do
  // nothing.
  void announce(StreamState& st) {
    if (st.announced) return;
    st.announced = true;
    incoming[1 - st.opener].push_back(st.id);
    accepting[1 - st.opener].wake_all();
  }

  // Gives the stream's slot back once both directions are over.
  void settle(StreamState& st) {
    // Clearing `counted` makes the slot come back once only, however often this runs. The stream
    // itself is erased later, in release().
    if (st.counted && st.pipe[0].done() && st.pipe[1].done()) {
      st.counted = false;
      --open_towards[1 - st.opener];
      opening[st.opener].wake_all();
    }
  }

  void acquire(int side, StreamState* st) {
    ++handles[side];
    if (st) ++st->handles;
  }

  // May erase *st, so callers must not touch the stream afterwards. A stream without handles that
  // still counts is kept: its opener may have written and dropped both halves before the peer
  // accepted it.
  void release(int side, StreamState* st) {
    if (st && --st->handles == 0 && !st->counted) streams.erase(st->id);
    // A stream half keeps the connection open even after the connection object is gone.
    if (--handles[side] == 0)
      close_locked(side, {ConnectionError::Kind::locally_closed, 0, {}},
                   {ConnectionError::Kind::application_closed, 0, {}});
  }

  std::optional<ConnectionError> gone(int side) const { return closed[side]; }
};

namespace {

// Runs `step` under the lock until it yields a value, parking in `queue`
// between tries; a change wakes the queue it concerns, a close every queue.
template <class F>
auto wait_for(const std::shared_ptr<Shared>& sh, WaitQueue& queue, F step)
    -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
  for (;;) {
    // Declared outside the predicate, so the value the step produced under the lock outlives the
    // wait.
    std::invoke_result_t<F&> r;
    std::error_code ec;
    co_await common::async::detail::async_wait_until(
        sh, sh->mu, queue,
        [&] {
          r = step();
          return r.has_value();
        },
        asio::redirect_error(asio::use_awaitable, ec));
    // The value is looked at before the error: the step may already have moved bytes or taken a
    // slot, and throwing then would lose them.
    if (r) co_return std::move(*r);
    if (ec) throw std::system_error(ec);
  }
}

// The writing half. Its StreamState pointer stays valid because open_bi or accept_bi took a handle
// for it before it was built, and the destructor gives that handle back.
class MemSend final : public SendStream {
 public:
  MemSend(std::shared_ptr<Shared> sh, StreamState* st, int side) : sh_(std::move(sh)), st_(st), side_(side) {}
  // Dropping the half without a finish ends the pipe in order: the peer reads what is buffered,
  // then the end. release() comes last because it may erase the stream.
  ~MemSend() override {
    std::lock_guard l(sh_->mu);
    Pipe& p = st_->pipe[side_];
    if (!p.finished && !p.reset && !sh_->gone(side_)) {
      p.finished = true;
      sh_->announce(*st_);
      sh_->wake_reader(*st_, side_);
    }
    sh_->settle(*st_);
    sh_->release(side_, st_);
  }

  uint64_t id() const override { return st_->id; }

  asio::awaitable<StreamResult<void>> write_all(std::span<const uint8_t> bytes) override {
    size_t written = 0;
    co_return co_await write_all_chunks(std::span(&bytes, 1), written);
  }

  // Each round moves as much as the window takes, across pieces, into one run.
  asio::awaitable<StreamResult<void>> write_all_chunks(std::span<const std::span<const uint8_t>> pieces,
                                                       size_t& written) override {
    size_t piece = 0, offset = 0;  // the next byte to go
    // Steps over used-up and empty pieces and keeps `written` current. It runs before the loop
    // too, so a write of nothing but empty pieces succeeds without touching the stream.
    auto skip_done = [&] {
      while (piece < pieces.size() && offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
      written = piece;
    };
    skip_done();
    while (piece < pieces.size()) {
      auto sent = co_await wait_for(sh_, writable(), [&]() -> std::optional<StreamResult<bool>> {
        // A close, a stop or an earlier finish can arrive between rounds, so every round checks
        // again before it moves bytes.
        if (auto e = sh_->gone(side_)) return std::unexpected(StreamError::lost(*e));
        Pipe& p = st_->pipe[side_];
        if (p.stopped) return std::unexpected(StreamError{StreamError::Kind::stopped, *p.stopped, {}});
        if (p.finished || p.reset) return std::unexpected(StreamError{});
        size_t window = sh_->options.stream_window;
        if (p.buffered >= window) return std::nullopt;
        // Any room is used at once. With a window of 100, 70 bytes buffered and pieces of 20 and
        // 30, the round moves 20 + 10, leaves `written` at 1 and `offset` at 10, and the next
        // round waits for room.
        size_t room = window - p.buffered;
        size_t total = 0;
        // Adds up only until the room is covered; `offset` applies to the first piece alone.
        for (size_t i = piece, o = offset; i < pieces.size() && total < room; ++i, o = 0) {
          total += pieces[i].size() - o;
        }
        std::vector<uint8_t> chunk;
        // clear() keeps the capacity, so the reserve below often has nothing to allocate.
        if (!p.spare.empty()) {
          chunk = std::move(p.spare.back());
          p.spare.pop_back();
          chunk.clear();
        }
        chunk.reserve(std::min(room, total));
        while (piece < pieces.size() && chunk.size() < room) {
          auto rest = pieces[piece].subspan(offset);
          size_t take = std::min(room - chunk.size(), rest.size());
          chunk.insert(chunk.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(take));
          offset += take;
          skip_done();
        }
        // Runs with the lock held, so the callback must not call anything that takes it. It comes
        // before `written` grows, so the offset passed is that of the chunk's first byte.
        if (sh_->options.on_transit) sh_->options.on_transit(Side(side_), st_->id, p.written, chunk);
        p.written += chunk.size();
        p.buffered += chunk.size();
        p.chunks.push_back(std::move(chunk));
        sh_->announce(*st_);
        sh_->wake_reader(*st_, side_);
        return true;
      });
      if (!sent) co_return std::unexpected(std::move(sent).error());
    }
    co_return StreamResult<void>{};
  }

  // Does not wait for the reader, and does not settle: the pipe is over only when the reader meets
  // the end. A second finish, or one after a reset, fails.
  StreamResult<void> finish() override {
    std::lock_guard l(sh_->mu);
    if (auto e = sh_->gone(side_)) return std::unexpected(StreamError::lost(*e));
    Pipe& p = st_->pipe[side_];
    if (p.stopped) return std::unexpected(StreamError{StreamError::Kind::stopped, *p.stopped, {}});
    if (p.finished || p.reset) return std::unexpected(StreamError{});
    p.finished = true;
    sh_->announce(*st_);
    sh_->wake_reader(*st_, side_);
    return {};
  }

  // Still takes effect after a finish, as long as the reader has not met the end; unread bytes are
  // then dropped. Once the pipe is over or the connection closed it does nothing.
  void reset(AppCode code) override {
    std::lock_guard l(sh_->mu);
    Pipe& p = st_->pipe[side_];
    if (sh_->gone(side_) || p.done()) return;
    p.reset = code;
    p.drop_data();
    sh_->announce(*st_);
    sh_->settle(*st_);
    sh_->wake_reader(*st_, side_);
    sh_->wake_writer(*st_, side_);  // its own stopped() fails now
  }

  asio::awaitable<StreamResult<std::optional<AppCode>>> stopped() override {
    using Out = StreamResult<std::optional<AppCode>>;
    co_return co_await wait_for(sh_, writable(), [&]() -> std::optional<Out> {
      // The close is checked last, so a stop or a read end that came before it is still reported.
      // An empty code means the peer read to the end; a finish alone keeps this waiting.
      Pipe& p = st_->pipe[side_];
      if (p.stopped) return Out(std::in_place, *p.stopped);
      if (p.end_read) return Out(std::in_place, std::nullopt);
      if (p.reset) return std::unexpected(StreamError{});
      if (auto e = sh_->gone(side_)) return std::unexpected(StreamError::lost(*e));
      return std::nullopt;
    });
  }

 private:
  WaitQueue& writable() const { return st_->writable[side_]; }

  std::shared_ptr<Shared> sh_;
  StreamState* st_;
  int side_;
};

// The reading half. It works on the pipe the other side writes, hence 1 - side_ throughout.
class MemRecv final : public RecvStream {
 public:
  MemRecv(std::shared_ptr<Shared> sh, StreamState* st, int side) : sh_(std::move(sh)), st_(st), side_(side) {}
  // Dropping the half before the end was read counts as a stop with code 0, so a blocked writer
  // fails instead of waiting for room that nobody will free.
  ~MemRecv() override {
    std::lock_guard l(sh_->mu);
    stop_locked(0);
    sh_->release(side_, st_);
  }

  uint64_t id() const override { return st_->id; }

  asio::awaitable<StreamResult<size_t>> read(std::span<uint8_t> out) override {
    // Returns without waiting, so that 0 for a non-empty `out` can only mean the end.
    if (out.empty()) co_return size_t{0};
    co_return co_await wait_for(sh_, readable(), [&] { return take(out, 1); });
  }

  // Sleeps until the whole of `out` can be taken at once (as far as the
  // window allows), so a reader of large items is woken once per item.
  asio::awaitable<StreamResult<size_t>> read_full(std::span<uint8_t> out) override {
    size_t got = 0;
    while (got < out.size()) {
      auto rest = out.subspan(got);
      // The wanted amount is capped because the pipe cannot hold more than the window, and a
      // larger demand would wait for good. With a window of 64 and 150 bytes asked for, the rounds
      // want 64, 64 and 22.
      auto n = co_await wait_for(
          sh_, readable(), [&] { return take(rest, std::min(rest.size(), sh_->options.stream_window)); });
      if (!n) co_return std::unexpected(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    co_return got;
  }

  void stop(AppCode code) override {
    std::lock_guard l(sh_->mu);
    stop_locked(code);
  }

 private:
  // Called with the lock held. Discards the unread bytes and wakes the writer, whose next check
  // reports the code.
  void stop_locked(AppCode code) {
    Pipe& p = st_->pipe[1 - side_];
    if (sh_->gone(side_) || p.done()) return;
    p.stopped = code;
    p.drop_data();
    sh_->settle(*st_);
    sh_->wake_writer(*st_, 1 - side_);
  }

  WaitQueue& readable() const { return st_->readable[1 - side_]; }

  // Takes what is buffered once at least `want` bytes (or the end) are
  // there; none while waiting. Called with the lock held.
  std::optional<StreamResult<size_t>> take(std::span<uint8_t> out, size_t want) {
    // The close comes first, as its buffered bytes are gone. Reading after one's own stop is an
    // error, not an end.
    if (auto e = sh_->gone(side_)) return std::unexpected(StreamError::lost(*e));
    Pipe& p = st_->pipe[1 - side_];
    if (p.stopped) return std::unexpected(StreamError{});
    if (p.reset) return std::unexpected(StreamError{StreamError::Kind::reset, *p.reset, {}});
    // After a finish no more bytes will come, so whatever is left is handed out even if it is less
    // than `want`.
    if (p.buffered > 0 && (p.buffered >= want || p.finished)) {
      size_t got = 0;
      while (got < out.size() && !p.chunks.empty()) {
        auto& front = p.chunks.front();
        size_t n = std::min(out.size() - got, front.size() - p.front_offset);
        std::memcpy(out.data() + got, front.data() + p.front_offset, n);
        got += n;
        p.front_offset += n;
        // A chunk read in part stays in front: taking 4 bytes of a 10-byte chunk leaves
        // front_offset at 4 for the next read.
        if (p.front_offset == front.size()) {
          if (p.spare.size() < kSpareChunks) p.spare.push_back(std::move(front));
          p.chunks.pop_front();
          p.front_offset = 0;
        }
      }
      p.buffered -= got;
      sh_->wake_writer(*st_, 1 - side_);
      return got;
    }
    // Reached only with nothing buffered. The first read of the end settles the stream and wakes a
    // waiting stopped(); later reads return 0 again.
    if (p.finished) {
      if (!p.end_read) {
        p.end_read = true;
        sh_->settle(*st_);
        sh_->wake_writer(*st_, 1 - side_);
      }
      return size_t{0};
    }
    return std::nullopt;
  }

  std::shared_ptr<Shared> sh_;
  StreamState* st_;
  int side_;
};

// One side's end of the connection. It holds one handle on its side for its whole life.
class MemConnection final : public Connection {
 public:
  MemConnection(std::shared_ptr<Shared> sh, int side) : sh_(std::move(sh)), side_(side) {
    std::lock_guard l(sh_->mu);
    sh_->acquire(side_, nullptr);
  }
  ~MemConnection() override {
    std::lock_guard l(sh_->mu);
    sh_->release(side_, nullptr);
  }

  asio::awaitable<common::Expected<BiStream, ConnectionError>> open_bi() override {
    auto st = co_await wait_for(sh_, sh_->opening[side_],
                                [&]() -> std::optional<common::Expected<StreamState*, ConnectionError>> {
                                  if (auto e = sh_->gone(side_)) return std::unexpected(*e);
                                  int peer = 1 - side_;
                                  // The limit belongs to the accepting side. With a limit of 0 an
                                  // open waits until the limit is raised or the connection closes.
                                  if (sh_->open_towards[peer] >= sh_->limit[peer]) return std::nullopt;
                                  ++sh_->open_towards[peer];
                                  auto state = std::make_unique<StreamState>();
                                  state->id = sh_->next_stream[side_];
                                  state->opener = side_;
                                  sh_->next_stream[side_] += 4;
                                  StreamState* raw = state.get();
                                  sh_->streams.emplace(raw->id, std::move(state));
                                  // One handle for each half, taken under the same lock that
                                  // created the stream, so the counts are right before the halves
                                  // exist.
                                  sh_->acquire(side_, raw);
                                  sh_->acquire(side_, raw);
                                  return raw;
                                });
    if (!st) co_return std::unexpected(std::move(st).error());
    co_return halves(*st);
  }

  asio::awaitable<common::Expected<BiStream, ConnectionError>> accept_bi() override {
    auto st = co_await wait_for(sh_, sh_->accepting[side_],
                                [&]() -> std::optional<common::Expected<StreamState*, ConnectionError>> {
                                  if (auto e = sh_->gone(side_)) return std::unexpected(*e);
                                  // Takes ids in the order the streams were announced, and skips
                                  // those no longer in the map.
                                  auto& queue = sh_->incoming[side_];
                                  StreamState* raw = nullptr;
                                  while (!raw && !queue.empty()) {
                                    // A stream that its opener gave up entirely before it was accepted is
                                    // gone.
                                    auto it = sh_->streams.find(queue.front());
                                    queue.pop_front();
                                    if (it != sh_->streams.end()) raw = it->second.get();
                                  }
                                  if (!raw) return std::nullopt;
                                  sh_->acquire(side_, raw);
                                  sh_->acquire(side_, raw);
                                  return raw;
                                });
    if (!st) co_return std::unexpected(std::move(st).error());
    co_return halves(*st);
  }

  // Lowering the limit leaves open streams alone; new opens wait until the count falls below it.
  void set_max_concurrent_bi_streams(uint64_t count) override {
    std::lock_guard l(sh_->mu);
    sh_->limit[side_] = count;
    sh_->opening[1 - side_].wake_all();
  }

  // The sides learn different kinds of the same event: this one locally_closed, the peer
  // application_closed with the same code and reason.
  void close(AppCode code, std::string_view reason) override {
    std::lock_guard l(sh_->mu);
    sh_->close_locked(side_, {ConnectionError::Kind::locally_closed, code, std::string(reason)},
                      {ConnectionError::Kind::application_closed, code, std::string(reason)});
  }

  std::optional<ConnectionError> close_reason() const override {
    std::lock_guard l(sh_->mu);
    return sh_->closed[side_];
  }

  asio::awaitable<ConnectionError> closed() override {
    co_return co_await wait_for(sh_, sh_->closing[side_], [&] { return sh_->closed[side_]; });
  }

  uint64_t stable_id() const override { return sh_->ids[side_]; }
  EndpointId remote_id() const override {
    return side_ == 0 ? sh_->options.acceptor.id : sh_->options.dialler.id;
  }
  std::string alpn() const override { return sh_->options.alpn; }
  std::optional<uint16_t> key_exchange_group() const override { return sh_->options.key_exchange_group; }

  // Both ends read the same secret, so equal labels, contexts and lengths give equal bytes on
  // either side.
  common::Result<std::vector<uint8_t>> export_keying_material(std::span<const uint8_t> label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const override {
    const auto& secret = sh_->options.tls_secret;
    if (!secret) return common::fail(common::ErrorKind::unavailable, "keying material export failed");
    // Blocks of BLAKE3(secret ‖ len ‖ label ‖ len ‖ context ‖ block number).
    std::vector<uint8_t> input(secret->begin(), secret->end());
    // Low byte first. The lengths keep the fields apart: label "ab" with context "c" hashes
    // differently from "a" with "bc".
    auto put_u64 = [&](uint64_t v) {
      for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put_u64(label.size());
    input.insert(input.end(), label.begin(), label.end());
    put_u64(context.size());
    input.insert(input.end(), context.begin(), context.end());
    size_t base = input.size();
    std::vector<uint8_t> out;
    // The last block is cut to fit: with 32-byte hashes, a length of 40 takes block 0 whole and 8
    // bytes of block 1.
    for (uint64_t block = 0; out.size() < length; ++block) {
      // Cuts off the previous block's number, leaving the common prefix.
      input.resize(base);
      put_u64(block);
      auto h = crypto::blake3::hash(input);
      out.insert(out.end(), h.begin(), h.begin() + std::min(h.size(), length - out.size()));
    }
    return out;
  }

  std::vector<Path> paths() const override {
    std::lock_guard l(sh_->mu);
    return sh_->paths[side_];
  }
  uint64_t paths_version() const override {
    std::lock_guard l(sh_->mu);
    return sh_->paths_version[side_];
  }
  // The outer optional says whether to stop waiting, the inner one is empty on a close. The
  // version is compared first, so a change made before the close is still reported. Several
  // changes merge: with 1 seen and the version at 3, one call returns 3.
  asio::awaitable<std::optional<uint64_t>> path_changed(uint64_t seen) override {
    co_return co_await wait_for(sh_, sh_->paths_changed[side_],
                                [&]() -> std::optional<std::optional<uint64_t>> {
                                  using Out = std::optional<uint64_t>;
                                  if (sh_->paths_version[side_] != seen)
                                    return std::make_optional(Out(sh_->paths_version[side_]));
                                  if (sh_->closed[side_]) return std::make_optional(Out());
                                  return std::nullopt;
                                });
  }

 private:
  // Takes no handles itself; the caller must have acquired two, which the halves release one by
  // one.
  BiStream halves(StreamState* st) {
    return BiStream{std::make_unique<MemSend>(sh_, st, side_), std::make_unique<MemRecv>(sh_, st, side_)};
  }

  std::shared_ptr<Shared> sh_;
  int side_;
};

}  // namespace
}  // namespace detail

// Needs no lock for the setup, as nobody else holds the record yet. The options are moved only
// after the loop, because `end` refers into them, and the ends are built last, over a complete
// record.
Pair::Pair(PairOptions options) : shared_(std::make_shared<detail::Shared>()) {
  auto& sh = *shared_;
  for (int s = 0; s < 2; ++s) {
    const EndOptions& end = s == 0 ? options.dialler : options.acceptor;
    sh.ids[s] = next_connection_id();
    sh.limit[s] = end.max_concurrent_bi_streams;
    sh.paths[s] = end.paths;
  }
  sh.options = std::move(options);
  ends_[0] = std::make_shared<detail::MemConnection>(shared_, 0);
  ends_[1] = std::make_shared<detail::MemConnection>(shared_, 1);
}

Pair::~Pair() = default;
Pair::Pair(Pair&&) noexcept = default;
Pair& Pair::operator=(Pair&&) noexcept = default;

// Raises the version even if the new list equals the old one, so waiters on this side wake either
// way.
void Pair::set_paths(Side side, std::vector<Path> paths) {
  std::lock_guard l(shared_->mu);
  int s = static_cast<int>(side);
  shared_->paths[s] = std::move(paths);
  ++shared_->paths_version[s];
  shared_->paths_changed[s].wake_all();
}

// Unlike a close by one side, both ends get the same error. It does nothing if the connection is
// already closed.
void Pair::lose(ConnectionError error) {
  std::lock_guard l(shared_->mu);
  shared_->close_locked(0, error, error);
}

}  // namespace rovuvirod::platform::transport::memory

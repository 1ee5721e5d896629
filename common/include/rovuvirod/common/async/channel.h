// Bounded multi-producer, single-consumer channels for coroutine actors.
//
// Senders are copyable; the receiver sees the end of the stream once the last
// sender is gone and the queue is drained. A sender sees the channel closed
// once the receiver is gone. Waiting sends wait for room; try_send never
// waits. Cancelling a waiting send or receive takes no item with it.
// The capacity counts items. send_many and recv_many move runs of items under
// one lock and one wake-up, so that items crossing threads in bulk do not
// wake the other side once each; a send_many that found the channel full
// goes on once the rest of its run, or half the capacity, fits.
// Thread-safe: each end may be used from any executor. To wait on several
// sources at once, race wait_ready() (which takes nothing) and then take with
// try_recv(): an item taken by the losing side of a race would be lost.
//
// GCC 12 destroys a non-trivially-destructible temporary of a co_await
// expression twice. In coroutines, name every such argument and move it in
// (`T arg{...}; co_await f(std::move(arg));`), and avoid `if (!co_await x)`
// and structured bindings of awaited values. The `sanitize-gcc` preset
// builds with GCC under AddressSanitizer to catch slips.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/common/async/wait_queue.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::common::async {

namespace detail {
// The items of a channel in order: a ring that grows to the most ever
// waiting and keeps that room, so that a steady stream allocates nothing.
template <class T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<size_t>(8, 2 * slots_.size()));
    for (size_t i = 0; i < size_; ++i)
      bigger[i].emplace(std::move(*slots_[(head_ + i) & (slots_.size() - 1)]));
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;  // a power of two of them, or none
  size_t head_ = 0, size_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  Ring<T> items;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;  // no further sends accepted
  WaitQueue recv_waiters;
  WaitQueue send_waiters;
  WaitQueue close_waiters;  // wait for the receiver to go
  // The least room a parked sender waits for (none parked: the most).
  size_t room_wanted = SIZE_MAX;

  // Wakes the parked senders once one of them has the room it waits for,
  // so that a sender of runs is not woken for every item taken.
  void room_freed() {
    if (capacity - items.size() < room_wanted) return;
    room_wanted = SIZE_MAX;
    send_waiters.wake_all();
  }
  void wake_senders() {
    room_wanted = SIZE_MAX;
    send_waiters.wake_all();
  }
};

// Waits for room for `need` items (at most the capacity) or for sending to
// end; the error of a cancelled wait.
template <class T>
asio::awaitable<std::error_code> wait_for_room(const std::shared_ptr<ChannelState<T>>& st, size_t need = 1) {
  std::error_code ec;
  co_await async_wait_until(
      st, st->mu, st->send_waiters,
      [s = st.get(), need] {
        if (s->closed || !s->receiver_alive || s->capacity - s->items.size() >= need) return true;
        s->room_wanted = std::min(s->room_wanted, need);  // checked under the lock, just before parking
        return false;
      },
      asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Waits for an item or for receiving to end; the error of a cancelled wait.
template <class T>
asio::awaitable<std::error_code> wait_for_item(const std::shared_ptr<ChannelState<T>>& st) {
  std::error_code ec;
  co_await async_wait_until(
      st, st->mu, st->recv_waiters,
      [s = st.get()] { return !s->items.empty() || s->senders == 0 || s->closed; },
      asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}
}  // namespace detail

enum class TrySend : uint8_t { sent, full, closed };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard l(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!st_) return;
    {
      std::lock_guard l(st_->mu);
      if (--st_->senders == 0) st_->recv_waiters.wake_all();
    }
    st_.reset();
  }
  explicit operator bool() const { return st_ != nullptr; }

  // Waits for room; false when the receiver is gone (the item is dropped).
  asio::awaitable<bool> send(T item) {
    auto st = st_;
    ROVU_CHECK(st != nullptr, "send on an empty sender");
    for (;;) {
      switch (try_send(item)) {
        case TrySend::sent:
          co_return true;
        case TrySend::closed:
          co_return false;
        case TrySend::full:
          break;
      }
      if (auto ec = co_await detail::wait_for_room(st)) throw std::system_error(ec);
    }
  }

  // Sends the items in order, as many at a time as there is room for, and
  // empties `items`; false when the receiver is gone (the rest is dropped).
  asio::awaitable<bool> send_many(std::vector<T>& items) {
    auto st = st_;
    ROVU_CHECK(st != nullptr, "send on an empty sender");
    size_t done = 0;
    size_t need = 1;  // at first, whatever fits
    bool open = true;
    while (done < items.size()) {
      {
        std::lock_guard l(st->mu);
        if (st->closed || !st->receiver_alive) {
          open = false;
          break;
        }
        if (st->capacity - st->items.size() >= need) {
          while (done < items.size() && st->items.size() < st->capacity)
            st->items.push_back(std::move(items[done++]));
          st->recv_waiters.wake_all();
        }
      }
      if (done == items.size()) break;
      // Then room for the rest, or for half the channel: a run goes on in a
      // few large steps instead of one wake-up for each item taken.
      need = std::min(items.size() - done, std::max<size_t>(1, st->capacity / 2));
      if (auto ec = co_await detail::wait_for_room(st, need)) {
        items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(done));
        throw std::system_error(ec);
      }
    }
    items.clear();
    co_return open;
  }

  // Never waits; moves the item out only when it was sent.
  TrySend try_send(T& item) {
    std::lock_guard l(st_->mu);
    if (st_->closed || !st_->receiver_alive) return TrySend::closed;
    if (st_->items.size() >= st_->capacity) return TrySend::full;
    st_->items.push_back(std::move(item));
    st_->recv_waiters.wake_all();
    return TrySend::sent;
  }

  // Never waits; moves out the leading items that fit, under one lock and
  // one wake-up, erases them from `items` and says how many went. Closed
  // when the receiver is gone (nothing is moved).
  TrySend try_send_many(std::vector<T>& items, size_t& sent) {
    sent = 0;
    std::lock_guard l(st_->mu);
    if (st_->closed || !st_->receiver_alive) return TrySend::closed;
    while (sent < items.size() && st_->items.size() < st_->capacity)
      st_->items.push_back(std::move(items[sent++]));
    items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(sent));
    if (sent > 0) st_->recv_waiters.wake_all();
    return items.empty() ? TrySend::sent : TrySend::full;
  }

  bool is_closed() const {
    std::lock_guard l(st_->mu);
    return st_->closed || !st_->receiver_alive;
  }

  // Completes when the receiver is gone or the channel was closed.
  asio::awaitable<void> wait_closed() {
    auto st = st_;
    std::error_code ec;
    co_await detail::async_wait_until(
        st, st->mu, st->close_waiters, [s = st.get()] { return s->closed || !s->receiver_alive; },
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw std::system_error(ec);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!st_) return;
    detail::Ring<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard l(st_->mu);
      st_->receiver_alive = false;
      dropped = std::exchange(st_->items, detail::Ring<T>());
      st_->wake_senders();
      st_->close_waiters.wake_all();
    }
    st_.reset();
  }
  explicit operator bool() const { return st_ != nullptr; }

  // The next item, or none once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    ROVU_CHECK(st != nullptr, "recv on an empty receiver");
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (finished()) co_return std::nullopt;
      if (auto ec = co_await detail::wait_for_item(st)) throw std::system_error(ec);
    }
  }

  // Waits for at least one item and appends up to `max` waiting items to
  // `out`; false once every sender is gone and the queue is drained.
  asio::awaitable<bool> recv_many(std::vector<T>& out, size_t max) {
    auto st = st_;
    ROVU_CHECK(st != nullptr, "recv on an empty receiver");
    ROVU_CHECK(max > 0, "recv_many of no items");
    for (;;) {
      {
        std::lock_guard l(st->mu);
        if (!st->items.empty()) {
          const size_t n = std::min(max, st->items.size());
          for (size_t i = 0; i < n; ++i) {
            out.push_back(std::move(st->items.front()));
            st->items.pop_front();
          }
          st->room_freed();
          co_return true;
        }
        if (st->senders == 0 || st->closed) co_return false;
      }
      if (auto ec = co_await detail::wait_for_item(st)) throw std::system_error(ec);
    }
  }

  // Completes when an item is waiting or none can come any more; takes
  // nothing, so it is the safe operand of a race (`||`) between sources.
  asio::awaitable<void> wait_ready() {
    auto st = st_;
    if (auto ec = co_await detail::wait_for_item(st)) throw std::system_error(ec);
  }

  std::optional<T> try_recv() {
    std::lock_guard l(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->room_freed();
    return v;
  }

  // True when no item can arrive any more.
  bool finished() const {
    std::lock_guard l(st_->mu);
    return st_->items.empty() && (st_->senders == 0 || st_->closed);
  }
  bool is_empty() const {
    std::lock_guard l(st_->mu);
    return st_->items.empty();
  }
  // Refuses further sends; queued items can still be received.
  void close() {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    st_->recv_waiters.wake_all();
    st_->wake_senders();
    st_->close_waiters.wake_all();
  }
  // Senders alive, as counted on the receiving side.
  size_t sender_count() const {
    std::lock_guard l(st_->mu);
    return st_->senders;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel holding at most `capacity` (>= 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  ROVU_CHECK(capacity > 0, "channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A one-shot reply: at most one value; the receiver gets none when the
// sender is dropped without sending.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  // False when the receiver is gone; never waits (the slot is free).
  bool send(T value) {
    if (!s_) return false;
    auto r = s_.try_send(value);
    s_.reset();
    return r == TrySend::sent;
  }
  bool is_closed() const { return !s_ || s_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  Sender<T> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}
  asio::awaitable<std::optional<T>> recv() { co_return co_await r_.recv(); }
  std::optional<T> try_recv() { return r_.try_recv(); }

 private:
  Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [s, r] = channel<T>(1);
  return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

}  // namespace rovuvirod::common::async

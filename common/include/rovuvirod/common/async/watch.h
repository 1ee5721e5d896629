// A watch cell: one value read under a shared lock and replaced under an
// exclusive lock; every replacement bumps a version and wakes the observers,
// who see the latest value (intermediate ones may be skipped).
// Thread-safe; shared by reference counting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/common/async/wait_queue.h"

namespace rovuvirod::common::async {

template <class T>
class WatchCell : public std::enable_shared_from_this<WatchCell<T>> {
 public:
  template <class... Args>
  explicit WatchCell(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Runs fn(const T&) under the shared lock.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock l(rw_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

  // Runs fn(T&) under the exclusive lock; wakes observers afterwards when
  // fn returns true (or returns void).
  template <class Fn>
  decltype(auto) modify(Fn&& fn) {
    using R = decltype(fn(value_));
    if constexpr (std::is_void_v<R>) {
      {
        std::unique_lock l(rw_);
        fn(value_);
      }
      notify();
    } else {
      R r = [&] {
        std::unique_lock l(rw_);
        return fn(value_);
      }();
      notify_if(r);
      return r;
    }
  }

  // Exclusive access without waking anyone (for callers that wake later).
  std::unique_lock<std::shared_mutex> lock_exclusive() { return std::unique_lock(rw_); }
  T& value_unlocked() { return value_; }

  void notify() {
    std::lock_guard l(mu_);
    ++version_;
    waiters_.wake_all();
  }
  uint64_t version() const {
    std::lock_guard l(mu_);
    return version_;
  }
  // Observers see the cell as gone: pending and later waits return false.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    waiters_.wake_all();
  }

  // Waits for a version after `seen`; false when the cell was closed.
  asio::awaitable<bool> changed(uint64_t seen) {
    auto self = this->shared_from_this();
    std::error_code ec;
    co_await detail::async_wait_until(
        self, mu_, waiters_, [this, seen] { return closed_ || version_ != seen; },
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw std::system_error(ec);
    std::lock_guard l(mu_);
    co_return !closed_;
  }

 private:
  template <class R>
  void notify_if(const R& r) {
    if (static_cast<bool>(r)) notify();
  }

  mutable std::shared_mutex rw_;
  T value_;
  mutable std::mutex mu_;
  uint64_t version_ = 0;
  bool closed_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace rovuvirod::common::async

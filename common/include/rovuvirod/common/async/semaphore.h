// A counting semaphore for coroutine tasks: a task takes a permit, waiting
// while none is free, and gives it back by dropping it. Thread-safe; shared by
// reference counting.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "rovuvirod/common/async/wait_queue.h"

namespace rovuvirod::common::async {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(size_t permits) : free_(permits) {}

  // Held while it lives; move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      release();
      owner_ = std::move(o.owner_);
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    void release() {
      if (!owner_) return;
      {
        // One permit frees one waiter: waking them all would make every
        // release cost as much as there are waiters.
        std::lock_guard l(owner_->mu_);
        ++owner_->free_;
        owner_->waiters_.wake_one();
      }
      owner_.reset();
    }
    std::shared_ptr<Semaphore> owner_;
  };

  // A permit, waiting while none is free.
  asio::awaitable<Permit> acquire() {
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (free_ > 0) {
          --free_;
          co_return Permit(self);
        }
      }
      std::error_code ec;
      co_await detail::async_wait_until(
          self, mu_, waiters_, [this] { return free_ > 0; }, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw std::system_error(ec);
    }
  }

  size_t available() const {
    std::lock_guard l(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  size_t free_;
  detail::WaitQueue waiters_;
};

}  // namespace rovuvirod::common::async

// Parking of coroutine waiters on a mutex-guarded condition, the building
// block of the channels and watch cells.
//
// A waiter is parked under the owner's mutex only when its condition does not
// hold yet, so no wake-up is lost. Waking posts the waiter's completion to its
// own executor; the waiter then checks its condition again. Nothing but a
// wake-up travels, so a waiter that is cancelled (say, the losing side of an
// `||`) never takes an item with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace rovuvirod::common::async::detail {

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  // Posts the completion; called at most once.
  virtual void complete(std::error_code ec) = 0;
  uint64_t id = 0;
};

template <class Handler>
class Waiter final : public WaiterBase {
 public:
  explicit Waiter(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    auto work = std::move(work_);
    asio::post(work, [h = std::move(handler_), ec]() mutable {
      // Cleared on the waiter's own executor, where cancellation is emitted.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

// FIFO of parked waiters; guarded by its owner's mutex. It rarely holds
// more than one or two, and an empty one costs nothing to keep or to wake.
class WaitQueue {
 public:
  uint64_t push(std::unique_ptr<WaiterBase> w) {
    w->id = ++next_id_;
    uint64_t id = w->id;
    q_.push_back(std::move(w));
    return id;
  }
  std::unique_ptr<WaiterBase> remove(uint64_t id) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if ((*it)->id == id) {
        auto w = std::move(*it);
        q_.erase(it);
        return w;
      }
    }
    return nullptr;
  }
  // Completes every parked waiter (their conditions are checked again).
  void wake_all() {
    if (q_.empty()) return;
    auto q = std::move(q_);
    q_.clear();
    for (auto& w : q) w->complete({});
  }
  void wake_one() {
    if (q_.empty()) return;
    auto w = std::move(q_.front());
    q_.erase(q_.begin());
    w->complete({});
  }
  bool empty() const { return q_.empty(); }

 private:
  std::vector<std::unique_ptr<WaiterBase>> q_;
  uint64_t next_id_ = 0;
};

// Waits until `ready()` holds (checked under `mu`), parking in `queue`.
// Completes with operation_aborted when cancelled while parked.
// `owner` keeps the mutex and queue alive while a canceller may run.
template <class Token, class Owner, class Ready>
auto async_wait_until(std::shared_ptr<Owner> owner, std::mutex& mu, WaitQueue& queue, Ready ready,
                      Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [owner = std::move(owner), &mu, &queue, ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          Waiter<decltype(handler)>(std::move(handler)).complete({});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        uint64_t id = queue.push(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        if (slot.is_connected()) {
          slot.assign([owner, &mu, &queue, id](asio::cancellation_type) {
            std::unique_ptr<WaiterBase> w;
            {
              std::lock_guard l(mu);
              w = queue.remove(id);
            }
            if (w) w->complete(asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace rovuvirod::common::async::detail

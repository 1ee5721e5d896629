// Blocking hand-over between threads (for code outside the Asio runtime):
// an unbounded multi-producer, single-consumer channel whose receiver learns
// when every sender is gone, and the condition its timed waits use, which
// waits on a common::Clock so that tests move time instead of waiting for it.
//
// Sending never blocks. Receiving blocks until a message arrives, every
// sender is gone (messages queued before that are still received), a
// deadline passes or a stop is requested. The receiver's end makes later
// sends fail and drops what is queued.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "rovuvirod/common/clock.h"

namespace rovuvirod::common {

// A condition variable for waits on a Clock. The waiters' mutex is the
// caller's; notify_all() must be called with it held.
class ClockCondition {
 public:
  // Releases `lock` and waits until notify_all(), `deadline` (none: no limit)
  // or `stop`; takes the lock again. False only when the deadline passed.
  // May wake without cause: callers wait in a loop on their own condition.
  bool wait_until(std::unique_lock<std::mutex>& lock, Clock& clock, std::optional<Clock::SteadyTime> deadline,
                  std::stop_token stop = {}) {
    std::stop_source wake;
    waiters_.push_back(&wake);
    bool in_time = true;
    {
      std::stop_callback relay(stop, [&wake] { wake.request_stop(); });
      lock.unlock();
      if (deadline) {
        in_time = !clock.sleep_until(*deadline, wake.get_token());
      } else {
        while (clock.sleep_for(std::chrono::hours(1), wake.get_token())) {
        }
      }
      lock.lock();
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &wake));
    return in_time;
  }

  void notify_all() {
    for (std::stop_source* w : waiters_) w->request_stop();
  }

 private:
  std::vector<std::stop_source*> waiters_;
};

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex lock;
  std::condition_variable ready;  // untimed receives
  ClockCondition changed;         // receives on a clock
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiving = true;

  void notify() {
    ready.notify_all();
    changed.notify_all();
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ChannelSender(const ChannelSender& other) : core_(other.core_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // False when the receiver is gone (the message is dropped) or this sender
  // is empty.
  bool send(T message) {
    if (!core_) return false;
    std::lock_guard guard(core_->lock);
    if (!core_->receiving) return false;
    core_->queue.push_back(std::move(message));
    core_->notify();
    return true;
  }
  // Lets go of the channel; the last sender's reset tells the receiver.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard guard(core_->lock);
      --core_->senders;
      core_->notify();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard guard(core_->lock);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  enum class Received : uint8_t { item, closed, timed_out, stopped };

  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next message; none once the channel is empty and every sender gone.
  std::optional<T> receive() {
    std::unique_lock guard(core_->lock);
    core_->ready.wait(guard, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take();
  }

  // Waits for the next message on `clock` until `deadline` (none: no limit)
  // or `stop`.
  Received receive(Clock& clock, std::optional<Clock::SteadyTime> deadline, T& out,
                   std::stop_token stop = {}) {
    std::unique_lock guard(core_->lock);
    for (;;) {
      if (auto message = take()) {
        out = std::move(*message);
        return Received::item;
      }
      if (core_->senders == 0) return Received::closed;
      if (stop.stop_requested()) return Received::stopped;
      if (deadline && clock.steady_now() >= *deadline) return Received::timed_out;
      core_->changed.wait_until(guard, clock, deadline, stop);
    }
  }

  // Stops accepting messages and drops the queued ones.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock: a message may hold a sender
    std::lock_guard guard(core_->lock);
    core_->receiving = false;
    dropped.swap(core_->queue);
  }

 private:
  std::optional<T> take() {
    if (core_->queue.empty()) return std::nullopt;
    T message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return message;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace rovuvirod::common

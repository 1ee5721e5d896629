// Blocking hand-over between the desktop's threads, with every wait timed by
// a common::Clock so that tests move time instead of waiting for it:
// a condition that clock waits can be woken by, an unbounded channel whose
// receiver learns when every sender is gone, a parker for long-running loops
// and a write-once cell.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "rovuvirod/common/clock.h"

namespace rovuvirod::desktop {

using SteadyTime = common::Clock::SteadyTime;

// A condition variable for waits on a common::Clock. The waiters' mutex is
// the caller's; notify_all() must be called with it held.
class ClockCondition {
 public:
  // Releases `lock` and waits until notify_all(), `deadline` (none: no limit)
  // or `stop`; takes the lock again. False only when the deadline passed.
  // May wake without cause: callers wait in a loop on their own condition.
  bool wait_until(std::unique_lock<std::mutex>& lock, common::Clock& clock,
                  std::optional<SteadyTime> deadline, std::stop_token stop = {}) {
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

// An unbounded channel with one sender and one receiver, each movable
// between threads. Dropping the sender closes the channel: the receiver
// takes what is queued and then learns that nothing more comes.
template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    ClockCondition changed;
    std::deque<T> items;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is gone (the item is dropped).
    bool send(T item) {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(item));
      s_->changed.notify_all();
      return true;
    }

   private:
    void close() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
      s_->changed.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  enum class Received : uint8_t { item, closed, timed_out, stopped };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
    }

    // Waits for the next item until `deadline` (none: no limit).
    Received receive(common::Clock& clock, std::optional<SteadyTime> deadline, T& out,
                     std::stop_token stop = {}) {
      std::unique_lock lock(s_->mutex);
      for (;;) {
        if (!s_->items.empty()) {
          out = std::move(s_->items.front());
          s_->items.pop_front();
          return Received::item;
        }
        if (s_->sender_gone) return Received::closed;
        if (stop.stop_requested()) return Received::stopped;
        if (deadline && clock.steady_now() >= *deadline) return Received::timed_out;
        s_->changed.wait_until(lock, clock, deadline, stop);
      }
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// Lets a long-running loop sleep until its time is up or another thread
// wakes it. A wake that comes while the loop is not parked makes its next
// park return at once (one wake is kept, not counted).
class Parker {
 public:
  // True when woken (or stopped), false when the time ran out.
  bool park_for(common::Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    const SteadyTime deadline =
        clock.steady_now() + std::chrono::duration_cast<SteadyTime::duration>(duration);
    while (!woken_ && !stop.stop_requested())
      if (!changed_.wait_until(lock, clock, deadline, stop)) return false;
    woken_ = false;
    return true;
  }

  void unpark() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  ClockCondition changed_;
  bool woken_ = false;
};

// A value set at most once; later sets are dropped.
template <class T>
class WriteOnce {
 public:
  // True when this call set the value.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace rovuvirod::desktop

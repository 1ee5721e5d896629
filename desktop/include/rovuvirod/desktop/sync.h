// Waits and hand-overs between the desktop's threads beside common's
// channel: a parker for long-running loops, timed on a common::Clock so that
// tests move time instead of waiting for it, and a write-once cell.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "rovuvirod/common/blocking_channel.h"
#include "rovuvirod/common/clock.h"

namespace rovuvirod::desktop {

using SteadyTime = common::Clock::SteadyTime;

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
  common::ClockCondition changed_;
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

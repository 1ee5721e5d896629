#include "rovuvirod/common/clock.h"

namespace rovuvirod::common {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool do_sleep_until(SteadyTime deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Returns early only when stop is requested.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)),
                  SteadyTime(std::chrono::hours(1000))) {}

ManualClock::ManualClock(WallTime wall, SteadyTime steady) : wall_(wall), steady_(steady) {}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(duration);
  }
  changed_.notify_all();
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

bool ManualClock::do_sleep_until(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (auto_advance_ && steady_ < deadline) {
    wall_ += deadline - steady_;
    steady_ = deadline;
  }
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

}  // namespace rovuvirod::common

// The clock that every timeout, deadline and back-off in the system goes
// through, so that tests can move time instead of waiting for it.
//
// A Clock has a wall time (for timestamps) and a steady time (for durations
// and deadlines); sleeping waits on the steady time and can be cut short by a
// std::stop_token. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace rovuvirod::common {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Blocks until steady_now() reaches `deadline` (true) or `stop` is requested
  // first (false).
  bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) { return do_sleep_until(deadline, stop); }
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    return do_sleep_until(steady_now() + duration, stop);
  }

 protected:
  virtual bool do_sleep_until(SteadyTime deadline, std::stop_token stop) = 0;
};

// The operating system's clocks; one instance for the process.
Clock& real_clock();

// A clock for tests that moves only when told. Sleepers wake when advance()
// carries the steady time to their deadline; with auto-advance, a sleep moves
// the clock to its deadline at once (for single-threaded tests).
class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time and an arbitrary steady time.
  ManualClock();
  ManualClock(WallTime wall, SteadyTime steady);

  WallTime now() const override;
  SteadyTime steady_now() const override;

  // Moves the wall and the steady time forward together.
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall time alone (a clock change), leaving the steady time.
  void set_wall(WallTime wall);
  void set_auto_advance(bool on);

  // Threads asleep in sleep_until now, and a wait until there are `count` of them.
  size_t sleepers() const;
  void wait_for_sleepers(size_t count) const;

 protected:
  bool do_sleep_until(SteadyTime deadline, std::stop_token stop) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  SteadyTime steady_;
  size_t sleepers_ = 0;
  bool auto_advance_ = false;
};

}  // namespace rovuvirod::common

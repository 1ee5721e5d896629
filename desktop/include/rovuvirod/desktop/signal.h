// A notification between parts that do not know each other: the part that
// sees a change raises it, the parts that care listen. Listeners are added
// while the program's object graph is built and stay for its life.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace rovuvirod::desktop {

class Signal {
 public:
  void listen(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

  // Calls every listener on this thread, in the order they were added, with
  // no lock held; nothing when none listens.
  void raise() const {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace rovuvirod::desktop

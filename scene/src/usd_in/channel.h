// An unbounded multi-producer, single-consumer channel between two threads:
// sending never blocks; receiving blocks until a message arrives or every
// sender is gone (messages queued before that are still received).
//
// Ownership: senders and the receiver share the channel's state; the last
// sender's end disconnects it, the receiver's end makes later sends fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rovuvirod::scene::usd_in {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiving = true;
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

  // False when the receiver is gone (the message is dropped) or this
  // sender is empty.
  bool send(T message) {
    if (!core_) return false;
    {
      std::lock_guard guard(core_->lock);
      if (!core_->receiving) return false;
      core_->queue.push_back(std::move(message));
    }
    core_->ready.notify_one();
    return true;
  }
  void reset() {
    if (!core_) return;
    {
      std::lock_guard guard(core_->lock);
      --core_->senders;
    }
    core_->ready.notify_all();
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
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next message; none once the channel is empty and disconnected.
  std::optional<T> receive() {
    std::unique_lock guard(core_->lock);
    core_->ready.wait(guard, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return message;
  }
  // Stops accepting messages and drops the queued ones.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(core_->lock);
      core_->receiving = false;
      dropped.swap(core_->queue);
    }
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace rovuvirod::scene::usd_in

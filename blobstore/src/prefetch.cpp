#include "prefetch.h"

#include <pthread.h>

namespace rovuvirod::blobstore {

Prefetch::Prefetch(std::shared_ptr<const File> file, uint64_t start, uint64_t end, size_t block, size_t depth)
    : file_(std::move(file)), start_(start), end_(end), block_(block), depth_(depth) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "blob-prefetch");
    run();
  });
}

Prefetch::~Prefetch() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  taken_.notify_one();
  thread_.join();
}

void Prefetch::run() {
  for (uint64_t at = start_; at < end_;) {
    {
      std::unique_lock l(mu_);
      taken_.wait(l, [&] { return stop_ || queue_.size() < depth_; });
      if (stop_) break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block_, end_ - at));
    auto buf = ByteBuffer::recycled(want);
    auto got = file_->read_at(at, buf.span(0, want));
    const bool go_on = got && *got == want;
    {
      std::lock_guard l(mu_);
      if (got) {
        queue_.push_back(Block{at, buf.share(0, *got)});
      } else {
        queue_.push_back(std::unexpected(std::move(got).error()));
      }
    }
    ready_.notify_one();
    if (!go_on) break;
    at += want;
  }
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  ready_.notify_one();
}

common::Result<std::optional<Prefetch::Block>> Prefetch::next() {
  std::unique_lock l(mu_);
  ready_.wait(l, [&] { return done_ || !queue_.empty(); });
  if (queue_.empty()) return std::optional<Block>();
  auto front = std::move(queue_.front());
  queue_.pop_front();
  l.unlock();
  taken_.notify_one();
  if (!front) return std::unexpected(std::move(front).error());
  return std::optional<Block>(std::move(*front));
}

}  // namespace rovuvirod::blobstore

/*
 * Hands out the blocks of a file range in order while a worker thread reads ahead. run() waits
 * until the queue has room, read_one() reads one block and queues it or its error, and next()
 * takes the front and wakes the worker. One mutex guards the queue with the done and stop flags. A
 * failed or short read ends the sequence.
 */
#include "prefetch.h"

#include <system_error>

#include "rovuvirod/common/thread.h"

namespace rovuvirod::blobstore {

Prefetch::Prefetch(std::shared_ptr<const StoreFile> file, uint64_t start, uint64_t end, size_t block,
                   size_t depth)
    : file_(std::move(file)), end_(end), block_(block), depth_(depth), at_(start), done_(start >= end) {
  try {
    thread_ = common::start_named_thread("blob-prefetch", [this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: next() reads each block itself.
  }
}

Prefetch::~Prefetch() {
  {
    std::lock_guard l(mu_);
    // Set under the lock, so the worker cannot test it and then miss the wake-up just before it
    // sleeps.
    stop_ = true;
  }
  taken_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// False once nothing follows the block read.
bool Prefetch::read_one() {
  // The last block is cut at end_: the range 0 to 10 in blocks of 4 reads 4, 4 and 2 bytes.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(block_, end_ - at_));
  auto buf = ByteBuffer::recycled(want);
  auto got = file_->read_at(at_, buf.span(0, want));
  const bool go_on = got && *got == want;
  {
    std::lock_guard l(mu_);
    if (got) {
      queue_.push_back(Block{at_, buf.share(0, *got)});
    } else {
      queue_.push_back(std::unexpected(std::move(got).error()));
    }
    at_ += want;
    if (!go_on || at_ >= end_) done_ = true;
  }
  ready_.notify_one();
  return go_on;
}

void Prefetch::run() {
  while (at_ < end_) {
    {
      std::unique_lock l(mu_);
      taken_.wait(l, [&] { return stop_ || queue_.size() < depth_; });
      if (stop_) break;
    }
    if (!read_one()) break;
  }
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  ready_.notify_one();
}

common::Result<std::optional<Prefetch::Block>> Prefetch::next() {
  if (!thread_.joinable() && !done_ && at_ < end_) (void)read_one();
  std::unique_lock l(mu_);
  ready_.wait(l, [&] { return done_ || !queue_.empty(); });
  // done_ can be set while blocks are still queued, so the end is reported only once the queue is
  // empty.
  if (queue_.empty()) return std::optional<Block>();
  auto front = std::move(queue_.front());
  queue_.pop_front();
  l.unlock();
  taken_.notify_one();
  if (!front) return std::unexpected(std::move(front).error());
  return std::optional<Block>(std::move(*front));
}

}  // namespace rovuvirod::blobstore

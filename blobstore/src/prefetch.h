// Sequential reads of a file on a thread of their own, a few blocks ahead of
// the one reader that takes them. A long pass over a blob (an import's
// hashing, an export) then costs the slower of reading and hashing instead
// of their sum: the copy out of the page cache runs beside the hashing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "file_io.h"
#include "rovuvirod/blobstore/bytes.h"

namespace rovuvirod::blobstore {

class Prefetch {
 public:
  struct Block {
    uint64_t offset = 0;
    Bytes bytes;  // shorter than asked for only where the file ends
  };

  // Reads [start, end) of `file` in blocks of `block` bytes, at most `depth`
  // of them waiting to be taken.
  Prefetch(std::shared_ptr<const StoreFile> file, uint64_t start, uint64_t end, size_t block, size_t depth);
  // Stops the reads and waits for the thread.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The next block in file order; none after the last one (or after a short
  // one); the read's error where a read failed.
  common::Result<std::optional<Block>> next();

 private:
  void run();
  bool read_one();

  std::shared_ptr<const StoreFile> file_;
  const uint64_t end_;
  const size_t block_, depth_;
  uint64_t at_;  // the next block's offset; the reading thread's alone
  std::mutex mu_;
  std::condition_variable taken_, ready_;
  std::deque<common::Result<Block>> queue_;
  bool done_;  // nothing more is queued
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace rovuvirod::blobstore

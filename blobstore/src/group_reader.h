// A file's chunk groups (the 16 KiB leaves of a blob's stored tree), read
// and hashed by the asking thread and one helper together: each group's
// chaining value, and for an export its bytes.
//
// Both take runs of groups in turn, read a run into a buffer and hash it at
// once, while the bytes are still in their core's cache, as a single-threaded
// hasher does (a read-ahead thread instead hands every byte to another core,
// and the hashing then waits on memory); two runs go in the time of one.
// Groups are worked out a window at a time: when the asker reaches a window
// it joins in on what is left of it and waits for the rest, then hands the
// next window to the helper, which works on it while the asker goes through
// this one (walking the tree, sending items). The runs are handed out one at
// a time, so a helper that the system runs late takes fewer of them instead
// of holding up the rest; memory stays small whatever the file's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "file_io.h"
#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/blobstore/outboard.h"

namespace rovuvirod::blobstore {

class GroupReader final : public GroupSource {
 public:
  // The first `size` bytes of `file`. With `keep_bytes`, each run is read
  // into a buffer of its own, which the groups' bytes then share (otherwise
  // each thread reuses one buffer and only the values are kept).
  GroupReader(std::shared_ptr<const File> file, uint64_t size, bool keep_bytes);
  // Stops the helper and waits for it.
  ~GroupReader() override;
  GroupReader(const GroupReader&) = delete;
  GroupReader& operator=(const GroupReader&) = delete;

  // The non-root chaining value of group `group` (its bytes at group ×
  // 16 KiB, the last one possibly short), or the read's error for it and
  // every group after it (a file that ends early fails at its first group
  // that is not whole). Asked for in increasing order, each window is read
  // once.
  common::Result<Hash> value(uint64_t group);
  // The same with the group's bytes (empty unless `keep_bytes`).
  common::Result<Group> group(uint64_t group) override;

 private:
  struct Window {
    uint64_t first = 0;  // its first group
    uint64_t runs = 0, taken = 0, done = 0;
    std::vector<Hash> values;
    std::vector<Bytes> bytes;  // per run, with `keep_bytes`
  };

  // Makes `group`'s window the current one, complete.
  common::Status fill_for(uint64_t group);
  // Waits for the runs in flight in the slot, then makes it the window at
  // `first`. Under the lock.
  void set_up(std::unique_lock<std::mutex>& l, size_t slot, uint64_t first);
  // One run of the window; records the first group that could not be read.
  void do_run(Window& w, uint64_t run, std::vector<uint8_t>& buffer);
  void help();

  std::shared_ptr<const File> file_;
  const uint64_t size_, groups_;
  const bool keep_bytes_;
  const uint64_t window_runs_, window_groups_;
  std::mutex mu_;
  std::condition_variable start_, finished_;
  Window slots_[2];
  size_t current_ = 0;  // the slot being asked from, once `ready_`
  bool ready_ = false;
  std::optional<size_t> ahead_;  // the slot the helper takes runs of
  bool stop_ = false;
  std::optional<common::Error> error_;  // the read error at group failed_at_
  uint64_t failed_at_ = 0;
  std::vector<uint8_t> buffer_;  // the asking thread's, without `keep_bytes`
  std::thread helper_;
};

}  // namespace rovuvirod::blobstore

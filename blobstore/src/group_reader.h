// A file's chunk groups (the 16 KiB leaves of a blob's stored tree), read
// and hashed by the asking thread and one helper together: each group's
// chaining value, and for an export its bytes.
//
// Both take runs of groups in file order, read a run into a buffer and hash
// it at once, while the bytes are still in their core's cache, as a
// single-threaded hasher does (a read-ahead thread instead hands every byte
// to another core, and the hashing then waits on memory); two runs go in the
// time of one. The runs done wait in a ring of a few runs ahead of the
// asker. The helper takes the next run whenever the ring has room; the
// asker, when the run it needs is not done yet, takes the next runs itself
// instead of waiting, so neither side sleeps while there is work and the
// ring stays short (kept bytes come back from the pool while still in the
// cache). A helper that found the ring full is woken only once half of it is
// free again, so a slow reader of the groups costs few wake-ups.
#pragma once

#include <array>
#include <atomic>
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
  GroupReader(std::shared_ptr<const StoreFile> file, uint64_t size, bool keep_bytes);
  // Stops the helper and waits for it.
  ~GroupReader() override;
  GroupReader(const GroupReader&) = delete;
  GroupReader& operator=(const GroupReader&) = delete;

  // The non-root chaining value of group `group` (its bytes at group ×
  // 16 KiB, the last one possibly short), or the read's error for it and
  // every group after it (a file that ends early fails at its first group
  // that is not whole). Asked for in increasing order, each run is read
  // once; asking for an earlier group or skipping ahead starts the reads
  // again from there.
  common::Result<Hash> value(uint64_t group);
  // The same with the group's bytes (empty unless `keep_bytes`).
  common::Result<Group> group(uint64_t group) override;

  static constexpr uint64_t kRunGroups = 16;

 private:
  struct Slot {
    uint64_t run = UINT64_MAX;  // the run it holds
    bool done = false;          // its values (and bytes) are in
    std::array<Hash, kRunGroups> values;
    Bytes bytes;  // with `keep_bytes`
  };

  // The slot of `group`'s run, done.
  common::Result<const Slot*> fill_for(uint64_t group);
  // Under the lock: whether the next run may be taken.
  bool can_take() const { return next_ < runs_ && next_ < base_ + ring_; }
  // Under the lock: takes the next run, does it without the lock.
  void take_and_do(std::unique_lock<std::mutex>& l, ByteBuffer& buffer);
  // Reads and hashes one run into its slot; records the first group that
  // could not be read.
  void do_run(Slot& slot, uint64_t run, ByteBuffer& buffer);
  void help();

  std::shared_ptr<const StoreFile> file_;
  const uint64_t size_, groups_, runs_;
  const bool keep_bytes_;
  const uint64_t ring_;  // runs held at most
  std::mutex mu_;
  std::condition_variable start_, done_;
  std::vector<Slot> slots_;  // run r in slot r % ring_
  uint64_t base_ = 0;        // the first run the asker may still ask for
  uint64_t next_ = 0;        // the next run to take
  size_t in_flight_ = 0;     // runs taken and not done
  bool helper_idle_ = false, asker_waits_ = false, stop_ = false;
  std::optional<common::Error> error_;  // the read error at group failed_at_
  // The first group that failed (none: the most); read without the lock.
  std::atomic<uint64_t> failed_at_{UINT64_MAX};
  // The asker's own: the run it last had, done, and its slot.
  uint64_t current_ = UINT64_MAX;
  const Slot* current_slot_ = nullptr;
  ByteBuffer buffer_;  // the asking thread's, without `keep_bytes`
  std::thread helper_;
};

}  // namespace rovuvirod::blobstore

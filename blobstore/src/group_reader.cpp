#include "group_reader.h"

#include <algorithm>
#include <system_error>

#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/crypto/blake3.h"

namespace rovuvirod::blobstore {

namespace {

// A run: 16 groups, 256 KiB, read at once. The ring: 64 runs (16 MiB) of
// values only; 8 runs (2 MiB) of kept bytes, so that the few buffers a
// stream keeps in flight come back from the pool while still in the cache
// (a copy into a buffer that is not costs a tenth more).
constexpr uint64_t kRunGroups = GroupReader::kRunGroups;
constexpr uint64_t kRunBytes = kRunGroups * kGroupSize;
constexpr uint64_t kValueRing = 64;
constexpr uint64_t kBytesRing = 8;

}  // namespace

GroupReader::GroupReader(std::shared_ptr<const StoreFile> file, uint64_t size, bool keep_bytes)
    : file_(std::move(file)),
      size_(size),
      groups_(size / kGroupSize + (size % kGroupSize != 0)),
      runs_((groups_ + kRunGroups - 1) / kRunGroups),
      keep_bytes_(keep_bytes),
      ring_(keep_bytes ? kBytesRing : kValueRing),
      slots_(ring_),
      buffer_(keep_bytes ? ByteBuffer() : ByteBuffer::recycled(kRunBytes)) {
  if (runs_ <= 1) return;  // one run: nothing to share
  try {
    helper_ = common::start_named_thread("blob-hash", [this] { help(); });
  } catch (const std::system_error&) {
    // No thread to be had: the asking thread does every run.
  }
}

GroupReader::~GroupReader() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  start_.notify_one();
  if (helper_.joinable()) helper_.join();
}

common::Result<Hash> GroupReader::value(uint64_t group) {
  const Slot* s = ROVU_TRY(fill_for(group));
  return s->values[static_cast<size_t>(group % kRunGroups)];
}

common::Result<GroupSource::Group> GroupReader::group(uint64_t group) {
  const Slot* s = ROVU_TRY(fill_for(group));
  const size_t index = static_cast<size_t>(group % kRunGroups);
  Group g{{}, s->values[index]};
  if (keep_bytes_) {
    const size_t at = index * static_cast<size_t>(kGroupSize);
    g.bytes = s->bytes.slice(at, std::min<size_t>(static_cast<size_t>(kGroupSize), s->bytes.size() - at));
  }
  return g;
}

common::Result<const GroupReader::Slot*> GroupReader::fill_for(uint64_t group) {
  if (group >= groups_) return io::fail(io::kInvalidInput, "group past the end of the data");
  const uint64_t run = group / kRunGroups;
  // Within the run the asker holds, no lock: it is done, and no run is
  // taken into its slot before the asker has moved past it.
  if (run == current_ && group < failed_at_.load(std::memory_order_acquire)) return current_slot_;
  std::unique_lock l(mu_);
  if (run < base_ || run > next_) {
    // Back to a run let go, or ahead of the reads: once the runs in flight
    // are in, the reads start again from this run.
    asker_waits_ = true;
    done_.wait(l, [&] { return in_flight_ == 0; });
    asker_waits_ = false;
    for (Slot& s : slots_) s = Slot();
    base_ = next_ = run;
  }
  base_ = run;  // the runs before it go back to the ring
  if (helper_idle_ && can_take() && base_ + ring_ - next_ >= std::max<uint64_t>(1, ring_ / 2))
    start_.notify_one();
  Slot& slot = slots_[static_cast<size_t>(run % ring_)];
  while (slot.run != run || !slot.done) {
    // Rather than wait for the helper's run, the next one.
    if (can_take()) {
      take_and_do(l, buffer_);
      continue;
    }
    asker_waits_ = true;
    done_.wait(l);
    asker_waits_ = false;
  }
  current_ = run;
  current_slot_ = &slot;
  if (error_ && group >= failed_at_.load(std::memory_order_relaxed)) return std::unexpected(*error_);
  return &slot;
}

void GroupReader::take_and_do(std::unique_lock<std::mutex>& l, ByteBuffer& buffer) {
  const uint64_t run = next_++;
  Slot& slot = slots_[static_cast<size_t>(run % ring_)];
  slot.run = run;
  slot.done = false;
  slot.bytes = Bytes();  // the run before goes back to the pool once unused
  ++in_flight_;
  l.unlock();
  do_run(slot, run, buffer);
  l.lock();
  slot.done = true;
  --in_flight_;
}

void GroupReader::do_run(Slot& slot, uint64_t run, ByteBuffer& buffer) {
  const uint64_t first = run * kRunGroups;
  const uint64_t last = std::min(first + kRunGroups, groups_);
  const uint64_t offset = first * kGroupSize;
  const size_t len = static_cast<size_t>(std::min(last * kGroupSize, size_) - offset);
  std::span<uint8_t> bytes;
  std::optional<ByteBuffer> kept;
  if (keep_bytes_) {
    kept = ByteBuffer::recycled(len);
    bytes = kept->span(0, len);
  } else {
    bytes = buffer.span(0, len);
  }
  // A file that ends early (it may have been cut since it was imported)
  // fails at its first group that is not whole.
  auto got = file_->read_at(offset, bytes);
  size_t n = static_cast<size_t>(last - first);
  std::optional<common::Error> error;
  if (!got) {
    n = 0;
    error = std::move(got).error();
  } else if (*got < len) {
    n = *got / kGroupSize;
    error = io::fail(io::kUnexpectedEof, "failed to fill whole buffer").error();
  }
  std::array<crypto::blake3::Subtree, kRunGroups> parts;
  std::array<crypto::blake3::Hash, kRunGroups> values;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = i * kGroupSize;
    parts[i] = {(first + i) * (kGroupSize / kChunkSize),
                std::span<const uint8_t>(bytes).subspan(at, std::min<size_t>(kGroupSize, len - at))};
  }
  crypto::blake3::hash_subtrees(std::span(parts).first(n), std::span(values).first(n));
  for (size_t i = 0; i < n; ++i) slot.values[i].bytes = values[i];
  if (kept) slot.bytes = kept->share(0, len);
  if (!error) return;
  std::lock_guard l(mu_);
  if (!error_ || first + n < failed_at_.load(std::memory_order_relaxed)) {
    error_ = std::move(error);
    failed_at_.store(first + n, std::memory_order_release);
  }
}

void GroupReader::help() {
  ByteBuffer buffer = keep_bytes_ ? ByteBuffer() : ByteBuffer::recycled(kRunBytes);
  std::unique_lock l(mu_);
  for (;;) {
    while (!stop_ && !can_take()) {
      helper_idle_ = true;
      start_.wait(l);
      helper_idle_ = false;
    }
    if (stop_) return;
    take_and_do(l, buffer);
    if (asker_waits_) done_.notify_one();
  }
}

}  // namespace rovuvirod::blobstore

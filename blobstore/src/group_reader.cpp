#include "group_reader.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/crypto/blake3.h"

namespace rovuvirod::blobstore {

namespace {

// A run: 16 groups, 256 KiB, read at once. A window: 64 runs (16 MiB) of
// values only; 8 runs (2 MiB) of kept bytes, so that the few buffers a
// stream keeps in flight come back from the pool while still in the cache
// (a copy into a buffer that is not costs as much again).
constexpr uint64_t kRunGroups = 16;
constexpr uint64_t kRunBytes = kRunGroups * kGroupSize;
constexpr uint64_t kValueWindowRuns = 64;
constexpr uint64_t kBytesWindowRuns = 8;

}  // namespace

GroupReader::GroupReader(std::shared_ptr<const File> file, uint64_t size, bool keep_bytes)
    : file_(std::move(file)),
      size_(size),
      groups_(size / kGroupSize + (size % kGroupSize != 0)),
      keep_bytes_(keep_bytes),
      window_runs_(keep_bytes ? kBytesWindowRuns : kValueWindowRuns),
      window_groups_(window_runs_ * kRunGroups),
      buffer_(keep_bytes ? 0 : kRunBytes) {
  for (Window& w : slots_) {
    w.values.resize(window_groups_);
    if (keep_bytes_) w.bytes.resize(window_runs_);
  }
  if (groups_ <= kRunGroups) return;  // one run: nothing to share
  try {
    helper_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "blob-hash");
      help();
    });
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
  ROVU_TRY(fill_for(group));
  const Window& w = slots_[current_];
  return w.values[static_cast<size_t>(group - w.first)];
}

common::Result<GroupSource::Group> GroupReader::group(uint64_t group) {
  ROVU_TRY(fill_for(group));
  const Window& w = slots_[current_];
  const uint64_t index = group - w.first;
  Group g{{}, w.values[static_cast<size_t>(index)]};
  if (keep_bytes_) {
    const Bytes& run = w.bytes[static_cast<size_t>(index / kRunGroups)];
    const size_t at = static_cast<size_t>(index % kRunGroups * kGroupSize);
    g.bytes = run.slice(at, std::min<size_t>(static_cast<size_t>(kGroupSize), run.size() - at));
  }
  return g;
}

common::Status GroupReader::fill_for(uint64_t group) {
  if (group >= groups_) return io::fail(io::kInvalidInput, "group past the end of the data");
  const uint64_t first = group - group % window_groups_;
  std::unique_lock l(mu_);
  if (!ready_ || slots_[current_].first != first) {
    // The window the helper was given ahead, or (at the start, or after a
    // jump) a window set up now; both of them work on it.
    const size_t other = 1 - current_;
    const bool ahead = ready_ && ahead_ == other && slots_[other].first == first;
    const size_t slot = ahead ? other : current_;
    if (!ahead) set_up(l, slot, first);
    ahead_ = slot;
    start_.notify_one();
    Window& w = slots_[slot];
    while (w.taken < w.runs) {
      const uint64_t run = w.taken++;
      l.unlock();
      do_run(w, run, buffer_);
      l.lock();
      ++w.done;
    }
    finished_.wait(l, [&] { return w.done == w.runs; });
    current_ = slot;
    ready_ = true;
    // The next window goes to the helper while this one is gone through.
    ahead_.reset();
    if (first + window_groups_ < groups_) {
      set_up(l, 1 - slot, first + window_groups_);
      ahead_ = 1 - slot;
      start_.notify_one();
    }
  }
  if (error_ && group >= failed_at_) return std::unexpected(*error_);
  return {};
}

void GroupReader::set_up(std::unique_lock<std::mutex>& l, size_t slot, uint64_t first) {
  Window& w = slots_[slot];
  finished_.wait(l, [&] { return w.done == w.taken; });
  w.first = first;
  w.runs = std::min(window_runs_, (groups_ - first + kRunGroups - 1) / kRunGroups);
  w.taken = w.done = 0;
  for (Bytes& b : w.bytes) b = Bytes();  // the runs before go back to the pool once unused
}

void GroupReader::do_run(Window& w, uint64_t run, std::vector<uint8_t>& buffer) {
  const uint64_t first = w.first + run * kRunGroups;
  const uint64_t last = std::min(first + kRunGroups, groups_);
  const uint64_t offset = first * kGroupSize;
  const size_t len = static_cast<size_t>(std::min(last * kGroupSize, size_) - offset);
  std::span<uint8_t> bytes;
  std::optional<ByteBuffer> kept;
  if (keep_bytes_) {
    kept = ByteBuffer::recycled(len);
    bytes = kept->span(0, len);
  } else {
    bytes = std::span(buffer).first(len);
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
  for (size_t i = 0; i < n; ++i) w.values[static_cast<size_t>(first + i - w.first)].bytes = values[i];
  if (kept) w.bytes[static_cast<size_t>(run)] = kept->share(0, len);
  if (!error) return;
  std::lock_guard l(mu_);
  if (!error_ || first + n < failed_at_) {
    error_ = std::move(error);
    failed_at_ = first + n;
  }
}

void GroupReader::help() {
  std::vector<uint8_t> buffer(keep_bytes_ ? 0 : kRunBytes);
  std::unique_lock l(mu_);
  for (;;) {
    start_.wait(l, [&] { return stop_ || (ahead_ && slots_[*ahead_].taken < slots_[*ahead_].runs); });
    if (stop_) return;
    Window& w = slots_[*ahead_];
    const uint64_t run = w.taken++;
    l.unlock();
    do_run(w, run, buffer);
    l.lock();
    ++w.done;
    finished_.notify_all();
  }
}

}  // namespace rovuvirod::blobstore

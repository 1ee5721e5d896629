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
  window_.values.resize(window_groups_);
  if (keep_bytes_) window_.bytes.resize(window_runs_);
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

common::Status GroupReader::fill_for(uint64_t group) {
  if (group >= groups_) return io::fail(io::kInvalidInput, "group past the end of the data");
  if (window_.runs == 0 || group < window_.first || group >= window_.first + window_groups_)
    fill(group - group % window_groups_);
  std::lock_guard l(mu_);
  if (error_ && group >= failed_at_) return std::unexpected(*error_);
  return {};
}

common::Result<Hash> GroupReader::value(uint64_t group) {
  ROVU_TRY(fill_for(group));
  return window_.values[static_cast<size_t>(group - window_.first)];
}

common::Result<GroupSource::Group> GroupReader::group(uint64_t group) {
  ROVU_TRY(fill_for(group));
  const uint64_t index = group - window_.first;
  Group g{{}, window_.values[static_cast<size_t>(index)]};
  if (keep_bytes_) {
    const Bytes& run = window_.bytes[static_cast<size_t>(index / kRunGroups)];
    const size_t at = static_cast<size_t>(index % kRunGroups * kGroupSize);
    g.bytes = run.slice(at, std::min<size_t>(static_cast<size_t>(kGroupSize), run.size() - at));
  }
  return g;
}

void GroupReader::fill(uint64_t first) {
  window_.first = first;
  window_.runs = std::min(window_runs_, (groups_ - first + kRunGroups - 1) / kRunGroups);
  for (Bytes& b : window_.bytes) b = Bytes();  // the runs before go back to the pool once unused
  next_run_.store(0);
  if (helper_.joinable()) {
    {
      std::lock_guard l(mu_);
      ++generation_;
      helper_busy_ = true;
    }
    start_.notify_one();
  }
  work(buffer_);
  if (helper_.joinable()) {
    std::unique_lock l(mu_);
    finished_.wait(l, [&] { return !helper_busy_; });
  }
}

void GroupReader::work(std::vector<uint8_t>& buffer) {
  for (;;) {
    const uint64_t run = next_run_.fetch_add(1);
    if (run >= window_.runs) return;
    if (!hash_run(run, buffer)) {
      // Every run before this one was taken before it and is finished by
      // whoever took it; none after it is needed.
      next_run_.store(window_.runs);
      return;
    }
  }
}

// False when a group of the run could not be read: the groups before it
// are hashed, and it is recorded as the first that fails (unless one before
// it failed already).
bool GroupReader::hash_run(uint64_t run, std::vector<uint8_t>& buffer) {
  const uint64_t first = window_.first + run * kRunGroups;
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
  for (size_t i = 0; i < n; ++i)
    window_.values[static_cast<size_t>(first + i - window_.first)].bytes = values[i];
  if (kept) window_.bytes[static_cast<size_t>(run)] = kept->share(0, len);
  if (!error) return true;
  std::lock_guard l(mu_);
  if (!error_ || first + n < failed_at_) {
    error_ = std::move(error);
    failed_at_ = first + n;
  }
  return false;
}

void GroupReader::help() {
  std::vector<uint8_t> buffer(keep_bytes_ ? 0 : kRunBytes);
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock l(mu_);
      start_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    work(buffer);
    {
      std::lock_guard l(mu_);
      helper_busy_ = false;
    }
    finished_.notify_one();
  }
}

}  // namespace rovuvirod::blobstore

#include "large_arrays.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>

namespace rovuvirod::usd::usdc {
namespace {

constexpr uintptr_t kPage = 4096;
// Pages whose residency one call asks about.
constexpr size_t kWindow = 4096;
// The least share of a block one thread faults in: below a few megabytes
// starting a thread costs more than it saves.
constexpr size_t kShareMin = size_t{4} << 20;

struct Run {
  uintptr_t from = 0, to = 0;
};

void populate(uintptr_t from, uintptr_t to) {
#ifdef MADV_POPULATE_WRITE
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
}

// The runs of pages in [start, end) that are not resident; the whole range
// where the system does not say.
std::vector<Run> absent_runs(uintptr_t start, uintptr_t end) {
  std::vector<Run> runs;
  auto add = [&](uintptr_t from, uintptr_t to) {
    if (from == to) return;
    if (!runs.empty() && runs.back().to == from) {
      runs.back().to = to;
    } else {
      runs.push_back({from, to});
    }
  };
  std::array<unsigned char, kWindow> resident;
  for (uintptr_t window = start; window < end;) {
    const size_t pages = std::min<size_t>(kWindow, (end - window) / kPage);
    const uintptr_t window_end = window + pages * kPage;
    if (::mincore(reinterpret_cast<void*>(window), window_end - window, resident.data()) != 0) {
      add(window, window_end);
    } else {
      for (size_t i = 0; i < pages;) {
        size_t j = i;
        while (j < pages && (resident[j] & 1) == 0) ++j;
        add(window + i * kPage, window + j * kPage);
        while (j < pages && (resident[j] & 1) != 0) ++j;
        i = j;
      }
    }
    window = window_end;
  }
  return runs;
}

// The bytes [skip, skip + bytes) of the runs laid end to end.
struct Share {
  const std::vector<Run>* runs = nullptr;
  size_t skip = 0, bytes = 0;

  void populate_all() const {
    size_t skip_left = skip, left = bytes;
    for (const Run& r : *runs) {
      if (left == 0) return;
      const size_t size = r.to - r.from;
      if (skip_left >= size) {
        skip_left -= size;
        continue;
      }
      const size_t take = std::min(size - skip_left, left);
      populate(r.from + skip_left, r.from + skip_left + take);
      left -= take;
      skip_left = 0;
    }
  }
};

void* populate_share(void* share) {
  static_cast<const Share*>(share)->populate_all();
  return nullptr;
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

// Helper threads, joined when it goes. Started with the system's own call:
// it allocates nothing from the heap the caller may be short of, and a
// refusal only leaves the caller more to do.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    for (size_t i = 0; i < started_; ++i) ::pthread_join(threads_[i], nullptr);
  }
  bool start(Share* share) {
    if (started_ == threads_.size() ||
        ::pthread_create(&threads_[started_], nullptr, populate_share, share) != 0)
      return false;
    ++started_;
    return true;
  }

 private:
  std::array<pthread_t, kMaxThreads> threads_{};
  size_t started_ = 0;
};

}  // namespace

void populate_for_writing(void* p, size_t n) {
  populate_for_writing(p, n, std::min(kMaxThreads, usable_cpus()));
}

void populate_for_writing(void* p, size_t n, size_t max_threads) {
  if (p == nullptr || n < kPopulateMin) return;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (at + n) & ~(kPage - 1);
  if (end <= start) return;
  const std::vector<Run> runs = absent_runs(start, end);
  size_t total = 0;
  for (const Run& r : runs) total += r.to - r.from;
  if (total == 0) return;
  const size_t threads = std::clamp<size_t>(std::min(max_threads, total / kShareMin), 1, kMaxThreads);
  const size_t share = (total / threads + kPage - 1) & ~(kPage - 1);
  std::array<Share, kMaxThreads> shares;
  for (size_t i = 0; i < threads; ++i)
    shares[i] = Share{&runs, std::min(i * share, total), std::min(share, total - std::min(i * share, total))};
  Helpers helpers;
  size_t started = 1;
  while (started < threads && helpers.start(&shares[started])) ++started;
  // The first share, and those whose helper did not start.
  shares[0].populate_all();
  for (size_t i = started; i < threads; ++i) shares[i].populate_all();
}

}  // namespace rovuvirod::usd::usdc

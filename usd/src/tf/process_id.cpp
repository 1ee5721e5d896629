/*
 * Hands out ids counting up from 0, with one atomic counter shared by all threads.
 */
#include "rovuvirod/usd/tf/process_id.h"

#include <atomic>

namespace rovuvirod::usd::tf {

uint64_t next_process_id() noexcept {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rovuvirod::usd::tf

/*
 * Tests for room under the allocator's ceiling and words the oversized refusals for work that does
 * not fit. The test charges the bytes and releases them at once, so a true answer reserves nothing
 * and a later allocation can still be refused. The working-memory text takes its figures from
 * FallibleRegion's record of the refused request.
 */
#include "rovuvirod/scene/allocation.h"

#include <fmt/format.h>

#include "alloc/ceiling_allocator.h"

namespace rovuvirod::scene {

bool has_headroom(std::size_t bytes) {
  if (!CeilingAllocator::charge(bytes)) return false;
  CeilingAllocator::uncharge(bytes);
  return true;
}

DecodeFailure memory_limit_failure(std::string_view name, std::uint64_t count) {
  return DecodeFailure::declined(RefusalReason::oversized,
                                 fmt::format("{}: {} elements exceed the memory limit", name, count));
}

DecodeFailure working_memory_failure(std::string_view what) {
  return DecodeFailure::declined(
      RefusalReason::oversized,
      fmt::format("{} exceeds the {}-byte memory limit ({} bytes in use, {} more refused)", what,
                  CeilingAllocator::soft_ceiling(), FallibleRegion::refused_in_use(),
                  FallibleRegion::refused_bytes()));
}

DecodeFailure grown_list_failure(std::string_view name, std::uint64_t length) {
  return DecodeFailure::declined(RefusalReason::oversized, fmt::format("{}: {} elements", name, length));
}

}  // namespace rovuvirod::scene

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

DecodeFailure grown_list_failure(std::string_view name, std::uint64_t length) {
  return DecodeFailure::declined(RefusalReason::oversized, fmt::format("{}: {} elements", name, length));
}

}  // namespace rovuvirod::scene

// Fallible list reservations for the readers. Lists whose length comes from
// the input are reserved under the memory soft ceiling first, so that a
// refusal becomes a declined read instead of the end of the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::stl_ply_in {

// Room for n elements: declined `oversized` "{name}: {n} elements exceed the
// memory limit" when the byte size overflows or the ceiling refuses.
template <class T>
DecodeStatus try_reserve(std::vector<T>& list, std::uint64_t n, std::string_view name) {
  if (n <= list.capacity()) return {};
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) || !has_headroom(n * sizeof(T)))
    return std::unexpected(memory_limit_failure(name, n));
  list.reserve(n);
  return {};
}

// Makes room for `extra` more elements (at most 1,024), growing to the larger
// of twice the length and the length plus 1,024: declined `oversized`
// "{name}: {length} elements" when the ceiling refuses.
template <class T>
DecodeStatus try_grow(std::vector<T>& list, std::string_view name, std::size_t extra = 1) {
  if (list.capacity() - list.size() >= extra) return {};
  const std::size_t n = list.size();
  const std::size_t want = std::max(n * 2, n + 1024);
  if (want > std::numeric_limits<std::size_t>::max() / sizeof(T) || !has_headroom(want * sizeof(T)))
    return std::unexpected(
        DecodeFailure::declined(RefusalReason::oversized, fmt::format("{}: {} elements", name, n)));
  list.reserve(want);
  return {};
}

}  // namespace rovuvirod::scene::stl_ply_in

// The allocation policy of the scene model: lists whose length comes from the
// input are reserved under the memory soft ceiling first, so that a refusal
// becomes a declined read instead of the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// Whether the memory ceiling leaves room for `bytes` more; a refusal writes
// the allocator's refusal line.
bool has_headroom(std::size_t bytes);

// A list of n copies of `fill`, or none when the byte size overflows or the
// memory ceiling (or the heap) refuses it. In the program a refused
// infallible allocation ends the process, so the headroom is asked first.
template <class T>
std::optional<std::vector<T>> try_make_filled(std::size_t n, const T& fill) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) || !has_headroom(n * sizeof(T)))
    return std::nullopt;
  try {
    return std::vector<T>(n, fill);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

// Fallible list reservations: declined `oversized` "{name}: {n} elements exceed
// the memory limit" when the size overflows or the memory ceiling refuses.
DecodeResult<Bytes> filled_byte_list(std::size_t n, std::uint8_t fill, std::string_view name);
DecodeResult<std::vector<float>> try_zeroed_floats(std::size_t n, std::string_view name);
DecodeFailure memory_limit_failure(std::string_view name, std::uint64_t count);

}  // namespace rovuvirod::scene

// Fallible allocation: the one way the converter reserves a list whose length
// comes from the input. The memory soft ceiling is asked first, because in
// the program a refused infallible allocation ends the process; here a
// refusal (or a size that overflows, or a heap without room) becomes the
// declined `oversized` failure "{name}: {n} elements exceed the memory limit".
#pragma once

#include <algorithm>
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

// Declined `oversized` "{name}: {count} elements exceed the memory limit".
DecodeFailure memory_limit_failure(std::string_view name, std::uint64_t count);

// Declined `oversized` "{what} exceeds the {limit}-byte memory limit ({in
// use} bytes in use, {n} more refused)": a refusal that a whole phase or
// import caught, where no one list is to blame and the last block refused
// is rarely large. The numbers are those of the last refusal that threw on
// this thread, and the ceiling.
DecodeFailure working_memory_failure(std::string_view what);

// Whether n elements of T fit the address space and the memory ceiling.
template <class T>
bool has_room_for(std::uint64_t n) {
  return n <= std::numeric_limits<std::size_t>::max() / sizeof(T) && has_headroom(n * sizeof(T));
}

// A list of n copies of `fill`, or none when there is no room for it.
template <class T>
std::optional<std::vector<T>> try_make_filled(std::uint64_t n, const T& fill) {
  if (!has_room_for<T>(n)) return std::nullopt;
  try {
    return std::vector<T>(n, fill);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::nullopt;
}

// A list of n copies of `fill`, or the memory-limit failure naming it.
template <class T>
DecodeResult<std::vector<T>> try_filled(std::uint64_t n, const T& fill, std::string_view name) {
  auto list = try_make_filled<T>(n, fill);
  if (!list) return std::unexpected(memory_limit_failure(name, n));
  return std::move(*list);
}

// Makes room for n elements in `list`; false when there is none.
template <class T>
bool try_make_room(std::vector<T>& list, std::uint64_t n) {
  if (n <= list.capacity()) return true;
  if (!has_room_for<T>(n)) return false;
  try {
    list.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

// Room for n elements in `list`, or the memory-limit failure naming it.
template <class T>
DecodeStatus try_reserve(std::vector<T>& list, std::uint64_t n, std::string_view name) {
  if (!try_make_room(list, n)) return std::unexpected(memory_limit_failure(name, n));
  return {};
}

// Declined `oversized` "{name}: {length} elements".
DecodeFailure grown_list_failure(std::string_view name, std::uint64_t length);

// Room for `extra` more elements (at most 1,024) in a list that grows as it
// is read: to the larger of twice its length and its length plus 1,024.
template <class T>
DecodeStatus try_grow(std::vector<T>& list, std::string_view name, std::size_t extra = 1) {
  if (list.capacity() - list.size() >= extra) return {};
  const std::size_t n = list.size();
  if (!try_make_room(list, std::max(n * 2, n + 1024))) return std::unexpected(grown_list_failure(name, n));
  return {};
}

// The model's named lists.
inline DecodeResult<Bytes> filled_byte_list(std::size_t n, std::uint8_t fill, std::string_view name) {
  return try_filled<std::uint8_t>(n, fill, name);
}
inline DecodeResult<std::vector<float>> try_zeroed_floats(std::size_t n, std::string_view name) {
  return try_filled<float>(n, 0.0f, name);
}

}  // namespace rovuvirod::scene

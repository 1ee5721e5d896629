#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/vt/dispatch.h"
#include "rovuvirod/usd_schemas/geom/primvar.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using usd::vt::Value;
using VT = usd::vt::ValueType;

constexpr size_t kRecordedIndices = 5;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The element count of an array value (every array type holds a vector).
uint64_t array_length(const Value& value) {
  return usd::vt::detail::dispatch(value.type(), [&](auto tag) -> uint64_t {
    constexpr VT K = decltype(tag)::value;
    if constexpr (IsVector<usd::vt::PayloadOf<K>>::value) {
      return value.get<K>()->size();
    } else {
      return 0;
    }
  });
}

// The three array types whose elements the gather does not copy.
bool gathers(VT type) {
  return usd::vt::is_array(type) && type != VT::PathVec && type != VT::LayerOffsetVec && type != VT::ValueVec;
}

// The groups of element_size elements starting at offset_of(0 .. count - 1),
// as a new value of the input's type; none for a type the gather does not
// copy or a group past the end. `in_range`: the caller checked every group.
template <class OffsetOf>
std::optional<Value> gather_groups(const Value& value, size_t count, OffsetOf offset_of,
                                   uint64_t element_size, bool in_range) {
  if (!gathers(value.type())) return std::nullopt;
  return usd::vt::detail::dispatch(value.type(), [&](auto tag) -> std::optional<Value> {
    constexpr VT K = decltype(tag)::value;
    using Payload = usd::vt::PayloadOf<K>;
    if constexpr (IsVector<Payload>::value) {
      const Payload& source = *value.get<K>();
      const uint64_t length = source.size();
      // Every group must lie inside the value before anything is reserved.
      for (size_t i = 0; i < count && !in_range; ++i) {
        const uint64_t offset = offset_of(i);
        if (offset > length || element_size > length - offset) return std::nullopt;
      }
      using Element = typename Payload::value_type;
      if constexpr (std::is_trivially_copyable_v<Element> && !std::is_same_v<Element, bool>) {
        // Plain elements: copied group by group into storage sized once.
        Payload out(count * element_size);
        Element* to = out.data();
        const Element* from = source.data();
        // The usual small sizes get loops the compiler unrolls.
        auto copy = [&](auto size) {
          for (size_t i = 0; i < count; ++i) {
            const Element* group = from + offset_of(i);
            // A known size copies as one block.
            if constexpr (std::is_integral_v<decltype(size)>) {
              for (uint64_t k = 0; k < size; ++k) *to++ = group[k];
            } else {
              std::memcpy(to, group, size * sizeof(Element));
              to += size;
            }
          }
        };
        switch (element_size) {
          case 1:
            copy(std::integral_constant<uint64_t, 1>{});
            break;
          case 2:
            copy(std::integral_constant<uint64_t, 2>{});
            break;
          case 3:
            copy(std::integral_constant<uint64_t, 3>{});
            break;
          case 4:
            copy(std::integral_constant<uint64_t, 4>{});
            break;
          default:
            copy(element_size);
        }
        return Value::make<K>(std::move(out));
      } else {
        Payload out;
        out.reserve(count * element_size);
        for (size_t i = 0; i < count; ++i) {
          const uint64_t offset = offset_of(i);
          for (uint64_t k = 0; k < element_size; ++k) out.push_back(source[offset + k]);
        }
        return Value::make<K>(std::move(out));
      }
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace

std::optional<Value> gather_indexed_elements(const Value& value, std::span<const uint64_t> offsets,
                                             uint64_t element_size) {
  return gather_groups(
      value, offsets.size(), [&](size_t i) { return offsets[i]; }, element_size, false);
}

common::Expected<Value, lib::IndexReport> flatten_indexed_value(Value value, std::span<const int32_t> indices,
                                                                uint64_t element_size) {
  if (!usd::vt::is_array(value.type())) return value;
  const uint64_t length = array_length(value);
  // (index + 1) × element_size > length, asked without a product that
  // could wrap for a large element size.
  const uint64_t groups = element_size != 0 ? length / element_size : 0;
  auto bad = [&](int32_t index) {
    return index < 0 || (element_size != 0 && static_cast<uint64_t>(index) + 1 > groups);
  };
  // One pass finds whether any index is bad; only then is the report made.
  // Taken as 32-bit unsigned, a negative index lies at or above 2^31 and
  // every other one below: the largest such value decides both cases.
  // Four running maxima keep the pass short.
  const uint64_t limit = element_size != 0 ? groups : uint64_t{1} << 63;
  uint32_t most[4] = {0, 0, 0, 0};
  const int32_t* index = indices.data();
  const size_t n = indices.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (size_t k = 0; k < 4; ++k) most[k] = std::max(most[k], static_cast<uint32_t>(index[i + k]));
  for (; i < n; ++i) most[0] = std::max(most[0], static_cast<uint32_t>(index[i]));
  const uint32_t largest = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
  const bool any_bad = n != 0 && (largest >= (uint32_t{1} << 31) || largest >= limit);
  if (any_bad) {
    lib::IndexReport report;
    for (size_t position = 0; position < indices.size(); ++position) {
      if (!bad(indices[position])) continue;
      ++report.bad;
      if (report.entries.size() < kRecordedIndices) report.entries.push_back({position, indices[position]});
    }
    report.length = length;
    report.element_size = element_size;
    return std::unexpected(std::move(report));
  }
  // Every index is good: the groups start at index × element_size.
  auto offset_of = [first = indices.data(), element_size](size_t i) {
    return static_cast<uint64_t>(first[i]) * element_size;
  };
  if (std::optional<Value> gathered = gather_groups(value, indices.size(), offset_of, element_size, true))
    return std::move(*gathered);
  return value;
}

lib::SchemaError invalid_indices_error(const usd::sdf::Path& primvar_path, lib::IndexReport report) {
  return lib::SchemaError::make(lib::SchemaError::Code::BadIndices,
                                {primvar_path, std::make_shared<const lib::IndexReport>(std::move(report))});
}

}  // namespace rovuvirod::usd_schemas::geom

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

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

}  // namespace

std::optional<Value> gather_indexed_elements(const Value& value, std::span<const uint64_t> offsets,
                                             uint64_t element_size) {
  if (!gathers(value.type())) return std::nullopt;
  return usd::vt::detail::dispatch(value.type(), [&](auto tag) -> std::optional<Value> {
    constexpr VT K = decltype(tag)::value;
    using Payload = usd::vt::PayloadOf<K>;
    if constexpr (IsVector<Payload>::value) {
      const Payload& source = *value.get<K>();
      const uint64_t length = source.size();
      // Every group must lie inside the value before anything is reserved.
      for (uint64_t offset : offsets)
        if (offset > length || element_size > length - offset) return std::nullopt;
      using Element = typename Payload::value_type;
      if constexpr (std::is_trivially_copyable_v<Element> && !std::is_same_v<Element, bool>) {
        // Plain elements: one block copy per group into storage sized once.
        Payload out(offsets.size() * element_size);
        Element* to = out.data();
        const Element* from = source.data();
        if (element_size == 1) {
          for (uint64_t offset : offsets) *to++ = from[offset];
        } else {
          for (uint64_t offset : offsets) {
            std::memcpy(to, from + offset, element_size * sizeof(Element));
            to += element_size;
          }
        }
        return Value::make<K>(std::move(out));
      } else {
        Payload out;
        out.reserve(offsets.size() * element_size);
        for (uint64_t offset : offsets)
          for (uint64_t k = 0; k < element_size; ++k) out.push_back(source[offset + k]);
        return Value::make<K>(std::move(out));
      }
    } else {
      return std::nullopt;
    }
  });
}

std::expected<Value, lib::IndexReport> flatten_indexed_value(Value value, std::span<const int32_t> indices,
                                                             uint64_t element_size) {
  if (!usd::vt::is_array(value.type())) return value;
  const uint64_t length = array_length(value);
  std::vector<uint64_t> offsets;
  offsets.reserve(indices.size());
  lib::IndexReport report;
  const uint64_t groups = element_size != 0 ? length / element_size : 0;
  for (size_t position = 0; position < indices.size(); ++position) {
    const int32_t index = indices[position];
    // (index + 1) × element_size > length, asked without a product that
    // could wrap for a large element size.
    const bool bad = index < 0 || (element_size != 0 && static_cast<uint64_t>(index) + 1 > groups);
    if (bad) {
      ++report.bad;
      if (report.entries.size() < kRecordedIndices) report.entries.push_back({position, index});
    } else if (report.bad == 0) {
      offsets.push_back(static_cast<uint64_t>(index) * element_size);
    }
  }
  if (report.bad > 0) {
    report.length = length;
    report.element_size = element_size;
    return std::unexpected(std::move(report));
  }
  if (std::optional<Value> gathered = gather_indexed_elements(value, offsets, element_size))
    return std::move(*gathered);
  return value;
}

lib::SchemaError invalid_indices_error(const usd::sdf::Path& primvar_path, lib::IndexReport report) {
  return lib::SchemaError::make(lib::SchemaError::Code::BadIndices,
                                {primvar_path, std::make_shared<const lib::IndexReport>(std::move(report))});
}

}  // namespace rovuvirod::usd_schemas::geom

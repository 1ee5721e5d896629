// The commit comparison: before a layer's pending edits are committed, what
// the overlay holds for a spec is compared with what the base data holds,
// and the differences are summarised per spec for the change classification
// (pcp/change_classification.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::sdf {

// Change modes of a field.
inline constexpr uint8_t kFieldAdded = 0;      // absent in the base
inline constexpr uint8_t kFieldChanged = 1;    // another value, or the base could not be read
inline constexpr uint8_t kFieldReordered = 2;  // the same children in another order

// Flag bits of a summary.
inline constexpr uint16_t kCreatedOverPrim = 0x001;  // created: a prim declared "over" or without specifier
inline constexpr uint16_t kCreatedDefPrim = 0x002;   // created: a prim defined (def) or a class
inline constexpr uint16_t kHeldOverPrim = 0x004;     // the base held such an over prim
inline constexpr uint16_t kHeldDefPrim = 0x008;      // the base held such a defined prim
inline constexpr uint16_t kCreatedProperty = 0x010;
inline constexpr uint16_t kHeldProperty = 0x020;
inline constexpr uint16_t kTargetPathsRecorded = 0x040;
inline constexpr uint16_t kConnectionPathsRecorded = 0x080;
inline constexpr uint16_t kPrimOrderChanged = 0x100;
inline constexpr uint16_t kPropertyOrderChanged = 0x200;

struct SpecChangeSummary {
  std::map<std::string, uint8_t, std::less<>> fields;  // by the bytes of the names
  uint16_t flags = 0;

  // Compares one field's new value with the base's and records the change.
  void record_field(const LayerData& base, const Path& path, std::string_view name, const vt::Value& value);
  friend bool operator==(const SpecChangeSummary&, const SpecChangeSummary&) = default;
};

// The kind of the spec the data holds at the path as the "held" bits (0x004,
// 0x008 or 0x020); none for other spec types and for no spec.
std::optional<uint16_t> spec_kind_bits(const LayerData& data, const Path& path);
// The spec's field names in stored order, "specifier" left out; empty without a spec.
std::vector<std::string> fields_without_specifier(const LayerData& data, const Path& path);

}  // namespace rovuvirod::usd::sdf

// What every typed schema reader stands on: the is-a test of a prim's type,
// property handles formed from a prim and a name, and the attribute read
// that passes over opinions of value types the reader does not want.
//
// A typed read: form the handle, read at the default time or a time code
// with a value check, complete the outcome with value_or_fallback, then
// turn the value into plain data with a typed getter.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd_schemas::geom {

// Whether the prim's type is the schema or derives from it (by the stage's
// schema registry); false for an untyped prim or an unknown name.
common::Expected<bool, usd::usd::Error> is_a(const usd::usd::Prim& prim, std::string_view schema);

// The path of the prim's property; the empty path (which reads as absent)
// when the name is not a property name.
usd::sdf::Path property_path(const usd::sdf::Path& prim, std::string_view name);
usd::usd::Attribute attribute(const usd::usd::Prim& prim, std::string_view name);

// Value checks of the readers.
bool any_value(usd::vt::ValueType type);
bool token_array(usd::vt::ValueType type);   // TokenVec only
bool float3_array(usd::vt::ValueType type);  // Vec3fVec only

// The attribute's value at the default time (no time) or at a time code;
// opinions whose value fails the check are passed over.
usd::usd::ReadResult read_attribute_value(const usd::usd::Attribute& attribute, std::optional<double> time,
                                          bool (*check)(usd::vt::ValueType) = nullptr);

// read_attribute_value completed by the prim definition's fallback: the
// value, or none when blocked or unauthored without a fallback.
common::Expected<std::optional<usd::vt::Value>, usd::usd::Error> read_value_or_fallback(
    const usd::usd::Attribute& attribute, std::optional<double> time,
    bool (*check)(usd::vt::ValueType) = nullptr);

}  // namespace rovuvirod::usd_schemas::geom

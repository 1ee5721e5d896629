// Spec creation for code that builds layers (clip manifests, the schema
// registry's layer): Layer::create_prim_spec and Layer::create_property_spec
// (declared with Layer in layer_store.h), the child-list update they share
// and the variability reader. They work on any LayerData through its
// operations alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::sdf {

// The child-list fields, numbered as callers name them.
enum class ChildrenKey : uint8_t {
  ConnectionChildren = 0,
  ExpressionChildren = 1,
  MapperArgChildren = 2,
  MapperChildren = 3,
  PrimChildren = 4,
  PropertyChildren = 5,
  TargetChildren = 6,
  VariantChildren = 7,
  VariantSetChildren = 8,
};
std::string_view field_name(ChildrenKey key) noexcept;

// Appends the name to the parent's child list unless it is there already.
common::Expected<void, SpecError> add_child_name(LayerData& data, const Path& parent, ChildrenKey key,
                                                 std::string_view name);
// The spec's "variability": varying unless it holds a Variability value.
vt::Variability read_variability_field(const LayerData& data, const Path& path);
// A copy of a spec's field by key; none when absent or unreadable.
std::optional<vt::Value> spec_field_by_key(const LayerData& data, const Path& path, FieldKey key);

}  // namespace rovuvirod::usd::sdf

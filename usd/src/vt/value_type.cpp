/*
 * Answers questions about value types from two constant tables: one gives the names by numeric
 * code, the other pairs scalar types with their array types. The pair table is searched in either
 * direction, and is_array builds on that search. Codes from outside enter through a range check
 * that yields nullopt instead of an invalid enumerator.
 */
#include "rovuvirod/usd/vt/value_type.h"

#include <array>

namespace rovuvirod::usd::vt {
namespace {

// Indexed by the enum's numeric value, so the macro list must keep the enumerators' order.
constexpr std::array<std::string_view, kValueTypeCount> kNames = {
#define ROVU_VT_NAME(name) #name,
    ROVU_VT_VALUE_TYPE_NAMES(ROVU_VT_NAME)
#undef ROVU_VT_NAME
};

using VT = ValueType;
// A type appears at most once per column, so the first match in either direction is the only one.
constexpr std::pair<VT, VT> kPairs[] = {
    {VT::Bool, VT::BoolVec},         {VT::Uchar, VT::UcharVec},
    {VT::Int, VT::IntVec},           {VT::Uint, VT::UintVec},
    {VT::Int64, VT::Int64Vec},       {VT::Uint64, VT::Uint64Vec},
    {VT::Half, VT::HalfVec},         {VT::Float, VT::FloatVec},
    {VT::Double, VT::DoubleVec},     {VT::String, VT::StringVec},
    {VT::Token, VT::TokenVec},       {VT::AssetPath, VT::AssetPathVec},
    {VT::Quath, VT::QuathVec},       {VT::Quatf, VT::QuatfVec},
    {VT::Quatd, VT::QuatdVec},       {VT::Vec2h, VT::Vec2hVec},
    {VT::Vec2f, VT::Vec2fVec},       {VT::Vec2d, VT::Vec2dVec},
    {VT::Vec2i, VT::Vec2iVec},       {VT::Vec3h, VT::Vec3hVec},
    {VT::Vec3f, VT::Vec3fVec},       {VT::Vec3d, VT::Vec3dVec},
    {VT::Vec3i, VT::Vec3iVec},       {VT::Vec4h, VT::Vec4hVec},
    {VT::Vec4f, VT::Vec4fVec},       {VT::Vec4d, VT::Vec4dVec},
    {VT::Vec4i, VT::Vec4iVec},       {VT::Matrix2d, VT::Matrix2dVec},
    {VT::Matrix3d, VT::Matrix3dVec}, {VT::Matrix4d, VT::Matrix4dVec},
    {VT::TimeCode, VT::TimeCodeVec}, {VT::PathExpression, VT::PathExpressionVec},
};

}  // namespace

std::string_view name(ValueType type) noexcept {
  auto code = static_cast<size_t>(type);
  // An enum can carry a code outside the list through a cast; the bound keeps that from reading
  // past kNames.
  return code < kNames.size() ? kNames[code] : std::string_view("<invalid value type>");
}

bool is_array(ValueType type) noexcept {
  if (element_type_of(type)) return true;
  // These three arrays have no scalar partner in kPairs, so element_type_of gives nullopt for them
  // although they are arrays.
  return type == VT::PathVec || type == VT::LayerOffsetVec || type == VT::ValueVec;
}

std::optional<ValueType> element_type_of(ValueType type) noexcept {
  for (auto [scalar, array] : kPairs)
    if (array == type) return scalar;
  return std::nullopt;
}

std::optional<ValueType> array_type_of(ValueType type) noexcept {
  for (auto [scalar, array] : kPairs)
    if (scalar == type) return array;
  return std::nullopt;
}

std::optional<ValueType> value_type_from_code(uint8_t code) noexcept {
  if (code >= kValueTypeCount) return std::nullopt;
  return static_cast<ValueType>(code);
}

}  // namespace rovuvirod::usd::vt

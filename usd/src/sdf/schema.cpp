/*
 * Holds the fixed vocabulary of scene description as tables: field names, spec type names, display
 * units and value type spellings. Enum values and unit indices are positions in their tables, so
 * the order of the rows is part of the contract. Type names are parsed by a linear search over the
 * spellings, with array forms derived from the scalar rows. The reverse search, from type and role
 * to text, considers preferred spellings only.
 */
#include "rovuvirod/usd/sdf/schema.h"

#include <array>

namespace rovuvirod::usd::sdf {
namespace {

// Indexed by the numeric value of FieldKey, so the order must match the enumerators. A missing
// entry would still compile and leave an empty name at the end, with the names after the gap
// shifted by one.
constexpr std::array<std::string_view, kFieldKeyCount> kFieldNames = {
    "active",
    "allowedTokens",
    "apiSchemas",
    "assetInfo",
    "clips",
    "clipSets",
    "colorConfiguration",
    "colorManagementSystem",
    "colorSpace",
    "comment",
    "connectionPaths",
    "custom",
    "customData",
    "customLayerData",
    "default",
    "defaultPrim",
    "displayGroup",
    "displayGroupOrder",
    "displayName",
    "displayUnit",
    "documentation",
    "endTimeCode",
    "expressionVariables",
    "fallbackPrimTypes",
    "framePrecision",
    "framesPerSecond",
    "hidden",
    "hasOwnedSubLayers",
    "inheritPaths",
    "instanceable",
    "kind",
    "layerRelocates",
    "primOrder",
    "noLoadHint",
    "owner",
    "payload",
    "permission",
    "prefix",
    "prefixSubstitutions",
    "propertyOrder",
    "references",
    "relocates",
    "sessionOwner",
    "specializes",
    "specifier",
    "spline",
    "startTimeCode",
    "subLayers",
    "subLayerOffsets",
    "suffix",
    "suffixSubstitutions",
    "symmetricPeer",
    "symmetryArgs",
    "symmetryArguments",
    "symmetryFunction",
    "targetPaths",
    "timeSamples",
    "timeCodesPerSecond",
    "typeName",
    "variantSelection",
    "variability",
    "variantSetNames",
    "endFrame",
    "startFrame",
};

// The position is the spec type's numeric code, for example 1 for Attribute and 7 for PseudoRoot.
// The length also sets which codes spec_type_from_code accepts.
constexpr std::array<std::string_view, 12> kSpecTypeNames = {
    "Unknown", "Attribute",  "Connection",   "Expression",         "Mapper",  "MapperArg",
    "Prim",    "PseudoRoot", "Relationship", "RelationshipTarget", "Variant", "VariantSet",
};

// Display units are passed around as positions in this list: "m" is 3 and "default" is 12.
// Inserting a unit in the middle would change the meaning of default_unit's constants.
constexpr std::array<std::string_view, 13> kUnits = {"mm", "cm", "dm",  "m",   "km", "in",     "ft",
                                                     "yd", "mi", "deg", "rad", "%",  "default"};

using VT = vt::ValueType;
using R = ValueRole;

// Several spellings may share one type and role, so parsing is many-to-one and the way back needs
// the preferred flag to choose.
struct Spelling {
  std::string_view name;
  VT type;
  R role;
  bool preferred;  // the spelling as_str returns for (type, role)
};

// Keep at most one preferred row for a type and role, as as_str stops at the first. Some pairs
// have none, such as Matrix4d with Transform, and so can be parsed but not turned back into text.
constexpr Spelling kSpellings[] = {
    {"bool", VT::Bool, R::None, true},
    {"uchar", VT::Uchar, R::None, true},
    {"int", VT::Int, R::None, true},
    {"PointIndex", VT::Int, R::PointIndex, false},
    {"EdgeIndex", VT::Int, R::EdgeIndex, false},
    {"FaceIndex", VT::Int, R::FaceIndex, false},
    {"uint", VT::Uint, R::None, true},
    {"int64", VT::Int64, R::None, true},
    {"uint64", VT::Uint64, R::None, true},
    {"half", VT::Half, R::None, true},
    {"float", VT::Float, R::None, true},
    {"double", VT::Double, R::None, true},
    {"string", VT::String, R::None, true},
    {"token", VT::Token, R::None, true},
    {"asset", VT::AssetPath, R::None, true},
    {"opaque", VT::Opaque, R::None, true},
    {"group", VT::Opaque, R::Group, true},
    {"quath", VT::Quath, R::None, true},
    {"Quath", VT::Quath, R::None, false},
    {"quatf", VT::Quatf, R::None, true},
    {"Quatf", VT::Quatf, R::None, false},
    {"quatd", VT::Quatd, R::None, true},
    {"Quatd", VT::Quatd, R::None, false},
    {"half2", VT::Vec2h, R::None, true},
    {"texCoord2h", VT::Vec2h, R::TextureCoordinate, true},
    {"Vec2h", VT::Vec2h, R::None, false},
    {"float2", VT::Vec2f, R::None, true},
    {"texCoord2f", VT::Vec2f, R::TextureCoordinate, true},
    {"Vec2f", VT::Vec2f, R::None, false},
    {"double2", VT::Vec2d, R::None, true},
    {"texCoord2d", VT::Vec2d, R::TextureCoordinate, true},
    {"Vec2d", VT::Vec2d, R::None, false},
    {"int2", VT::Vec2i, R::None, true},
    {"Vec2i", VT::Vec2i, R::None, false},
    {"half3", VT::Vec3h, R::None, true},
    {"point3h", VT::Vec3h, R::Point, true},
    {"normal3h", VT::Vec3h, R::Normal, true},
    {"vector3h", VT::Vec3h, R::Vector, true},
    {"color3h", VT::Vec3h, R::Color, true},
    {"texCoord3h", VT::Vec3h, R::TextureCoordinate, true},
    {"Vec3h", VT::Vec3h, R::None, false},
    {"float3", VT::Vec3f, R::None, true},
    {"point3f", VT::Vec3f, R::Point, true},
    {"normal3f", VT::Vec3f, R::Normal, true},
    {"vector3f", VT::Vec3f, R::Vector, true},
    {"color3f", VT::Vec3f, R::Color, true},
    {"texCoord3f", VT::Vec3f, R::TextureCoordinate, true},
    {"Vec3f", VT::Vec3f, R::None, false},
    {"PointFloat", VT::Vec3f, R::Point, false},
    {"NormalFloat", VT::Vec3f, R::Normal, false},
    {"VectorFloat", VT::Vec3f, R::Vector, false},
    {"ColorFloat", VT::Vec3f, R::Color, false},
    {"double3", VT::Vec3d, R::None, true},
    {"point3d", VT::Vec3d, R::Point, true},
    {"normal3d", VT::Vec3d, R::Normal, true},
    {"vector3d", VT::Vec3d, R::Vector, true},
    {"color3d", VT::Vec3d, R::Color, true},
    {"texCoord3d", VT::Vec3d, R::TextureCoordinate, true},
    {"Vec3d", VT::Vec3d, R::None, false},
    {"Point", VT::Vec3d, R::Point, false},
    {"Normal", VT::Vec3d, R::Normal, false},
    {"Vector", VT::Vec3d, R::Vector, false},
    {"Color", VT::Vec3d, R::Color, false},
    {"int3", VT::Vec3i, R::None, true},
    {"Vec3i", VT::Vec3i, R::None, false},
    {"half4", VT::Vec4h, R::None, true},
    {"color4h", VT::Vec4h, R::Color, true},
    {"Vec4h", VT::Vec4h, R::None, false},
    {"float4", VT::Vec4f, R::None, true},
    {"color4f", VT::Vec4f, R::Color, true},
    {"Vec4f", VT::Vec4f, R::None, false},
    {"double4", VT::Vec4d, R::None, true},
    {"color4d", VT::Vec4d, R::Color, true},
    {"Vec4d", VT::Vec4d, R::None, false},
    {"int4", VT::Vec4i, R::None, true},
    {"Vec4i", VT::Vec4i, R::None, false},
    {"matrix2d", VT::Matrix2d, R::None, true},
    {"Matrix2d", VT::Matrix2d, R::None, false},
    {"matrix3d", VT::Matrix3d, R::None, true},
    {"Matrix3d", VT::Matrix3d, R::None, false},
    {"matrix4d", VT::Matrix4d, R::None, true},
    {"frame4d", VT::Matrix4d, R::Frame, true},
    {"Matrix4d", VT::Matrix4d, R::None, false},
    {"Frame", VT::Matrix4d, R::Frame, false},
    {"Transform", VT::Matrix4d, R::Transform, false},
    {"timecode", VT::TimeCode, R::None, true},
    {"pathExpression", VT::PathExpression, R::None, true},
};
// Adding or removing a row means updating this count too.
static_assert(std::size(kSpellings) == 87);

// The array spellings, each the scalar spelling followed by "[]" (static texts).
struct ArrayNames {
  // Runs parallel to kSpellings: the same index gives the scalar and its array spelling.
  std::array<std::string, std::size(kSpellings)> names;
  ArrayNames() {
    for (size_t i = 0; i < std::size(kSpellings); ++i) names[i] = std::string(kSpellings[i].name) + "[]";
  }
};
// Never destroyed: tokens over these texts may outlive static destruction.
const ArrayNames& array_names() {
  // Built once, on first use, so no array text is made until one is asked for.
  static const ArrayNames* const names = new ArrayNames;
  return *names;
}

// The results are positions in kUnits: points, normals and vectors get 3, "m", and the other
// roles, colors and texture coordinates included, get 12, "default".
uint8_t default_unit(R role) {
  return role == R::Point || role == R::Normal || role == R::Vector ? 3 : 12;
}

}  // namespace

std::string_view as_str(FieldKey key) noexcept {
  // There is no range check, so the key must be a real enumerator below kFieldKeyCount.
  return kFieldNames[static_cast<size_t>(key)];
}

std::string_view name(SpecType type) noexcept {
  auto code = static_cast<size_t>(type);
  // Codes out of range give a readable placeholder, so a bad value can still be printed in a
  // message.
  return code < kSpecTypeNames.size() ? kSpecTypeNames[code] : std::string_view("<invalid spec type>");
}

std::optional<SpecType> spec_type_from_code(uint32_t code) noexcept {
  // The check comes before the cast so that an unknown code never becomes a SpecType.
  if (code >= kSpecTypeNames.size()) return std::nullopt;
  return static_cast<SpecType>(code);
}

uint8_t parse_display_unit(std::string_view text) noexcept {
  // The match is exact and case-sensitive, so "cm" gives 1 and "CM" gives kNoDisplayUnit.
  for (size_t i = 0; i < kUnits.size(); ++i)
    if (kUnits[i] == text) return static_cast<uint8_t>(i);
  return kNoDisplayUnit;
}

std::string_view display_unit_name(uint8_t index) noexcept {
  // An index of 13 or more gives an empty view.
  return index < kUnits.size() ? kUnits[index] : std::string_view();
}

std::optional<RegisteredTypeName> ValueTypeName::parse(std::string_view text) noexcept {
  // One "[]" is removed at most: "float[]" looks up "float", while "float[][]" looks up "float[]",
  // which no row has, and so fails.
  bool array = text.size() >= 2 && text.ends_with("[]");
  std::string_view scalar = array ? text.substr(0, text.size() - 2) : text;
  // These bounds are the shortest and longest spellings in the table, "int" with 3 characters and
  // "pathExpression" with 14. A new spelling outside them would never be found unless they are
  // changed too.
  if (scalar.size() < 3 || scalar.size() > 14) return std::nullopt;
  for (size_t i = 0; i < std::size(kSpellings); ++i) {
    const Spelling& s = kSpellings[i];
    if (s.name != scalar) continue;
    // The name comes from the table and not from text, so it doesn't depend on the caller's
    // buffer. The authored spelling is kept: "PointFloat" gives that name with Vec3f, the Point
    // role and unit 3.
    RegisteredTypeName r{s.name, s.type, default_unit(s.role), s.role};
    if (array) {
      // An array keeps the unit and role of its scalar and changes just the name and type. Scalars
      // without an array type make the parse fail.
      auto arr = vt::array_type_of(s.type);
      if (!arr) return std::nullopt;
      r.name = array_names().names[i];
      r.type = *arr;
    }
    return r;
  }
  return std::nullopt;
}

std::optional<std::string_view> ValueTypeName::as_str(vt::ValueType type, ValueRole role) noexcept {
  // Aliases are normalized this way: "Vec3f" parses to Vec3f without a role, which comes back as
  // "float3". The rows hold scalar types, so an array type finds nothing here; array_name gives
  // the array text from a scalar spelling.
  for (const Spelling& s : kSpellings)
    if (s.preferred && s.type == type && s.role == role) return s.name;
  return std::nullopt;
}

std::optional<std::string_view> ValueTypeName::array_name(std::string_view scalar) noexcept {
  for (size_t i = 0; i < std::size(kSpellings); ++i) {
    // Aliases are accepted as well as preferred spellings, so "Vec3f" gives "Vec3f[]". A name that
    // already ends in "[]" matches no row.
    if (kSpellings[i].name != scalar) continue;
    if (!vt::array_type_of(kSpellings[i].type)) return std::nullopt;
    return array_names().names[i];
  }
  return std::nullopt;
}

Dimensions dimensions(vt::ValueType type) noexcept {
  // Arrays are reduced to their element type first, so an array of Vec3f has the shape of one
  // Vec3f, not its length.
  if (auto e = vt::element_type_of(type)) type = *e;
  switch (type) {
    case VT::Vec2h:
    case VT::Vec2f:
    case VT::Vec2d:
    case VT::Vec2i:
      // The first number is how many dimensions are used; with one, the second extent stays 0.
      return {1, {2, 0}};
    case VT::Vec3h:
    case VT::Vec3f:
    case VT::Vec3d:
    case VT::Vec3i:
      return {1, {3, 0}};
    case VT::Vec4h:
    case VT::Vec4f:
    case VT::Vec4d:
    case VT::Vec4i:
    // Quaternions count as four components in one dimension, like the four-part vectors.
    case VT::Quath:
    case VT::Quatf:
    case VT::Quatd:
      return {1, {4, 0}};
    case VT::Matrix2d:
      return {2, {2, 2}};
    case VT::Matrix3d:
      return {2, {3, 3}};
    case VT::Matrix4d:
      return {2, {4, 4}};
    default:
      return {};
  }
}

std::optional<Dimensions> dimensions(const ValueTypeName& name) noexcept {
  // An unregistered name gives nullopt, which differs from the default Dimensions that a known
  // scalar such as float gets.
  if (const auto* r = name.registered()) return dimensions(r->type);
  return std::nullopt;
}

}  // namespace rovuvirod::usd::sdf

// The closed vocabularies of the layer subsystem: well-known field names,
// spec types, display units and attribute value type names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value_type.h"

namespace rovuvirod::usd::sdf {

// The 64 well-known field names, numbered as code passes them around.
enum class FieldKey : uint8_t {
  Active,
  AllowedTokens,
  ApiSchemas,
  AssetInfo,
  Clips,
  ClipSets,
  ColorConfiguration,
  ColorManagementSystem,
  ColorSpace,
  Comment,
  ConnectionPaths,
  Custom,
  CustomData,
  CustomLayerData,
  Default,
  DefaultPrim,
  DisplayGroup,
  DisplayGroupOrder,
  DisplayName,
  DisplayUnit,
  Documentation,
  EndTimeCode,
  ExpressionVariables,
  FallbackPrimTypes,
  FramePrecision,
  FramesPerSecond,
  Hidden,
  HasOwnedSubLayers,
  InheritPaths,
  Instanceable,
  Kind,
  LayerRelocates,
  PrimOrder,
  NoLoadHint,
  Owner,
  Payload,
  Permission,
  Prefix,
  PrefixSubstitutions,
  PropertyOrder,
  References,
  Relocates,
  SessionOwner,
  Specializes,
  Specifier,
  Spline,
  StartTimeCode,
  SubLayers,
  SubLayerOffsets,
  Suffix,
  SuffixSubstitutions,
  SymmetricPeer,
  SymmetryArgs,
  SymmetryArguments,
  SymmetryFunction,
  TargetPaths,
  TimeSamples,
  TimeCodesPerSecond,
  TypeName,
  VariantSelection,
  Variability,
  VariantSetNames,
  EndFrame,
  StartFrame,
};
inline constexpr int kFieldKeyCount = 64;
std::string_view as_str(FieldKey key) noexcept;

enum class SpecType : uint32_t {
  Unknown,
  Attribute,
  Connection,
  Expression,
  Mapper,
  MapperArg,
  Prim,
  PseudoRoot,
  Relationship,
  RelationshipTarget,
  Variant,
  VariantSet,
};
std::string_view name(SpecType type) noexcept;  // the debug text
std::optional<SpecType> spec_type_from_code(uint32_t code) noexcept;

// Index of a display-unit name ("mm" 0 ... "default" 12), or 255.
uint8_t parse_display_unit(std::string_view text) noexcept;
std::string_view display_unit_name(uint8_t index) noexcept;
inline constexpr uint8_t kNoDisplayUnit = 255;

enum class ValueRole : uint8_t {
  Point,
  Normal,
  Vector,
  Color,
  Frame,
  Transform,
  PointIndex,
  EdgeIndex,
  FaceIndex,
  Group,
  TextureCoordinate,
  None = 255,
};

// An attribute type name: registered {name, value type, unit, role}, or an
// unregistered name kept as written.
struct RegisteredTypeName {
  std::string_view name;  // the accepted spelling as parsed ("Vec3f", "point3f[]")
  vt::ValueType type;
  uint8_t default_unit;
  ValueRole role;
  friend bool operator==(const RegisteredTypeName&, const RegisteredTypeName&) = default;
};

class ValueTypeName {
 public:
  explicit ValueTypeName(RegisteredTypeName r) : v_(r) {}
  explicit ValueTypeName(tf::Token unregistered) : v_(std::move(unregistered)) {}

  static std::optional<RegisteredTypeName> parse(std::string_view text) noexcept;
  // The preferred scalar spelling of (type, role); none for arrays and unknown pairs.
  static std::optional<std::string_view> as_str(vt::ValueType type, ValueRole role) noexcept;
  // The array spelling of an accepted scalar spelling ("point3f" -> "point3f[]").
  static std::optional<std::string_view> array_name(std::string_view scalar) noexcept;

  const RegisteredTypeName* registered() const { return std::get_if<RegisteredTypeName>(&v_); }
  const tf::Token* unregistered() const { return std::get_if<tf::Token>(&v_); }

 private:
  std::variant<RegisteredTypeName, tf::Token> v_;
};

// Tuple shape of a value type (array types take their element's): {} for a
// scalar, {n} for vectors and quaternions, {n, n} for matrices.
struct Dimensions {
  uint8_t count = 0;
  uint8_t d[2] = {0, 0};
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};
Dimensions dimensions(vt::ValueType type) noexcept;
// For a type name: unknown (none) when it is unregistered.
std::optional<Dimensions> dimensions(const ValueTypeName& name) noexcept;

}  // namespace rovuvirod::usd::sdf

// The 92 value types of the USD value model, in their fixed order. The
// numbering and the names are part of the behaviour: other code indexes
// tables by the code and prints the names in messages and debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rovuvirod::usd::vt {

// X(name) for every value type in code order.
#define ROVU_VT_VALUE_TYPE_NAMES(X)                                                                          \
  X(None)                                                                                                    \
  X(Bool) X(BoolVec) X(Uchar) X(UcharVec) X(Int) X(IntVec) X(Uint) X(UintVec) X(Int64) X(Int64Vec) X(Uint64) \
      X(Uint64Vec) X(Half) X(HalfVec) X(Float) X(FloatVec) X(Double) X(DoubleVec) X(String) X(StringVec)     \
          X(Token) X(TokenVec) X(AssetPath) X(AssetPathVec) X(Opaque) X(Quath) X(Quatf) X(Quatd) X(QuathVec) \
              X(QuatfVec) X(QuatdVec) X(Vec2h) X(Vec2f) X(Vec2d) X(Vec2i) X(Vec2hVec) X(Vec2fVec)            \
                  X(Vec2dVec) X(Vec2iVec) X(Vec3h) X(Vec3f) X(Vec3d) X(Vec3i) X(Vec3hVec) X(Vec3fVec)        \
                      X(Vec3dVec) X(Vec3iVec) X(Vec4h) X(Vec4f) X(Vec4d) X(Vec4i) X(Vec4hVec) X(Vec4fVec)    \
                          X(Vec4dVec) X(Vec4iVec) X(Matrix2d) X(Matrix3d) X(Matrix4d) X(Matrix2dVec)         \
                              X(Matrix3dVec) X(Matrix4dVec) X(Specifier) X(Permission) X(Variability)        \
                                  X(Dictionary) X(TokenListOp) X(StringListOp) X(PathListOp)                 \
                                      X(ReferenceListOp) X(IntListOp) X(Int64ListOp) X(UIntListOp)           \
                                          X(UInt64ListOp) X(PayloadListOp) X(Payload) X(Path) X(PathVec)     \
                                              X(Relocates) X(VariantSelectionMap) X(TimeSamples)             \
                                                  X(LayerOffsetVec) X(ValueBlock) X(Value) X(ValueVec)       \
                                                      X(UnregisteredValue) X(UnregisteredValueListOp)        \
                                                          X(UnregisteredDictionary) X(TimeCode)              \
                                                              X(TimeCodeVec) X(PathExpression)               \
                                                                  X(PathExpressionVec)

enum class ValueType : uint8_t {
#define ROVU_VT_ENUM(name) name,
  ROVU_VT_VALUE_TYPE_NAMES(ROVU_VT_ENUM)
#undef ROVU_VT_ENUM
};

inline constexpr int kValueTypeCount = 92;
// The code that stands for "no value type" in tables of other modules.
inline constexpr uint8_t kNoValueType = 255;

// The type's name as static text ("Uchar", "UIntListOp", "PathExpressionVec").
std::string_view name(ValueType type) noexcept;
// True for the 35 array types (PathVec, LayerOffsetVec and ValueVec included).
bool is_array(ValueType type) noexcept;
// The element type of the 32 paired array types; none otherwise.
std::optional<ValueType> element_type_of(ValueType type) noexcept;
// The array type of the 32 paired scalar types; none otherwise.
std::optional<ValueType> array_type_of(ValueType type) noexcept;
// The type of a code, none for 92 and above.
std::optional<ValueType> value_type_from_code(uint8_t code) noexcept;

}  // namespace rovuvirod::usd::vt

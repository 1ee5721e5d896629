// Typed getters: a value turned into the plain data a reader wants. The
// exact getters accept one value type; the converting ones widen or narrow
// numeric precision across the types that hold the same shape. Each takes
// the value over: a matching payload moves into the result, anything else
// is converted into fresh storage. Every failure is a TypeMismatch cast
// error naming the value's type and the wanted one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/convert.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::vt {

// The names the converting getters give their result types in cast errors.
inline constexpr std::string_view kTokenTypeName = "rovuvirod::usd::tf::Token";
inline constexpr std::string_view kVec3dTypeName = "rovuvirod::usd::gf::Vec3d";
inline constexpr std::string_view kVec4dTypeName = "std::array<f64, 4>";
inline constexpr std::string_view kVec3fTypeName = "rovuvirod::usd::gf::Vec3f";
inline constexpr std::string_view kFloatArrayTypeName = "std::vector<f32>";
inline constexpr std::string_view kVec3fArrayTypeName = "std::vector<rovuvirod::usd::gf::Vec3f>";
inline constexpr std::string_view kQuatfArrayTypeName = "std::vector<rovuvirod::usd::gf::Quatf>";

// ---- exact: one value type, named by its value-type name ----------------------------------

common::Expected<int32_t, CastError> take_int(Value value);
common::Expected<tf::Token, CastError> take_token(Value value);
common::Expected<AssetPath, CastError> take_asset_path(Value value);
common::Expected<std::vector<int32_t>, CastError> take_int_array(Value value);

// ---- converting -----------------------------------------------------------------------------

// A Token as it is; a String's text as a token.
common::Expected<tf::Token, CastError> into_token(Value value);
// Vec3h, Vec3f, Vec3d or Vec3i widened to doubles.
common::Expected<gf::Vec3d, CastError> as_vec3d(const Value& value);
// Quaternions and 4-vectors (h, f, d, i) as four doubles in stored order.
common::Expected<std::array<double, 4>, CastError> as_vec4d_checked(const Value& value);
// As as_vec3d, then each component rounded to the nearest float.
common::Expected<gf::Vec3f, CastError> as_vec3f(const Value& value);
// FloatVec, HalfVec (widened), DoubleVec (narrowed), and the single vectors
// Vec2f, Vec3f and Vec4f as arrays of 2, 3 or 4 floats.
common::Expected<std::vector<float>, CastError> into_float_array(Value value);
// Vec3fVec, Vec3hVec (widened), Vec3dVec (narrowed).
common::Expected<std::vector<gf::Vec3f>, CastError> into_vec3f_array(Value value);
// QuatfVec, QuathVec (widened), QuatdVec (narrowed), components in stored order.
common::Expected<std::vector<gf::Quatf>, CastError> into_quatf_array(Value value);

}  // namespace rovuvirod::usd::vt

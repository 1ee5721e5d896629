/*
 * Turns transform op names and values into 4x4 matrices, and resolves an op order into attribute
 * paths with a kind and an invert flag. ops_from_order asks its callback whether each named
 * attribute exists and classifies the name through from_op_name; op_matrix takes such a kind and
 * flag with a value. Matrices act on row vectors: translation sits in row 3 and the left factor of
 * a product applies first. A value of an unsuitable type gives the identity, not an error.
 */
#include "rovuvirod/usd_schemas/geom/xform_op.h"

#include <array>
#include <cmath>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using usd::gf::Matrix4d;
using VT = usd::vt::ValueType;

// Indexed by the XformOpType value: name() looks up by it and from_op_name() casts the index back,
// so this order must match the enumerators.
constexpr std::array<std::string_view, 19> kNames = {
    "translate", "translateX", "translateY", "translateZ", "scale",     "scaleX",    "scaleY",
    "scaleZ",    "rotateX",    "rotateY",    "rotateZ",    "rotateXYZ", "rotateXZY", "rotateYXZ",
    "rotateYZX", "rotateZXY",  "rotateZYX",  "orient",     "transform",
};

// Axis orders of the three-angle rotations, first applied first.
constexpr std::array<std::array<size_t, 3>, 6> kRotationOrders = {{
    {0, 1, 2},  // XYZ
    {0, 2, 1},  // XZY
    {1, 0, 2},  // YXZ
    {1, 2, 0},  // YZX
    {2, 0, 1},  // ZXY
    {2, 1, 0},  // ZYX
}};

std::optional<std::array<double, 3>> as_vec3d(const usd::vt::Value& v) {
  if (const auto* p = v.get<VT::Vec3d>()) return std::array<double, 3>{(*p)[0], (*p)[1], (*p)[2]};
  if (const auto* p = v.get<VT::Vec3f>()) return std::array<double, 3>{(*p)[0], (*p)[1], (*p)[2]};
  if (const auto* p = v.get<VT::Vec3i>())
    return std::array<double, 3>{double((*p)[0]), double((*p)[1]), double((*p)[2])};
  if (const auto* p = v.get<VT::Vec3h>()) return usd::gf::half_to_f64(*p);
  return std::nullopt;
}

std::optional<double> as_scalar(const usd::vt::Value& v) {
  auto d = usd::vt::as_f64(v);
  if (!d) return std::nullopt;
  return *d;
}

std::array<double, 3> renormalised(std::array<double, 3> axis) {
  // An axis already of unit length keeps its exact components. The floor on the divisor avoids a
  // division by zero: {0, 0, 0} stays zero, while {0, 0, 2} becomes {0, 0, 1}.
  const double sq = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  if (std::fabs(sq - 1.0) >= 1e-10) {
    const double len = std::max(std::sqrt(sq), 1e-10);
    for (double& c : axis) c /= len;
  }
  return axis;
}

Matrix4d from_rotation(const std::array<double, 3>& axis, double degrees) {
  return usd::gf::rotation(axis[0], axis[1], axis[2], degrees);
}

Matrix4d diagonal(double x, double y, double z) {
  Matrix4d m = Matrix4d::identity();
  m.at(0, 0) = x;
  m.at(1, 1) = y;
  m.at(2, 2) = z;
  return m;
}

Matrix4d translation(double x, double y, double z) {
  Matrix4d m = Matrix4d::identity();
  m.at(3, 0) = x;
  m.at(3, 1) = y;
  m.at(3, 2) = z;
  return m;
}

}  // namespace

std::string_view name(XformOpType kind) noexcept {
  const auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

// The kind is the text between the first and second colon, or up to the end without a second:
// "xformOp:translate:pivot" gives Translate. The match is exact; no colon or an unknown word gives
// None.
XformOpType from_op_name(std::string_view attribute_name) noexcept {
  const size_t colon = attribute_name.find(':');
  if (colon == std::string_view::npos) return XformOpType::None;
  std::string_view candidate = attribute_name.substr(colon + 1);
  candidate = candidate.substr(0, candidate.find(':'));
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == candidate) return static_cast<XformOpType>(i);
  return XformOpType::None;
}

Matrix4d axis_rotation(size_t axis, double degrees) {
  if (axis > 2)
    common::fatal("index " + std::to_string(axis) + " out of bounds for Vec3d", __FILE__, __LINE__);
  std::array<double, 3> unit{0, 0, 0};
  unit[axis] = 1;
  return from_rotation(renormalised(unit), degrees);
}

std::optional<Matrix4d> op_matrix(XformOpType kind, const usd::vt::Value& value, bool invert) {
  // A sign flip inverts translations and angles; scales take reciprocals instead, and a full
  // matrix needs a real inverse.
  const double s = invert ? -1.0 : 1.0;
  const Matrix4d identity = Matrix4d::identity();
  using K = XformOpType;
  switch (kind) {
    case K::Translate: {
      auto v = as_vec3d(value);
      return v ? translation(s * (*v)[0], s * (*v)[1], s * (*v)[2]) : identity;
    }
    case K::TranslateX:
    case K::TranslateY:
    case K::TranslateZ: {
      auto a = as_scalar(value);
      if (!a) return identity;
      std::array<double, 3> t{0, 0, 0};
      // The subtraction needs X, Y and Z enumerators to be consecutive: TranslateY gives 1, the y
      // slot. The single-axis scales and rotations below rely on the same.
      t[static_cast<size_t>(kind) - static_cast<size_t>(K::TranslateX)] = s * *a;
      return translation(t[0], t[1], t[2]);
    }
    case K::Scale: {
      auto v = as_vec3d(value);
      if (!v) return identity;
      if (invert) return diagonal(1 / (*v)[0], 1 / (*v)[1], 1 / (*v)[2]);
      return diagonal((*v)[0], (*v)[1], (*v)[2]);
    }
    case K::ScaleX:
    case K::ScaleY:
    case K::ScaleZ: {
      auto a = as_scalar(value);
      if (!a) return identity;
      std::array<double, 3> d{1, 1, 1};
      d[static_cast<size_t>(kind) - static_cast<size_t>(K::ScaleX)] = invert ? 1 / *a : *a;
      return diagonal(d[0], d[1], d[2]);
    }
    case K::RotateX:
    case K::RotateY:
    case K::RotateZ: {
      auto a = as_scalar(value);
      if (!a) return identity;
      return axis_rotation(static_cast<size_t>(kind) - static_cast<size_t>(K::RotateX), s * *a);
    }
    case K::RotateXYZ:
    case K::RotateXZY:
    case K::RotateYXZ:
    case K::RotateYZX:
    case K::RotateZXY:
    case K::RotateZYX: {
      auto v = as_vec3d(value);
      if (!v) return identity;
      // These six kinds must follow the table's order: RotateYZX lies 3 past RotateXYZ and picks
      // {1, 2, 0}.
      auto order = kRotationOrders[static_cast<size_t>(kind) - static_cast<size_t>(K::RotateXYZ)];
      // The inverse of a product reverses its factors, so with negated angles XZY's {0, 2, 1} runs
      // as {1, 2, 0}.
      if (invert) std::swap(order[0], order[2]);
      Matrix4d m = identity;
      // The angle is picked by axis, not by position: rotateZYX with {10, 20, 30} turns 30 degrees
      // about Z, then 20 about Y, then 10 about X.
      for (size_t axis : order) m = usd::gf::mul(m, axis_rotation(axis, s * (*v)[axis]));
      return m;
    }
    case K::Orient: {
      auto q = usd::vt::as_vec4d(value);
      if (!q) return identity;
      const double w = (*q)[0], x = (*q)[1], y = (*q)[2], z = (*q)[3];
      const double len = std::sqrt(x * x + y * y + z * z);
      std::array<double, 3> axis{1, 0, 0};
      double angle = 0;
      // A vanishing imaginary part has no direction, so the X axis with angle 0 stands. The clamp
      // keeps acos defined when rounding pushes w past 1; w = 0.5 gives 2 × 60 = 120 degrees.
      if (len > 1e-10) {
        axis = {x / len, y / len, z / len};
        angle = 2 * (std::acos(std::clamp(w, -1.0, 1.0)) * 57.29577951308232);
      }
      axis = renormalised(axis);
      if (invert) {
        axis = renormalised(axis);
        angle = -angle;
      }
      return from_rotation(axis, angle);
    }
    case K::Transform: {
      const auto* m = value.get<VT::Matrix4d>();
      if (m == nullptr) return identity;
      if (!invert) return *m;
      return usd::gf::inverse(*m, 1e-12);
    }
    case K::None:
      break;
  }
  return identity;
}

common::Expected<OrderedOps, usd::usd::Error> ops_from_order(const usd::sdf::Path& prim,
                                                             const std::vector<usd::tf::Token>& order,
                                                             const IsAttribute& is_attribute) {
  constexpr std::string_view kReset = "!resetXformStack!";
  constexpr std::string_view kInvert = "!invert!";
  OrderedOps out;
  out.ops.reserve(order.size());
  for (const usd::tf::Token& token : order) {
    const std::string_view text = token.str();
    // A reset discards the ops gathered so far but not later ones: translate, reset, scale leaves
    // only scale, with the flag set.
    if (text == kReset) {
      out.ops.clear();
      out.resets_xform_stack = true;
      continue;
    }
    const bool invert = text.starts_with(kInvert);
    // The attribute is named without the prefix, so a plain entry and its inverted partner share
    // one attribute.
    const std::string_view op_name = invert ? text.substr(kInvert.size()) : text;
    auto appended = prim.append_property(op_name);
    usd::sdf::Path path = appended ? std::move(*appended) : usd::sdf::Path::empty();
    auto defined = is_attribute(path);
    if (!defined) return std::unexpected(std::move(defined.error()));
    // Entries without an attribute are dropped silently; the rest keep their order, repeats
    // included.
    if (!*defined) continue;
    // An appended path's property name is op_name itself.
    const XformOpType kind = appended ? from_op_name(op_name) : XformOpType::None;
    out.ops.push_back({std::move(path), kind, invert});
  }
  return out;
}

}  // namespace rovuvirod::usd_schemas::geom

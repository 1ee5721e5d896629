// Transform operations: a prim's op stack into one local matrix, and that
// matrix into a node's translation, rotation and scale.
//
// Matrices are USD's: row-vector convention, row by row, translation in the
// last row. That array is, element for element, the column-major matrix of
// the scene model, so it goes to `decompose_affine` unchanged.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd/gf/math.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

constexpr std::array<std::string_view, 19> kOpNames = {
    "translate", "translateX", "translateY", "translateZ", "scale",     "scaleX",    "scaleY",
    "scaleZ",    "rotateX",    "rotateY",    "rotateZ",    "rotateXYZ", "rotateXZY", "rotateYXZ",
    "rotateYZX", "rotateZXY",  "rotateZYX",  "orient",     "transform"};

constexpr double kDegreesPerRadian = 57.29577951308232;

usd::gf::Matrix4d to_gf(const Mat4d& m) {
  usd::gf::Matrix4d out;
  out.m = m;
  return out;
}

Mat4d translation(double x, double y, double z) {
  Mat4d m = kIdentity4;
  m[12] = x, m[13] = y, m[14] = z;
  return m;
}

Mat4d diagonal(double x, double y, double z) {
  Mat4d m = kIdentity4;
  m[0] = x, m[5] = y, m[10] = z;
  return m;
}

Mat4d axis_rotation(int axis, double degrees) {
  const double a[3] = {axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0, axis == 2 ? 1.0 : 0.0};
  return usd::gf::rotation(a[0], a[1], a[2], degrees).m;
}

Mat4d mul(const Mat4d& a, const Mat4d& b) {
  return usd::gf::mul(to_gf(a), to_gf(b)).m;
}

// The axis and angle of a stored quaternion (w, x, y, z), as the orient op
// reads it: the angle from the stored real part, not renormalised first.
Mat4d orient_matrix(const std::array<double, 4>& q, bool inverse) {
  const double w = q[0];
  double axis[3] = {1, 0, 0};
  double angle = 0;
  const double len = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (len > 1e-10) {
    axis[0] = q[1] / len, axis[1] = q[2] / len, axis[2] = q[3] / len;
    angle = 2 * (std::acos(std::clamp(w, -1.0, 1.0)) * kDegreesPerRadian);
  }
  const auto renormalise = [&axis] {
    const double len2 = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
    if (std::abs(len2 - 1) >= 1e-10) {
      const double l = std::max(std::sqrt(len2), 1e-10);
      axis[0] /= l, axis[1] /= l, axis[2] /= l;
    }
  };
  renormalise();
  if (inverse) {
    renormalise();
    angle = -angle;
  }
  return usd::gf::rotation(axis[0], axis[1], axis[2], angle).m;
}

const Vec3d* as_vec3(const Value& v) {
  return std::get_if<Vec3d>(&v);
}
const double* as_scalar(const Value& v) {
  return std::get_if<double>(&v);
}

}  // namespace

DecodeFailure error_to_string(std::string_view message) {
  return DecodeFailure::corrupt(job::cap_text(fmt::format("usd: {}", message)));
}

std::optional<XformOpType> xform_op_type_from_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = name.substr(colon + 1);
  kind = kind.substr(0, kind.find(':'));
  for (std::size_t i = 0; i < kOpNames.size(); ++i)
    if (kOpNames[i] == kind) return static_cast<XformOpType>(i);
  return std::nullopt;
}

std::optional<Mat4d> xform_op_matrix(XformOpType kind, const Value& value, bool inverse) {
  const double s = inverse ? -1.0 : 1.0;
  const int k = static_cast<int>(kind);
  switch (kind) {
    case XformOpType::translate:
      if (const Vec3d* v = as_vec3(value)) return translation(s * (*v)[0], s * (*v)[1], s * (*v)[2]);
      return kIdentity4;
    case XformOpType::translate_x:
    case XformOpType::translate_y:
    case XformOpType::translate_z:
      if (const double* a = as_scalar(value)) {
        Vec3d t{0, 0, 0};
        t[k - 1] = s * *a;
        return translation(t[0], t[1], t[2]);
      }
      return kIdentity4;
    case XformOpType::scale:
      if (const Vec3d* v = as_vec3(value)) {
        if (inverse) return diagonal(1 / (*v)[0], 1 / (*v)[1], 1 / (*v)[2]);
        return diagonal((*v)[0], (*v)[1], (*v)[2]);
      }
      return kIdentity4;
    case XformOpType::scale_x:
    case XformOpType::scale_y:
    case XformOpType::scale_z:
      if (const double* a = as_scalar(value)) {
        Vec3d d{1, 1, 1};
        d[k - 5] = inverse ? 1 / *a : *a;
        return diagonal(d[0], d[1], d[2]);
      }
      return kIdentity4;
    case XformOpType::rotate_x:
    case XformOpType::rotate_y:
    case XformOpType::rotate_z:
      if (const double* a = as_scalar(value)) return axis_rotation(k - 8, s * *a);
      return kIdentity4;
    case XformOpType::rotate_xyz:
    case XformOpType::rotate_xzy:
    case XformOpType::rotate_yxz:
    case XformOpType::rotate_yzx:
    case XformOpType::rotate_zxy:
    case XformOpType::rotate_zyx: {
      static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
      const Vec3d* v = as_vec3(value);
      if (v == nullptr) return kIdentity4;
      const int* order = kOrders[k - 11];
      Mat4d m = kIdentity4;
      for (int i = 0; i < 3; ++i) {
        const int axis = inverse ? order[2 - i] : order[i];
        m = mul(m, axis_rotation(axis, s * (*v)[axis]));
      }
      return m;
    }
    case XformOpType::orient:
      if (const auto* q = std::get_if<QuatValue>(&value)) return orient_matrix(q->c, inverse);
      if (const auto* q = std::get_if<Vec4d>(&value)) return orient_matrix(*q, inverse);
      return kIdentity4;
    case XformOpType::transform: {
      const auto* m = std::get_if<MatrixValue>(&value);
      if (m == nullptr) return kIdentity4;
      if (!inverse) return m->m;
      const auto inv = usd::gf::inverse(to_gf(m->m), 1e-12);
      if (!inv) return std::nullopt;
      return inv->m;
    }
  }
  return kIdentity4;
}

DecodeResult<LocalTransform> local_transform(const XformInput& input) {
  const auto& ops = input.ops;
  Mat4d m = kIdentity4;
  // From the last op of the order to the first, so that the last op applies
  // to points first; an op and its inverse on one attribute, next to each
  // other, cancel.
  for (std::size_t i = ops.size(); i-- > 0;) {
    if (i > 0 && ops[i - 1].inverse != ops[i].inverse && ops[i - 1].name == ops[i].name) {
      --i;
      continue;
    }
    const XformOpInput& op = ops[i];
    const auto kind = xform_op_type_from_name(op.name);
    if (!kind || !op.value) continue;
    const auto op_m = xform_op_matrix(*kind, *op.value, op.inverse);
    if (!op_m)
      return std::unexpected(
          error_to_string(fmt::format("xformOp `{}{}` matrix is singular and cannot be inverted",
                                      op.inverse ? "!invert!" : "", op.name)));
    m = mul(m, *op_m);
  }

  std::vector<double> times;
  for (const XformOpInput& op : ops)
    for (double t : op.sample_times)
      if (std::isfinite(t)) times.push_back(t);
  std::sort(times.begin(), times.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // == treats 0.0 and -0.0 as one time.
  times.erase(std::unique(times.begin(), times.end()), times.end());

  if (!std::all_of(m.begin(), m.end(), [](double x) { return std::isfinite(x); })) m = kIdentity4;
  return LocalTransform{m, input.resets_xform_stack, times.size() >= 2};
}

ResetTransform reset_transform_stack(const Mat4d& m, const Mat4d& parent_world) {
  const auto inverse = usd::gf::inverse(to_gf(parent_world), 1e-12);
  if (!inverse) return {m, std::nullopt};
  return {mul(m, inverse->m), inverse->m};
}

Mat4d multiply(const Mat4d& a, const Mat4d& b) {
  return mul(a, b);
}

NodeTransform reduce_to_trs(const Mat4d& m, job::ConversionContext& context, std::string_view subject) {
  const NodeTransform trs = decompose_affine(m);
  const auto [x, y, z, w] = trs.rotation;
  const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                          {2 * (x * y - z * w), 1 - 2 * (z * z + x * x), 2 * (y * z + x * w)},
                          {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};
  const auto expected = [&](int row, int col) -> double {
    if (row < 3 && col < 3) return trs.scale[row] * r[row][col];
    if (col == 3) return row == 3 ? 1.0 : 0.0;
    return trs.translation[col];
  };
  bool exact = true;
  for (int i = 0; i < 16 && exact; ++i) {
    const double v = m[i];
    exact = std::abs(v - expected(i / 4, i % 4)) <= (std::abs(v) + 1) * 1e-6;
  }
  if (!exact)
    context.add_note(FeatureCategory::approximated, NoteCode::usd_shear, subject,
                     "a sheared or projective transform was reduced to TRS");
  // A finite matrix can still have rows too long to measure (elements past
  // about 1e154); such a node would carry an infinite scale.
  const auto finite = [](const auto& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(trs.translation) || !finite(trs.scale) || !finite(trs.rotation)) return NodeTransform{};
  return trs;
}

Index push_node(UsdImportState& state, Node node) {
  state.scene.nodes.push_back(std::move(node));
  return state.scene.nodes.size() - 1;
}

void push_animated_transform(UsdImportState& state, AnimatedTransform record) {
  state.animated_transforms.push_back(std::move(record));
}

}  // namespace rovuvirod::scene::usd_in

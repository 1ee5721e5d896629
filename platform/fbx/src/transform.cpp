// Math, property access and the FBX transform stack.
#include <cmath>

#include "build_internal.h"

namespace rovuvirod::platform::fbx {
namespace {

constexpr double kRad = 3.14159265358979323846 / 180.0;

Vec3 add(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 sub(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 mulc(Vec3 a, Vec3 b) {
  return {a.x * b.x, a.y * b.y, a.z * b.z};
}

// Right-handed rotation whose columns are the images of the axes: 90 degrees about axis 2 gives
// cols[0] = {0, 1, 0}, so x turns to y. The columns not written here rely on a default Matrix
// being the identity.
Matrix rot_axis(int axis, double degrees) {
  double c = std::cos(degrees * kRad), s = std::sin(degrees * kRad);
  Matrix m;
  if (axis == 0) {
    m.cols[1] = {0, c, s};
    m.cols[2] = {0, -s, c};
  } else if (axis == 1) {
    m.cols[0] = {c, 0, -s};
    m.cols[2] = {s, 0, c};
  } else {
    m.cols[0] = {c, s, 0};
    m.cols[1] = {-s, c, 0};
  }
  return m;
}

// Product with the translation cleared, for chains that must stay purely linear.
Matrix linear_mul(const Matrix& a, const Matrix& b) {
  Matrix r = matrix_mul(a, b);
  r.cols[3] = {};
  return r;
}

}  // namespace

// Affine product that applies b first and then a. All four columns of b go through the linear part
// of a; the translation of a is added afterwards, to the last column alone.
Matrix matrix_mul(const Matrix& a, const Matrix& b) {
  Matrix r;
  for (int c = 0; c < 4; ++c) {
    const Vec3& v = b.cols[c];
    r.cols[c] = {a.cols[0].x * v.x + a.cols[1].x * v.y + a.cols[2].x * v.z,
                 a.cols[0].y * v.x + a.cols[1].y * v.y + a.cols[2].y * v.z,
                 a.cols[0].z * v.x + a.cols[1].z * v.y + a.cols[2].z * v.z};
  }
  r.cols[3] = add(r.cols[3], a.cols[3]);
  return r;
}

// Signed volume spanned by the first three columns: 0 when they are coplanar, negative when the
// matrix mirrors.
double linear_det(const Matrix& m) {
  const Vec3 &a = m.cols[0], &b = m.cols[1], &c = m.cols[2];
  return a.x * (b.y * c.z - b.z * c.y) - b.x * (a.y * c.z - a.z * c.y) + c.x * (a.y * b.z - a.z * b.y);
}

Matrix linear_inverse(const Matrix& m) {
  Matrix r = matrix_invert(Matrix{{m.cols[0], m.cols[1], m.cols[2], {0, 0, 0}}});
  r.cols[3] = {};
  return r;
}

Matrix matrix_invert(const Matrix& m) {
  const Vec3 &a = m.cols[0], &b = m.cols[1], &c = m.cols[2];
  double det = linear_det(m);
  // Spelled out in full because a singular input must give all zeros, not the default matrix.
  // Callers can recognise failure by that result.
  Matrix zero{{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
  if (!std::isfinite(det) || std::abs(det) < 1e-300) return zero;
  double id = 1.0 / det;
  Matrix r;
  // Rows of the inverse are the cross products of the columns.
  Vec3 r0{(b.y * c.z - b.z * c.y) * id, (b.z * c.x - b.x * c.z) * id, (b.x * c.y - b.y * c.x) * id};
  Vec3 r1{(c.y * a.z - c.z * a.y) * id, (c.z * a.x - c.x * a.z) * id, (c.x * a.y - c.y * a.x) * id};
  Vec3 r2{(a.y * b.z - a.z * b.y) * id, (a.z * b.x - a.x * b.z) * id, (a.x * b.y - a.y * b.x) * id};
  // r0 to r2 are rows while Matrix stores columns, hence the transposed assignment.
  r.cols[0] = {r0.x, r1.x, r2.x};
  r.cols[1] = {r0.y, r1.y, r2.y};
  r.cols[2] = {r0.z, r1.z, r2.z};
  Vec3 t = m.cols[3];
  // The inverse translation is the negated old one taken through the inverse linear part; a pure
  // shift by 5 becomes a shift by -5.
  r.cols[3] = {-(r0.x * t.x + r0.y * t.y + r0.z * t.z), -(r1.x * t.x + r1.y * t.y + r1.z * t.z),
               -(r2.x * t.x + r2.y * t.y + r2.z * t.z)};
  // A tiny determinant that passed the test above can still make the reciprocal or the products
  // overflow.
  for (const Vec3& col : r.cols) {
    if (!std::isfinite(col.x) || !std::isfinite(col.y) || !std::isfinite(col.z)) return zero;
  }
  return r;
}

Vec3 transform_direction(const Matrix& m, Vec3 v) {
  return {m.cols[0].x * v.x + m.cols[1].x * v.y + m.cols[2].x * v.z,
          m.cols[0].y * v.x + m.cols[1].y * v.y + m.cols[2].y * v.z,
          m.cols[0].z * v.x + m.cols[1].z * v.y + m.cols[2].z * v.z};
}

Vec3 transform_position(const Matrix& m, Vec3 v) {
  return add(transform_direction(m, v), m.cols[3]);
}

// Hamilton product: the result rotates by b first and then by a, the same order as matrix_mul.
Quat quat_mul(Quat a, Quat b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Vec3 quat_rotate(Quat q, Vec3 v) {
  return transform_direction(quat_to_matrix(q), v);
}

// Expects a unit quaternion and does not normalise; another length would bring scale or shear into
// the columns.
Matrix quat_to_matrix(Quat q) {
  double x = q.x, y = q.y, z = q.z, w = q.w;
  Matrix m;
  m.cols[0] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)};
  m.cols[1] = {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)};
  m.cols[2] = {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
  return m;
}

Quat matrix_to_quat(const Matrix& m) {
  double m00 = m.cols[0].x, m11 = m.cols[1].y, m22 = m.cols[2].z;
  double m01 = m.cols[1].x, m10 = m.cols[0].y, m02 = m.cols[2].x, m20 = m.cols[0].z, m12 = m.cols[2].y,
         m21 = m.cols[1].z;
  double trace = m00 + m11 + m22;
  Quat q;
  // Each branch solves for a component that is large enough to divide by, so s stays away from
  // zero. A half turn about x has diagonal 1, -1, -1 and trace -1; the second branch gets s = 4
  // and x = 1.
  if (trace > 0) {
    double s = std::sqrt(trace + 1.0) * 2;
    q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25 * s};
  } else if (m00 > m11 && m00 > m22) {
    double s = std::sqrt(1.0 + m00 - m11 - m22) * 2;
    q = {0.25 * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  } else if (m11 > m22) {
    double s = std::sqrt(1.0 + m11 - m00 - m22) * 2;
    q = {(m01 + m10) / s, 0.25 * s, (m12 + m21) / s, (m02 - m20) / s};
  } else {
    double s = std::sqrt(1.0 + m22 - m00 - m11) * 2;
    q = {(m02 + m20) / s, (m12 + m21) / s, 0.25 * s, (m10 - m01) / s};
  }
  double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // NaN or zero length cannot be normalised, so the default quaternion is returned.
  if (!std::isfinite(len) || len == 0) return Quat{};
  q = {q.x / len, q.y / len, q.z / len, q.w / len};
  // q and -q are the same rotation; choosing w >= 0 keeps the results comparable.
  if (q.w < 0) q = {-q.x, -q.y, -q.z, -q.w};
  return q;
}

Matrix transform_to_matrix(const Transform& t) {
  Matrix m = quat_to_matrix(t.rotation);
  // Scaling the columns makes scale act before rotation, with translation last.
  m.cols[0] = {m.cols[0].x * t.scale.x, m.cols[0].y * t.scale.x, m.cols[0].z * t.scale.x};
  m.cols[1] = {m.cols[1].x * t.scale.y, m.cols[1].y * t.scale.y, m.cols[1].z * t.scale.y};
  m.cols[2] = {m.cols[2].x * t.scale.z, m.cols[2].y * t.scale.z, m.cols[2].z * t.scale.z};
  m.cols[3] = t.translation;
  return m;
}

Matrix euler_matrix(Vec3 d, RotationOrder order) {
  Matrix x = rot_axis(0, d.x), y = rot_axis(1, d.y), z = rot_axis(2, d.z);
  // The order names the axes as they are applied, so the matrices multiply in reverse: xzy turns
  // about x first and is y * z * x. The default branch serves xyz and any value not listed.
  switch (order) {
    case RotationOrder::xzy:
      return linear_mul(linear_mul(y, z), x);
    case RotationOrder::yzx:
      return linear_mul(linear_mul(x, z), y);
    case RotationOrder::yxz:
      return linear_mul(linear_mul(z, x), y);
    case RotationOrder::zxy:
      return linear_mul(linear_mul(y, x), z);
    case RotationOrder::zyx:
      return linear_mul(linear_mul(x, y), z);
    default:
      return linear_mul(linear_mul(z, y), x);
  }
}

// ---- properties ------------------------------------------------------------

Vec3 prop_vec3(const Props& props, std::string_view name, Vec3 fallback) {
  // The fallback is used just when neither the object nor its defaults chain has the name; a
  // property that exists with value zero wins over it.
  const Prop* p = find_prop(props, name);
  return p == nullptr ? fallback : p->value_vec3();
}
double prop_real(const Props& props, std::string_view name, double fallback) {
  const Prop* p = find_prop(props, name);
  return p == nullptr ? fallback : p->value_real();
}
int64_t prop_int(const Props& props, std::string_view name, int64_t fallback) {
  const Prop* p = find_prop(props, name);
  return p == nullptr ? fallback : p->value_int;
}
String prop_str(const Props& props, std::string_view name) {
  const Prop* p = find_prop(props, name);
  return p == nullptr ? String{} : p->value_str;
}

// Appends without regard to order, so sort_props must run before find_prop searches the list.
void add_prop(Props& props, String name, PropType type, Vec4 value, String text) {
  Prop p;
  p.name = name;
  p.type = type;
  p.value_vec4 = value;
  // The range test comes before the cast because casting NaN, infinity or a huge value is
  // undefined; those store 0. Other values truncate, so 2.9 gives 2.
  p.value_int = std::isfinite(value.x) && std::abs(value.x) < 9e18 ? static_cast<int64_t>(value.x) : 0;
  p.value_str = text;
  props.props.push_back(p);
}

void sort_props(Props& props) {
  auto& v = props.props;
  // Stability is what keeps equal names in written order, and the pass below depends on that.
  std::stable_sort(v.begin(), v.end(), [](const Prop& a, const Prop& b) { return a.name < b.name; });
  // Repeated names: the last one written wins.
  size_t out = 0;
  // Compacts in place: A=1, A=2, B=3 first writes A=1 to slot 0, overwrites it with A=2, puts B in
  // slot 1 and shrinks to two entries.
  for (size_t i = 0; i < v.size(); ++i) {
    if (out > 0 && v[out - 1].name == v[i].name) {
      v[out - 1] = v[i];
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
}

// Has the shape of a PropGetter and ignores the context; it yields the node's stored values.
Vec3 static_prop(const void*, const Node& node, std::string_view name, Vec3 fallback) {
  return prop_vec3(node.props, name, fallback);
}

// ---- the transform stack ----------------------------------------------------

RawLocal stack_local(const Node& node, PropGetter get, const void* ctx) {
  // Reading through get lets a caller supply values from somewhere other than the node's own
  // properties.
  auto v = [&](std::string_view name, Vec3 fallback) {
    Vec3 r = get(ctx, node, name, fallback);
    // Non-finite components read as the component's neutral value.
    if (!std::isfinite(r.x)) r.x = fallback.x;
    if (!std::isfinite(r.y)) r.y = fallback.y;
    if (!std::isfinite(r.z)) r.z = fallback.z;
    return r;
  };
  Vec3 t = v("Lcl Translation", {});
  Vec3 r = v("Lcl Rotation", {});
  Vec3 s = v("Lcl Scaling", {1, 1, 1});
  Vec3 pre = v("PreRotation", {});
  Vec3 post = v("PostRotation", {});
  Vec3 roff = v("RotationOffset", {});
  Vec3 rp = v("RotationPivot", {});
  Vec3 soff = v("ScalingOffset", {});
  Vec3 sp = v("ScalingPivot", {});
  RawLocal out;
  Matrix rot = euler_matrix(r, node.rotation_order);
  // Pre- and post-rotation use xyz whatever the node's own rotation order is.
  Matrix pre_m = euler_matrix(pre, RotationOrder::xyz);
  Matrix post_m = euler_matrix(post, RotationOrder::xyz);
  Matrix post_inv = linear_inverse(post_m);
  out.rotation = linear_mul(linear_mul(pre_m, rot), post_inv);
  out.scale = s;
  // Everything that happens before the rotation, gathered into one offset: scaling offset plus
  // scaling pivot, minus the scaled scaling pivot, minus the rotation pivot.
  Vec3 inner = sub(add(add(soff, sp), Vec3{}), add(mulc(s, sp), rp));
  // With pivot (1,0,0), a 90 degree turn about z and the rest neutral, this is (1,0,0) + (0,-1,0)
  // = (1,-1,0), which leaves the pivot point where it was.
  out.translation = add(add(add(t, roff), rp), transform_direction(out.rotation, inner));
  return out;
}

Transform convert_local(const Node& node, const RawLocal& raw, Vec3 ps) {
  Vec3 t = raw.translation;
  Vec3 s = raw.scale;
  if (node.inherit_type == InheritType::ignore_parent_scale) {
    // A zero or non-finite parent scale cannot be divided out, so the value is kept unchanged.
    auto div = [](double a, double b) { return b != 0 && std::isfinite(b) ? a / b : a; };
    // Dividing by the parent's scale cancels it in advance: under a parent scale of 2, translation
    // 4 becomes 2 and scale 1 becomes 0.5.
    t = {div(t.x, ps.x), div(t.y, ps.y), div(t.z, ps.z)};
    s = {div(s.x, ps.x), div(s.y, ps.y), div(s.z, ps.z)};
  }
  double k = node.adjust_scale;
  Transform out;
  // The unit factor applies to the translation alone; the scale below is a ratio and is not
  // multiplied by it.
  out.translation = transform_direction(node.adjust_pre, {t.x * k, t.y * k, t.z * k});
  Matrix rot = linear_mul(linear_mul(node.adjust_pre, raw.rotation), node.adjust_post);
  out.rotation = matrix_to_quat(rot);
  // Scale conjugated by the post adjustment (an axis permutation).
  const Matrix& b = node.adjust_post;
  double sv[3] = {s.x, s.y, s.z};
  double res[3] = {s.x, s.y, s.z};
  for (int j = 0; j < 3; ++j) {
    const Vec3& c = b.cols[j];
    double ax[3] = {std::abs(c.x), std::abs(c.y), std::abs(c.z)};
    // Finds which source axis feeds output axis j. If column 1 is {0, 0, -1}, res[1] takes s.z;
    // the sign is dropped since mirroring an axis does not alter scale along it. A column without
    // a dominant entry keeps its own axis.
    int i = ax[0] > 0.5 ? 0 : ax[1] > 0.5 ? 1 : ax[2] > 0.5 ? 2 : j;
    res[j] = sv[i];
  }
  out.scale = {res[0], res[1], res[2]};
  return out;
}

}  // namespace rovuvirod::platform::fbx

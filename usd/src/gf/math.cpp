/*
 * Matrix and quaternion arithmetic: the inverse and product of 4x4 matrices, the matrix of a
 * rotation about an axis, and interpolation between two rotations. The functions share no state
 * and return new values. Degenerate input gets an explicit answer: no value for a determinant too
 * near zero, the identity for a rotation whose quaternion vanishes.
 */
#include "rovuvirod/usd/gf/math.h"

#include <cmath>
#include <numbers>

namespace rovuvirod::usd::gf {

std::optional<Matrix4d> inverse(const Matrix4d& a, double epsilon) {
  const auto& m = a.m;
  // 2x2 minors of the lower two rows and of the upper two rows.
  double s0 = m[0] * m[5] - m[4] * m[1];
  double s1 = m[0] * m[6] - m[4] * m[2];
  double s2 = m[0] * m[7] - m[4] * m[3];
  double s3 = m[1] * m[6] - m[5] * m[2];
  double s4 = m[1] * m[7] - m[5] * m[3];
  double s5 = m[2] * m[7] - m[6] * m[3];
  double c5 = m[10] * m[15] - m[14] * m[11];
  double c4 = m[9] * m[15] - m[13] * m[11];
  double c3 = m[9] * m[14] - m[13] * m[10];
  double c2 = m[8] * m[15] - m[12] * m[11];
  double c1 = m[8] * m[14] - m[12] * m[10];
  double c0 = m[8] * m[13] - m[12] * m[9];

  // Cofactors of the first row give the determinant by expansion along it.
  double cof00 = m[5] * c5 - m[6] * c4 + m[7] * c3;
  // Cofactors alternate in sign, hence the negated second and fourth.
  double cof01 = -(m[4] * c5 - m[6] * c2 + m[7] * c1);
  double cof02 = m[4] * c4 - m[5] * c2 + m[7] * c0;
  double cof03 = -(m[4] * c3 - m[5] * c1 + m[6] * c0);
  double det = m[0] * cof00 + m[1] * cof01 + m[2] * cof02 + m[3] * cof03;
  // Written as a negated test so that a NaN determinant is refused too. The limit is absolute, not
  // relative to the matrix: a uniform scale of 0.001 has determinant 1e-9.
  if (!(std::fabs(det) > epsilon)) return std::nullopt;
  double r = 1.0 / det;

  Matrix4d out;
  auto& o = out.m;
  // The inverse is the transposed cofactor matrix over the determinant, so the first row's
  // cofactors fill the first column.
  o[0] = cof00 * r;
  o[4] = cof01 * r;
  o[8] = cof02 * r;
  o[12] = cof03 * r;
  o[1] = -(m[1] * c5 - m[2] * c4 + m[3] * c3) * r;
  o[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * r;
  o[9] = -(m[0] * c4 - m[1] * c2 + m[3] * c0) * r;
  o[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * r;
  o[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * r;
  o[6] = -(m[12] * s5 - m[14] * s2 + m[15] * s1) * r;
  o[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * r;
  o[14] = -(m[12] * s3 - m[13] * s1 + m[14] * s0) * r;
  o[3] = -(m[9] * s5 - m[10] * s4 + m[11] * s3) * r;
  o[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * r;
  o[11] = -(m[8] * s4 - m[9] * s2 + m[11] * s0) * r;
  o[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * r;
  return out;
}

Matrix4d mul(const Matrix4d& a, const Matrix4d& b) {
  Matrix4d out;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      // Starting from the first product rather than from 0.0 keeps a sum of negative zeros
      // negative.
      double sum = a.at(i, 0) * b.at(0, j);
      for (size_t k = 1; k < 4; ++k) sum += a.at(i, k) * b.at(k, j);
      out.at(i, j) = sum;
    }
  }
  return out;
}

// Builds the quaternion from the half angle and normalises it as a whole, not the axis, so the
// angle is exact only for an axis of unit length.
Matrix4d rotation(double ax, double ay, double az, double angle_degrees) {
  double h = angle_degrees * (std::numbers::pi / 180.0) * 0.5;
  double s = std::sin(h), c = std::cos(h);
  double x = ax * s, y = ay * s, z = az * s, w = c;
  double len = std::sqrt(w * w + (z * z + (y * y + x * x)));
  // Reached when the axis is zero and the cosine vanishes as well, as at 180 degrees. A zero axis
  // at other angles normalises to the identity by itself.
  if (len < 1e-10) {
    x = y = z = 0;
    w = 1;
  } else {
    double inv = 1.0 / len;
    x *= inv, y *= inv, z *= inv;
    w /= len;
  }
  Matrix4d r;
  // Laid out for row vectors: 90 degrees about z puts 1 at index 1 and -1 at index 4, so x turns
  // into y.
  r.m = {1 - 2 * (y * y + z * z),
         2 * (x * y + z * w),
         2 * (x * z - y * w),
         0,  //
         2 * (x * y - z * w),
         1 - 2 * (x * x + z * z),
         2 * (y * z + x * w),
         0,  //
         2 * (x * z + y * w),
         2 * (y * z - x * w),
         1 - 2 * (x * x + y * y),
         0,  //
         0,
         0,
         0,
         1};
  return r;
}

Quatd slerp(const Quatd& a, const Quatd& b, double t) {
  double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // A quaternion and its negative are the same rotation; flipping b when the dot product is
  // negative takes the shorter arc.
  double sign = d < 0 ? -1.0 : 1.0;
  Quatd bb;
  for (size_t i = 0; i < 4; ++i) bb[i] = sign * b[i];
  Quatd out;
  // Near-parallel inputs would divide by a sine close to zero, so they are blended linearly and
  // normalised. This branch also keeps acos below from seeing a value above 1.
  if (std::fabs(d) > 0.9995) {
    Quatd r;
    for (size_t i = 0; i < 4; ++i) r[i] = a[i] + t * (bb[i] - a[i]);
    double n = r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
    if (n == 0) return Quatd{{1, 0, 0, 0}};
    double len = std::sqrt(n);
    for (size_t i = 0; i < 4; ++i) out[i] = r[i] / len;
    return out;
  }
  double theta = std::acos(std::fabs(d));
  double st = std::sin(theta);
  // At right angles in quaternion space and t = 0.5, both weights are sin(45°) / 1, about 0.707.
  double wa = std::sin((1 - t) * theta) / st, wb = std::sin(t * theta) / st;
  for (size_t i = 0; i < 4; ++i) out[i] = a[i] * wa + bb[i] * wb;
  return out;
}

// Works in double and narrows only the final components.
Quatf slerp(const Quatf& a, const Quatf& b, double t) {
  Quatd wa, wb;
  for (size_t i = 0; i < 4; ++i) wa[i] = a[i], wb[i] = b[i];
  Quatd r = slerp(wa, wb, t);
  Quatf out;
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(r[i]);
  return out;
}

}  // namespace rovuvirod::usd::gf

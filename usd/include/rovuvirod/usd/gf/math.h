// Fixed-size math types: vectors (x, y, z, w), quaternions (real part first,
// then i, j, k) and square double matrices stored row by row with the
// row-vector convention (a point p transforms as p·M; translation in the last
// row). Equality is component-wise IEEE equality (halves by their own rule).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rovuvirod/usd/gf/half.h"

namespace rovuvirod::usd::gf {

template <class T, size_t N>
struct Vec {
  std::array<T, N> c{};
  constexpr T& operator[](size_t i) { return c[i]; }
  constexpr const T& operator[](size_t i) const { return c[i]; }
  static constexpr size_t size() { return N; }
  friend constexpr bool operator==(const Vec&, const Vec&) = default;
};

template <class T>
struct Quat {
  std::array<T, 4> c{};  // real, i, j, k
  constexpr T& operator[](size_t i) { return c[i]; }
  constexpr const T& operator[](size_t i) const { return c[i]; }
  constexpr T real() const { return c[0]; }
  static constexpr size_t size() { return 4; }
  friend constexpr bool operator==(const Quat&, const Quat&) = default;
};

template <size_t N>
struct Matrix {
  std::array<double, N * N> m{};
  constexpr double& at(size_t row, size_t col) { return m[row * N + col]; }
  constexpr double at(size_t row, size_t col) const { return m[row * N + col]; }
  static constexpr size_t rows() { return N; }
  static constexpr Matrix identity() {
    Matrix r;
    for (size_t i = 0; i < N; ++i) r.m[i * N + i] = 1.0;
    return r;
  }
  friend constexpr bool operator==(const Matrix&, const Matrix&) = default;
};

using Vec2h = Vec<Half, 2>;
using Vec2f = Vec<float, 2>;
using Vec2d = Vec<double, 2>;
using Vec2i = Vec<int32_t, 2>;
using Vec3h = Vec<Half, 3>;
using Vec3f = Vec<float, 3>;
using Vec3d = Vec<double, 3>;
using Vec3i = Vec<int32_t, 3>;
using Vec4h = Vec<Half, 4>;
using Vec4f = Vec<float, 4>;
using Vec4d = Vec<double, 4>;
using Vec4i = Vec<int32_t, 4>;
using Quath = Quat<Half>;
using Quatf = Quat<float>;
using Quatd = Quat<double>;
using Matrix2d = Matrix<2>;
using Matrix3d = Matrix<3>;
using Matrix4d = Matrix<4>;

// Exact widening of half vectors.
template <size_t N>
std::array<double, N> half_to_f64(const Vec<Half, N>& v) {
  std::array<double, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = half_to_double(v[i]);
  return out;
}

// The inverse, or none when |det| <= epsilon (or det is NaN). Adjugate
// times 1/det, cofactors in closed form, no pivoting.
std::optional<Matrix4d> inverse(const Matrix4d& m, double epsilon);
// a·b: with row vectors, p·(a·b) applies a first, then b.
Matrix4d mul(const Matrix4d& a, const Matrix4d& b);
// Rotation by angle_degrees about the axis (right-hand rule). The half-angle
// quaternion is normalised, not the axis.
Matrix4d rotation(double x, double y, double z, double angle_degrees);
// Spherical interpolation along the shorter arc; t is not clamped.
Quatd slerp(const Quatd& a, const Quatd& b, double t);
Quatf slerp(const Quatf& a, const Quatf& b, double t);

}  // namespace rovuvirod::usd::gf

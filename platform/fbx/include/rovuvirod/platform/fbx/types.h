// Basic types of the FBX/OBJ loader: small math values, the counted list
// allocator and the "no index" marker.
//
// Every list the loader fills is a List<T>: a std::vector whose blocks come
// from malloc and are charged to the budget of the load or bake in progress
// on this thread (none outside one). A charge past the budget's limit, or a
// malloc that returns null, throws inside the loader and comes out of
// load_memory() or bake_anim() as an error; nothing throws across the
// library's interface. Outside a load a List is an ordinary vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rovuvirod::platform::fbx {

// Marks an absent index (a node without a mesh, a keyless curve slot).
inline constexpr uint32_t kNone = UINT32_MAX;

namespace detail {
void* allocate(std::size_t count, std::size_t size);
void deallocate(void* block, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate(n, sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { detail::deallocate(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using List = std::vector<T, Allocator<T>>;

template <class K, class V, class H = std::hash<K>>
using Map = std::unordered_map<K, V, H, std::equal_to<K>, Allocator<std::pair<const K, V>>>;

// Texts point into the scene's own storage (or, in scenes built in code, to
// whatever outlives the scene). They are valid UTF-8.
using String = std::string_view;

struct Vec2 {
  double x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};
struct Vec3 {
  double x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};
struct Vec4 {
  double x = 0, y = 0, z = 0, w = 0;
  friend bool operator==(const Vec4&, const Vec4&) = default;
};
struct Quat {
  double x = 0, y = 0, z = 0, w = 1;
  friend bool operator==(const Quat&, const Quat&) = default;
};

struct Transform {
  Vec3 translation;
  Quat rotation;
  Vec3 scale{1, 1, 1};
};

// A 3x4 affine matrix by columns: cols[0..2] the linear part, cols[3] the
// translation; the fourth row is 0, 0, 0, 1.
struct Matrix {
  Vec3 cols[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// Math helpers the callers need alongside the scene.
Matrix matrix_mul(const Matrix& a, const Matrix& b);
// The inverse; the zero matrix when `m` is singular or not finite.
Matrix matrix_invert(const Matrix& m);
Vec3 transform_position(const Matrix& m, Vec3 v);
Vec3 transform_direction(const Matrix& m, Vec3 v);
Matrix transform_to_matrix(const Transform& t);
Quat quat_mul(Quat a, Quat b);
Vec3 quat_rotate(Quat q, Vec3 v);

}  // namespace rovuvirod::platform::fbx

// Implicit shapes: spheres, cubes and planes built here, cylinders, cones
// and capsules by the frustum and capsule generators; each built along +z,
// turned to its axis, and given the bound or the display-colour material.
#include <cmath>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Builds a triangle mesh for a shape that is described only by parameters, and appends it to the
// scene. `convert_implicit_shape` drives the steps: `build` picks a generator by type name and
// fills in defaults, the result is turned to its axis and checked for overflow, and then a
// material is found. The material must come before the primitive is assembled, because it decides
// whether the UVs are kept. A shape that cannot be drawn yields an empty result, not a failure.
constexpr std::uint32_t kRings = 16;
constexpr std::uint32_t kColumns = 32;
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// The authored value, or the default for an absent, mistyped or non-finite
// one.
double param(const std::optional<double>& value, double fallback) {
  return value && std::isfinite(*value) ? *value : fallback;
}

ShapeMesh sphere_mesh(double radius) {
  const float r = static_cast<float>(radius);
  ShapeMesh m;
  // Rings run from the +z pole to the -z pole, both included, giving 17 rings. Each has 33
  // vertices, because the last column repeats the first position with u = 1 instead of 0; sharing
  // them would squeeze the texture backwards across the last column.
  for (std::uint32_t i = 0; i <= kRings; ++i) {
    const float phi = static_cast<float>(i) * kPi * (1.0f / kRings);
    const float sp = std::sin(phi), cp = std::cos(phi);
    for (std::uint32_t j = 0; j <= kColumns; ++j) {
      const float theta = static_cast<float>(j) * kTwoPi * (1.0f / kColumns);
      const float ct = std::cos(theta), st = std::sin(theta);
      m.positions.push_back({ct * sp * r, st * sp * r, cp * r});
      // Taken from the angles and not from the scaled position, so the normal has unit length at
      // any radius, even zero.
      m.normals.push_back({ct * sp, st * sp, cp});
      m.uvs.push_back({static_cast<float>(j) / kColumns, static_cast<float>(i) / kRings});
    }
  }
  for (std::uint32_t i = 0; i < kRings; ++i) {
    // `a` and `b` are the first vertices of two neighbouring rings. For i = 1 they are 33 and 66,
    // and the first cell gives (33, 66, 34) and (34, 66, 67), counter-clockwise seen from outside.
    const std::uint32_t a = (kColumns + 1) * i, b = a + kColumns + 1;
    for (std::uint32_t j = 0; j < kColumns; ++j)
      m.indices.insert(m.indices.end(), {a + j, b + j, a + j + 1, a + j + 1, b + j, b + j + 1});
  }
  return m;
}

ShapeMesh cube_mesh(double size) {
  const float h = static_cast<float>(size * 0.5);
  struct Face {
    // In every entry the cross product of `u` and `v` equals `n`, which makes the corner order
    // counter-clockwise from outside. Swapping the two in a new entry would turn that face
    // inwards.
    Vec3f n, u, v;
  };
  static constexpr Face kFaces[6] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
  };
  static constexpr float kS[4] = {-1, 1, 1, -1}, kT[4] = {-1, -1, 1, 1};
  static constexpr Vec2f kUv[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  ShapeMesh m;
  for (const Face& f : kFaces) {
    // Each face has four vertices of its own, 24 in all, since a cube corner needs three different
    // normals.
    const auto b = static_cast<std::uint32_t>(m.positions.size());
    for (int k = 0; k < 4; ++k) {
      Vec3f p;
      // With size 2, `h` is 1 and the first corner of the +x face is (1, -1, -1).
      for (int a = 0; a < 3; ++a) p[a] = (f.n[a] + kS[k] * f.u[a] + kT[k] * f.v[a]) * h;
      m.positions.push_back(p);
      m.normals.push_back(f.n);
      m.uvs.push_back(kUv[k]);
    }
    m.indices.insert(m.indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  return m;
}

ShapeMesh plane_mesh(double width, double length) {
  const float hw = static_cast<float>(width * 0.5), hl = static_cast<float>(length * 0.5);
  ShapeMesh m;
  // Width runs along x and length along y, facing +z, until `turn_to_axis` moves them.
  m.positions = {{-hw, -hl, 0}, {hw, -hl, 0}, {hw, hl, 0}, {-hw, hl, 0}};
  m.normals.assign(4, Vec3f{0, 0, 1});
  m.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  m.indices = {0, 1, 2, 0, 2, 3};
  return m;
}

// The type names must match those in `is_implicit_shape`. A name known only there would pass that
// test and still convert to no mesh.
std::optional<ShapeMesh> build(const ShapeInput& in, std::string_view type) {
  if (type == "Cube") return cube_mesh(param(in.size, 2.0));
  if (type == "Sphere") return sphere_mesh(param(in.radius, 1.0));
  if (type == "Cylinder") {
    const double r = param(in.radius, 1.0);
    return frustum_mesh(r, r, param(in.height, 2.0), true);
  }
  if (type == "Cylinder_1")
    return frustum_mesh(param(in.radius_bottom, 1.0), param(in.radius_top, 1.0), param(in.height, 2.0), true);
  // A cone is a frustum whose top radius is zero.
  if (type == "Cone") return frustum_mesh(param(in.radius, 1.0), 0.0, param(in.height, 2.0), true);
  if (type == "Capsule") {
    const double r = param(in.radius, 0.5);
    return capsule_mesh(r, r, param(in.height, 1.0));
  }
  if (type == "Capsule_1")
    return capsule_mesh(param(in.radius_bottom, 0.5), param(in.radius_top, 0.5), param(in.height, 1.0));
  if (type == "Plane") return plane_mesh(param(in.width, 2.0), param(in.length, 2.0));
  return std::nullopt;
}

// Cyclic permutations, so windings stay counter-clockwise.
void turn_to_axis(ShapeMesh& m, const std::optional<std::string>& axis) {
  // An absent axis, or any value other than "X" or "Y", leaves the shape along +z. The "X" map
  // sends (0, 0, 1) to (1, 0, 0), the "Y" map sends it to (0, 1, 0).
  if (!axis || axis->size() != 1) return;
  const auto turn = [&](auto map) {
    for (Vec3f& p : m.positions) p = map(p);
    for (Vec3f& n : m.normals) n = map(n);
  };
  if (*axis == "X")
    turn([](const Vec3f& v) { return Vec3f{v[2], v[0], v[1]}; });
  else if (*axis == "Y")
    turn([](const Vec3f& v) { return Vec3f{v[1], v[2], v[0]}; });
}

std::string_view path_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "/World/Ball" gives "Ball". A path that ends in a slash gives an empty name, and the mesh then
  // stays unnamed.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_implicit_shape(std::string_view type_name) {
  for (std::string_view t :
       {"Cube", "Cone", "Sphere", "Cylinder", "Capsule", "Plane", "Cylinder_1", "Capsule_1"})
    if (type_name == t) return true;
  return false;
}

DecodeResult<std::optional<Index>> convert_implicit_shape(UsdImportState& state, const ShapeInput& input,
                                                          std::string_view type_name) {
  const std::string& subject = input.path;
  std::optional<ShapeMesh> shape = build(input, type_name);
  if (!shape) return std::optional<Index>{};
  turn_to_axis(*shape, input.axis);
  // A parameter too large for single precision; nothing to draw.
  if (any_non_finite(shape->positions)) return std::optional<Index>{};

  // The overflow test comes before this point, so an undrawable shape never reaches the material
  // steps. A cube of size 1e39 is such a case: its half size of 5e38 is beyond float. Without an
  // authored value only a plane is double-sided.
  const bool double_sided = input.double_sided.value_or(type_name == "Plane");
  Index material = 0;
  if (const MaterialGroup group = ROVU_TRY(material_for_prim(state, input.binding, double_sided))) {
    material = group->material;
  } else {
    MeshInput display;
    display.path = input.path;
    display.primvars = input.primvars;
    material = ROVU_TRY(display_material(state, display, double_sided, false));
  }
  const bool textured = !material_texture_refs(state.scene.materials[material]).empty();

  state.context->add_note(FeatureCategory::approximated, NoteCode::usd_implicit_gprim, subject,
                          fmt::format("{} tessellated", type_name));

  Primitive prim;
  prim.positions = std::move(shape->positions);
  prim.normals = std::move(shape->normals);
  // The UVs are kept only if the chosen material refers to a texture; otherwise they are dropped
  // with `shape`.
  if (textured) prim.uv_sets.push_back(std::move(shape->uvs));
  prim.indices = std::move(shape->indices);
  prim.material = material;
  Mesh mesh;
  mesh.primitives.push_back(std::move(prim));
  const std::string_view name = path_name(input.path);
  if (!name.empty()) mesh.name = job::cap_text(name);
  state.scene.meshes.push_back(std::move(mesh));
  // The index is read after the append, so it is that of the mesh just added.
  return std::optional<Index>{state.scene.meshes.size() - 1};
}

}  // namespace rovuvirod::scene::usd_in

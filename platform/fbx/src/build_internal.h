// What the FBX scene builder shares with the material mapping and the
// finishing steps.
#pragma once

#include "internal.h"

namespace rovuvirod::platform::fbx {

// A texture bound to a material property ("DiffuseColor", "3dsMax|...").
struct TextureBinding {
  String prop;
  uint32_t texture = kNone;
};

// Fills material.pbr, features and shader_type from its properties and
// texture bindings. `blender` marks files written by Blender; `mtl` marks
// materials of an OBJ library.
void map_material(Material& material, std::span<const TextureBinding> bindings, bool blender, bool mtl);

// 3x3 helpers over Matrix (cols[3] ignored or zero).
Matrix euler_matrix(Vec3 degrees, RotationOrder order);
Quat matrix_to_quat(const Matrix& m);
Matrix quat_to_matrix(Quat q);
Matrix linear_inverse(const Matrix& m);  // inverse of the linear part, no translation
double linear_det(const Matrix& m);

// The file's transform stack of a node from its property values.
struct RawLocal {
  Vec3 translation;
  Matrix rotation;  // linear, pre * R * post^-1
  Vec3 scale{1, 1, 1};
};
using PropGetter = Vec3 (*)(const void* ctx, const Node& node, std::string_view name, Vec3 fallback);
RawLocal stack_local(const Node& node, PropGetter get, const void* ctx);
// The converted local transform of `node` (compensated and adjusted), given
// its raw stack and its parent's raw scale.
Transform convert_local(const Node& node, const RawLocal& raw, Vec3 parent_raw_scale);
Vec3 static_prop(const void* ctx, const Node& node, std::string_view name, Vec3 fallback);

// The FBX per-property value reader, shared with OBJ-built elements.
Vec3 prop_vec3(const Props& props, std::string_view name, Vec3 fallback);
double prop_real(const Props& props, std::string_view name, double fallback);
int64_t prop_int(const Props& props, std::string_view name, int64_t fallback);
String prop_str(const Props& props, std::string_view name);

// Adds one property to a property list being built (sorted later).
void add_prop(Props& props, String name, PropType type, Vec4 value, String text = {});
void sort_props(Props& props);

}  // namespace rovuvirod::platform::fbx

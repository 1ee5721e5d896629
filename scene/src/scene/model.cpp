// Vocabulary texts and the small value operations of the scene model.
#include <algorithm>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

Vec3d axis_vector(Axis axis) {
  switch (axis) {
    case Axis::pos_x:
      return {1, 0, 0};
    case Axis::neg_x:
      return {-1, 0, 0};
    case Axis::pos_y:
      return {0, 1, 0};
    case Axis::neg_y:
      return {0, -1, 0};
    case Axis::pos_z:
      return {0, 0, 1};
    case Axis::neg_z:
      return {0, 0, -1};
  }
  return {0, 1, 0};
}

std::string_view provenance_text(Provenance provenance) {
  switch (provenance) {
    case Provenance::authored:
      return "authored";
    case Provenance::assumed:
      return "assumed";
    case Provenance::container_default:
      return "container_default";
    case Provenance::producer_hint:
      return "producer_hint";
    case Provenance::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view axis_conversion_text(AxisConversion conversion) {
  switch (conversion) {
    case AxisConversion::splat_y_down_rotated_180_about_x:
      return "splat_y_down_rotated_180_about_x";
    case AxisConversion::supersplat_rotated_180_about_z:
      return "supersplat_rotated_180_about_z";
    case AxisConversion::blender_root_scale_folded:
      return "blender_root_scale_folded";
  }
  return "";
}

std::vector<std::optional<TextureRef>*> texture_slots(Material& m) {
  std::vector<std::optional<TextureRef>*> slots = {&m.base_colour_texture, &m.metallic_roughness_texture,
                                                   &m.normal_texture, &m.occlusion_texture,
                                                   &m.emissive_texture};
  if (m.clearcoat)
    slots.insert(slots.end(),
                 {&m.clearcoat->texture, &m.clearcoat->roughness_texture, &m.clearcoat->normal_texture});
  if (m.sheen) slots.insert(slots.end(), {&m.sheen->colour_texture, &m.sheen->roughness_texture});
  if (m.specular) slots.insert(slots.end(), {&m.specular->texture, &m.specular->colour_texture});
  return slots;
}

std::vector<MaterialTextureUse> material_texture_refs(const Material& m) {
  std::vector<MaterialTextureUse> uses;
  auto add = [&](const std::optional<TextureRef>& ref, TextureRole role) {
    if (ref) uses.push_back({*ref, role});
  };
  add(m.base_colour_texture, TextureRole::colour);
  add(m.emissive_texture, TextureRole::emissive);
  add(m.normal_texture, TextureRole::normal);
  add(m.metallic_roughness_texture, TextureRole::data);
  add(m.occlusion_texture, TextureRole::data);
  if (m.clearcoat) {
    add(m.clearcoat->texture, TextureRole::data);
    add(m.clearcoat->roughness_texture, TextureRole::data);
    add(m.clearcoat->normal_texture, TextureRole::normal);
  }
  if (m.sheen) {
    add(m.sheen->colour_texture, TextureRole::colour);
    add(m.sheen->roughness_texture, TextureRole::data);
  }
  if (m.specular) {
    add(m.specular->texture, TextureRole::data);
    add(m.specular->colour_texture, TextureRole::colour);
  }
  return uses;
}

namespace {
template <class T>
void gather(std::vector<T>& list, std::span<const std::uint32_t> order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) {
    ROVU_CHECK(i < list.size(), "expand_by_indices: index past a per-vertex list");
    out.push_back(list[i]);
  }
  list = std::move(out);
}
template <class T>
void gather(std::optional<std::vector<T>>& list, std::span<const std::uint32_t> order) {
  if (list) gather(*list, order);
}
}  // namespace

void Primitive::expand_by_indices(std::span<const std::uint32_t> order) {
  gather(positions, order);
  gather(normals, order);
  gather(tangents, order);
  for (auto& set : uv_sets) gather(set, order);
  gather(colours, order);
  gather(joints, order);
  gather(weights, order);
  for (auto& target : morph_targets) {
    gather(target.positions, order);
    gather(target.normals, order);
    gather(target.tangents, order);
  }
}

Primitive clone_primitive(const Primitive& primitive) {
  return primitive;
}

std::vector<Mat4d> identity_matrices(std::size_t n) {
  return std::vector<Mat4d>(n, kIdentity4);
}

}  // namespace rovuvirod::scene

// The "meshes" array: scene meshes with their primitives and morph targets,
// then one point mesh per splat cloud.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "glb_out/sections.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr std::string_view kSplatting = "KHR_gaussian_splatting";

template <class List>
void require_per_vertex(const List& list, std::size_t vertices) {
  require(list.size() == vertices, "per-vertex list length differs from the vertex count");
}

Json morph_target_json(const MorphTarget& target, const Primitive& primitive, GlbBuilder& b) {
  const std::size_t vertices = primitive.vertex_count();
  Json json = Json::object();
  if (target.positions) {
    require_per_vertex(*target.positions, vertices);
    json["POSITION"] =
        b.write_vec3(flat(*target.positions), vertices, VectorKind::SharedExponent, true, true);
  }
  // A target moves only what its primitive has.
  for (const auto& [name, deltas, base] :
       {std::tuple{"NORMAL", &target.normals, primitive.normals.has_value()},
        std::tuple{"TANGENT", &target.tangents, primitive.tangents.has_value()}}) {
    if (!*deltas || !base) continue;
    require_per_vertex(**deltas, vertices);
    json[name] = b.write_vec3(flat(**deltas), vertices, VectorKind::SharedExponent, true, false);
  }
  // A target must move something: one whose deltas are all left out (or
  // that has none) moves the positions by nothing, so that the primitive
  // keeps as many targets as the mesh has weights.
  if (json.empty()) {
    const std::span<const float> none = b.keep_floats(std::vector<float>(vertices * 3, 0.0f));
    json["POSITION"] = b.write_vec3(none, vertices, VectorKind::SharedExponent, true, true);
  }
  return json;
}

Json primitive_json(const Primitive& p, GlbBuilder& b) {
  const std::size_t v = p.vertex_count();
  Json attributes = Json::object();
  attributes["POSITION"] = b.write_vec3(flat(p.positions), v, VectorKind::SharedExponent, true, true);
  if (p.normals) {
    require_per_vertex(*p.normals, v);
    attributes["NORMAL"] = b.write_vec3(flat(*p.normals), v, VectorKind::Direction, true, false);
  }
  if (p.tangents) {
    require_per_vertex(*p.tangents, v);
    attributes["TANGENT"] = b.write_vec4(flat(*p.tangents), v, VectorKind::Direction, true);
  }
  const std::size_t uv_sets = b.compressed() ? p.uv_sets.size() : std::min<std::size_t>(p.uv_sets.size(), 2);
  for (std::size_t n = 0; n < uv_sets; ++n) {
    require_per_vertex(p.uv_sets[n], v);
    attributes["TEXCOORD_" + std::to_string(n)] = b.write_texcoords(p.uv_sets[n]);
  }
  if (p.colours) {
    require_per_vertex(*p.colours, v);
    attributes["COLOR_0"] = b.write_vec4(flat(*p.colours), v, VectorKind::UnitRange, true);
  }
  if (p.joints && p.weights) {
    require_per_vertex(*p.joints, v);
    require_per_vertex(*p.weights, v);
    attributes["JOINTS_0"] = b.write_joints(*p.joints);
    attributes["WEIGHTS_0"] = b.write_weights(*p.weights);
  }

  Json json = Json::object();
  json["attributes"] = std::move(attributes);
  if (p.points) {
    json["mode"] = 0u;
  } else {
    json["indices"] = b.write_indices(p.indices, v);
    json["mode"] = 4u;
  }
  if (p.material) json["material"] = *p.material;
  if (!p.morph_targets.empty()) {
    Json targets = Json::array();
    common::JsonReleaser release_targets(targets);
    for (const MorphTarget& t : p.morph_targets) targets.push_back(morph_target_json(t, p, b));
    put_list_last(json, "targets", std::move(targets));
  }
  return json;
}

Json mesh_json(const Mesh& mesh, GlbBuilder& b) {
  Json primitives = Json::array();
  common::JsonReleaser release_primitives(primitives);
  for (const Primitive& p : mesh.primitives)
    if (is_written(p)) primitives.push_back(primitive_json(p, b));
  Json json = Json::object();
  if (mesh.name) json["name"] = *mesh.name;
  if (!mesh.weights.empty() && !first_written(mesh)->morph_targets.empty()) {
    json["weights"] = float_array(mesh.weights);
    if (!mesh.target_names.empty()) json["extras"] = Json::object({{"targetNames", mesh.target_names}});
  }
  put_list_last(json, "primitives", std::move(primitives));
  return json;
}

float srgb_to_linear(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// The colour a client without the splatting extension draws: the degree-0
// coefficients as RGB (linear), the opacity as alpha.
std::vector<float> fallback_colours(const SplatCloud& cloud) {
  const std::size_t n = cloud.sh.empty() ? 0 : std::min(cloud.opacities.size(), cloud.sh.front().size());
  const bool srgb = cloud.colour_space == "srgb_rec709_display";
  std::vector<float> colours(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      float v = std::clamp(0.5f + 0.282095f * cloud.sh.front()[i][c], 0.0f, 1.0f);
      colours[i * 4 + c] = srgb ? srgb_to_linear(v) : v;
    }
    colours[i * 4 + 3] = cloud.opacities[i];
  }
  return colours;
}

Json splat_primitive_json(const SplatCloud& cloud, GlbBuilder& b) {
  Json attributes = Json::object();
  attributes["POSITION"] =
      b.write_vec3(flat(cloud.positions), cloud.positions.size(), VectorKind::SharedExponent, true, true);
  attributes["KHR_gaussian_splatting:ROTATION"] =
      b.write_vec4(flat(cloud.rotations), cloud.rotations.size(), VectorKind::Rotation, true);
  attributes["KHR_gaussian_splatting:SCALE"] =
      b.write_vec3(flat(cloud.scales), cloud.scales.size(), VectorKind::SeparateExponent, true, false);
  attributes["KHR_gaussian_splatting:OPACITY"] =
      b.write_scalar(cloud.opacities, cloud.opacities.size(), true);
  // (degree + 1)² lists, named by degree l and coefficient m.
  const std::uint32_t degree = sh_degree(cloud.sh.size());
  const std::size_t lists = cloud.sh.empty() ? 0 : sh_lists(degree);
  std::size_t k = 0;
  for (std::uint32_t l = 0; k < lists; ++l) {
    for (std::uint32_t m = 0; m <= 2 * l; ++m, ++k) {
      const auto& list = cloud.sh[k];
      attributes["KHR_gaussian_splatting:SH_DEGREE_" + std::to_string(l) + "_COEF_" + std::to_string(m)] =
          b.write_vec3(flat(list), list.size(), VectorKind::SharedExponent, true, false);
    }
  }
  // A cloud without coefficient lists has no colour to fall back to.
  if (b.compressed() && !cloud.sh.empty()) {
    const std::vector<float> colours = fallback_colours(cloud);
    attributes["COLOR_0"] = b.write_vec4(colours, colours.size() / 4, VectorKind::UnitRange, true);
  }

  Json splatting = Json::object();
  splatting["kernel"] = "ellipse";
  splatting["colorSpace"] = cloud.colour_space;
  splatting["projection"] = "perspective";
  splatting["sortingMethod"] = "cameraDistance";
  Json json = Json::object();
  json["attributes"] = std::move(attributes);
  json["mode"] = 0u;
  json["extensions"] = Json::object({{std::string(kSplatting), std::move(splatting)}});
  if (cloud.antialiased) json["extras"] = Json::object({{"antialiased", *cloud.antialiased}});
  return json;
}

}  // namespace

std::vector<Json> write_meshes(const Scene& scene, GlbBuilder& builder, IndexMap& mesh_map) {
  const std::vector<Index> order = number_by_first_reference(scene, drawn_mesh, mesh_map);
  std::vector<Json> meshes;
  try {
    meshes.reserve(order.size());
    for (Index m : order) meshes.push_back(mesh_json(scene.meshes[m], builder));
  } catch (...) {
    common::release_json_values(meshes);
    throw;
  }
  return meshes;
}

std::vector<Json> write_splat_meshes(const Scene& scene, GlbBuilder& builder, Index first,
                                     IndexMap& splat_map) {
  std::vector<bool> referenced(scene.splat_clouds.size(), false);
  for (const Node& node : scene.nodes)
    if (const OptIndex cloud = drawn_splat_cloud(scene, node)) referenced[*cloud] = true;
  std::vector<Json> meshes;
  for (Index c = 0; c < referenced.size(); ++c) {
    if (!referenced[c]) continue;
    splat_map.set(c, first + meshes.size());
    Json primitives = Json::array({splat_primitive_json(scene.splat_clouds[c], builder)});
    meshes.push_back(Json::object({{"name", "splats"}, {"primitives", std::move(primitives)}}));
    builder.use_extension(kSplatting, false);
  }
  return meshes;
}

}  // namespace rovuvirod::scene::glb_out

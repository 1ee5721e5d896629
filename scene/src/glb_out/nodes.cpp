// The "nodes" and "cameras" arrays. Both keep their scene indices.
#include <cmath>

#include "alloc/ceiling_allocator.h"
#include "glb_out/sections.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr std::string_view kInstancing = "EXT_mesh_gpu_instancing";

// Single-precision values of a 64-bit vector (NaN compares unequal to all).
template <std::size_t N>
std::array<float, N> to_single(const std::array<double, N>& v) {
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

template <std::size_t N>
bool differs_from(const std::array<double, N>& v, const std::array<double, N>& ref) {
  for (std::size_t i = 0; i < N; ++i)
    if (!(v[i] == ref[i])) return true;
  return false;
}

// The rotation in single precision, normalised by ((x² + y²) + z²) + w².
Json rotation_json(const Quatd& q) {
  const auto f = to_single(q);
  const float s = ((f[0] * f[0] + f[1] * f[1]) + f[2] * f[2]) + f[3] * f[3];
  if (!(s > 0) || !std::isfinite(s)) return float_array(std::array<float, 4>{0, 0, 0, 1});
  const float len = std::sqrt(s);
  return float_array(std::array<float, 4>{f[0] / len, f[1] / len, f[2] / len, f[3] / len});
}

bool weights_fit_mesh(const Node& node, const Scene& scene, Index mesh) {
  return first_written(scene.meshes[mesh])->morph_targets.size() == node.weights.size();
}

Json instancing_json(const Instances& instances, GlbBuilder& b) {
  const std::size_t n = instances.translations.size();
  Json attributes = Json::object();
  attributes["TRANSLATION"] =
      b.write_vec3(flat(instances.translations), n, VectorKind::SharedExponent, false, false);
  attributes["ROTATION"] = b.write_vec4(flat(instances.rotations), n, VectorKind::Rotation, false);
  attributes["SCALE"] = b.write_vec3(flat(instances.scales), n, VectorKind::SharedExponent, false, false);
  b.use_extension(kInstancing, true);
  return Json::object({{std::string(kInstancing), Json::object({{"attributes", std::move(attributes)}})}});
}

Json node_json(const Node& node, const Scene& scene, GlbBuilder& b, const IndexMap& mesh_map,
               const IndexMap& splat_map, const IndexMap& skin_map) {
  Json json = Json::object();
  if (node.name) json["name"] = *node.name;
  if (differs_from(node.translation, {0, 0, 0}))
    json["translation"] = float_array(to_single(node.translation));
  if (differs_from(node.rotation, {0, 0, 0, 1})) json["rotation"] = rotation_json(node.rotation);
  if (differs_from(node.scale, {1, 1, 1})) json["scale"] = float_array(to_single(node.scale));
  const OptIndex mesh = drawn_mesh(scene, node);
  const OptIndex cloud = drawn_splat_cloud(scene, node);
  if (mesh)
    json["mesh"] = mesh_map.at(*mesh);
  else if (cloud)
    json["mesh"] = splat_map.at(*cloud);
  if (const OptIndex skin = drawn_skin(scene, node)) json["skin"] = skin_map.at(*skin);
  if (node.camera) json["camera"] = *node.camera;
  if (mesh && !node.weights.empty() && weights_fit_mesh(node, scene, *mesh))
    json["weights"] = float_array(node.weights);
  if (mesh && node.instances) json["extensions"] = instancing_json(*node.instances, b);
  if (!node.children.empty()) put_list_last(json, "children", node.children);
  return json;
}

}  // namespace

std::vector<Json> write_nodes(const Scene& scene, GlbBuilder& builder, const IndexMap& mesh_map,
                              const IndexMap& splat_map, const IndexMap& skin_map) {
  std::vector<Json> nodes;
  try {
    nodes.reserve(scene.nodes.size());
    for (const Node& node : scene.nodes) {
      FallibleRegion::throw_held_refusal();
      nodes.push_back(node_json(node, scene, builder, mesh_map, splat_map, skin_map));
    }
  } catch (...) {
    common::release_json_values(nodes);
    throw;
  }
  return nodes;
}

std::vector<Json> camera_json(std::span<const Camera> cameras) {
  std::vector<Json> out;
  out.reserve(cameras.size());
  for (const Camera& camera : cameras) {
    FallibleRegion::throw_held_refusal();
    Json json = Json::object();
    if (const auto* ortho = std::get_if<Orthographic>(&camera.projection)) {
      json["orthographic"] = Json::object(
          {{"xmag", ortho->xmag}, {"ymag", ortho->ymag}, {"znear", ortho->znear}, {"zfar", ortho->zfar}});
      json["type"] = "orthographic";
    } else {
      const auto& persp = std::get<Perspective>(camera.projection);
      Json p = Json::object({{"yfov", persp.yfov}, {"znear", persp.znear}});
      if (persp.aspect_ratio) p["aspectRatio"] = *persp.aspect_ratio;
      if (persp.zfar) p["zfar"] = *persp.zfar;
      json["perspective"] = std::move(p);
      json["type"] = "perspective";
    }
    if (camera.name) json["name"] = *camera.name;
    Json extras = Json::object();
    if (camera.focal_length_mm) extras["focalLengthMm"] = *camera.focal_length_mm;
    if (camera.sensor_mm) extras["sensorMm"] = double_array(*camera.sensor_mm);
    if (!extras.empty()) json["extras"] = std::move(extras);
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace rovuvirod::scene::glb_out

// The "nodes" array, as text, and the "cameras" array. Both keep their scene
// indices.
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
  // Written as a negated equality so that NaN counts as different. The comparison is in double
  // precision: a translation of 1e-60 differs from 0 and is written, though it becomes 0 in single
  // precision.
  for (std::size_t i = 0; i < N; ++i)
    if (!(v[i] == ref[i])) return true;
  return false;
}

// The rotation in single precision, normalised by ((x² + y²) + z²) + w².
std::array<float, 4> single_rotation(const Quatd& q) {
  const auto f = to_single(q);
  // Squares and sums in single precision with a fixed grouping, as another order of additions
  // could change the last bits of the result.
  const float s = ((f[0] * f[0] + f[1] * f[1]) + f[2] * f[2]) + f[3] * f[3];
  // The negated test catches NaN as well as zero, and the second one catches a sum that
  // overflowed: a component of 1e20 squares to more than a float holds. Such rotations become the
  // identity. An ordinary one is scaled, so (0, 0, 0, 2) has s = 4, length 2 and gives (0, 0, 0,
  // 1).
  if (!(s > 0) || !std::isfinite(s)) return {0, 0, 0, 1};
  const float len = std::sqrt(s);
  return {f[0] / len, f[1] / len, f[2] / len, f[3] / len};
}

// glTF wants one weight per morph target, so three node weights on a mesh with two targets are
// left out. The mesh must have a written primitive, since the result of first_written is used
// untested.
bool weights_fit_mesh(const Node& node, const Scene& scene, Index mesh) {
  return first_written(scene.meshes[mesh])->morph_targets.size() == node.weights().size();
}

void write_instancing(JsonWriter& w, const Instances& instances, GlbBuilder& b) {
  // The translations set the count for all three accessors, so rotations and scales must have the
  // same length.
  const std::size_t n = instances.translations.size();
  NamedAccessors attributes;
  attributes.add("TRANSLATION",
                 b.write_vec3(flat(instances.translations), n, VectorKind::SharedExponent, false, false));
  attributes.add("ROTATION", b.write_vec4(flat(instances.rotations), n, VectorKind::Rotation, false));
  attributes.add("SCALE", b.write_vec3(flat(instances.scales), n, VectorKind::SharedExponent, false, false));
  b.use_extension(kInstancing, true);
  w.begin_object().key(kInstancing).begin_object().key("attributes");
  attributes.write(w);
  w.end_object().end_object();
}

// Members in byte order of their keys; whether the node is skinned, morphed
// or extended.
bool write_node(JsonWriter& w, const Node& node, const Scene& scene, GlbBuilder& b, const IndexMap& mesh_map,
                const IndexMap& splat_map, const IndexMap& skin_map) {
  const OptIndex mesh = drawn_mesh(node, mesh_map);
  const OptIndex cloud = drawn_splat_cloud(scene, node);
  // A glTF node has a single mesh member, so a drawn mesh wins and the splat cloud is used only
  // without one. Both maps give positions in the same written "meshes" array, so write_meshes has
  // to have filled them first.
  OptIndex written_mesh;
  if (mesh)
    written_mesh = mesh_map.at(*mesh);
  else if (cloud)
    written_mesh = splat_map.at(*cloud);
  OptIndex written_skin;
  if (const OptIndex skin = drawn_skin(scene, node)) written_skin = skin_map.at(*skin);
  // Instancing and weights hang on a scene mesh: a node that draws a splat cloud gets neither.
  const bool instanced = mesh && node.instances();
  const bool weighted = mesh && !node.weights().empty() && weights_fit_mesh(node, scene, *mesh);

  w.begin_object();
  if (node.camera) w.key("camera").u64(*node.camera);
  if (!node.children.empty()) {
    w.key("children").begin_array();
    for (const Index child : node.children) w.u64(child);
    w.end_array();
  }
  if (instanced) write_instancing(w.key("extensions"), *node.instances(), b);
  if (written_mesh) w.key("mesh").u64(*written_mesh);
  if (node.name) w.key("name").string(*node.name);
  // Rotation, scale and translation are left out when they equal glTF's defaults. A zero
  // quaternion differs from the identity, so it is written, as the identity that single_rotation
  // puts in its place.
  if (differs_from(node.rotation, {0, 0, 0, 1}))
    write_floats(w.key("rotation"), single_rotation(node.rotation));
  if (differs_from(node.scale, {1, 1, 1})) write_floats(w.key("scale"), to_single(node.scale));
  if (written_skin) w.key("skin").u64(*written_skin);
  if (differs_from(node.translation, {0, 0, 0}))
    write_floats(w.key("translation"), to_single(node.translation));
  if (weighted) write_floats(w.key("weights"), node.weights());
  w.end_object();
  // These are the three members that the document form of check_render_profile looks for on a
  // node: skin, weights and extensions. A member added under "extensions" must be counted here
  // too.
  return written_skin || weighted || instanced;
}

}  // namespace

std::string write_nodes(const Scene& scene, GlbBuilder& builder, const IndexMap& mesh_map,
                        const IndexMap& splat_map, const IndexMap& skin_map, ProfileShapes& shapes) {
  std::string text;
  JsonWriter w(text);
  w.begin_array();
  // No node is skipped, even an empty one, because children and other references use scene indices
  // unchanged. It also keeps the node count in shapes equal to the node's index.
  for (const Node& node : scene.nodes) {
    FallibleRegion::throw_held_refusal();
    shapes.note_node(write_node(w, node, scene, builder, mesh_map, splat_map, skin_map));
  }
  w.end_array();
  return text;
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
      // std::get throws if the projection holds neither kind, so a third kind of projection would
      // need its own branch.
      const auto& persp = std::get<Perspective>(camera.projection);
      Json p = Json::object({{"yfov", persp.yfov}, {"znear", persp.znear}});
      if (persp.aspect_ratio) p["aspectRatio"] = *persp.aspect_ratio;
      // A perspective camera without zfar is valid glTF and means an infinite projection, so
      // nothing is put in its place.
      if (persp.zfar) p["zfar"] = *persp.zfar;
      json["perspective"] = std::move(p);
      json["type"] = "perspective";
    }
    if (camera.name) json["name"] = *camera.name;
    // glTF cameras have no members for focal length or sensor size, so these go into extras, which
    // is attached only if at least one of them is set.
    Json extras = Json::object();
    if (camera.focal_length_mm) extras["focalLengthMm"] = *camera.focal_length_mm;
    if (camera.sensor_mm) extras["sensorMm"] = double_array(*camera.sensor_mm);
    if (!extras.empty()) json["extras"] = std::move(extras);
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace rovuvirod::scene::glb_out

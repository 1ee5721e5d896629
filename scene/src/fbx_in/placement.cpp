// Mesh and skin placement: every drawable node gets its mesh, converted once
// per distinct list of materials, with the skin of the mesh's first skin
// deformer; a recentred mesh hangs on a child node that puts it back.
#include <compare>
#include <map>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/graph.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Identifies one converted mesh. The materials are scene indices in slot order, so mesh 7 with {0,
// 1} and mesh 7 with {1, 0} are two entries. The defaulted comparison supplies the ordering that
// std::map needs.
struct MeshKey {
  std::uint32_t mesh = 0;  // element id
  std::vector<std::uint32_t> materials;
  auto operator<=>(const MeshKey&) const = default;
};

// What later nodes with an equal key reuse. The offset is read only when recentred is true.
struct PlacedMesh {
  Index mesh = 0;
  OptIndex skin{};
  bool recentred = false;
  Vec3d offset{0, 0, 0};
};

// Column-major: elements 12 to 14 are the fourth column, the same layout that to_mat4 writes.
Mat4d translation_matrix(const Vec3d& t) {
  Mat4d m = kIdentity4;
  m[12] = t[0], m[13] = t[1], m[14] = t[2];
  return m;
}

// Joints and inverse binds are filled in step, so both arrays have the same length. The node must
// already have a scene index; convert_scene gives one to every drawable before it calls
// place_meshes.
DecodeResult<Skin> make_skin(const fbx::Scene& in, const fbx::SkinDeformer& deformer, std::uint32_t node,
                             std::span<const OptIndex> scene_index, const PlacedMesh& placed) {
  // Undoes the recentring before the bind matrix acts: with an offset of (1000, 0, 0) a stored x
  // of 2 counts as 1002. Hence r is the right-hand factor in both products below.
  const Mat4d r = placed.recentred ? translation_matrix(placed.offset) : kIdentity4;
  const Index self = *scene_index[node];
  Skin skin;
  skin.name = job::cap_text(deformer.name);
  if (deformer.clusters.empty()) {
    // The mesh follows its own node: geometry-to-node, which the loader
    // leaves at the identity unless a helper carries a geometric transform.
    const fbx::Node& n = in.nodes[node];
    const fbx::Matrix bind = fbx::matrix_mul(fbx::matrix_invert(n.node_to_world), n.geometry_to_world);
    skin.joints = {self};
    skin.inverse_binds = {mat_mul(to_mat4(bind), r)};
    return skin;
  }
  ROVU_TRY(try_reserve(skin.joints, deformer.clusters.size(), "FBX skin joints"));
  ROVU_TRY(try_reserve(skin.inverse_binds, deformer.clusters.size(), "FBX skin joints"));
  for (std::uint32_t c : deformer.clusters) {
    if (c >= in.skin_clusters.size()) throw job::InternalFault("skin cluster outside the loaded scene");
    const fbx::SkinCluster& cluster = in.skin_clusters[c];
    // A bone that did not become a scene node is replaced by the mesh's own node instead of being
    // skipped, so joint k still stands for cluster k.
    const bool bound = cluster.bone_node < scene_index.size() && scene_index[cluster.bone_node];
    skin.joints.push_back(bound ? *scene_index[cluster.bone_node] : self);
    skin.inverse_binds.push_back(mat_mul(to_mat4(cluster.geometry_to_bone), r));
  }
  return skin;
}

}  // namespace

// The loader's matrix has four columns of three rows. The bottom row 0, 0, 0, 1 is added here, its
// zeros coming from the initialiser.
Mat4d to_mat4(const fbx::Matrix& m) {
  Mat4d out{};
  for (int c = 0; c < 4; ++c) {
    out[4 * c] = m.cols[c].x;
    out[4 * c + 1] = m.cols[c].y;
    out[4 * c + 2] = m.cols[c].z;
  }
  out[15] = 1;
  return out;
}

// Needs the scene's nodes and their indices in place, and fills the channel map that convert_scene
// hands to convert_animations afterwards.
DecodeStatus place_meshes(FbxReadContext& rc, Scene& scene, std::span<const std::uint32_t> drawables,
                          std::span<const OptIndex> scene_index, ChannelMap& channels) {
  const fbx::Scene& in = rc.loaded;
  ROVU_TRY(try_reserve(scene.meshes, drawables.size(), "FBX meshes"));
  ROVU_TRY(try_reserve(scene.skins, drawables.size(), "FBX skins"));
  ROVU_TRY(try_reserve(scene.materials, in.materials.size(), "FBX materials"));

  std::unordered_map<std::uint32_t, Index> materials;  // material element id -> scene material
  std::map<MeshKey, PlacedMesh> cache;
  for (std::uint32_t i : drawables) {
    const fbx::Node& node = in.nodes[i];
    const fbx::Mesh& mesh = in.meshes[node.mesh];
    // A node's own material list, when it has one, replaces the mesh's list as a whole.
    const auto& slots = node.materials.empty() ? mesh.materials : node.materials;
    MeshKey key{mesh.element_id, {}};
    ROVU_TRY(try_reserve(key.materials, slots.size(), "FBX material slots"));
    for (std::uint32_t m : slots) {
      if (m >= in.materials.size()) throw job::InternalFault("material slot outside the loaded scene");
      const fbx::Material& material = in.materials[m];
      auto found = materials.find(material.element_id);
      // Each material element is converted at its first use, so materials that no drawable refers
      // to are not converted here.
      if (found == materials.end()) {
        const Index index = ROVU_TRY(convert_material(rc, scene, material));
        found = materials.emplace(material.element_id, index).first;
      }
      key.materials.push_back(static_cast<std::uint32_t>(found->second));
    }

    PlacedMesh placed;
    // Two nodes with mesh 7 and materials {0, 1} share one converted mesh; a third node with {0,
    // 2} causes a second conversion.
    if (auto hit = cache.find(key); hit != cache.end()) {
      placed = hit->second;
    } else {
      FbxMeshResult result = ROVU_TRY(convert_mesh(rc.ctx, in, mesh, key.materials));
      // The index the mesh will have once it is pushed below; nothing else may be added to
      // scene.meshes in between.
      placed.mesh = scene.meshes.size();
      placed.recentred = result.recentred;
      placed.offset = result.offset;
      for (std::uint32_t t = 0; t < result.channel_ids.size(); ++t)
        channels.insert_or_assign(result.channel_ids[t], MorphSlot{placed.mesh, t});
      if (!mesh.skin_deformers.empty()) {
        const std::uint32_t first = mesh.skin_deformers.front();
        if (first >= in.skin_deformers.size()) throw job::InternalFault("skin outside the loaded scene");
        // make_skin reads the recentred flag and the offset from placed, so both are set before
        // this call.
        scene.skins.push_back(ROVU_TRY(make_skin(in, in.skin_deformers[first], i, scene_index, placed)));
        placed.skin = scene.skins.size() - 1;
        if (mesh.skin_deformers.size() > 1)
          rc.ctx.add_note(FeatureCategory::unsupported, NoteCode::extra_skin_deformer,
                          job::cap_text(mesh.name), "only the first skin deformer is applied");
      }
      scene.meshes.push_back(std::move(result.mesh));
      cache.emplace(std::move(key), placed);
    }

    const Index at = *scene_index[i];
    if (!placed.recentred) {
      scene.nodes[at].mesh = placed.mesh;
      scene.nodes[at].skin = placed.skin;
      continue;
    }
    Node geometry;
    // This view points into scene.nodes, so the new name is built from it before the push_back
    // below. "Tree" gives "Tree_geometry", an empty name "mesh_geometry".
    const std::string_view name = *scene.nodes[at].name;
    geometry.name = std::string(name.empty() ? "mesh" : name) + "_geometry";
    geometry.translation = placed.offset;
    geometry.mesh = placed.mesh;
    geometry.skin = placed.skin;
    scene.nodes.push_back(std::move(geometry));
    // The parent is looked up by index again after the push_back, so no reference has to survive a
    // growth of scene.nodes.
    scene.nodes[at].children.push_back(scene.nodes.size() - 1);
  }
  return {};
}

}  // namespace rovuvirod::scene::fbx_in

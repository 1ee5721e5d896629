// Files written by Blender 3.4 (data/blender/make_fixtures.py) and by
// assimp, compared with the values Blender reported for the same scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fbx_test_util.h"
#include "rovuvirod/platform/fbx/bake.h"

namespace rovuvirod::platform::fbx {
namespace {

using nlohmann::json;
using testing::converter_options;
using testing::node_named;
using testing::read_data_file;

// Allowed difference for positions and matrix entries, which have been through the exporter's
// number formats and unit scaling.
constexpr double kTol = 1e-4;

// The expected values are parsed on first use and then shared by the tests. If the file cannot be
// read, the parser throws and the calling test fails.
const json& expected() {
  static const json j = [] {
    std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/blender/expected.json");
    return json::parse(in);
  }();
  return j;
}

// A failed load is reported here and gives an empty scene, so callers should check nodes and
// counts with ASSERT before they index into it.
Scene load(const std::string& name, const LoadOptions& o = converter_options(FileFormat::fbx)) {
  auto bytes = read_data_file(name);
  EXPECT_FALSE(bytes.empty()) << name;
  auto r = load_memory(bytes, o);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : Scene{};
}

// Blender's Z-up space to the loaded Y-up space.
Vec3 y_up(double x, double y, double z) {
  // Blender's up vector (0, 0, 1) becomes (0, 1, 0), and its +Y becomes -Z. This is a pure
  // rotation, so lengths and handedness stay the same.
  return {x, z, -y};
}
Vec3 y_up(const json& v) {
  return y_up(v[0].get<double>(), v[1].get<double>(), v[2].get<double>());
}

// A Blender 4x4 (rows) as ours, in Y-up: P * M * P^-1.
Matrix y_up_matrix(const json& m) {
  Matrix r;
  // The JSON holds rows, so m[row][column] is read down each column. Mapping the columns gives P *
  // M, and the swap below applies P^-1 from the right.
  for (int c = 0; c < 4; ++c)
    r.cols[c] = y_up(m[0][c].get<double>(), m[1][c].get<double>(), m[2][c].get<double>());
  // Columns of the linear part follow the change of basis too: column y -> -z, z -> y.
  Matrix out = r;
  // With the identity, r has (0, 0, -1) as its y column and (0, 1, 0) as its z column. Taking z
  // for y and the negated y for z gives the identity back. The x column and the translation need
  // no such change.
  out.cols[1] = r.cols[2];
  out.cols[2] = {-r.cols[1].x, -r.cols[1].y, -r.cols[1].z};
  return out;
}

void expect_near(Vec3 a, Vec3 b, double tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

void expect_matrix_near(const Matrix& a, const Matrix& b, const std::string& what) {
  for (int c = 0; c < 4; ++c) expect_near(a.cols[c], b.cols[c], kTol, what + " column " + std::to_string(c));
}

TEST(BlenderFixtures, TexturedCubeTransformsVerticesAndMaterial) {
  Scene s = load("blender/textured.fbx");
  const json& e = expected()["textured"];
  EXPECT_EQ(s.metadata.exporter, Exporter::blender_binary);
  // Blender turns and scales its root objects to write the file's axes and
  // unit, so node frames differ from Blender's; places and geometry agree.
  for (const char* name : {"Pivot", "Cube"}) {
    const Node* n = node_named(s, name);
    ASSERT_NE(n, nullptr) << name;
    // Only the translation column is compared, because the axes of these nodes carry the
    // exporter's extra turn and scale.
    expect_near(n->node_to_world.cols[3], y_up_matrix(e["world"][name]).cols[3], kTol, name);
  }
  const Node* cube = node_named(s, "Cube");
  const Mesh& mesh = s.meshes[cube->mesh];
  ASSERT_EQ(mesh.vertices.size(), e["vertices"].size());
  // The vertices are matched as a set: each expected position must be found somewhere in the mesh,
  // whatever the order. The equal counts checked above rule out surplus vertices.
  for (const json& v : e["vertices"]) {
    Vec3 want = y_up(v);
    bool found = false;
    for (const Vec3& p : mesh.vertices) {
      Vec3 w = transform_position(cube->geometry_to_world, p);
      found |=
          std::abs(w.x - want.x) < kTol && std::abs(w.y - want.y) < kTol && std::abs(w.z - want.z) < kTol;
    }
    EXPECT_TRUE(found) << v.dump();
  }
  ASSERT_EQ(s.materials.size(), 1u);
  const Material& m = s.materials[0];
  EXPECT_EQ(m.shader_type, ShaderType::blender_phong);
  EXPECT_NEAR(m.pbr.roughness.value_real(), e["roughness"].get<double>(), 1e-6);
  EXPECT_NEAR(m.pbr.metalness.value_real(), e["metallic"].get<double>(), 1e-6);
  // Textures are referred to by index, and kNone means there is none, so this must hold before the
  // index is used.
  ASSERT_NE(m.pbr.base_color.texture, kNone);
  const Texture& t = s.textures[m.pbr.base_color.texture];
  ASSERT_GE(t.content.size(), 8u);
  // The first four bytes are the start of the PNG signature, which shows that the image embedded
  // in the file was loaded with the scene. The size check above keeps the range within the
  // content.
  EXPECT_EQ(std::string(t.content.begin(), t.content.begin() + 4), "\x89PNG");
  EXPECT_EQ(t.relative_filename, "textured.fbm/checker.png");
}

TEST(BlenderFixtures, SkinWeightsAndShapeKey) {
  Scene s = load("blender/skinned.fbx");
  const json& e = expected()["skinned"];
  const Node* col = node_named(s, "Column");
  ASSERT_NE(col, nullptr);
  const Mesh& mesh = s.meshes[col->mesh];
  ASSERT_EQ(mesh.vertices.size(), e["rest_vertices"].size());
  // Here the vertex order does matter, since the weights and shape offsets below are keyed by
  // vertex index.
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    expect_near(transform_position(col->geometry_to_world, mesh.vertices[i]), y_up(e["rest_vertices"][i]),
                kTol, "vertex " + std::to_string(i));
  }
  ASSERT_EQ(mesh.skin_deformers.size(), 1u);
  const SkinDeformer& skin = s.skin_deformers[mesh.skin_deformers[0]];
  ASSERT_EQ(skin.vertices.size(), mesh.vertices.size());
  // The JSON keys are vertex indices written as text, each holding a map from bone name to weight.
  for (auto& [index, weights] : e["weights"].items()) {
    const SkinVertex& sv = skin.vertices[std::stoul(index)];
    double total = 0;
    // A vertex owns a run of num_weights entries in the shared weight list, starting at
    // weight_begin.
    for (uint32_t k = 0; k < sv.num_weights; ++k) {
      const SkinWeight& w = skin.weights[sv.weight_begin + k];
      // Three indices lead to the bone: the weight's cluster_index selects an entry of this skin's
      // clusters, that entry selects a cluster of the scene, and the cluster names its bone node.
      const Node& bone = s.nodes[s.skin_clusters[skin.clusters[w.cluster_index]].bone_node];
      std::string name(bone.name);
      ASSERT_TRUE(weights.contains(name)) << index << " " << name;
      EXPECT_NEAR(w.weight, weights[name].get<double>(), 1e-5) << index << " " << name;
      total += w.weight;
    }
    // The loop sees only weights that were loaded. One that got lost would leave the total below
    // 1.
    EXPECT_NEAR(total, 1.0, 1e-5) << index;
  }
  // Bind matrices take the rest mesh to each bone's rest frame.
  for (uint32_t c : skin.clusters) {
    const SkinCluster& cl = s.skin_clusters[c];
    // The file's node transforms are at rest, so going from geometry to bone and on to the world
    // must equal the mesh's own path to the world.
    Matrix bind = matrix_mul(s.nodes[cl.bone_node].node_to_world, cl.geometry_to_bone);
    expect_matrix_near(bind, col->geometry_to_world, "bind of " + std::string(s.nodes[cl.bone_node].name));
  }
  ASSERT_EQ(mesh.blend_deformers.size(), 1u);
  const BlendDeformer& blend = s.blend_deformers[mesh.blend_deformers[0]];
  ASSERT_EQ(blend.channels.size(), 1u);
  const BlendChannel& ch = s.blend_channels[blend.channels[0]];
  EXPECT_EQ(ch.name, "Bulge");
  ASSERT_NE(ch.target_shape, kNone);
  const BlendShape& shape = s.blend_shapes[ch.target_shape];
  for (auto& [index, offset] : e["bulge"].items()) {
    // A shape stores offsets only for some vertices, so the vertex index has to be translated into
    // a position in the offset list.
    uint32_t k = get_blend_shape_offset_index(shape, static_cast<uint32_t>(std::stoul(index)));
    ASSERT_NE(k, kNone) << index;
    // Offsets are in the mesh's geometry space.
    expect_near(transform_direction(col->geometry_to_world, shape.position_offsets[k]), y_up(offset), kTol,
                "offset " + index);
  }
  // The first 18 vertices are not moved by the shape. They may be missing from the list or be
  // present with an offset near zero, and both are accepted.
  for (uint32_t v = 0; v < 18; ++v) {
    uint32_t k = get_blend_shape_offset_index(shape, v);
    if (k != kNone) expect_near(shape.position_offsets[k], Vec3{}, kTol, "still vertex");
  }
}

// Computes a node's world matrix at time t from the baked keys by walking up through its parents.
// The root is left out, so its own transform is not part of the result.
Matrix baked_world(const Scene& s, const BakedAnim& b, uint32_t node, double t) {
  Matrix m;
  for (uint32_t n = node; n != kNone && !s.nodes[n].is_root; n = s.nodes[n].parent) {
    // Nodes without baked keys keep their static local transform.
    Transform local = s.nodes[n].local_transform;
    for (const BakedNode& bn : b.nodes) {
      if (bn.typed_id != n) continue;
      local.translation = evaluate_baked_vec3(bn.translation_keys, t);
      local.scale = evaluate_baked_vec3(bn.scale_keys, t);
      for (const BakedQuat& q : bn.rotation_keys) {
        // Rotations are not interpolated: only a key within 1e-6 s of t is used, and otherwise the
        // static rotation remains. The caller must ask for times that lie on the baked grid.
        if (std::abs(q.time - t) < 1e-6) local.rotation = q.value;
      }
    }
    // Each step goes one level up, so the parent's matrix is multiplied on the left of what has
    // been gathered so far.
    m = matrix_mul(transform_to_matrix(local), m);
  }
  return m;
}

TEST(BlenderFixtures, BakedBonePosesMatchBlender) {
  Scene s = load("blender/skinned.fbx");
  const json& e = expected()["skinned"];
  EXPECT_EQ(s.settings.frames_per_second, e["fps"].get<double>());
  ASSERT_EQ(s.anim_stacks.size(), 1u);
  BakeOptions o;
  // Baking at the scene's own frame rate puts a key on every frame, which baked_world needs for
  // its rotations.
  o.resample_rate = s.settings.frames_per_second;
  o.trim_start_time = true;
  auto baked = bake_anim(s, 0, o);
  ASSERT_TRUE(baked.has_value()) << baked.error().text();
  EXPECT_EQ(baked->time_begin, 0);
  EXPECT_NEAR(baked->time_end, 20.0 / 30.0, 1e-9);
  for (auto& [frame, bones] : e["frames"].items()) {
    // Blender's frames start at 1 while the trimmed bake starts at 0, so frame 1 is 0 s and frame
    // 21 is 20/30 s, the end of the bake.
    double t = (std::stoi(frame) - 1) / 30.0;
    for (auto& [name, m] : bones.items()) {
      const Node* n = node_named(s, name);
      ASSERT_NE(n, nullptr);
      Matrix want = y_up_matrix(m);
      Matrix got = baked_world(s, *baked, n->typed_id, t);
      expect_near(got.cols[3], want.cols[3], kTol, name + " at frame " + frame);
      // Bone frames differ from Blender's by a fixed turn: their motion since
      // the first frame agrees.
      Matrix got0 = baked_world(s, *baked, n->typed_id, 0.0);
      Matrix want0 = y_up_matrix(e["frames"]["1"][name]);
      // Scales each axis to length 1 and clears the translation, so that only the rotation is
      // compared. The axes must not have zero length.
      auto unit = [](Matrix m) {
        for (int c = 0; c < 3; ++c) {
          Vec3& v = m.cols[c];
          double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
          v = {v.x / l, v.y / l, v.z / l};
        }
        m.cols[3] = {};
        return m;
      };
      // A fixed turn F on the right of both poses cancels: (A * F) * (B * F)^-1 = A * B^-1. What
      // remains is the bone's rotation since the first frame, the same in both programs.
      Matrix motion_got = matrix_mul(unit(got), matrix_invert(unit(got0)));
      Matrix motion_want = matrix_mul(unit(want), matrix_invert(unit(want0)));
      expect_matrix_near(motion_got, motion_want, name + " motion at frame " + frame);
    }
  }
  // The shape key's weight is baked for its channel.
  bool deform = false;
  for (const BakedElement& el : baked->elements) {
    for (const BakedProp& p : el.props) {
      if (p.name != "DeformPercent") continue;
      // Without this flag the test would also pass if no such property had been baked, because the
      // checks below would never run.
      deform = true;
      EXPECT_NEAR(evaluate_baked_vec3(p.keys, 0).x, 0.0, 1e-4);
      // The channel's weight is a percentage held in the x component, rising from 0 at the first
      // frame to 100 at the last.
      EXPECT_NEAR(evaluate_baked_vec3(p.keys, 20.0 / 30.0).x, 100.0, 1e-3);
    }
  }
  EXPECT_TRUE(deform);
}

TEST(BlenderFixtures, CameraLooksWhereBlendersDoes) {
  Scene s = load("blender/camera_light.fbx");
  const json& e = expected()["camera_light"];
  const Node* shot = node_named(s, "Shot");
  ASSERT_NE(shot, nullptr);
  ASSERT_EQ(shot->attrib_type, AttribType::camera);
  // Both conventions look down local -Z with +Y up: only the world's axes
  // change, not the camera's own.
  Matrix want;
  for (int c = 0; c < 4; ++c) {
    const json& m = e["camera_world"];
    // Each column is only mapped to the new world axes. The column swap of y_up_matrix is left
    // out, because it would turn the camera's own axes as well.
    want.cols[c] = y_up(m[0][c].get<double>(), m[1][c].get<double>(), m[2][c].get<double>());
  }
  expect_near(shot->node_to_world.cols[3], want.cols[3], kTol, "camera position");
  for (int c = 0; c < 3; ++c) {
    const Vec3& g = shot->node_to_world.cols[c];
    // The loaded axes may carry the exporter's unit scale, so they are normalised before they are
    // compared with Blender's.
    double lg = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    expect_near({g.x / lg, g.y / lg, g.z / lg}, want.cols[c], kTol, "camera axis " + std::to_string(c));
  }
  const Camera& cam = s.cameras[shot->camera];
  EXPECT_EQ(cam.projection_mode, ProjectionMode::perspective);
  EXPECT_NEAR(cam.focal_length_mm, e["lens"].get<double>(), 1e-6);
  // The horizontal angle is twice the arctangent of half the film width over the focal length,
  // here 18 over 35, which is about 54.43 degrees.
  EXPECT_NEAR(cam.field_of_view_deg.x, 2 * std::atan(18.0 / 35.0) * 180 / M_PI, 1e-3);
  EXPECT_NEAR(cam.near_plane, e["near"].get<double>(), 1e-6);
  EXPECT_NEAR(cam.far_plane, e["far"].get<double>(), 1e-4);
  ASSERT_EQ(s.lights.size(), 1u);
  EXPECT_EQ(node_named(s, "Lamp")->attrib_type, AttribType::light);
}

TEST(BlenderFixtures, ObjWithItsMaterialLibrary) {
  auto mtl = read_data_file("blender/textured.mtl");
  LoadOptions o = converter_options(FileFormat::obj);
  // The material library is handed over as bytes in the options, next to the OBJ data itself.
  o.obj_mtl_data = mtl;
  Scene s = load("blender/textured.obj", o);
  const json& e = expected()["textured"];
  ASSERT_EQ(s.meshes.size(), 1u);
  const Mesh& mesh = s.meshes[0];
  ASSERT_EQ(mesh.vertices.size(), e["vertices"].size());
  for (const json& v : e["vertices"]) {
    Vec3 want = y_up(v);
    bool found = false;
    // The OBJ positions are compared as they stand, without a node transform, so they have to be
    // in the Y-up space already.
    for (const Vec3& p : mesh.vertices) {
      found |=
          std::abs(p.x - want.x) < kTol && std::abs(p.y - want.y) < kTol && std::abs(p.z - want.z) < kTol;
    }
    EXPECT_TRUE(found) << v.dump();
  }
  ASSERT_EQ(s.materials.size(), 1u);
  const Material& m = s.materials[0];
  EXPECT_EQ(m.shader_type, ShaderType::wavefront_mtl);
  ASSERT_NE(m.pbr.base_color.texture, kNone);
  // The library names a file far outside the job: kept as a name only.
  EXPECT_EQ(s.textures[m.pbr.base_color.texture].filename, "../../../../../../../../checker.png");
  // The missing content shows that the name was kept without an image being loaded for it.
  EXPECT_TRUE(s.textures[m.pbr.base_color.texture].content.empty());
}

TEST(AssimpFixtures, SixtyFourBitRecordsAndTheSameSkin) {
  Scene ours = load("assimp/skinned_assimp.fbx");
  // Version 7500 is the first with 64-bit record headers, so this file covers that layout with
  // data from a real exporter.
  EXPECT_EQ(ours.metadata.version, 7500u);
  Scene blender = load("blender/skinned.fbx");
  const Node* a = node_named(ours, "Column");
  const Node* b = node_named(blender, "Column");
  ASSERT_TRUE(a && b);
  // assimp splits vertices per corner: compare the sets of world positions.
  const Mesh& ma = ours.meshes[a->mesh];
  const Mesh& mb = blender.meshes[b->mesh];
  // Splitting vertices changes their number but not that of the triangles, so the triangle counts
  // can be compared directly.
  EXPECT_EQ(ma.num_triangles, mb.num_triangles);
  // The check runs one way: each assimp position must occur in Blender's mesh. Several split
  // vertices may match the same one.
  for (const Vec3& p : ma.vertices) {
    Vec3 w = transform_position(a->geometry_to_world, p);
    bool found = false;
    for (const Vec3& q : mb.vertices) {
      Vec3 v = transform_position(b->geometry_to_world, q);
      found |= std::abs(w.x - v.x) < kTol && std::abs(w.y - v.y) < kTol && std::abs(w.z - v.z) < kTol;
    }
    EXPECT_TRUE(found);
  }
  ASSERT_EQ(ma.skin_deformers.size(), 1u);
  EXPECT_EQ(ours.skin_deformers[ma.skin_deformers[0]].clusters.size(), 3u);
}

TEST(AssimpFixtures, ObjAndFbxOfTheCube) {
  Scene fbx = load("assimp/textured_assimp.fbx");
  auto mtl = read_data_file("assimp/textured.mtl");
  LoadOptions o = converter_options(FileFormat::obj);
  o.obj_mtl_data = mtl;
  Scene obj = load("assimp/textured.obj", o);
  for (const Scene* s : {&fbx, &obj}) {
    // A cube has 6 * 2 = 12 triangles. The sum runs over all meshes, so the result does not depend
    // on how the faces are divided among them.
    uint64_t tris = 0;
    for (const Mesh& m : s->meshes) tris += m.num_triangles;
    EXPECT_EQ(tris, 12u);
  }
  bool checker = false;
  // The material is looked up by name, so other materials in the list do not disturb the check.
  for (const Material& m : obj.materials) checker |= m.name == "Checker";
  EXPECT_TRUE(checker);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx

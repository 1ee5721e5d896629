// A skinned arm with an elbow animation and a face with animated blend
// shapes, converted end to end: posed positions compared with values worked
// out from the fixture's numbers, and the GLBs checked by the Khronos
// validator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "glb_validator.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/graph.h"
#include "rovuvirod/scene/validate.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "usd_skel_fixtures.h"

namespace rovuvirod::scene::usd_in {
namespace {

using nlohmann::json;

constexpr double kCodesPerSecond = 24;

// What the walk and the driver do for one skel root: the skel root's node,
// the skeleton's node with its joints, the mesh's node with its skinned mesh.
struct Walked {
  Index mesh_node = 0;
};
Walked walk_skel_root(UsdImportState& state, SkelRootInput root, std::string_view skeleton, MeshInput mesh) {
  EXPECT_TRUE(register_skel_root(state, std::move(root)));
  Node root_node;
  root_node.name = "root";
  const Index root_index = push_node(state, std::move(root_node));
  state.scene.nodes[0].children.push_back(root_index);
  const Index skeleton_node = push_node(state, Node{});
  state.scene.nodes[root_index].children.push_back(skeleton_node);
  EXPECT_TRUE(convert_skeleton_joints(state, skeleton, skeleton_node));
  auto skinning = read_mesh_skinning(state, mesh.path, mesh.points->size());
  EXPECT_TRUE(skinning && *skinning);
  mesh.skinning = std::move(**skinning);
  const Index mesh_node = push_node(state, Node{});
  state.scene.nodes[root_index].children.push_back(mesh_node);
  EXPECT_TRUE(attach_mesh(state, mesh, mesh_node));
  return {mesh_node};
}

struct Converted {
  job::ConversionContext context{};
  Scene scene{};
  Index arm = 0;
  Index face = 0;
};

void convert(Converted& out) {
  UsdImportState state(out.context);
  state.convert_material = [](UsdImportState&, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    return std::unexpected(DecodeFailure::corrupt("no materials here"));
  };
  Node stage;
  stage.name = "USD stage";
  state.scene.roots.push_back(push_node(state, std::move(stage)));
  out.arm = walk_skel_root(state, test::arm_root(), test::kArmSkeleton, test::arm_mesh()).mesh_node;
  out.face = walk_skel_root(state, test::face_root(), test::kFaceSkeleton, test::face_mesh()).mesh_node;
  assemble_skins(state);

  Animation animation;
  const AnimationClock clock{0, kCodesPerSecond};
  EXPECT_TRUE(sample_skeletal_channels(state, clock, animation.channels));
  EXPECT_TRUE(sample_blend_shape_channels(state, clock, animation.channels));
  state.scene.animations.push_back(std::move(animation));
  state.scene.default_animation = 0;
  out.scene = std::move(state.scene);
}

// World positions of a node's first primitive with the default animation
// applied at time code t.
std::vector<Vec3d> posed_at(const Scene& scene, Index node, double t) {
  std::vector<NodeTransform> transforms;
  std::vector<std::vector<float>> weights(scene.nodes.size());
  for (const Node& n : scene.nodes) transforms.push_back(n.transform());
  const float seconds = static_cast<float>(t / kCodesPerSecond);
  for (const Channel& c : scene.animations.at(0).channels) {
    const std::size_t n = c.path == ChannelPath::weights
                              ? scene.meshes.at(*scene.nodes[c.node].mesh).target_names.size()
                          : c.path == ChannelPath::rotation ? 4
                                                            : 3;
    const std::vector<float> v = sample_channel(c, n, seconds);
    NodeTransform& tr = transforms[c.node];
    switch (c.path) {
      case ChannelPath::translation:
        tr.translation = {v[0], v[1], v[2]};
        break;
      case ChannelPath::rotation:
        tr.rotation = {v[0], v[1], v[2], v[3]};
        break;
      case ChannelPath::scale:
        tr.scale = {v[0], v[1], v[2]};
        break;
      case ChannelPath::weights:
        weights[c.node] = v;
        break;
    }
  }
  const std::vector<Mat4d> world = world_matrices(scene, transforms);
  const std::vector<Mat4d> joints = skin_joint_matrices(scene.skins, *scene.nodes[node].skin, world);
  const Mesh& mesh = scene.meshes.at(*scene.nodes[node].mesh);
  return posed_positions(scene, node, mesh.primitives.at(0), weights, world, &joints);
}

void expect_near(const Vec3d& a, const Vec3d& b) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << "axis " << i;
}

TEST(UsdSkelGlb, ArmBendsAtTheElbow) {
  Converted c;
  convert(c);
  ASSERT_TRUE(validate(c.scene));
  const Primitive& arm = c.scene.meshes.at(*c.scene.nodes[c.arm].mesh).primitives.at(0);
  ASSERT_TRUE(arm.joints);

  // At time code 10 the elbow (2 up the y axis) has turned 90 degrees about
  // z: an elbow-held point (x, y) goes to (2 - y, 2 + x); a point held by
  // both joints by half lands half-way between that and where it was.
  for (const double t : {0.0, 5.0, 10.0}) {
    const double angle = 90.0 * t / 10.0 * std::numbers::pi / 180.0;
    const std::vector<Vec3d> posed = posed_at(c.scene, c.arm, t);
    ASSERT_EQ(posed.size(), arm.positions.size());
    for (std::size_t v = 0; v < posed.size(); ++v) {
      const Vec3f p = arm.positions[v];
      const double lx = p[0], ly = p[1] - 2;
      const Vec3d by_elbow{lx * std::cos(angle) - ly * std::sin(angle),
                           2 + lx * std::sin(angle) + ly * std::cos(angle), 0};
      const Vec3d rest{p[0], p[1], p[2]};
      const double elbow_weight = p[1] == 0 ? 0 : p[1] == 2 ? 0.5 : 1;
      Vec3d expected{};
      for (int i = 0; i < 3; ++i) expected[i] = rest[i] * (1 - elbow_weight) + by_elbow[i] * elbow_weight;
      SCOPED_TRACE(testing::Message() << "time " << t << " vertex " << v);
      expect_near(posed[v], expected);
    }
  }
}

TEST(UsdSkelGlb, FaceMorphsBetweenItsShapes) {
  Converted c;
  convert(c);
  const Mesh& face = c.scene.meshes.at(*c.scene.nodes[c.face].mesh);
  EXPECT_EQ(face.target_names, (std::vector<std::string>{"smile", "blink"}));
  EXPECT_EQ(face.weights, (std::vector<float>{0.25f, 1.0f}));
  const Primitive& prim = face.primitives.at(0);
  ASSERT_EQ(prim.morph_targets.size(), 2u);

  // The weights go from (0, 1) to (1, 0) over time codes 0 to 10: smile
  // raises points 0 and 2 by 1 and 2, blink lowers every point by 1 in z.
  const std::vector<Vec3f> points = *test::face_mesh().points;
  for (const double t : {0.0, 2.5, 10.0}) {
    const double smile = t / 10, blink = 1 - t / 10;
    const std::vector<Vec3d> posed = posed_at(c.scene, c.face, t);
    ASSERT_EQ(posed.size(), prim.positions.size());
    for (std::size_t v = 0; v < posed.size(); ++v) {
      const Vec3f p = prim.positions[v];
      const auto point = std::find(points.begin(), points.end(), p) - points.begin();
      const double raise = point == 0 ? 1 : point == 2 ? 2 : 0;
      SCOPED_TRACE(testing::Message() << "time " << t << " vertex " << v);
      expect_near(posed[v], {p[0], p[1] + smile * raise, p[2] - blink});
    }
  }
}

TEST(UsdSkelGlb, WritesValidGlbs) {
  Converted c;
  convert(c);
  ASSERT_TRUE(validate(c.scene));
  ASSERT_EQ(c.scene.skins.size(), 2u);
  // The elbow's translation, rotation and scale, then the face's weights.
  ASSERT_EQ(c.scene.animations.at(0).channels.size(), 4u);

  test_support::TempDir dir;
  std::vector<std::string> files;
  for (const auto& [name, mode] :
       {std::pair{"plain", glb_out::GlbMode::plain}, {"compressed", glb_out::GlbMode::compressed}}) {
    const auto glb = glb_out::write_glb_mode(c.scene, mode, json{{"kind", "usd"}});
    ASSERT_TRUE(glb) << name;
    const json document = scene::test::parse_glb(*glb).document;
    EXPECT_EQ(document["skins"].size(), 2u) << name;
    EXPECT_EQ(document["animations"][0]["channels"].size(), 4u) << name;
    const std::string path = (dir.path() / (std::string(name) + ".glb")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(glb->data()), glb->size());
    files.push_back(path);
  }

  scene::test::expect_valid_glbs(files);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

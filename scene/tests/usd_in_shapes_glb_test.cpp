// Every implicit shape, a coloured point cloud, a camera and an instancer
// with two prototypes, converted and written as GLBs that the Khronos
// validator accepts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>

#include "glb_out/glb_out.h"
#include "glb_validator.h"
#include "rovuvirod/scene/validate.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "usd_in/shapes.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using nlohmann::json;

// Two prototypes: a sphere, and a capsule turned along x.
struct Prototypes : PrototypeSource {
  // The type is derived from the path's ending: "/World/Field/Ball" gives a Sphere, and any other
  // path gives a Capsule, which is what "/World/Field/Pill" relies on.
  DecodeResult<PrototypePrim> prim(std::string_view path) override {
    PrototypePrim p;
    p.path = std::string(path);
    p.type_name = path.ends_with("Ball") ? "Sphere" : "Capsule";
    return p;
  }
  DecodeResult<std::vector<std::string>> children(std::string_view) override {
    return std::vector<std::string>{};
  }
  DecodeResult<MeshInput> mesh(std::string_view) override {
    return std::unexpected(DecodeFailure::corrupt("no meshes here"));
  }
  DecodeResult<ShapeInput> shape(std::string_view path, std::string_view type) override {
    ShapeInput s;
    s.path = std::string(path);
    s.type_name = std::string(type);
    s.radius = 0.25;
    s.axis = "X";
    return s;
  }
  DecodeResult<InstancerInput> instancer(std::string_view path) override {
    InstancerInput in;
    in.path = std::string(path);
    in.prototypes = {"/World/Field/Ball", "/World/Field/Pill"};
    // Each entry is a position in the prototype list, so instances 0 and 2 are balls and 1 and 3
    // are pills.
    in.proto_indices = std::vector<std::int32_t>{0, 1, 0, 1};
    // Row-vector matrices: a ball at 0; a pill at 1 stretched along y and
    // turned half a turn about z; a hidden ball at 2; a pill at 3 turned a
    // third of a turn about (1, 1, 1).
    const auto matrix = [](std::array<double, 9> rows, double x) {
      // Starting from the identity keeps the last column at (0, 0, 0, 1); the loops replace just
      // the upper 3x3 block, row by row.
      usd::gf::Matrix4d m = usd::gf::Matrix4d::identity();
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.at(r, c) = rows[r * 3 + c];
      // With row vectors the translation sits in the last row, so x goes to (3, 0) and not to (0,
      // 3).
      m.at(3, 0) = x;
      return m;
    };
    in.instance_matrices = std::vector<usd::gf::Matrix4d>{
        matrix({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0), matrix({-1, 0, 0, 0, -2, 0, 0, 0, 1}, 1),
        matrix({0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5}, 2), matrix({0, 1, 0, 0, 0, 1, 1, 0, 0}, 3)};
    // Hiding instance 2 leaves the ball prototype one visible instance and the pill two, which is
    // why the test below expects two translations on the capsule's node.
    in.mask = {true, true, false, true};
    return in;
  }
};

// Parents the new node to node 0, so the stage node must already be in the scene. It hands back an
// index, which stays valid when later pushes grow the node list.
Index child_node(UsdImportState& state, std::string name, Vec3d at) {
  Node node;
  node.name = std::move(name);
  node.translation = at;
  const Index index = push_node(state, std::move(node));
  state.scene.nodes[0].children.push_back(index);
  return index;
}

Scene converted_scene(job::ConversionContext& context) {
  UsdImportState state(context);
  Node stage;
  stage.name = "USD stage";
  // This must be the first node pushed, because child_node hangs everything under index 0.
  state.scene.roots.push_back(push_node(state, std::move(stage)));

  double x = 0;
  for (const char* type :
       {"Sphere", "Cube", "Cylinder", "Cylinder_1", "Cone", "Capsule", "Capsule_1", "Plane"}) {
    ShapeInput s;
    s.path = std::string("/World/") + type;
    s.type_name = type;
    s.radius_top = 0.25;
    s.axis = "Y";
    s.primvars = {test::primvar("displayColor", std::vector<Vec3f>{{0.2f, 0.5f, 0.8f}})};
    // x grows before it is used, so the sphere stands at 3, the cube at 6 and the plane, the
    // eighth shape, at 24.
    const Index node = child_node(state, type, {x += 3, 0, 0});
    const auto mesh = convert_implicit_shape(state, s, type);
    EXPECT_TRUE(mesh && *mesh) << type;
    // The outer result carries a failure and the inner optional a dropped shape. EXPECT_TRUE lets
    // the loop go on, so both are tested again before the double dereference.
    if (mesh && *mesh) state.scene.nodes[node].mesh = **mesh;
  }

  PointsInput cloud;
  cloud.path = "/World/Cloud";
  std::vector<Vec3f> points, colours;
  for (int i = 0; i < 50; ++i) {
    const float f = static_cast<float>(i);
    points.push_back({f * 0.1f, std::sin(f), std::cos(f)});
    colours.push_back({f / 50, 1 - f / 50, 0.5f});
  }
  cloud.points = points;
  cloud.primvars = {test::primvar("displayColor", colours, "vertex")};
  EXPECT_TRUE(convert_points(state, cloud, child_node(state, "Cloud", {0, 5, 0})));

  CameraInput camera;
  camera.path = "/World/Camera";
  camera.clipping_range = Vec2f{0.1f, 500};
  EXPECT_TRUE(convert_camera(state, camera, child_node(state, "Camera", {0, 0, 20})));
  CameraInput ortho = camera;
  ortho.path = "/World/Top";
  ortho.projection = "orthographic";
  EXPECT_TRUE(convert_camera(state, ortho, child_node(state, "Top", {0, 20, 0})));

  Prototypes source;
  // The instancer comes last so that the nodes it adds end the node list; the test reads the
  // capsule's node from there.
  EXPECT_TRUE(convert_point_instancer(state, source, "/World/Field", child_node(state, "Field", {0, -5, 0})));
  return std::move(state.scene);
}

TEST(UsdShapesGlb, ShapesPointsCamerasAndInstancesWriteValidGlbs) {
  job::ConversionContext context;
  const Scene scene = converted_scene(context);
  ASSERT_TRUE(validate(scene));
  // Eight shapes, one point cloud and one mesh for each of the two prototypes, however many
  // instances they have.
  EXPECT_EQ(scene.meshes.size(), 8u + 1 + 2);
  EXPECT_EQ(scene.cameras.size(), 2u);
  // Index 8 holds because the eight shapes each added one mesh before the cloud was converted.
  const Primitive& cloud = scene.meshes[8].primitives[0];
  EXPECT_TRUE(cloud.points);
  EXPECT_EQ(cloud.positions.size(), 50u);
  ASSERT_TRUE(cloud.colours);
  EXPECT_EQ(cloud.colours->size(), 50u);
  const Node& field = scene.nodes.back();
  ASSERT_TRUE(field.instances());  // the capsule prototype: instances 1 and 3
  EXPECT_EQ(field.instances()->translations.size(), 2u);

  scene::test::expect_valid_plain_and_compressed(scene);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

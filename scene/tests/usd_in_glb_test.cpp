// Converted USD geometry through the GLB writer, checked by the Khronos
// validator: a translated cube, a mesh with two subset materials, UVs and
// vertex colours, a concave face and a hole, and a far-away recentred mesh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "glb_validator.h"
#include "rovuvirod/scene/validate.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using nlohmann::json;
using test::primvar;
namespace vt = ::rovuvirod::usd::vt;
using VT = vt::ValueType;

// Hangs a prim under the stage node: its node with the reduced local
// transform, then its mesh.
Index add_prim(UsdImportState& state, std::string name, const XformInput& xform, const MeshInput& mesh) {
  const auto local = local_transform(xform);
  EXPECT_TRUE(local);
  Node node;
  node.name = std::move(name);
  node.set_transform(reduce_to_trs(local->matrix, *state.context, mesh.path));
  const Index index = push_node(state, std::move(node));
  state.scene.nodes[0].children.push_back(index);
  EXPECT_TRUE(attach_mesh(state, mesh, index));
  return index;
}

Scene converted_scene(job::ConversionContext& context) {
  UsdImportState state(context);
  state.convert_material = [](UsdImportState& s, std::string_view path, bool) -> DecodeResult<BoundMaterial> {
    Material m;
    m.name = std::string(path);
    m.base_colour_factor = path == "/Looks/red" ? Vec4f{1, 0, 0, 1} : Vec4f{0, 0, 1, 1};
    s.scene.materials.push_back(m);
    return BoundMaterial{{"st"}, s.scene.materials.size() - 1};
  };
  Node stage;
  stage.name = "USD stage";
  state.scene.roots.push_back(push_node(state, std::move(stage)));

  add_prim(state, "cube",
           XformInput{{XformOpInput{
               "xformOp:translate", false, vt::Value::make<VT::Vec3d>(usd::gf::Vec3d{{0, 0, 5}}), {}}}},
           test::cube());

  // Four faces: a concave L, a quad, a hole and a triangle; two subsets.
  MeshInput painted = test::mesh("/World/painted",
                                 {{0, 0, 0},
                                  {2, 0, 0},
                                  {2, 1, 0},
                                  {1, 1, 0},
                                  {1, 2, 0},
                                  {0, 2, 0},
                                  {3, 0, 0},
                                  {3, 1, 0},
                                  {4, 0, 0},
                                  {4, 1, 0}},
                                 {6, 4, 4, 3}, {0, 1, 2, 3, 4, 5, 1, 6, 7, 2, 6, 8, 9, 7, 8, 9, 7});
  painted.hole_indices = std::vector<std::int32_t>{2};
  std::vector<Vec2f> st;
  for (int i = 0; i < 17; ++i) st.push_back({0.05f * i, 1 - 0.05f * i});
  painted.primvars = {
      primvar("st", st, "faceVarying"),
      primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}, "uniform")};
  SubsetInput red{
      "/World/painted/red", "materialBind", "face", std::vector<std::int32_t>{0}, {"/Looks/red", {}}};
  SubsetInput blue{
      "/World/painted/blue", "materialBind", std::nullopt, std::vector<std::int32_t>{1}, {"/Looks/blue", {}}};
  painted.subsets = {red, blue};
  add_prim(state, "painted",
           XformInput{{XformOpInput{"xformOp:rotateX", false, vt::Value::make<VT::Double>(-90.0), {}}}},
           painted);

  MeshInput far =
      test::mesh("/World/far", {{9000, 0, 0}, {9001, 0, 0}, {9001, 1, 0}, {9000, 1, 0}}, {4}, {0, 1, 2, 3});
  far.subdivision_scheme.reset();
  add_prim(state, "far", XformInput{}, far);
  return std::move(state.scene);
}

TEST(UsdGlb, ConvertedMeshesWriteValidGlbs) {
  job::ConversionContext context;
  const Scene scene = converted_scene(context);
  ASSERT_TRUE(validate(scene));

  // The cube: 12 triangles, 5 units along z.
  const Node& cube = scene.nodes[1];
  EXPECT_EQ(cube.translation, (Vec3d{0, 0, 5}));
  ASSERT_TRUE(cube.mesh);
  EXPECT_EQ(scene.meshes[*cube.mesh].primitives[0].indices.size(), 36u);
  // The painted mesh: red L (4 triangles), blue quad, the triangle drawn
  // with vertex colours; the hole is gone.
  const Mesh& painted = scene.meshes[*scene.nodes[2].mesh];
  ASSERT_EQ(painted.primitives.size(), 3u);
  EXPECT_EQ(painted.primitives[0].indices.size(), 3u);
  EXPECT_TRUE(painted.primitives[0].colours);
  EXPECT_EQ(painted.primitives[1].indices.size(), 12u);
  EXPECT_EQ(painted.primitives[2].indices.size(), 6u);

  scene::test::expect_valid_plain_and_compressed(scene);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

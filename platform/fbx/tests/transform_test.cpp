// The transform stack, inherit types, space conversion and geometric
// transforms, against matrices composed here from the FBX definitions.
#include <gtest/gtest.h>

#include <cmath>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::ascii_fbx;
using testing::bytes_of;
using testing::converter_options;
using testing::model;
using testing::node_named;
using testing::quad_geometry;

// 4x4 row-major oracle.
struct M4 {
  // Starts as the identity, so the builders below write just the entries that differ. Points are
  // column vectors, which puts translation in the last column.
  double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};
M4 mul(const M4& a, const M4& b) {
  M4 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // The result starts as the identity, so its entry must be cleared before the products are
      // summed.
      r.m[i][j] = 0;
      for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    }
  return r;
}
M4 tr(Vec3 t) {
  M4 r;
  r.m[0][3] = t.x;
  r.m[1][3] = t.y;
  r.m[2][3] = t.z;
  return r;
}
M4 sc(Vec3 s) {
  M4 r;
  r.m[0][0] = s.x;
  r.m[1][1] = s.y;
  r.m[2][2] = s.z;
  return r;
}
M4 rot(int axis, double deg) {
  double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
  M4 r;
  // The two axes that turn, in cyclic order, which keeps the rotation right-handed. For Y (1) they
  // are Z and X, so a positive turn takes +Z towards +X.
  int a = (axis + 1) % 3, b = (axis + 2) % 3;
  r.m[a][a] = c;
  r.m[a][b] = -s;
  r.m[b][a] = s;
  r.m[b][b] = c;
  return r;
}
// "XYZ" applies X first: R = Rz Ry Rx.
M4 euler(Vec3 d, const char* order) {
  double v[3] = {d.x, d.y, d.z};
  M4 r;
  for (int i = 0; i < 3; ++i) {
    // Turns the letter into an axis number: 'Y' - 'X' is 1. The same number picks the angle, so
    // the angles stay in x, y, z order whatever the turning order.
    int axis = order[i] - 'X';
    // The new turn goes on the left and so acts after those already gathered.
    r = mul(rot(axis, v[axis]), r);
  }
  return r;
}
// For a pure rotation the transpose is the inverse. Only the 3x3 part is copied; with scale or
// translation in the input the result would be wrong.
M4 inv_rot(const M4& r) {
  M4 t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.m[i][j] = r.m[j][i];
  return t;
}

void expect_same(const Matrix& got, const M4& want, double scale, const std::string& what) {
  for (int c = 0; c < 4; ++c) {
    // A change of length unit affects just the translation column. Rotation and scale are ratios
    // and must match unscaled.
    double k = c == 3 ? scale : 1.0;
    EXPECT_NEAR(got.cols[c].x, want.m[0][c] * k, 1e-9) << what << " col " << c;
    EXPECT_NEAR(got.cols[c].y, want.m[1][c] * k, 1e-9) << what << " col " << c;
    EXPECT_NEAR(got.cols[c].z, want.m[2][c] * k, 1e-9) << what << " col " << c;
  }
}

std::string p(std::string_view name, Vec3 v) {
  return "P: \"" + std::string(name) + "\", \"Vector3D\", \"Vector\", \"\"," + std::to_string(v.x) + "," +
         std::to_string(v.y) + "," + std::to_string(v.z) + "\n";
}

Scene load(const std::string& text, LoadOptions o = converter_options(FileFormat::fbx)) {
  auto r = load_memory(bytes_of(text), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : Scene{};
}

// Compares the loader's node matrix with the full pivot chain for the six orders. The angles and
// scale factors are unequal, so a swapped order or a dropped pivot changes the result.
TEST(TransformStack, EveryEulerOrderWithPivotsOffsetsAndPrePostRotation) {
  // The position in this list is the number written as RotationOrder, so the entries can't be
  // rearranged.
  const char* orders[] = {"XYZ", "XZY", "YZX", "YXZ", "ZXY", "ZYX"};
  Vec3 t{1, 2, 3}, r{30, -45, 60}, s{2, 3, 0.5}, pre{10, 20, 30}, post{-15, 5, 25};
  Vec3 roff{0.5, 0, -1}, rp{1, 1, 0}, soff{0, -2, 0.25}, sp{-1, 0.5, 2};
  for (int o = 0; o < 6; ++o) {
    std::string props = p("Lcl Translation", t) + p("Lcl Rotation", r) + p("Lcl Scaling", s) +
                        p("PreRotation", pre) + p("PostRotation", post) + p("RotationOffset", roff) +
                        p("RotationPivot", rp) + p("ScalingOffset", soff) + p("ScalingPivot", sp) +
                        "P: \"RotationOrder\", \"enum\", \"\", \"\"," + std::to_string(o) + "\n";
    // Object 0 is the scene root, so this connection makes the node a top-level one and its world
    // matrix equals its own transform.
    Scene sc_ = load(ascii_fbx(model(1, "N", "Null", props), "C: \"OO\",1,0\n"));
    const Node* n = node_named(sc_, "N");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(static_cast<int>(n->rotation_order), o);
    auto neg = [](Vec3 v) { return Vec3{-v.x, -v.y, -v.z}; };
    M4 want = tr(t);
    // Multiplied from left to right, so a point meets the last factor first: it is moved to the
    // scaling pivot, scaled and moved back, then rotated about the rotation pivot, then
    // translated. Pre- and post-rotation use XYZ whatever the node's order, and the post-rotation
    // enters inverted.
    for (const M4& f : {tr(roff), tr(rp), euler(pre, "XYZ"), euler(r, orders[o]), inv_rot(euler(post, "XYZ")),
                        tr(neg(rp)), tr(soff), tr(sp), sc(s), tr(neg(sp))}) {
      want = mul(want, f);
    }
    // Centimetres: translations shrink by 100.
    expect_same(n->node_to_world, want, 0.01, orders[o]);
  }
}

TEST(TransformStack, IgnoreParentScaleIsCompensated) {
  std::string objects =
      model(1, "Parent", "Null", p("Lcl Scaling", {2, 2, 2})) +
      model(2, "Child", "Null",
            p("Lcl Translation", {100, 0, 0}) + "P: \"InheritType\", \"enum\", \"\", \"\",2\n") +
      model(3, "Normal", "Null", p("Lcl Translation", {100, 0, 0}));
  // Both children hang under the parent scaled by 2 and are offset by 100 cm. They differ only in
  // InheritType, so Normal serves as the control.
  Scene s = load(ascii_fbx(objects, "C: \"OO\",1,0\nC: \"OO\",2,1\nC: \"OO\",3,1\n"));
  const Node* child = node_named(s, "Child");
  const Node* normal = node_named(s, "Normal");
  EXPECT_EQ(child->inherit_type, InheritType::ignore_parent_scale);
  // The offset stays 1 m instead of becoming 2 m: the parent's scale is kept from the child's
  // position as well as from its axes.
  EXPECT_NEAR(child->node_to_world.cols[3].x, 1.0, 1e-12);  // parent scale not applied
  EXPECT_NEAR(child->node_to_world.cols[0].x, 1.0, 1e-12);
  EXPECT_NEAR(normal->node_to_world.cols[3].x, 2.0, 1e-12);
  EXPECT_NEAR(normal->node_to_world.cols[0].x, 2.0, 1e-12);
}

TEST(SpaceConversion, ZUpMetresBecomeYUp) {
  std::string settings =
      "    P: \"UpAxis\", \"int\", \"Integer\", \"\",2\n    P: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
      "    P: \"FrontAxis\", \"int\", \"Integer\", \"\",1\n    P: \"FrontAxisSign\", \"int\", \"Integer\", "
      "\"\",-1\n"
      "    P: \"CoordAxis\", \"int\", \"Integer\", \"\",0\n    P: \"CoordAxisSign\", \"int\", \"Integer\", "
      "\"\",1\n"
      "    P: \"UnitScaleFactor\", \"double\", \"Number\", \"\",100\n";
  std::string objects =
      model(1, "Up", "Mesh", p("Lcl Translation", {0, 0, 5}) + p("Lcl Rotation", {0, 0, 90})) +
      quad_geometry(2, "Q", 1.0);
  Scene s = load(ascii_fbx(objects, "C: \"OO\",1,0\nC: \"OO\",2,1\n", settings));
  EXPECT_EQ(s.settings.axes.up, CoordinateAxis::positive_z);
  EXPECT_EQ(s.settings.axes.front, CoordinateAxis::negative_y);
  // UnitScaleFactor counts centimetres per file unit, so 100 means metres and lengths pass through
  // unchanged.
  EXPECT_DOUBLE_EQ(s.settings.unit_meters, 1.0);
  const Node* n = node_named(s, "Up");
  EXPECT_NEAR(n->node_to_world.cols[3].y, 5.0, 1e-12);
  // The file's +Z geometry offset points up too; the node's turn about file
  // Z becomes a turn about Y.
  const Mesh& m = s.meshes[n->mesh];
  // Traced by hand: the 90 degree turn about Z takes (1, 0, 1) to (0, 1, 1), and the translation
  // lifts it to (0, 1, 6). Going to Y up maps (x, y, z) to (x, z, -y), giving (0, 6, -1).
  Vec3 w = transform_position(n->geometry_to_world, m.vertices[1]);  // file (1, 0, 1)
  EXPECT_NEAR(w.y, 6.0, 1e-12);
  EXPECT_NEAR(w.x, 0.0, 1e-12);
  EXPECT_NEAR(w.z, -1.0, 1e-12);
  // A quaternion stores the sine of half the angle, here sin 45. The absolute value is taken
  // because q and -q are the same rotation.
  EXPECT_NEAR(std::abs(n->local_transform.rotation.y), std::sqrt(0.5), 1e-12);
}

TEST(GeometricTransforms, BakedWhenSharedAlikeHelpersOtherwise) {
  // A and B share a mesh and have the same offset, so it can move into the vertices. C and D share
  // one too, but D has no offset, and baking C's would shift D as well.
  std::string g = p("GeometricTranslation", {0, 0, 100});
  std::string objects = model(1, "A", "Mesh", g) + model(2, "B", "Mesh", g) + quad_geometry(10, "Shared") +
                        model(3, "C", "Mesh", g) + model(4, "D", "Mesh") + quad_geometry(11, "Split");
  Scene s = load(ascii_fbx(objects,
                           "C: \"OO\",1,0\nC: \"OO\",2,0\nC: \"OO\",3,0\nC: \"OO\",4,0\n"
                           "C: \"OO\",10,1\nC: \"OO\",10,2\nC: \"OO\",11,3\nC: \"OO\",11,4\n"));
  const Node* a = node_named(s, "A");
  const Mesh& shared = s.meshes[a->mesh];
  EXPECT_NEAR(shared.vertices[0].z, 1.0, 1e-12);  // baked
  const Node* c = node_named(s, "C");
  // The mesh has moved from C to a helper child that carries the offset, so code looking for C's
  // geometry must go through its children.
  EXPECT_EQ(c->mesh, kNone);
  ASSERT_EQ(c->children.size(), 1u);
  const Node& helper = s.nodes[c->children[0]];
  EXPECT_TRUE(helper.is_geometry_transform_helper);
  EXPECT_EQ(helper.name, "C_GeometricTransform");
  EXPECT_NEAR(helper.local_transform.translation.z, 1.0, 1e-12);
  const Mesh& split = s.meshes[helper.mesh];
  EXPECT_NEAR(split.vertices[0].z, 0.0, 1e-12);  // kept
  EXPECT_EQ(node_named(s, "D")->mesh, helper.mesh);
  // The helper and D are the two users of the mesh; C itself no longer counts.
  EXPECT_EQ(split.instances.size(), 2u);
}

TEST(Cameras, LookDownMinusZAfterConversion) {
  std::string objects =
      model(1, "Cam", "Camera", p("Lcl Rotation", {0, 90, 0})) +
      "  NodeAttribute: 2, \"NodeAttribute::Cam\", \"Camera\" {\n    Properties70:  {\n"
      "      P: \"FieldOfView\", \"FOV\", \"\", \"A\",40\n      P: \"ApertureMode\", \"enum\", \"\", \"\",2\n"
      "      P: \"NearPlane\", \"double\", \"Number\", \"\",10\n    }\n  }\n";
  Scene s = load(ascii_fbx(objects, "C: \"OO\",1,0\nC: \"OO\",2,1\n"));
  const Node* n = node_named(s, "Cam");
  // The attribute is a separate object that reaches the node through connection 2 to 1. Without it
  // there would be no camera index to follow below.
  ASSERT_EQ(n->attrib_type, AttribType::camera);
  // FBX cameras look down +X; turned 90 degrees about Y they look down -Z.
  Vec3 look = transform_direction(n->node_to_world, {0, 0, -1});
  EXPECT_NEAR(look.z, -1.0, 1e-12);
  Vec3 up = transform_direction(n->node_to_world, {0, 1, 0});
  // The turn is about Y, so up has to stay up. Looking along -Z alone would also be true of a
  // camera rolled onto its side.
  EXPECT_NEAR(up.y, 1.0, 1e-12);
  const Camera& cam = s.cameras[n->camera];
  // ApertureMode 2 makes the file's single angle the vertical one, so it is expected in y.
  EXPECT_DOUBLE_EQ(cam.field_of_view_deg.y, 40);
  // The near plane is a length and is converted like one: 10 cm becomes 0.1 m.
  EXPECT_DOUBLE_EQ(cam.near_plane, 0.1);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx

// Mesh emission: winding, welding by primvar indices, every interpolation
// with and without indices, UV sets, vertex colours, recentring, skinning.
#include <gtest/gtest.h>

#include <cmath>

#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using test::primvar;

// Converts one mesh with every face bound to one material reading "st".
struct Emitted {
  test::StateFixture fx{};
  DecodeResult<MeshConversion> result{};

  explicit Emitted(const MeshInput& mesh) { result = convert_mesh(fx.state, mesh); }
  const Primitive& primitive(std::size_t i = 0) const { return fx.state.scene.meshes.at(0).primitives.at(i); }
};

MeshInput bound(MeshInput m) {
  m.binding.full = "/Looks/paint";
  return m;
}

TEST(UsdEmission, QuadWindingFollowsOrientation) {
  MeshInput right = test::mesh("/q", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {4}, {0, 1, 2, 3});
  Emitted r(right);
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ(r.primitive().indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(r.primitive().normals->at(0), (Vec3f{0, 0, 1}));

  MeshInput left = right;
  left.orientation = "leftHanded";
  Emitted l(left);
  ASSERT_TRUE(l.result && *l.result);
  // Corners are numbered as they arrive: 0, 2, 1, then 3.
  EXPECT_EQ(l.primitive().positions, (std::vector<Vec3f>{{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(l.primitive().indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 3, 1}));
  // Generated normals of a left-handed mesh face the other way.
  EXPECT_EQ(l.primitive().normals->at(0), (Vec3f{0, 0, -1}));
}

TEST(UsdEmission, CornersWeldOnTheirPrimvarIndices) {
  const std::vector<Vec3f> up6(6, Vec3f{0, 0, 1});
  const std::vector<Vec2f> uv6 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}};
  MeshInput vertex = bound(test::two_quads());
  vertex.primvars = {primvar("normals", up6, "vertex"), primvar("st", uv6, "vertex")};
  Emitted v(vertex);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(v.primitive().positions.size(), 6u);

  MeshInput flat = bound(test::two_quads());
  flat.primvars = {primvar("st", uv6, "vertex")};
  Emitted f(flat);
  ASSERT_TRUE(f.result && *f.result);
  EXPECT_EQ(f.primitive().positions.size(), 8u);
  for (const Vec3f& n : *f.primitive().normals) EXPECT_EQ(n, (Vec3f{0, 0, 1}));

  // faceVarying UVs that give the shared edge other coordinates on each side.
  MeshInput seam = bound(test::two_quads());
  seam.primvars = {
      primvar("normals", up6, "vertex"),
      primvar("st", std::vector<Vec2f>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}},
              "faceVarying")};
  Emitted s(seam);
  ASSERT_TRUE(s.result && *s.result);
  EXPECT_EQ(s.primitive().positions.size(), 8u);
}

// Every interpolation class, with and without indices: the UV each corner
// of the two quads gets, as (face, corner) -> u (v is 0 everywhere).
TEST(UsdEmission, PrimvarsOfEveryInterpolationExpandPerCorner) {
  const struct {
    const char* what;
    PrimvarInput st;
    std::array<float, 8> u;  // per face-vertex position
  } cases[] = {
      {"constant", primvar("st", std::vector<Vec2f>{{7, 0}}), {7, 7, 7, 7, 7, 7, 7, 7}},
      {"constant indexed",
       primvar("st", std::vector<Vec2f>{{7, 0}, {8, 0}}, "constant", std::vector<std::int32_t>{1}),
       {8, 8, 8, 8, 8, 8, 8, 8}},
      {"uniform", primvar("st", std::vector<Vec2f>{{1, 0}, {2, 0}}, "uniform"), {1, 1, 1, 1, 2, 2, 2, 2}},
      {"uniform indexed",
       primvar("st", std::vector<Vec2f>{{1, 0}, {2, 0}}, "uniform", std::vector<std::int32_t>{1, 0}),
       {2, 2, 2, 2, 1, 1, 1, 1}},
      {"varying",
       primvar("st", std::vector<Vec2f>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, "varying"),
       {0, 1, 2, 3, 1, 4, 5, 2}},
      {"vertex indexed",
       primvar("st", std::vector<Vec2f>{{10, 0}, {20, 0}}, "vertex",
               std::vector<std::int32_t>{0, 1, 0, 1, 0, 1}),
       {10, 20, 10, 20, 20, 10, 20, 10}},
      {"faceVarying",
       primvar("st", std::vector<Vec2f>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}},
               "faceVarying"),
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"faceVarying indexed",
       primvar("st", std::vector<Vec2f>{{0, 0}, {9, 0}}, "faceVarying",
               std::vector<std::int32_t>{1, 1, 0, 0, 1, 0, 1, 0}),
       {9, 9, 0, 0, 9, 0, 9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeshInput m = bound(test::two_quads());
    m.primvars = {c.st};
    Emitted e(m);
    ASSERT_TRUE(e.result && *e.result);
    const Primitive& p = e.primitive();
    ASSERT_EQ(p.uv_sets.size(), 1u);
    // Flat normals keep faces apart: face 0's corners come first (fan 0 1 2,
    // 0 2 3), then face 1's; indices 0..3 and 4..7 in corner order.
    ASSERT_EQ(p.positions.size(), 8u);
    for (std::size_t corner = 0; corner < 8; ++corner) {
      EXPECT_EQ(p.uv_sets[0][corner][0], c.u[corner]) << "corner " << corner;
      EXPECT_EQ(p.uv_sets[0][corner][1], 1.0f);
    }
  }
}

TEST(UsdEmission, UvSetsFollowTheMaterialsNames) {
  MeshInput m = test::two_quads();
  m.primvars = {primvar("st", std::vector<Vec2f>{{0.25f, 0.75f}})};
  test::StateFixture fx;
  fx.state.convert_material = [](UsdImportState& s, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    s.scene.materials.emplace_back();
    return BoundMaterial{{"st", "a", "b", "c", "d"}, 0};
  };
  m.binding.all_purposes = "/Looks/five";
  ASSERT_TRUE(convert_mesh(fx.state, m));
  const Primitive& p = fx.state.scene.meshes[0].primitives[0];
  ASSERT_EQ(p.uv_sets.size(), 4u);
  EXPECT_EQ(p.uv_sets[0][0], (Vec2f{0.25f, 0.25f}));
  EXPECT_EQ(p.uv_sets[1][0], (Vec2f{0, 1}));
  const job::Note* note = fx.note(job::NoteCode::usd_uv_missing);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->detail, "a material's UV primvar is absent on the mesh; zeros used");
  EXPECT_EQ(fx.context.tallies.at({job::FeatureCategory::approximated, job::NoteCode::usd_uv_missing}), 1u);
}

TEST(UsdEmission, VertexColoursOnlyOnTheDisplayMaterial) {
  MeshInput m = test::two_quads();
  m.primvars = {primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 2, 0}}, "uniform"),
                primvar("displayOpacity", std::vector<float>{1.5f, -0.2f}, "uniform")};
  Emitted fallback(m);
  ASSERT_TRUE(fallback.result && *fallback.result);
  const Primitive& p = fallback.primitive();
  ASSERT_TRUE(p.colours);
  EXPECT_EQ(p.colours->front(), (Vec4f{1, 0, 0, 1}));
  EXPECT_EQ(p.colours->back(), (Vec4f{0, 2, 0, 0}));  // colour not clamped, alpha is
  const Material& white = fallback.fx.state.scene.materials.at(*p.material);
  EXPECT_EQ(white.base_colour_factor, (Vec4f{1, 1, 1, 1}));

  Emitted with_material(bound(m));
  ASSERT_TRUE(with_material.result && *with_material.result);
  EXPECT_FALSE(with_material.primitive().colours);
}

TEST(UsdEmission, DegenerateFacesAreDroppedAndCounted) {
  MeshInput m =
      test::mesh("/d", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {2, 3, 0, 4}, {0, 1, 0, 1, 2, 0, 1, 2, 0});
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  EXPECT_EQ(e.primitive().indices.size(), 3u + 6u);
  const job::Note* note = e.fx.note(job::NoteCode::usd_degenerate_faces);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->detail, "2 faces with fewer than 3 corners dropped");
}

TEST(UsdEmission, ConcaveFacesAndNoEarFansAreNoted) {
  MeshInput m =
      test::mesh("/c", {{3, 3, 0}, {0, 3, 0}, {1, 3, 0}, {3, 1, 0}, {2, 2, 0}}, {5}, {0, 1, 2, 3, 4});
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  const job::Note* note = e.fx.note(job::NoteCode::usd_polygon_fan);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->detail, "1 polygons fan-triangulated (no ear found or too many corners)");
}

TEST(UsdEmission, AuthoredZeroNormalBecomesUp) {
  MeshInput m = test::mesh("/z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2});
  m.primvars = {primvar("normals", std::vector<Vec3f>{{0, 0, 0}})};
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  EXPECT_EQ(*e.primitive().normals, std::vector<Vec3f>(3, Vec3f{0, 1, 0}));
}

TEST(UsdEmission, RecentredPositionsAreComputedInDoublePrecision) {
  const std::vector<std::uint64_t> faces = {0};
  const std::vector<Vec3f> points = {{1000000.5f, 0, 0}, {1000001, 0, 0}, {1000000.5f, 1, 0}};
  const auto topo = build_mesh_topology(std::vector<std::int32_t>{3}, std::vector<std::int32_t>{0, 1, 2}, 3);
  ASSERT_TRUE(topo);
  MeshPrimvars pv;
  pv.face_normals = {{0, 0, 1}};
  job::ConversionContext ctx;
  const auto p = emit_primitive(
      EmitInput{*topo, faces, points, pv, {}, true, nullptr, false, RecentreOffset{true, {1000000, 0, 0}}, 3},
      ctx, "/far");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->positions[0], (Vec3f{0.5f, 0, 0}));
  EXPECT_EQ(p->material, 3u);
}

TEST(UsdEmission, OnlyNonFinitePointsThatAreUsedFail) {
  const float nan = NAN;
  MeshInput unused = test::mesh("/n", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}}, {3}, {0, 1, 2});
  Emitted ok(unused);
  EXPECT_TRUE(ok.result && *ok.result);

  MeshInput used = test::mesh("/World/bad", {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}}, {3}, {0, 1, 2});
  Emitted bad(used);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error(), DecodeFailure::corrupt("usd: mesh /World/bad has a non-finite point"));
}

TEST(UsdEmission, SkinnedMeshesCarryJointsWeightsAndOneMorphTargetPerShape) {
  MeshInput m = test::two_quads("/Root/skinned");
  MeshSkinning skin;
  skin.skeleton_path = "/Root/Skel";
  for (std::uint16_t i = 0; i < 6; ++i) {
    skin.joints.push_back({i, 0, 0, 0});
    skin.weights.push_back({1, 0, 0, 0});
  }
  skin.inverse_binds = {kIdentity4};
  skin.blend_shape_names = {"a", "b", "c"};
  for (int k = 0; k < 3; ++k)
    skin.blend_shape_offsets.push_back(std::vector<Vec3f>(6, Vec3f{0, 0, float(k)}));
  skin.blend_shape_weights = {0.25f, 0, 1};
  m.skinning = skin;
  m.points->at(0) = {5000, 0, 0};  // far away, but skinned meshes are never recentred
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  const Converted& c = **e.result;
  EXPECT_FALSE(c.offset.present);
  ASSERT_TRUE(c.skinned);
  EXPECT_EQ(c.skinned->skeleton_path, "/Root/Skel");
  EXPECT_EQ(c.skinned->mesh_path, "/Root/skinned");
  EXPECT_EQ(c.skinned->blend_shape_names, skin.blend_shape_names);
  EXPECT_EQ(c.skinned->node, ~std::uint64_t{0});
  const Primitive& p = e.primitive();
  ASSERT_EQ(p.morph_targets.size(), 3u);
  for (const MorphTarget& t : p.morph_targets) {
    ASSERT_TRUE(t.positions);
    EXPECT_EQ(t.positions->size(), p.positions.size());
    EXPECT_FALSE(t.normals);
  }
  EXPECT_EQ(p.morph_targets[2].positions->front(), (Vec3f{0, 0, 2}));
  ASSERT_TRUE(p.joints && p.weights);
  EXPECT_EQ(p.joints->size(), p.positions.size());
  const Mesh& mesh = e.fx.state.scene.meshes[0];
  EXPECT_EQ(mesh.weights, skin.blend_shape_weights);
  EXPECT_EQ(mesh.target_names, skin.blend_shape_names);
  EXPECT_TRUE(e.fx.state.mesh_table.empty());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

// Mesh emission: winding, welding by primvar indices, every interpolation
// with and without indices, UV sets, vertex colours, recentring, skinning.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using test::primvar;

// Converts one mesh with every face bound to one material reading "st".
struct Emitted {
  // Kept beside the result because primitive() reads the scene held here, and tests look up the
  // notes of the same conversion in it.
  test::StateFixture fx{};
  DecodeResult<MeshConversion> result{};

  // Converts at once with the fixture's own material converter, so a test that needs another
  // converter must build its fixture itself. The result has two layers, one for failure and one
  // for whether a conversion came back. Tests check both before calling primitive(), whose at()
  // throws when the mesh or primitive does not exist.
  explicit Emitted(const MeshInput& mesh) { result = convert_mesh(fx.state, mesh); }
  const Primitive& primitive(std::size_t i = 0) const { return fx.state.scene.meshes.at(0).primitives.at(i); }
};

// Takes a copy, so the caller's mesh stays unbound and can be converted both ways.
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
  // Each fan triangle has its second and third corners swapped, giving points (0, 2, 1) and (0, 3,
  // 2). Vertices are numbered on first use, so point 2 becomes vertex 1 and point 1 becomes vertex
  // 2, and the second triangle reads 0, 3, 1.
  EXPECT_EQ(l.primitive().indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 3, 1}));
  // Generated normals of a left-handed mesh face the other way.
  EXPECT_EQ(l.primitive().normals->at(0), (Vec3f{0, 0, -1}));
}

// Corners share a vertex only when their point and the index of each drawn primvar agree. The two
// quads have eight corners on six points, so normals and UVs that both follow the point leave 6
// vertices.
TEST(UsdEmission, CornersWeldOnTheirPrimvarIndices) {
  const std::vector<Vec3f> up6(6, Vec3f{0, 0, 1});
  const std::vector<Vec2f> uv6 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}};
  MeshInput vertex = bound(test::two_quads());
  vertex.primvars = {primvar("normals", up6, "vertex"), primvar("st", uv6, "vertex")};
  Emitted v(vertex);
  ASSERT_TRUE(v.result && *v.result);
  EXPECT_EQ(v.primitive().positions.size(), 6u);

  // Without authored normals each face brings its own flat normal, and the two points of the
  // shared edge are stored once per face: 6 + 2 = 8. They stay apart even though both normals are
  // equal.
  MeshInput flat = bound(test::two_quads());
  flat.primvars = {primvar("st", uv6, "vertex")};
  Emitted f(flat);
  ASSERT_TRUE(f.result && *f.result);
  EXPECT_EQ(f.primitive().positions.size(), 8u);
  for (const Vec3f& n : *f.primitive().normals) EXPECT_EQ(n, (Vec3f{0, 0, 1}));

  // faceVarying UVs that give the shared edge other coordinates on each side.
  MeshInput seam = bound(test::two_quads());
  // The normals stay authored so that only the UVs can split the edge. Shared point 1 is corner 1
  // with (1, 0) on face 0, but corner 4 with (0, 0) on face 1.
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
  // Face 1 runs over points 1, 4, 5, 2, as the varying row shows directly. Indices add one more
  // lookup: in the vertex row point 4 has index 0 and reads 10, and in the indexed uniform row
  // face 0 has index 1 and reads 2.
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
      // V is flipped to 1 - v during emission, so an authored 0 comes out as 1.
      EXPECT_EQ(p.uv_sets[0][corner][1], 1.0f);
    }
  }
}

TEST(UsdEmission, UvSetsFollowTheMaterialsNames) {
  MeshInput m = test::two_quads();
  m.primvars = {primvar("st", std::vector<Vec2f>{{0.25f, 0.75f}})};
  test::StateFixture fx;
  // Emitted cannot be used here, since it converts in its constructor before the converter could
  // be replaced. This one asks for five UV names and appends a material itself, so that the index
  // 0 it returns exists.
  fx.state.convert_material = [](UsdImportState& s, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    s.scene.materials.emplace_back();
    return BoundMaterial{{"st", "a", "b", "c", "d"}, 0};
  };
  m.binding.all_purposes = "/Looks/five";
  ASSERT_TRUE(convert_mesh(fx.state, m));
  const Primitive& p = fx.state.scene.meshes[0].primitives[0];
  // At most four sets are emitted, so the fifth name is left out.
  ASSERT_EQ(p.uv_sets.size(), 4u);
  // The authored 0.75 flips to 0.25. An absent primvar is filled with zeros before the flip, which
  // is why the next set reads (0, 1).
  EXPECT_EQ(p.uv_sets[0][0], (Vec2f{0.25f, 0.25f}));
  EXPECT_EQ(p.uv_sets[1][0], (Vec2f{0, 1}));
  const job::Note* note = fx.note(job::NoteCode::usd_uv_missing);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->detail, "a material's UV primvar is absent on the mesh; zeros used");
  // Three of the emitted sets have no primvar behind them, yet the tally for the mesh is 1.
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
  // Vertices are numbered in face order, so the first one belongs to face 0 and the last to face
  // 1. Opacity 1.5 is clamped to 1 and -0.2 to 0.
  EXPECT_EQ(p.colours->front(), (Vec4f{1, 0, 0, 1}));
  EXPECT_EQ(p.colours->back(), (Vec4f{0, 2, 0, 0}));  // colour not clamped, alpha is
  const Material& white = fallback.fx.state.scene.materials.at(*p.material);
  // The colour now sits in the vertices, so a material that also carried it would apply it twice.
  EXPECT_EQ(white.base_colour_factor, (Vec4f{1, 1, 1, 1}));

  // The same primvars are dropped once a real material is bound, leaving its look untouched by
  // display colours.
  Emitted with_material(bound(m));
  ASSERT_TRUE(with_material.result && *with_material.result);
  EXPECT_FALSE(with_material.primitive().colours);
}

// The faces have 2, 3, 0 and 4 corners. The first and third are dropped, leaving 3 indices for the
// triangle and 6 for the quad. The quad names point 0 twice and is still kept, because the corner
// count alone decides.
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

// The outline folds back on itself twice: from x = 3 to 0 and back to 1 along y = 3, then from (1,
// 3) to (3, 1) and back to (2, 2). Ear clipping gets stuck on it, and the face is drawn as a fan
// with a note instead of failing the mesh.
TEST(UsdEmission, ConcaveFacesAndNoEarFansAreNoted) {
  MeshInput m =
      test::mesh("/c", {{3, 3, 0}, {0, 3, 0}, {1, 3, 0}, {3, 1, 0}, {2, 2, 0}}, {5}, {0, 1, 2, 3, 4});
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  const job::Note* note = e.fx.note(job::NoteCode::usd_polygon_fan);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->detail, "1 polygons fan-triangulated (no ear found or too many corners)");
}

// The triangle lies in the z = 0 plane, so its own normal would be (0, 0, 1). Expecting (0, 1, 0)
// shows that a zero normal gets a fixed replacement, not the one computed from the face.
TEST(UsdEmission, AuthoredZeroNormalBecomesUp) {
  MeshInput m = test::mesh("/z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2});
  m.primvars = {primvar("normals", std::vector<Vec3f>{{0, 0, 0}})};
  Emitted e(m);
  ASSERT_TRUE(e.result && *e.result);
  EXPECT_EQ(*e.primitive().normals, std::vector<Vec3f>(3, Vec3f{0, 1, 0}));
}

TEST(UsdEmission, RecentredPositionsAreComputedInDoublePrecision) {
  const std::vector<std::uint64_t> faces = {0};
  // Floats near 1,000,000 are 1/16 apart, so 1000000.5 is held exactly, and taking off the offset
  // of 1000000 must leave exactly 0.5.
  const std::vector<Vec3f> points = {{1000000.5f, 0, 0}, {1000001, 0, 0}, {1000000.5f, 1, 0}};
  const auto topo = build_mesh_topology(std::vector<std::int32_t>{3}, std::vector<std::int32_t>{0, 1, 2}, 3);
  ASSERT_TRUE(topo);
  MeshPrimvars pv;
  // emit_primitive is called directly here, so the face normals that convert_mesh would otherwise
  // provide are filled in by hand, one per face.
  pv.face_normals = {{0, 0, 1}};
  job::ConversionContext ctx;
  const auto p = emit_primitive(
      EmitInput{*topo, faces, points, pv, {}, true, nullptr, false, RecentreOffset{true, {1000000, 0, 0}}, 3},
      ctx, "/far");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->positions[0], (Vec3f{0.5f, 0, 0}));
  // The material index given last in the input is passed through unchanged.
  EXPECT_EQ(p->material, 3u);
}

// Point 3 is NaN but no face refers to it, so the first mesh converts. When a face does use such a
// point the whole mesh fails with an error naming its path, where a point cloud would only leave a
// note.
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
  // Joints and weights are given per point, one entry for each of the six, and have to follow the
  // points through the weld.
  for (std::uint16_t i = 0; i < 6; ++i) {
    skin.joints.push_back({i, 0, 0, 0});
    skin.weights.push_back({1, 0, 0, 0});
  }
  skin.inverse_binds = {kIdentity4};
  skin.blend_shape_names = {"a", "b", "c"};
  // Shape k moves every point by k along z, so an offset identifies its shape. Shape 0 moves
  // nothing and shape 1 has weight 0, yet both must keep their targets so that names, weights and
  // targets line up.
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
  // convert_mesh is not told which node the mesh belongs to, so this field still holds the
  // all-ones value.
  EXPECT_EQ(c.skinned->node, ~std::uint64_t{0});
  const Primitive& p = e.primitive();
  ASSERT_EQ(p.morph_targets.size(), 3u);
  for (const MorphTarget& t : p.morph_targets) {
    ASSERT_TRUE(t.positions);
    // The offsets came in per point, six to a shape, but a target must have one for each emitted
    // vertex.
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

// The weld against a plain one: every corner keyed by its point, the index
// of every drawn primvar and (flat) its face, vertices numbered as they
// first come. One scratch serves every case, its stamps about to wrap.
TEST(UsdEmission, WeldMatchesAPlainWeldWithOneScratchForEveryPrimitive) {
  // A 4 x 3 grid of quads, every third one split into triangles, one face
  // of two corners, and a concave pentagon.
  std::vector<Vec3f> points;
  // Twenty points, five to a row. The uneven heights tilt neighbouring faces differently, so a
  // vertex that took the normal of the wrong face would show.
  for (int y = 0; y <= 3; ++y)
    for (int x = 0; x <= 4; ++x) points.push_back({float(x), float(y), float((x * 7 + y * 3) % 5) * 0.25f});
  std::vector<std::int32_t> counts, indices;
  for (int q = 0; q < 12; ++q) {
    // The corners run round one grid cell. For q = 5, in row 1 and column 1, a = 6, b = 7, c = 12
    // and d = 11; since 5 % 3 is 2, it is split into (6, 7, 12) and (6, 12, 11).
    const int a = (q / 4) * 5 + q % 4, b = a + 1, c = a + 6, d = a + 5;
    if (q % 3 == 2) {
      counts.insert(counts.end(), {3, 3});
      indices.insert(indices.end(), {a, b, c, a, c, d});
    } else {
      counts.push_back(4);
      indices.insert(indices.end(), {a, b, c, d});
    }
  }
  // The two-corner face takes up entries in the index list but yields no triangle, so the pentagon
  // after it is read correctly only if offsets count dropped faces too.
  counts.insert(counts.end(), {2, 5});
  indices.insert(indices.end(), {0, 1, 0, 2, 7, 11, 10});
  const auto topo = build_mesh_topology(counts, indices, points.size());
  ASSERT_TRUE(topo);
  const std::uint64_t fvs = topo->indices.size(), faces = topo->face_count;

  std::vector<std::int32_t> fv_index(fvs), face_index(faces), point_index(points.size());
  // Each modulus matches the length of the value lists used with it: 5 for corners, 3 for faces
  // and 4 for points. Corners 1 and 6 both get index 2, so distinct corners can share a value.
  for (std::uint64_t i = 0; i < fvs; ++i) fv_index[i] = static_cast<std::int32_t>((i * 7) % 5);
  for (std::uint64_t i = 0; i < faces; ++i) face_index[i] = static_cast<std::int32_t>(i % 3);
  for (std::size_t i = 0; i < points.size(); ++i) point_index[i] = static_cast<std::int32_t>(i % 4);
  std::vector<Vec2f> fv_uv(fvs);
  // U holds the corner's own number, which lets the checks at the end tell from a vertex which
  // corner it was made from.
  for (std::uint64_t i = 0; i < fvs; ++i) fv_uv[i] = {float(i), 0.5f};
  const PrimvarData<Vec2f> uv_fv_indexed{
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, fv_index, PrimvarInterpolation::face_varying};
  const PrimvarData<Vec2f> uv_fv{fv_uv, std::nullopt, PrimvarInterpolation::face_varying};
  const PrimvarData<Vec2f> uv_uniform{std::vector<Vec2f>(faces, Vec2f{0.25f, 0}), std::nullopt,
                                      PrimvarInterpolation::uniform};
  const PrimvarData<Vec2f> uv_vertex{
      {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, point_index, PrimvarInterpolation::vertex};
  const PrimvarData<Vec3f> normals_fv{{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0, -1, 0}},
                                      fv_index,
                                      PrimvarInterpolation::face_varying};
  const PrimvarData<Vec3f> colour_uniform{
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, face_index, PrimvarInterpolation::uniform};
  // The values are all 0.5, but without indices each corner counts as a different entry. The weld
  // compares indices and not values, so these corners must stay apart.
  const PrimvarData<float> opacity_fv{std::vector<float>(fvs, 0.5f), std::nullopt,
                                      PrimvarInterpolation::face_varying};

  std::vector<std::uint64_t> all_faces(faces), repeated;
  for (std::uint64_t f = 0; f < faces; ++f) all_faces[f] = f;
  repeated = all_faces;
  // Faces 0 and 5 are both quads. Coming round again they must repeat their triangles while
  // reusing the vertices they already have.
  repeated.insert(repeated.end(), {0, 5});

  enum class N { flat, smooth, authored };
  struct Case {
    const char* what;
    N normals;
    std::vector<const PrimvarData<Vec2f>*> uvs;
    bool colours;
    bool left_handed;
    const std::vector<std::uint64_t>* faces;
  };
  const std::vector<Case> cases = {
      {"flat", N::flat, {}, false, false, &all_faces},
      {"flat, left-handed", N::flat, {}, false, true, &all_faces},
      {"flat, faces coming twice", N::flat, {}, false, false, &repeated},
      {"smooth", N::smooth, {}, false, false, &all_faces},
      {"smooth, per-point UVs", N::smooth, {&uv_vertex}, false, false, &repeated},
      {"smooth, indexed face-varying UVs", N::smooth, {&uv_fv_indexed}, false, false, &all_faces},
      {"authored normals, three UV sets",
       N::authored,
       {&uv_fv_indexed, &uv_uniform, &uv_fv},
       false,
       false,
       &all_faces},
      {"flat, colours", N::flat, {&uv_vertex}, true, true, &repeated},
  };

  // Gives the part of a weld key that one primvar contributes: the element chosen by its
  // interpolation, passed through the indices when there are any. For corner 6, uv_fv gives 6
  // itself, while uv_fv_indexed gives (6 * 7) % 5 = 2. Interpolations not listed, constant among
  // them, use element 0.
  const auto word = [](const auto* p, std::uint64_t face, std::uint32_t point, std::uint64_t fv) {
    if (p == nullptr) return std::uint32_t{0};
    std::uint64_t e = p->interpolation == PrimvarInterpolation::uniform        ? face
                      : p->interpolation == PrimvarInterpolation::vertex       ? point
                      : p->interpolation == PrimvarInterpolation::face_varying ? fv
                                                                               : 0;
    return static_cast<std::uint32_t>(p->indices ? (*p->indices)[e] : e);
  };

  EmitScratch scratch;
  // Twenty below the largest 32-bit value, so the counter passes zero while the cases run. Marks
  // left in the scratch by earlier primitives must not be taken for current ones when that
  // happens.
  scratch.stamp = ~std::uint32_t{0} - 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshPrimvars pv;
    // Needed in every case, not just the flat ones: the smooth normals are built from them and
    // triangulate_face takes one for each face.
    pv.face_normals = face_normals(*topo, points);
    if (c.normals == N::smooth)
      pv.normals = SmoothNormals{*smooth_vertex_normals(*topo, points.size(), pv.face_normals, true)};
    if (c.normals == N::authored) pv.normals = normals_fv;
    std::vector<std::string> names;
    // The names list and the map are filled together, so UV set i of the result is c.uvs[i].
    for (std::size_t i = 0; i < c.uvs.size(); ++i) {
      names.push_back("uv" + std::to_string(i));
      pv.uvs.emplace(names.back(), *c.uvs[i]);
    }
    if (c.colours) pv.display_colour = colour_uniform, pv.display_opacity = opacity_fv;
    const EmitInput in{*topo, *c.faces, points, pv, names, c.colours, nullptr, c.left_handed, {}, 1};

    job::ConversionContext ctx;
    const auto got = emit_primitive(in, ctx, "/w", scratch);
    // The same input without the shared scratch. Any difference between the two results can only
    // come from what earlier cases left behind.
    const auto fresh = emit_primitive(in, ctx, "/w");
    ASSERT_TRUE(got && fresh);
    EXPECT_EQ(got->indices, fresh->indices);
    EXPECT_EQ(got->positions, fresh->positions);
    EXPECT_EQ(got->normals, fresh->normals);
    EXPECT_EQ(got->uv_sets, fresh->uv_sets);
    EXPECT_EQ(got->colours, fresh->colours);

    std::map<std::vector<std::uint32_t>, std::uint32_t> weld;
    std::vector<std::uint32_t> want;
    // For each expected vertex, the corner and the face that created it, used later to check its
    // attributes.
    std::vector<std::uint64_t> first_fv, first_face;
    std::vector<Triangle> triangles;
    for (std::uint64_t f : *c.faces) {
      const std::uint64_t begin = topo->face_offsets[f], k = topo->corners(f);
      if (k < 3) continue;
      std::vector<Vec3f> corners;
      for (std::uint64_t i = 0; i < k; ++i) corners.push_back(points[topo->indices[begin + i]]);
      triangulate_face(corners, pv.face_normals[f], triangles);
      for (Triangle t : triangles) {
        // The swap comes before any corner is looked up, since it changes the order in which
        // vertices are first met and therefore their numbers.
        if (c.left_handed) std::swap(t[1], t[2]);
        // Triangles hold corner positions within the face, so the start of the face must be added
        // to reach the shared index list.
        for (std::uint32_t at : t) {
          const std::uint64_t fv = begin + at;
          const std::uint32_t point = topo->indices[fv];
          // The key holds the point, the normal's entry, colour and opacity when drawn, the UV
          // entries, and last the face. Its layout is fixed within a case, so two keys are equal
          // only if every part agrees.
          std::vector<std::uint32_t> key = {point,
                                            c.normals == N::authored ? word(&normals_fv, f, point, fv) : 0};
          if (c.colours)
            key.insert(key.end(), {word(&colour_uniform, f, point, fv), word(&opacity_fv, f, point, fv)});
          for (const auto* uv : c.uvs) key.push_back(word(uv, f, point, fv));
          // The face number keeps flat-shaded faces from sharing vertices. For smooth or authored
          // normals a constant 0 leaves them free to weld.
          key.push_back(c.normals == N::flat ? static_cast<std::uint32_t>(f) : 0);
          // The map's size before insertion is the next free number, so new keys are numbered 0,
          // 1, 2 in order of arrival. A known key keeps its old number.
          const auto [it, added] = weld.try_emplace(key, static_cast<std::uint32_t>(weld.size()));
          if (added) first_fv.push_back(fv), first_face.push_back(f);
          want.push_back(it->second);
        }
      }
    }
    EXPECT_EQ(got->indices, want);
    ASSERT_EQ(got->positions.size(), first_fv.size());
    for (std::size_t v = 0; v < first_fv.size(); ++v) {
      EXPECT_EQ(got->positions[v], points[topo->indices[first_fv[v]]]) << "vertex " << v;
      // Only the case with authored normals has three UV sets. Its last one is uv_fv, whose u is
      // the corner number, so it must name the corner that created the vertex.
      if (c.uvs.size() == 3) {
        EXPECT_EQ(got->uv_sets[2][v][0], float(first_fv[v])) << "vertex " << v;
      }
      if (c.normals != N::authored) {
        // Generated: the face's normal (flat) or the point's (smooth) at unit
        // length, turned round for a left-handed mesh.
        const Vec3f g = c.normals == N::flat
                            ? pv.face_normals[first_face[v]]
                            : std::get<SmoothNormals>(pv.normals).normals[topo->indices[first_fv[v]]];
        // A negative length normalises and reverses in one division: for g = (0, 0, 2) on a
        // left-handed mesh, l is -2 and the result is (0, 0, -1).
        const float l = (c.left_handed ? -1.0f : 1.0f) * std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR((*got->normals)[v][a], g[a] / l, 1e-6f) << "vertex " << v;
      }
    }
  }
  EXPECT_LT(scratch.stamp, 100u);  // the stamps wrapped on the way
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

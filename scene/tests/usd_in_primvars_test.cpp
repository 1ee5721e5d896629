// Primvar readers, coverage, face and generated normals, and the mesh's
// primvar record.
#include <gtest/gtest.h>

#include <cmath>

#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using test::primvar;

// The counts and indices are dereferenced unchecked, so the mesh must carry both. A failed build
// is recorded as a test failure, and the empty topology returned in its place lets the caller run
// on without reading an empty optional.
MeshTopology topology_of(const MeshInput& m) {
  auto t = build_mesh_topology(*m.face_vertex_counts, *m.face_vertex_indices, m.points->size());
  EXPECT_TRUE(t.has_value());
  return t ? *t : MeshTopology{};
}

// The single reader settles value type, element size and interpolation class. Coverage, index
// range and finiteness are left to read_mesh_primvars, so a successful read does not mean that the
// data fits the mesh.
TEST(UsdPrimvarReaders, ValueKindsElementSizeIndicesAndClasses) {
  MeshInput m = test::two_quads();
  PrimvarInput sized = primvar("a", std::vector<Vec3f>{{1, 2, 3}});
  sized.element_size = 3;
  PrimvarInput one = primvar("b", std::vector<Vec3f>{{1, 2, 3}});
  one.element_size = 1;
  PrimvarInput unreadable = primvar("h", std::vector<Vec3f>{{0, 0, 0}}, "vertex");
  unreadable.interpolation_unreadable = true;
  m.primvars = {sized,
                one,
                primvar("c", std::vector<Vec3d>{{0.5, 1e300, 2}}, "uniform"),
                primvar("d", std::vector<float>{1, 2, 3}),
                primvar("e", std::vector<Vec3f>{{0, 0, 0}}, "varying", std::vector<std::int32_t>{}),
                primvar("f", std::vector<Vec3f>{{0, 0, 0}}, "faceVarying", std::vector<std::int32_t>{0, 7}),
                primvar("g", std::vector<Vec3f>{{0, 0, 0}}, "sideways"),
                unreadable};
  EXPECT_FALSE(read_vec3_primvar(m, "a"));
  // Lookup works with or without the "primvars:" prefix. This value equals that of "a", so only
  // the element size, 1 against 3, decides that one is read and the other refused.
  const auto b = read_vec3_primvar(m, "primvars:b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->values, (std::vector<Vec3f>{{1, 2, 3}}));
  EXPECT_EQ(b->interpolation, PrimvarInterpolation::constant);
  const auto c = read_vec3_primvar(m, "c");
  ASSERT_TRUE(c);
  // Doubles are narrowed to float: 1e300 overflows to infinity, and the read still succeeds.
  EXPECT_EQ(c->values[0], (Vec3f{0.5f, INFINITY, 2}));
  EXPECT_EQ(c->interpolation, PrimvarInterpolation::uniform);
  // Three loose floats are not regrouped into one Vec3f.
  EXPECT_FALSE(read_vec3_primvar(m, "d"));
  const auto e = read_vec3_primvar(m, "e");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->indices);  // an empty index list is no index list
  // "varying" is folded into the vertex class.
  EXPECT_EQ(e->interpolation, PrimvarInterpolation::vertex);
  const auto f = read_vec3_primvar(m, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->indices, (std::vector<std::int32_t>{0, 7}));  // not checked against the values here
  EXPECT_EQ(f->interpolation, PrimvarInterpolation::face_varying);
  // An unknown token falls back to vertex here, while the UV path turns the same token into
  // constant.
  EXPECT_EQ(read_vec3_primvar(m, "g")->interpolation, PrimvarInterpolation::vertex);
  EXPECT_EQ(read_vec3_primvar(m, "h")->interpolation, PrimvarInterpolation::vertex);
  EXPECT_FALSE(read_vec3_primvar(m, "missing"));
}

// Opacity is accepted as a float or double array, or as one Vec3d whose three components become
// three values. A lone scalar and an array of vectors are refused, which the nullopt rows stand
// for.
TEST(UsdPrimvarReaders, DisplayOpacityTakesFloatArraysAndSingleVectors) {
  const struct {
    Value value;
    std::optional<std::vector<float>> read;
  } cases[] = {{std::vector<float>{0.5f}, std::vector<float>{0.5f}},
               {std::vector<double>{0.25, 1}, std::vector<float>{0.25f, 1}},
               {Vec3d{0.1, 0.2, 0.3}, std::vector<float>{0.1f, 0.2f, 0.3f}},
               {0.5, std::nullopt},
               {std::vector<Vec2f>{{1, 1}}, std::nullopt}};
  for (const auto& c : cases) {
    MeshInput m = test::two_quads();
    m.primvars = {primvar("displayOpacity", c.value)};
    const auto read = read_display_opacity(m);
    EXPECT_EQ(read.has_value(), c.read.has_value());
    if (read && c.read) {
      EXPECT_EQ(read->values, *c.read);
    }
  }
}

// Points 2 and 5 share a position. The triangle and the quad both run counter-clockwise seen from
// +z, so both give (0, 0, 1). The last face uses (0,0,0), (1,0,0) and (2,0,0), which lie on one
// line: its area is zero, and the result must be a zero vector rather than the NaN of a division
// by zero length.
TEST(UsdNormals, FaceNormalsByNewell) {
  const MeshInput m = test::mesh("/m", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}},
                                 {3, 4, 3}, {0, 1, 2, 0, 3, 4, 5, 0, 1, 3});
  const auto normals = face_normals(topology_of(m), *m.points);
  EXPECT_EQ(normals, (std::vector<Vec3f>{{0, 0, 1}, {0, 0, 1}, {0, 0, 0}}));
}

TEST(UsdNormals, FaceNormalsCloseOnTheFirstCorner) {
  // Tilted off every axis plane, away from the origin: every edge, the
  // closing one too, turns the normal.
  const MeshInput m =
      test::mesh("/m", {{1, 0, 0}, {2, 0, 0}, {2, 1, 1}, {1, 1, 1}}, {3, 4}, {0, 1, 3, 0, 1, 2, 3});
  const auto normals = face_normals(topology_of(m), *m.points);
  // Stops the test on a wrong count, since the loop below would pass on an empty result.
  ASSERT_EQ(normals.size(), 2u);
  // Both faces lie in the plane y = z. The edge (1,0,0) crossed with (0,1,1) gives (0,-1,1), which
  // has length sqrt(2), hence the components of plus and minus sqrt(0.5).
  for (const Vec3f& n : normals) {
    EXPECT_NEAR(n[0], 0.0f, 1e-6f);
    EXPECT_NEAR(n[1], -std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(n[2], std::sqrt(0.5f), 1e-6f);
  }
}

TEST(UsdNormals, SmoothNormalsAverageFaceNormalsPerPoint) {
  // Two triangles folded along the edge 0-1, and a degenerate face that
  // names point 0 twice; point 3 is used by no face.
  const MeshInput m = test::mesh("/m", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}, {0, 0, 1}}, {3, 3, 3},
                                 {0, 1, 2, 1, 0, 4, 0, 0, 4});
  const MeshTopology t = topology_of(m);
  // Face normals are handed in rather than computed, with the zero vector standing for the
  // degenerate third face.
  const std::vector<Vec3f> faces = {{0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
  // With the flag off there is no result at all, so a caller must test the optional before using
  // it.
  EXPECT_FALSE(smooth_vertex_normals(t, 5, faces, false));
  const auto smooth = smooth_vertex_normals(t, 5, faces, true);
  ASSERT_TRUE(smooth);
  const float h = 1 / std::sqrt(2.0f);
  // Points 0 and 1 touch both triangles: (0,0,1) + (0,1,0) = (0,1,1), which normalizes to (0, h,
  // h). The degenerate face adds nothing to point 0, even though it names it twice.
  EXPECT_EQ((*smooth)[0], (Vec3f{0, h, h}));
  EXPECT_EQ((*smooth)[1], (Vec3f{0, h, h}));
  EXPECT_EQ((*smooth)[2], (Vec3f{0, 0, 1}));
  // A point without faces has no sum to normalize and gets +y, so the output still holds one unit
  // normal per point.
  EXPECT_EQ((*smooth)[3], (Vec3f{0, 1, 0}));
  EXPECT_EQ((*smooth)[4], (Vec3f{0, 1, 0}));
}

// The two quads share an edge, which gives 2 faces, 6 points and 8 corners. These counts are the
// number of values each class needs, and the later tests build on them.
TEST(UsdNormals, CoverageCountsByClass) {
  const MeshTopology t = topology_of(test::two_quads());
  EXPECT_EQ(coverage_count(PrimvarInterpolation::constant, t), 1u);
  EXPECT_EQ(coverage_count(PrimvarInterpolation::uniform, t), 2u);
  EXPECT_EQ(coverage_count(PrimvarInterpolation::vertex, t), 6u);
  EXPECT_EQ(coverage_count(PrimvarInterpolation::face_varying, t), 8u);
  // With no points, vertex coverage is zero.
  EXPECT_EQ(coverage_count(PrimvarInterpolation::vertex, MeshTopology{{0}, {}, 0, 0}), 0u);
}

struct NormalsCase {
  const char* what;
  std::optional<PrimvarInput> primvar;
  std::optional<NormalsAttribute> attribute;
  // True when the normals given in the case survive; otherwise the mesh must end up with
  // FlatNormals.
  bool authored;
  // True when exactly one note must be left. This is separate from authored: an empty attribute
  // counts as absent and is dropped silently, while an empty primvar is noted.
  bool noted;
};

// Coverage is a minimum for unindexed normals: 4 values pass for constant, which needs 1, and 6
// pass for uniform, which needs 2. Six values fail for faceVarying, which needs 8. An attribute
// without interpolation passes with 6 values and fails with 5, as vertex data does. In both index
// cases the bad entry is the seventh, after six good ones that already serve the 6 points.
TEST(UsdNormals, AuthoredNormalsMustCoverTheMeshAndBeFinite) {
  const std::vector<Vec3f> up6(6, Vec3f{0, 0, 1});
  std::vector<Vec3f> nan6 = up6;
  // One bad component in the last value is enough to reject the whole set.
  nan6[5][1] = NAN;
  const NormalsCase cases[] = {
      {"constant primvar with 4 values",
       primvar("normals", std::vector<Vec3f>(4, Vec3f{0, 0, 1})),
       {},
       true,
       false},
      {"vertex attribute", {}, NormalsAttribute{up6, std::nullopt}, true, false},
      {"attribute one short",
       {},
       NormalsAttribute{std::vector<Vec3f>(5, Vec3f{0, 0, 1}), std::nullopt},
       false,
       true},
      {"faceVarying attribute", {}, NormalsAttribute{up6, "faceVarying"}, false, true},
      {"uniform attribute", {}, NormalsAttribute{up6, "uniform"}, true, false},
      {"empty attribute", {}, NormalsAttribute{}, false, false},
      {"empty primvar", primvar("normals", std::vector<Vec3f>{}), {}, false, true},
      {"index -1",
       primvar("normals", up6, "vertex", std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, -1}),
       {},
       false,
       true},
      {"index past the values",
       primvar("normals", up6, "vertex", std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6}),
       {},
       false,
       true},
      {"NaN", primvar("normals", nan6, "vertex"), {}, false, true},
      // A present but unusable primvar does not fall back to the attribute.
      {"bad primvar over a good attribute", primvar("normals", std::vector<Vec3f>{}),
       NormalsAttribute{up6, {}}, false, true},
  };
  for (const NormalsCase& c : cases) {
    SCOPED_TRACE(c.what);
    MeshInput m = test::two_quads();
    if (c.primvar) m.primvars = {*c.primvar};
    m.normals = c.attribute;
    // A fresh context for each case keeps the note count below from including earlier cases.
    job::ConversionContext ctx;
    const auto pv = read_mesh_primvars(m, topology_of(m), *m.points, false, ctx);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->normals_authored(), c.authored);
    if (!c.authored) {
      EXPECT_TRUE(std::holds_alternative<FlatNormals>(pv->normals));
    }
    // Must be an ASSERT, because notes[0] is read next.
    ASSERT_EQ(ctx.notes.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_EQ(ctx.notes[0].detail, "normals does not cover the mesh; dropped");
    }
  }
}

// The same mesh without authored normals, now with the smooth flag set: the result switches from
// FlatNormals to SmoothNormals. Both quads lie flat and face +z, so averaging leaves (0, 0, 1) at
// each of the 6 points.
TEST(UsdNormals, SmoothFlagGeneratesOneNormalPerPoint) {
  MeshInput m = test::two_quads();
  job::ConversionContext ctx;
  const auto pv = read_mesh_primvars(m, topology_of(m), *m.points, true, ctx);
  ASSERT_TRUE(pv);
  const auto* smooth = std::get_if<SmoothNormals>(&pv->normals);
  ASSERT_NE(smooth, nullptr);
  EXPECT_EQ(smooth->normals, std::vector<Vec3f>(6, Vec3f{0, 0, 1}));
}

// Colours that cannot vary, either constant or indexed to a single value, are dropped without a
// note; only a coverage failure is noted. Equal values are not folded together: eight identical
// faceVarying reds are kept.
TEST(UsdDisplayPrimvars, OnlyCoveringVaryingColoursAreKept) {
  const struct {
    const char* what;
    PrimvarInput colour;
    bool kept;
    bool noted;
  } cases[] = {
      {"faceVarying, exact", primvar("displayColor", std::vector<Vec3f>(8, Vec3f{1, 0, 0}), "faceVarying"),
       true, false},
      {"faceVarying, one short",
       primvar("displayColor", std::vector<Vec3f>(7, Vec3f{1, 0, 0}), "faceVarying"), false, true},
      {"constant", primvar("displayColor", std::vector<Vec3f>(8, Vec3f{1, 0, 0})), false, false},
      {"uniform, indexed to one value",
       primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}}, "uniform", std::vector<std::int32_t>{0, 0}),
       false, false},
      {"uniform", primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}}, "uniform"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MeshInput m = test::two_quads();
    // The opacity has 1 value where vertex needs 6, so it fails in each case and shows that its
    // fate does not depend on the colour's.
    m.primvars = {c.colour, primvar("displayOpacity", std::vector<float>{0.5f}, "vertex")};
    job::ConversionContext ctx;
    const auto pv = read_mesh_primvars(m, topology_of(m), *m.points, false, ctx);
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->display_colour.has_value(), c.kept);
    EXPECT_FALSE(pv->display_opacity);
    std::vector<std::string> details;
    for (const auto& n : ctx.notes) details.push_back(*n.detail);
    std::vector<std::string> expected;
    if (c.noted) expected.push_back("displayColor does not cover the mesh; dropped");
    expected.push_back("displayOpacity does not cover the mesh; dropped");
    // Order matters in this comparison: the colour note comes before the opacity note.
    EXPECT_EQ(details, expected);
  }
}

TEST(UsdUvPrimvars, TwoComponentPrimvarsByName) {
  MeshInput m = test::two_quads();
  PrimvarInput wide = primvar("wide", std::vector<Vec2f>(12, Vec2f{0, 0}), "vertex");
  // Twelve values would be enough for 6 points at two per point, but an element size of 2 still
  // excludes the primvar, and without a note.
  wide.element_size = 2;
  m.primvars = {primvar("st", std::vector<Vec2f>{{0.25f, 0.75f}}),
                primvar("st1", std::vector<Vec2d>(6, Vec2d{0.5, 0.5}), "vertex"),
                primvar("skel:jointWeights", std::vector<Vec2f>(6, Vec2f{0, 0}), "vertex"),
                primvar("displayOpacity", std::vector<float>{1}),
                primvar("short", std::vector<Vec2f>(5, Vec2f{0, 0}), "vertex"),
                primvar("later", std::vector<Vec2f>{{1, 1}}, "sideways"),
                wide};
  job::ConversionContext ctx;
  const auto pv = read_mesh_primvars(m, topology_of(m), *m.points, false, ctx);
  ASSERT_TRUE(pv);
  std::vector<std::string> names;
  for (const auto& [name, _] : pv->uvs) names.push_back(name);
  // Sorted so that the check does not depend on the iteration order of uvs.
  std::sort(names.begin(), names.end());
  // "skel:jointWeights" has the right type and count, so it is its name that keeps it out.
  EXPECT_EQ(names, (std::vector<std::string>{"later", "st", "st1"}));
  EXPECT_EQ(pv->uvs.at("st1").values[0], (Vec2f{0.5f, 0.5f}));
  // As constant, the single value covers the mesh; read as vertex it would fall 5 short and be
  // dropped.
  EXPECT_EQ(pv->uvs.at("later").interpolation, PrimvarInterpolation::constant);  // unknown token
  // Only the primvar that is too short leaves a note; the others that are left out do so silently.
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].detail, "primvar short does not cover the mesh; dropped");
  EXPECT_EQ(ctx.notes[0].code, job::NoteCode::usd_primvar_invalid);
  EXPECT_EQ(ctx.notes[0].subject, "/World/quads");
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

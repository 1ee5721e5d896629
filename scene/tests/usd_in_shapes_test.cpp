// Implicit shapes and their generators: sizes and axes against values
// computed here, windings checked against the normals, and the material and
// UV rules of the conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "usd_in/shapes.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;

struct Box {
  Vec3f lo{}, hi{};
};

// Needs at least one point. Both corners start at the first point, not at zero, since a zero start
// would pull the origin into the box of a shape that lies away from it.
Box bounds(std::span<const Vec3f> points) {
  Box b{points[0], points[0]};
  for (const Vec3f& p : points)
    for (int a = 0; a < 3; ++a) b.lo[a] = std::min(b.lo[a], p[a]), b.hi[a] = std::max(b.hi[a], p[a]);
  return b;
}

void expect_box(const Box& b, Vec3f lo, Vec3f hi, const std::string& label) {
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(b.lo[a], lo[a], 1e-5) << label << " axis " << a;
    EXPECT_NEAR(b.hi[a], hi[a], 1e-5) << label << " axis " << a;
  }
}

// Every triangle of non-zero area turns counter-clockwise seen from the side
// its vertex normals point to.
void expect_outward(std::span<const Vec3f> p, std::span<const Vec3f> n, std::span<const std::uint32_t> idx,
                    const std::string& label) {
  // The loop reads three indices at a time, so a leftover index would make it read past the end.
  ASSERT_EQ(idx.size() % 3, 0u) << label;
  int checked = 0;
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    const Vec3f &a = p[idx[t]], &b = p[idx[t + 1]], &c = p[idx[t + 2]];
    const Vec3f u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The cross product of two edges points to the side from which a, b, c run counter-clockwise.
    // Its length is twice the triangle's area, which is enough for the threshold below.
    const Vec3f x{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float area = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    // Quads that meet at a pole or a cone's tip have one collapsed triangle, whose cross product
    // is zero or rounding noise and has no direction to compare.
    if (area < 1e-6f) continue;
    // Just the sign of the dot product matters, so the three vertex normals are added without
    // averaging or normalising them.
    Vec3f sum{0, 0, 0};
    for (int k = 0; k < 3; ++k)
      for (int a2 = 0; a2 < 3; ++a2) sum[a2] += n[idx[t + k]][a2];
    ASSERT_GT(x[0] * sum[0] + x[1] * sum[1] + x[2] * sum[2], 0) << label << " triangle " << t / 3;
    ++checked;
  }
  // Without this a mesh made up of collapsed triangles would pass with nothing compared.
  EXPECT_GT(checked, 0) << label;
}

TEST(ShapeGenerators, CylinderHasSideAndTwoCaps) {
  const ShapeMesh m = frustum_mesh(1, 1, 2, true);
  // The side has 33 columns of two vertices, 32 segments plus the repeated seam, which makes 66.
  // Each cap has a centre and 33 rim vertices, which makes 34.
  ASSERT_EQ(m.positions.size(), 66u + 2 * 34u);
  EXPECT_EQ(m.normals.size(), m.positions.size());
  EXPECT_EQ(m.uvs.size(), m.positions.size());
  // 32 side quads give 64 triangles and each cap is a fan of 32, so there are 128 triangles and
  // 384 indices.
  EXPECT_EQ(m.indices.size(), 3u * (64 + 2 * 32));
  // Each cap's block begins with its centre: the bottom one at 66, right after the side, and the
  // top one at 66 + 34 = 100.
  EXPECT_EQ(m.positions[66], (Vec3f{0, 0, -1}));
  EXPECT_EQ(m.normals[66], (Vec3f{0, 0, -1}));
  EXPECT_EQ(m.positions[100], (Vec3f{0, 0, 1}));
  EXPECT_EQ(m.normals[100], (Vec3f{0, 0, 1}));
  // Column j's bottom and top vertices, and the seam repeated at u = 1.
  for (std::uint32_t j = 0; j <= 32; ++j) {
    const Vec3f& bottom = m.positions[2 * j];
    EXPECT_NEAR(std::hypot(bottom[0], bottom[1]), 1, 1e-6);
    EXPECT_EQ(bottom[2], -1);
    EXPECT_EQ(m.positions[2 * j + 1][2], 1);
    // Comparing exactly is fine here because j / 32 has an exact float value. v is 1 along the
    // bottom edge.
    EXPECT_EQ(m.uvs[2 * j], (Vec2f{j / 32.0f, 1}));
  }
  // Vertex 64 is the bottom of column 32, the seam's second copy. Its angle is a full turn, where
  // sine and cosine carry rounding, hence the tolerance.
  EXPECT_NEAR(m.positions[64][0], m.positions[0][0], 1e-6);
  EXPECT_NEAR(m.positions[64][1], m.positions[0][1], 1e-6);
  expect_outward(m.positions, m.normals, m.indices, "cylinder");
}

TEST(ShapeGenerators, ConeSlopesItsNormalsAndSkipsTheTopCap) {
  const ShapeMesh m = frustum_mesh(1, 0, 2, true);
  // A top radius of 0 leaves out that cap's 34 vertices, but the side keeps its 66, with 33 of
  // them gathered at the tip.
  EXPECT_EQ(m.positions.size(), 66u + 34u);
  EXPECT_EQ(m.indices.size(), 3u * (64 + 32));
  // The radius shrinks by 1 over a height of 2, a slope of 0.5. The normal (1, 0, 0.5) divided by
  // its length gives (2, 0, 1) / sqrt(5).
  EXPECT_NEAR(m.normals[0][0], 2 / std::sqrt(5.0), 1e-6);
  EXPECT_NEAR(m.normals[0][1], 0, 1e-6);
  EXPECT_NEAR(m.normals[0][2], 1 / std::sqrt(5.0), 1e-6);
  expect_outward(m.positions, m.normals, m.indices, "cone");

  // Height 0: the slope's divisor is floored, so the side faces up.
  const ShapeMesh flat = frustum_mesh(2, 1, 0, false);
  // The radius drops by 1 over a height floored at 1e-9, so the slope is about 1e9 and the
  // normal's z comes out close to 1 instead of dividing by zero.
  const float k = 1 / 1e-9f;
  EXPECT_NEAR(flat.normals[0][2], k / std::sqrt(k * k + 1), 1e-6);
  EXPECT_EQ(flat.positions.size(), 66u);
}

TEST(ShapeGenerators, CapsuleEndsInPoles) {
  const ShapeMesh m = capsule_mesh(0.5, 0.5, 1);
  // 66 side vertices plus two hemispheres of 9 rings with 33 vertices each: 66 + 2 * 297 = 660.
  ASSERT_EQ(m.positions.size(), 660u);
  // The side gives 64 triangles and each hemisphere 8 bands of 32 quads, or 512, so 64 + 1024 =
  // 1088.
  EXPECT_EQ(m.indices.size(), 3u * 1088);
  const Box b = bounds(m.positions);
  // Half the height, 0.5, plus the radius, 0.5, puts the poles at -1 and 1.
  expect_box(b, {-0.5f, -0.5f, -1}, {0.5f, 0.5f, 1}, "capsule");
  // Ring 8 of each hemisphere is its pole.
  EXPECT_NEAR(m.positions[66 + 8 * 33][2], -1, 1e-6);
  EXPECT_NEAR(m.positions[66 + 297 + 8 * 33][2], 1, 1e-6);
  // Ring 0 repeats the side's edge.
  EXPECT_EQ(m.positions[66], m.positions[0]);
  // Vertex 1 is the top of column 0, and the second hemisphere starts at 66 + 297. Exact equality
  // means there is no gap between the side and the hemisphere.
  EXPECT_EQ(m.positions[66 + 297], m.positions[1]);
  expect_outward(m.positions, m.normals, m.indices, "capsule");
}

TEST(PointColours, KeepOnlyWhatFitsThePoints) {
  const auto data = [](std::size_t values, PrimvarInterpolation i) {
    return PrimvarData<Vec3f>{std::vector<Vec3f>(values, Vec3f{1, 0, 0}), std::nullopt, i};
  };
  // A single constant value suits any number of points, while vertex colours need one for each: 10
  // for 10 is kept, 1 for 10 is not stretched, and absent colours stay absent.
  EXPECT_TRUE(keep_point_colours(data(1, PrimvarInterpolation::constant), 10));
  EXPECT_TRUE(keep_point_colours(data(10, PrimvarInterpolation::vertex), 10));
  EXPECT_FALSE(keep_point_colours(data(1, PrimvarInterpolation::vertex), 10));
  EXPECT_FALSE(keep_point_colours(data(9, PrimvarInterpolation::uniform), 10));
  EXPECT_FALSE(keep_point_colours(std::nullopt, 10));
}

TEST(PointColours, ExpandByClassAndIndices) {
  constexpr Vec3f kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1};
  // White is the fallback for a point whose colour can't be found, and the added alpha is 1
  // throughout.
  constexpr Vec4f R{1, 0, 0, 1}, G{0, 1, 0, 1}, B{0, 0, 1, 1}, W{1, 1, 1, 1};
  using I = PrimvarInterpolation;
  struct Case {
    const char* label;
    std::vector<Vec3f> values;
    std::optional<std::vector<std::int32_t>> indices;
    I interpolation;
    std::vector<Vec4f> expected;
  };
  // Each case expands to three points. In "vertex, indexed" the indices 1, 7, 0 give green, white
  // because 7 is past the three values, and red. In the faceVarying case the third point has no
  // index and turns white. Constant and uniform take the first element for every point, so uniform
  // indices 1, 0 pick value 1, red, three times.
  const std::vector<Case> cases = {
      {"vertex, short", {kRed, kGreen}, std::nullopt, I::vertex, {R, G, W}},
      {"vertex, indexed", {kRed, kGreen, kBlue}, std::vector<std::int32_t>{1, 7, 0}, I::vertex, {G, W, R}},
      {"faceVarying, negative index",
       {kRed, kGreen, kBlue},
       std::vector<std::int32_t>{-1, 2},
       I::face_varying,
       {W, B, W}},
      {"constant", {kBlue, kRed}, std::nullopt, I::constant, {B, B, B}},
      {"uniform, indexed", {kBlue, kRed}, std::vector<std::int32_t>{1, 0}, I::uniform, {R, R, R}},
      {"constant, bad index", {kBlue}, std::vector<std::int32_t>{3}, I::constant, {W, W, W}},
      {"constant, no values", {}, std::nullopt, I::constant, {W, W, W}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand_point_colours(3, PrimvarData<Vec3f>{c.values, c.indices, c.interpolation}), c.expected)
        << c.label;
  // No points means no colours, even when a constant value is there to spread.
  EXPECT_TRUE(expand_point_colours(0, PrimvarData<Vec3f>{{kRed}, std::nullopt, I::constant}).empty());
}

TEST(PointColours, NonFiniteTest) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A large magnitude such as -1e30 is still finite. One bad component in one element is enough to
  // make the answer true, and an empty list has none.
  EXPECT_FALSE(any_non_finite(std::vector<Vec3f>{{1, 2, 3}, {-1e30f, 0, 0}}));
  EXPECT_TRUE(any_non_finite(std::vector<Vec3f>{{1, 2, 3}, {0, kNan, 0}}));
  EXPECT_TRUE(any_non_finite(std::vector<Vec3f>{{0, 0, -kInf}}));
  EXPECT_FALSE(any_non_finite(std::vector<Vec3f>{}));
}

ShapeInput shape(std::string type) {
  ShapeInput in;
  // The path is built before the next line moves the type out of its parameter.
  in.path = "/World/" + type;
  in.type_name = std::move(type);
  return in;
}

struct ShapeCase {
  const char* label;
  ShapeInput input;
  std::size_t vertices;
  Vec3f lo, hi;  // computed from the parameters along the turned axis
};

std::vector<ShapeCase> shape_cases() {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ShapeCase> cases;
  // Takes the input by value, so a block can change its shape and add it again without altering
  // the case already stored.
  const auto add = [&](const char* label, ShapeInput in, std::size_t vertices, Vec3f lo, Vec3f hi) {
    cases.push_back({label, std::move(in), vertices, lo, hi});
  };
  // 17 rings from pole to pole with 33 vertices each, the seam column repeated, make 561.
  add("sphere default", shape("Sphere"), 561, {-1, -1, -1}, {1, 1, 1});
  {
    ShapeInput s = shape("Sphere");
    s.radius = 2.5;
    s.axis = "X";
    add("sphere radius 2.5 along x", s, 561, {-2.5f, -2.5f, -2.5f}, {2.5f, 2.5f, 2.5f});
  }
  {
    ShapeInput c = shape("Cube");
    c.size = 3;
    // Six faces with four vertices of their own make 24, since a cube's corners can't share
    // normals.
    add("cube size 3", c, 24, {-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f});
    // A size that isn't finite falls back to 2, so the box is -1 to 1 for NaN and for infinity
    // alike.
    c.size = kNan;
    add("cube size NaN", c, 24, {-1, -1, -1}, {1, 1, 1});
    c.size = std::numeric_limits<double>::infinity();
    add("cube size infinite", c, 24, {-1, -1, -1}, {1, 1, 1});
  }
  {
    // Height along y: a vertex built at (x, y, z) lands at (y, z, x).
    ShapeInput c = shape("Cylinder");
    c.radius = 0.5;
    c.height = 4;
    c.axis = "Y";
    add("cylinder along y", c, 134, {-0.5f, -2, -0.5f}, {0.5f, 2, 0.5f});
    // Axis names are compared by exact case; "y" isn't recognised, and the height runs along z.
    c.axis = "y";
    add("cylinder, lower-case axis stays on z", c, 134, {-0.5f, -0.5f, -2}, {0.5f, 0.5f, 2});
  }
  {
    ShapeInput c = shape("Cylinder_1");
    c.radius_bottom = 2;
    c.radius_top = 0;
    c.height = 1;
    // 66 side vertices plus one cap of 34 make 100, as the zero top radius drops the other cap.
    add("two-radius cylinder, top 0 like a cone", c, 100, {-2, -2, -0.5f}, {2, 2, 0.5f});
  }
  {
    ShapeInput c = shape("Cone");
    c.height = 6;
    c.axis = "X";
    add("cone along x", c, 100, {-3, -1, -1}, {3, 1, 1});
  }
  add("capsule default", shape("Capsule"), 660, {-0.5f, -0.5f, -1}, {0.5f, 0.5f, 1});
  {
    ShapeInput c = shape("Capsule_1");
    c.radius_bottom = 1;
    c.radius_top = 0.5;
    c.height = 2;
    // Half the height is 1. The bottom adds its radius of 1 and reaches -2, the top adds 0.5 and
    // reaches 1.5, so the box isn't symmetric.
    add("two-radius capsule", c, 660, {-1, -1, -2}, {1, 1, 1.5f});
  }
  {
    ShapeInput p = shape("Plane");
    p.width = 4;
    p.length = 6;
    add("plane", p, 4, {-2, -3, 0}, {2, 3, 0});
    p.axis = "Y";
    // The plane is built with its width along x and its length along y. The turn from (x, y, z) to
    // (y, z, x) moves the half length 3 to x and the half width 2 to z.
    add("plane along y", p, 4, {-3, 0, -2}, {3, 0, 2});
  }
  return cases;
}

TEST(ImplicitShapes, SizesAndAxes) {
  for (const ShapeCase& c : shape_cases()) {
    // A fresh state for each case keeps an earlier shape's mesh and note from answering for this
    // one.
    test::StateFixture fx;
    const auto mesh = convert_implicit_shape(fx.state, c.input, c.input.type_name);
    ASSERT_TRUE(mesh) << c.label;
    ASSERT_TRUE(*mesh) << c.label;
    const Mesh& m = fx.state.scene.meshes[**mesh];
    ASSERT_EQ(m.primitives.size(), 1u) << c.label;
    const Primitive& p = m.primitives[0];
    EXPECT_EQ(p.positions.size(), c.vertices) << c.label;
    ASSERT_TRUE(p.normals) << c.label;
    EXPECT_FALSE(p.points);
    EXPECT_TRUE(p.uv_sets.empty()) << c.label;  // the display material has no textures
    expect_box(bounds(p.positions), c.lo, c.hi, c.label);
    // Run after the axis turn on purpose: cycling the three axes is a rotation and keeps the
    // winding, whereas swapping two of them would mirror the mesh and fail here.
    expect_outward(p.positions, *p.normals, p.indices, c.label);
    EXPECT_EQ(m.name, c.input.type_name) << c.label;
    const job::Note* note = fx.note(NoteCode::usd_implicit_gprim);
    ASSERT_NE(note, nullptr) << c.label;
    EXPECT_EQ(note->subject, c.input.path);
    EXPECT_EQ(note->detail, c.input.type_name + " tessellated");
  }
}

TEST(ImplicitShapes, SphereLayoutAndPole) {
  test::StateFixture fx;
  ShapeInput s = shape("Sphere");
  const auto z = convert_implicit_shape(fx.state, s, "Sphere");
  s.axis = "X";
  const auto x = convert_implicit_shape(fx.state, s, "Sphere");
  ASSERT_TRUE(z && *z && x && *x);
  const Primitive& pz = fx.state.scene.meshes[**z].primitives[0];
  const Primitive& px = fx.state.scene.meshes[**x].primitives[0];
  // 16 bands of 32 quads with two triangles each make 1024 triangles, the collapsed ones at the
  // poles included.
  EXPECT_EQ(pz.indices.size(), 3072u);
  EXPECT_EQ(pz.positions[0], (Vec3f{0, 0, 1}));
  // 560 is the last of the 561 vertices and lies on the pole opposite vertex 0.
  EXPECT_NEAR(pz.positions[560][2], -1, 1e-6);
  EXPECT_EQ(px.positions[0], (Vec3f{1, 0, 0}));
  EXPECT_EQ((*px.normals)[0], (Vec3f{1, 0, 0}));
  // Ring 8, column 8: the equator at 90 degrees, (0, 1, 0) along z, turned
  // to (0, 0, 1) along x.
  const std::size_t at = 8 * 33 + 8;
  EXPECT_NEAR(pz.positions[at][1], 1, 1e-6);
  EXPECT_NEAR(px.positions[at][2], 1, 1e-6);
  // Identical parameters still give a mesh each.
  EXPECT_NE(**z, **x);
  EXPECT_EQ(fx.state.scene.meshes.size(), 2u);
}

TEST(ImplicitShapes, DoubleSidedDefaultsByType) {
  struct Case {
    const char* type;
    std::optional<bool> authored;
    bool expected;
  };
  // An authored value wins over the type's default in both directions: false makes a plane
  // single-sided and true makes a cube double-sided. Left unauthored, the plane is double-sided
  // and the cube isn't.
  for (const Case& c : {Case{"Plane", std::nullopt, true}, Case{"Plane", false, false},
                        Case{"Cube", std::nullopt, false}, Case{"Cube", true, true}}) {
    test::StateFixture fx;
    ShapeInput in = shape(c.type);
    in.double_sided = c.authored;
    const auto mesh = convert_implicit_shape(fx.state, in, c.type);
    ASSERT_TRUE(mesh && *mesh);
    const Index material = *fx.state.scene.meshes[**mesh].primitives[0].material;
    EXPECT_EQ(fx.state.scene.materials[material].double_sided, c.expected) << c.type;
    EXPECT_EQ(fx.state.scene.materials[material].name, "displayColor");
  }
}

TEST(ImplicitShapes, UvsOnlyForTexturedMaterials) {
  test::StateFixture fx;
  // Stands in for the material converter. It names the material after its path, gives a texture to
  // one path alone, and returns the index of the entry it has just pushed along with the UV set
  // name "st".
  fx.state.convert_material = [](UsdImportState& s, std::string_view path,
                                 bool) -> DecodeResult<BoundMaterial> {
    Material m;
    m.name = std::string(path);
    if (path == "/Looks/textured") m.base_colour_texture = TextureRef{};
    s.scene.materials.push_back(m);
    return BoundMaterial{{"st"}, s.scene.materials.size() - 1};
  };
  ShapeInput cube = shape("Cube");
  cube.size = 3;
  cube.binding.full = "/Looks/textured";
  const auto textured = convert_implicit_shape(fx.state, cube, "Cube");
  // The cube stays the same and just the binding changes, so a difference in UV sets can come from
  // the material alone.
  cube.binding.full = "/Looks/plain";
  const auto plain = convert_implicit_shape(fx.state, cube, "Cube");
  ASSERT_TRUE(textured && *textured && plain && *plain);
  const Primitive& t = fx.state.scene.meshes[**textured].primitives[0];
  // The input carries no UV primvar; the set comes from the generator and is attached because the
  // material has a texture.
  ASSERT_EQ(t.uv_sets.size(), 1u);
  // Face 4 (+z): its first vertex and UV.
  EXPECT_EQ(t.positions[16], (Vec3f{-1.5f, -1.5f, 1.5f}));
  // Vertex 16 is the first of face 4, at four vertices a face. The lower-left corner gets v = 1,
  // so v runs downwards as it does on the cylinder.
  EXPECT_EQ(t.uv_sets[0][16], (Vec2f{0, 1}));
  EXPECT_EQ(fx.state.scene.materials[*t.material].name, "/Looks/textured");
  EXPECT_TRUE(fx.state.scene.meshes[**plain].primitives[0].uv_sets.empty());
}

TEST(ImplicitShapes, DisplayColourMaterial) {
  test::StateFixture fx;
  ShapeInput s = shape("Sphere");
  s.primvars = {test::primvar("displayColor", std::vector<Vec3f>{{0.2f, 0.4f, 0.6f}})};
  const auto mesh = convert_implicit_shape(fx.state, s, "Sphere");
  ASSERT_TRUE(mesh && *mesh);
  const Material& m = fx.state.scene.materials[*fx.state.scene.meshes[**mesh].primitives[0].material];
  EXPECT_EQ(m.base_colour_factor, (Vec4f{0.2f, 0.4f, 0.6f, 1}));
}

TEST(ImplicitShapes, NonFiniteShapeIsDroppedSilently) {
  test::StateFixture fx;
  ShapeInput s = shape("Sphere");
  s.radius = 1e39;  // finite as a double, infinite as a float
  const auto mesh = convert_implicit_shape(fx.state, s, "Sphere");
  // The call succeeds with an empty optional: dropping the shape isn't a decode failure, and it
  // leaves neither a mesh nor a note behind.
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(*mesh);
  EXPECT_TRUE(fx.state.scene.meshes.empty());
  EXPECT_TRUE(fx.context.notes.empty());
}

TEST(ImplicitShapes, MaterialFailureIsReturned) {
  test::StateFixture fx;
  fx.state.convert_material = [](UsdImportState&, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    return std::unexpected(DecodeFailure::corrupt("usd: broken material"));
  };
  ShapeInput s = shape("Cone");
  s.binding.all_purposes = "/Looks/broken";
  const auto mesh = convert_implicit_shape(fx.state, s, "Cone");
  // The converter's failure comes back with its text unchanged, and neither a mesh nor a
  // tessellation note is left in the state.
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error().text, "usd: broken material");
  EXPECT_TRUE(fx.state.scene.meshes.empty());
  EXPECT_TRUE(fx.context.notes.empty());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

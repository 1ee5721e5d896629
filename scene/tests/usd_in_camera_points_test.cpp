// Cameras (the framing from focal length, apertures, clipping range and
// units) and point clouds (colours, widths, non-finite points).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "usd_in/shapes.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A node for the prim, as the walk would have made it.
Index prim_node(UsdImportState& state) {
  // A blank node is enough, since the tests only hand its index to a converter and then look at
  // what was attached to it.
  return push_node(state, Node{});
}

// One input with the framing expected from it, in radians, metres and millimetres. An expected
// nullopt means the converter must leave that field unset. Where meters_per_unit is unset, the
// expected numbers are those of 0.01 metres per unit.
struct CameraCase {
  const char* label;
  CameraInput input;
  std::optional<double> meters_per_unit;
  double yfov, near, far;
  std::optional<double> aspect, focal_mm;
  std::optional<std::array<double, 2>> sensor_mm;
};

// Focal length and both apertures keep the defaults of CameraInput, which the expected numbers put
// at 50, 20.955 and 15.2908. The path is the same each time, so converting several of these into
// one state rewrites a single camera_table entry.
CameraInput camera(std::optional<Vec2f> clipping = std::nullopt) {
  CameraInput c;
  c.path = "/World/cam";
  c.clipping_range = clipping;
  return c;
}

TEST(UsdCamera, PerspectiveFraming) {
  // The vertical field of view is 2 * atan(aperture / (2 * focal)). With an aperture of 15.2908
  // and a focal length of 50 that is 2 * atan(0.152908), about 17.4 degrees.
  const double fov = 2 * std::atan(15.2908 / 100);
  const double aspect = 20.955 / 15.2908;
  // A zero focal length would open the view to 180 degrees, where a perspective projection breaks
  // down. The angle is expected to stop 0.0001 radians short of pi, with no focal length reported
  // but the sensor and aspect ratio kept.
  CameraInput zero_focal = camera();
  zero_focal.focal_length = 0;
  // Lens values are in tenths of a scene unit, so at 0.01 metres per unit they read directly as
  // millimetres: 100 * 0.1 * 0.01 m is 100 mm. The clipping range is in whole units, so 0.5 to 200
  // becomes 0.005 m to 2 m.
  CameraInput long_lens = camera(Vec2f{0.5f, 200});
  long_lens.focal_length = 100;
  long_lens.horizontal_aperture = 36;
  long_lens.vertical_aperture = 24;
  // Each bad value is replaced on its own: the NaN focal length becomes 50 and the infinite
  // aperture 15.2908, so this camera must frame like an untouched one.
  CameraInput nan_lens = camera();
  nan_lens.focal_length = std::numeric_limits<double>::quiet_NaN();
  nan_lens.vertical_aperture = kInf;
  // A clipping range is accepted or refused as a pair. (0.1, inf) has a usable near value, yet
  // near is expected at the default of 1 unit, 0.01 m, and not at 0.001 m. At one metre per unit
  // the same defaults give 1 m and 1,000,000 m, and the focal length grows from 50 mm to 5000 mm.
  const std::vector<CameraCase> cases = {
      {"defaults, centimetres", camera(), std::nullopt, fov, 0.01, 10'000, aspect, 50.0,
       std::array<double, 2>{20.955, 15.2908}},
      {"defaults, metres", camera(), 1.0, fov, 1, 1'000'000, aspect, 5000.0,
       std::array<double, 2>{2095.5, 1529.08}},
      {"clipping (0, 100) invalid", camera(Vec2f{0, 100}), std::nullopt, fov, 0.01, 10'000, aspect, 50.0,
       std::array<double, 2>{20.955, 15.2908}},
      {"clipping (10, 5) invalid", camera(Vec2f{10, 5}), std::nullopt, fov, 0.01, 10'000, aspect, 50.0,
       std::array<double, 2>{20.955, 15.2908}},
      {"clipping (0.1, inf) invalid as a whole", camera(Vec2f{0.1f, std::numeric_limits<float>::infinity()}),
       std::nullopt, fov, 0.01, 10'000, aspect, 50.0, std::array<double, 2>{20.955, 15.2908}},
      {"focal length 0", zero_focal, std::nullopt, 3.141592653589793 - 0.0001, 0.01, 10'000, aspect,
       std::nullopt, std::array<double, 2>{20.955, 15.2908}},
      {"non-finite values take defaults", nan_lens, std::nullopt, fov, 0.01, 10'000, aspect, 50.0,
       std::array<double, 2>{20.955, 15.2908}},
      {"long lens, clipped", long_lens, 0.01, 2 * std::atan(24.0 / 200), 0.5f * 0.01, 2, 1.5, 100.0,
       std::array<double, 2>{36, 24}},
  };
  for (const CameraCase& c : cases) {
    // A fresh state for each row keeps the camera at index 0 and the notes free of earlier rows.
    test::StateFixture fx;
    fx.state.meters_per_unit = c.meters_per_unit;
    const Index node = prim_node(fx.state);
    ASSERT_TRUE(convert_camera(fx.state, c.input, node)) << c.label;
    ASSERT_EQ(fx.state.scene.cameras.size(), 1u) << c.label;
    const Camera& cam = fx.state.scene.cameras[0];
    const auto* p = std::get_if<Perspective>(&cam.projection);
    ASSERT_NE(p, nullptr) << c.label;
    EXPECT_NEAR(p->yfov, c.yfov, 1e-12) << c.label;
    EXPECT_NEAR(p->znear, c.near, 1e-9) << c.label;
    ASSERT_TRUE(p->zfar) << c.label;
    // The tolerance scales with the distance, because the far values run from 2 to 1,000,000.
    EXPECT_NEAR(*p->zfar, c.far, 1e-6 * c.far) << c.label;
    ASSERT_EQ(p->aspect_ratio.has_value(), c.aspect.has_value()) << c.label;
    if (c.aspect) {
      EXPECT_NEAR(*p->aspect_ratio, *c.aspect, 1e-12) << c.label;
    }
    ASSERT_EQ(cam.focal_length_mm.has_value(), c.focal_mm.has_value()) << c.label;
    if (c.focal_mm) {
      EXPECT_NEAR(*cam.focal_length_mm, *c.focal_mm, 1e-9 * *c.focal_mm) << c.label;
    }
    ASSERT_EQ(cam.sensor_mm.has_value(), c.sensor_mm.has_value()) << c.label;
    if (c.sensor_mm) {
      EXPECT_NEAR((*cam.sensor_mm)[0], (*c.sensor_mm)[0], 1e-9) << c.label;
      EXPECT_NEAR((*cam.sensor_mm)[1], (*c.sensor_mm)[1], 1e-9) << c.label;
    }
    EXPECT_EQ(cam.name, "cam");
    EXPECT_EQ(fx.state.scene.nodes[node].camera, Index{0});
    EXPECT_EQ(fx.state.camera_table.at("/World/cam"), node);
    // Falling back to defaults and limiting the angle are both silent, so no row may leave a note.
    EXPECT_TRUE(fx.context.notes.empty()) << c.label;
  }
}

TEST(UsdCamera, OrthographicExtentsAndClamps) {
  test::StateFixture fx;
  CameraInput ortho = camera();
  ortho.projection = "orthographic";
  ortho.horizontal_aperture = 400;  // 40 units wide
  ortho.vertical_aperture = 200;
  // Copied once the projection is set, so only the apertures differ. Zero apertures would collapse
  // the view volume, so both half-extents are expected at a floor of 0.000001, and no sensor size
  // is reported.
  CameraInput flat = ortho;
  flat.horizontal_aperture = 0;
  flat.vertical_aperture = 0;
  CameraInput other = camera();
  other.projection = "Orthographic";  // not the token: perspective
  const Index a = prim_node(fx.state), b = prim_node(fx.state), c = prim_node(fx.state);
  ASSERT_TRUE(convert_camera(fx.state, ortho, a));
  ASSERT_TRUE(convert_camera(fx.state, flat, b));
  ASSERT_TRUE(convert_camera(fx.state, other, c));

  // Read after all three conversions, so no later append can move the camera this points into.
  const auto* o = std::get_if<Orthographic>(&fx.state.scene.cameras[0].projection);
  ASSERT_NE(o, nullptr);
  // xmag is half the width in metres: 400 tenths are 40 units, or 0.4 m, which gives 0.2. The
  // height of 200 gives 0.1 in the same way.
  EXPECT_NEAR(o->xmag, 400 * 0.1 * 0.01 * 0.5, 1e-12);
  EXPECT_NEAR(o->ymag, 200 * 0.1 * 0.01 * 0.5, 1e-12);
  EXPECT_NEAR(o->znear, 0.01, 1e-12);
  EXPECT_NEAR(o->zfar, 10'000, 1e-6);
  EXPECT_NEAR(fx.state.scene.cameras[0].sensor_mm.value()[0], 400, 1e-9);

  const auto* z = std::get_if<Orthographic>(&fx.state.scene.cameras[1].projection);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->xmag, 0.000001);
  EXPECT_EQ(z->ymag, 0.000001);
  EXPECT_FALSE(fx.state.scene.cameras[1].sensor_mm);
  EXPECT_TRUE(std::holds_alternative<Perspective>(fx.state.scene.cameras[2].projection));
  // The table keeps the last node converted for a path.
  EXPECT_EQ(fx.state.camera_table.at("/World/cam"), c);
  EXPECT_EQ(fx.state.scene.nodes[b].camera, Index{1});
}

// An authored f-stop does not fail the conversion. The loss is reported once, against the path of
// the prim.
TEST(UsdCamera, FStopIsNoted) {
  test::StateFixture fx;
  CameraInput c = camera();
  c.fstop_authored = true;
  ASSERT_TRUE(convert_camera(fx.state, c, prim_node(fx.state)));
  ASSERT_EQ(fx.context.notes.size(), 1u);
  const job::Note& n = fx.context.notes[0];
  EXPECT_EQ(n.code, NoteCode::usd_camera_fstop);
  EXPECT_EQ(n.category, job::FeatureCategory::approximated);
  EXPECT_EQ(n.subject, "/World/cam");
  EXPECT_EQ(n.detail, "f-stop and focus distance are not carried by the IR camera");
}

PointsInput cloud(std::vector<Vec3f> points) {
  PointsInput p;
  p.path = "/World/cloud";
  p.points = std::move(points);
  return p;
}

std::vector<Vec3f> line(int n) {
  std::vector<Vec3f> points;
  for (int i = 0; i < n; ++i) points.push_back({static_cast<float>(i), 0, 0});
  return points;
}

TEST(UsdPoints, CloudWithVertexColours) {
  test::StateFixture fx;
  PointsInput in = cloud(line(4));
  // Each index picks the colour of the point at its position: point 0 takes entry 3, yellow, point
  // 1 takes entry 2, blue, and point 2 takes entry 1, green. Alpha is filled in as 1.
  in.primvars = {test::primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}},
                               "vertex", std::vector<std::int32_t>{3, 2, 1, -1})};
  const Index node = prim_node(fx.state);
  ASSERT_TRUE(convert_points(fx.state, in, node));
  ASSERT_EQ(fx.state.scene.nodes[node].mesh, Index{0});
  const Mesh& mesh = fx.state.scene.meshes[0];
  EXPECT_EQ(mesh.name, "cloud");
  ASSERT_EQ(mesh.primitives.size(), 1u);
  const Primitive& p = mesh.primitives[0];
  EXPECT_TRUE(p.points);
  EXPECT_EQ(p.positions, line(4));
  EXPECT_TRUE(p.indices.empty());
  EXPECT_FALSE(p.normals);
  ASSERT_TRUE(p.colours);
  // Index -1 at point 3 gives white.
  EXPECT_EQ(*p.colours, (std::vector<Vec4f>{{1, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 1, 1, 1}}));
  // Per-point colours draw over a white display material.
  const Material& m = fx.state.scene.materials[*p.material];
  EXPECT_EQ(m.base_colour_factor, (Vec4f{1, 1, 1, 1}));
  EXPECT_FALSE(m.double_sided);
  EXPECT_TRUE(fx.context.notes.empty());
}

TEST(UsdPoints, ColourRules) {
  struct Case {
    const char* label;
    PrimvarInput colour;
    std::optional<Vec4f> every_point;  // none: no per-point colours
    // White when the points carry the colours themselves; otherwise the display colour has to show
    // up here.
    Vec4f material;
  };
  const std::vector<Case> cases = {
      {"constant colours every point",
       test::primvar("displayColor", std::vector<Vec3f>{{0.5f, 0, 1}}),
       Vec4f{0.5f, 0, 1, 1},
       {1, 1, 1, 1}},
      // Dropped: the material then takes the single value as its colour.
      {"vertex with one value is dropped",
       test::primvar("displayColor", std::vector<Vec3f>{{0, 1, 0}}, "vertex"),
       std::nullopt,
       {0, 1, 0, 1}},
      {"vertex with too few values is dropped",
       test::primvar("displayColor", std::vector<Vec3f>{{0, 1, 0}, {1, 0, 0}}, "vertex"),
       std::nullopt,
       {0.5f, 0.5f, 0.5f, 1}},
  };
  // With ten points, one or two vertex values are too few. A lone value can still colour the whole
  // material, but two values offer no single choice, so the material is the 0.5 grey.
  for (const Case& c : cases) {
    test::StateFixture fx;
    PointsInput in = cloud(line(10));
    in.primvars = {c.colour};
    const Index node = prim_node(fx.state);
    ASSERT_TRUE(convert_points(fx.state, in, node)) << c.label;
    const Primitive& p = fx.state.scene.meshes.at(0).primitives[0];
    ASSERT_EQ(p.colours.has_value(), c.every_point.has_value()) << c.label;
    if (c.every_point) {
      EXPECT_EQ(*p.colours, std::vector<Vec4f>(10, *c.every_point)) << c.label;
    }
    EXPECT_EQ(fx.state.scene.materials[*p.material].base_colour_factor, c.material) << c.label;
  }
}

// An empty list and points that were never set both succeed without attaching anything. Widths are
// authored on each, to show that their note depends on there being something to draw.
TEST(UsdPoints, NothingToDrawAndWidths) {
  {
    test::StateFixture fx;
    PointsInput empty = cloud({});
    empty.widths_authored = true;
    PointsInput absent;
    absent.path = "/World/absent";
    absent.widths_authored = true;
    const Index node = prim_node(fx.state);
    ASSERT_TRUE(convert_points(fx.state, empty, node));
    ASSERT_TRUE(convert_points(fx.state, absent, node));
    EXPECT_FALSE(fx.state.scene.nodes[node].mesh);
    EXPECT_TRUE(fx.state.scene.meshes.empty());
    EXPECT_TRUE(fx.context.notes.empty());  // not even the widths note
  }
  test::StateFixture fx;
  PointsInput wide = cloud(line(3));
  wide.widths_authored = true;
  const Index a = prim_node(fx.state), b = prim_node(fx.state);
  // The very same input converted again must append a second mesh, giving indices 0 and 1.
  ASSERT_TRUE(convert_points(fx.state, wide, a));
  ASSERT_TRUE(convert_points(fx.state, wide, b));
  // One note per prim, and no sharing between prims.
  EXPECT_EQ(fx.note_codes(), (std::vector<NoteCode>{NoteCode::usd_point_widths, NoteCode::usd_point_widths}));
  EXPECT_EQ(fx.context.notes[0].detail, "point widths ignored; points drawn at the renderer's size");
  EXPECT_EQ(fx.state.scene.nodes[a].mesh, Index{0});
  EXPECT_EQ(fx.state.scene.nodes[b].mesh, Index{1});
}

// One NaN coordinate among five points rejects the whole cloud, not just that point. The call
// still succeeds, so the caller learns of the loss only through the note and the node without a
// mesh.
TEST(UsdPoints, NonFinitePointDropsTheCloud) {
  test::StateFixture fx;
  std::vector<Vec3f> points = line(5);
  points[3][1] = std::numeric_limits<float>::quiet_NaN();
  const Index node = prim_node(fx.state);
  ASSERT_TRUE(convert_points(fx.state, cloud(points), node));
  EXPECT_FALSE(fx.state.scene.nodes[node].mesh);
  EXPECT_TRUE(fx.state.scene.meshes.empty());
  ASSERT_EQ(fx.context.notes.size(), 1u);
  EXPECT_EQ(fx.context.notes[0].code, NoteCode::usd_invalid_topology);
  EXPECT_EQ(fx.context.notes[0].category, job::FeatureCategory::unsupported);
  EXPECT_EQ(fx.context.notes[0].detail, "non-finite point");
}

// The good conversion has to come first, while the fixture's own material converter is in place;
// it names the material after the bound path. Unlike a non-finite point, a failing material is
// returned to the caller as an error with its text unchanged.
TEST(UsdPoints, BoundMaterialAndItsFailure) {
  test::StateFixture fx;
  PointsInput in = cloud(line(2));
  in.binding.full = "/Looks/dots";
  const Index node = prim_node(fx.state);
  ASSERT_TRUE(convert_points(fx.state, in, node));
  EXPECT_EQ(fx.state.scene.materials[*fx.state.scene.meshes[0].primitives[0].material].name, "/Looks/dots");

  fx.state.convert_material = [](UsdImportState&, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    return std::unexpected(DecodeFailure::corrupt("usd: no such shader"));
  };
  in.binding.full = "/Looks/broken";
  const auto failed = convert_points(fx.state, in, node);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "usd: no such shader");
  // Still only the mesh of the good conversion: the failed call added none of its own.
  EXPECT_EQ(fx.state.scene.meshes.size(), 1u);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

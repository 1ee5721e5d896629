#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "present/internal.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::present {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Presentation run(const Scene& s, const std::optional<job::ViewOverride>& view = std::nullopt) {
  auto result = analyze(s, view);
  EXPECT_TRUE(result.has_value()) << result.error().text;
  return result ? std::move(*result) : Presentation{};
}

Scene box_scene(const Vec3d& size, bool inward) {
  return test::mesh_scene({test::box_primitive({0, 0, 0}, size, inward)});
}

TEST(Present, ClosedObjectIsFramedByItsBounds) {
  const Presentation p = run(box_scene({1, 2, 3}, false));
  EXPECT_EQ(p.cls, PresentationClass::object);
  EXPECT_EQ(p.basis, PresentationBasis::fallback);
  EXPECT_EQ(p.centre, (Vec3d{0, 0, 0}));
  EXPECT_EQ(p.size, (Vec3d{1, 2, 3}));
  EXPECT_DOUBLE_EQ(p.radius, std::sqrt(14.0) / 2);
  EXPECT_FALSE(p.robust);
  EXPECT_FALSE(p.start.has_value());
  // Area 2 (1x2 + 1x3 + 2x3) = 22; principal extents 3, 2, 1; outward faces.
  EXPECT_THAT(p.trace, StartsWith("mesh tris=12 area=22.000000 centroid=[0.0000,0.0000,0.0000] "
                                  "extents=[3.0000,2.0000,1.0000] thin=0.3333 footprint/height=0.500 "
                                  "backfaces=0.000 freeNearCenter="));
  EXPECT_THAT(p.trace, EndsWith(" => class=object basis=fallback start=recipe"));
}

// Bounds that the caller measured already frame the scene as given; without
// them the analysis measures the same box itself.
TEST(Present, FramesByTheBoundsItIsGiven) {
  Scene s = box_scene({1, 2, 3}, false);
  s.nodes[0].translation = {5, 0, 0};  // not drawn where it stands: the bounds are walked
  const std::optional<job::SceneBox> given = job::SceneBox{{0, -1, -1}, {10, 1, 1}};
  const auto framed = analyze(s, std::nullopt, &given);
  ASSERT_TRUE(framed) << framed.error().text;
  EXPECT_EQ(framed->centre, (Vec3d{5, 0, 0}));
  EXPECT_EQ(framed->size, (Vec3d{10, 2, 2}));
  const Presentation walked = run(s);
  EXPECT_EQ(walked.centre, (Vec3d{5, 0, 0}));
  EXPECT_EQ(walked.size, (Vec3d{1, 2, 3}));
}

TEST(Present, WideLowBoxIsALandscape) {
  const Presentation p = run(box_scene({10, 2, 10}, false));
  EXPECT_EQ(p.cls, PresentationClass::landscape);
  EXPECT_EQ(p.basis, PresentationBasis::footprint);
  EXPECT_THAT(p.trace, HasSubstr("footprint/height=5.000"));
}

TEST(Present, FlatMeshesArePlanarAndFacedFromTheirNormal) {
  // A floor triangle wound to face +y: elevation clamps to 85 degrees.
  Scene floor = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {0, 0, 1}, {1, 0, 0})});
  const Presentation p = run(floor);
  EXPECT_EQ(p.cls, PresentationClass::planar);
  EXPECT_EQ(p.basis, PresentationBasis::thin_extent);
  EXPECT_THAT(p.trace, Not(HasSubstr("interior")));
  ASSERT_TRUE(p.start.has_value());
  const double r = std::sqrt(2.0) / 2, d = r * 1.08 / 0.3007057995042731;
  const double el = 85 * M_PI / 180;
  EXPECT_EQ(p.start->fov_deg, 35);
  EXPECT_EQ(p.start->target, (Vec3d{0.5, 0, 0.5}));
  EXPECT_NEAR(p.start->position[0], 0.5, 1e-12);
  EXPECT_NEAR(p.start->position[1], d * std::sin(el), 1e-12);
  EXPECT_NEAR(p.start->position[2], 0.5 + d * std::cos(el), 1e-12);
  EXPECT_THAT(p.trace, EndsWith("start=seeded"));

  // A facade facing +z: elevation 5, azimuth 0: no start view.
  Scene facade = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  const Presentation f = run(facade);
  EXPECT_EQ(f.cls, PresentationClass::planar);
  EXPECT_FALSE(f.start.has_value());
  EXPECT_THAT(f.trace, EndsWith(" => class=planar basis=thin_extent start=recipe"));
}

// Reads the collision grid payload back: dims, cell size and occupancy.
struct DecodedGrid {
  std::array<std::uint32_t, 3> n{};
  Vec3d origin{}, eye{};
  double cell = 0, floor_y = 0;
  std::vector<std::uint8_t> occupied;
};
DecodedGrid decode(const Bytes& b) {
  DecodedGrid g;
  auto read = [&](std::size_t at, void* out, std::size_t size) { std::memcpy(out, b.data() + at, size); };
  read(8, g.n.data(), 12);
  std::uint32_t bricks[3], offset;
  read(20, bricks, 12);
  read(36, &offset, 4);
  read(40, g.origin.data(), 24);
  read(64, &g.cell, 8);
  read(72, &g.floor_y, 8);
  read(80, g.eye.data(), 24);
  g.occupied.assign(std::size_t{g.n[0]} * g.n[1] * g.n[2], 0);
  for (std::uint32_t z = 0; z < g.n[2]; ++z)
    for (std::uint32_t y = 0; y < g.n[1]; ++y)
      for (std::uint32_t x = 0; x < g.n[0]; ++x) {
        const std::uint32_t brick = x / 8 + bricks[0] * (y / 8 + bricks[1] * (z / 8));
        std::uint16_t entry;
        read(104 + 2 * brick, &entry, 2);
        bool set = entry == 0xFFFF;
        if (entry != 0 && entry != 0xFFFF)
          set = b[offset + 64 * (entry - 1) + (z % 8) * 8 + y % 8] >> (x % 8) & 1;
        g.occupied[x + g.n[0] * (y + g.n[1] * z)] = set;
      }
  return g;
}

bool occupied_at(const DecodedGrid& g, const Vec3d& p) {
  std::array<std::uint32_t, 3> c;
  for (int a = 0; a < 3; ++a) c[a] = static_cast<std::uint32_t>(std::floor((p[a] - g.origin[a]) / g.cell));
  return g.occupied[c[0] + g.n[0] * (c[1] + g.n[1] * c[2])];
}

void expect_walkable_room(const Presentation& p, double half_width, double floor_y) {
  ASSERT_TRUE(p.collision_grid.has_value());
  ASSERT_TRUE(p.eye.has_value());
  const DecodedGrid g = decode(p.collision_grid->payload);
  EXPECT_EQ(std::string(p.collision_grid->payload.begin(), p.collision_grid->payload.begin() + 4), "DUDU");
  EXPECT_EQ(g.n[0], p.collision_grid->dims[0]);
  EXPECT_EQ(g.cell, p.collision_grid->cell_size);
  EXPECT_EQ(g.eye, *p.eye);
  // The eye stands free inside the room, above the floor; the walls and the
  // floor are occupied.
  for (int a : {0, 2}) EXPECT_LT(std::fabs((*p.eye)[a]), half_width);
  EXPECT_GT((*p.eye)[1], floor_y);
  EXPECT_FALSE(occupied_at(g, *p.eye));
  EXPECT_TRUE(occupied_at(g, {half_width, 0, 0}));
  EXPECT_TRUE(occupied_at(g, {0, floor_y, 0}));
  EXPECT_NEAR(g.floor_y, floor_y, 2 * g.cell);  // a dilated cloud floor lies a cell lower
  // The start view looks from the eye along the free heading.
  ASSERT_TRUE(p.start.has_value());
  EXPECT_EQ(p.start->fov_deg, 75);
  EXPECT_EQ(p.start->position, *p.eye);
  EXPECT_NEAR(std::hypot(p.start->target[0] - (*p.eye)[0], p.start->target[2] - (*p.eye)[2]), 1, 1e-12);
  EXPECT_EQ(p.start->target[1], (*p.eye)[1]);
}

TEST(Present, RoomSeenFromOutsideIsAWalkableSpace) {
  // Faces wound inwards: every view from outside meets a wall from behind.
  const Presentation p = run(box_scene({10, 4, 10}, true));
  EXPECT_EQ(p.cls, PresentationClass::space);
  EXPECT_EQ(p.basis, PresentationBasis::interior_mesh);
  EXPECT_THAT(p.trace, HasSubstr("backfaces=1.000 freeNearCenter=["));
  EXPECT_THAT(p.trace, HasSubstr(" enclosed=1.00 floorUnderEye=true grid=["));
  EXPECT_THAT(p.trace, EndsWith(" => class=space basis=interior_mesh start=seeded"));
  expect_walkable_room(p, 5, -2);
}

// Each triangle cut into m x m triangles of the same winding.
Primitive subdivided(const Primitive& coarse, int m) {
  Primitive p;
  for (std::size_t t = 0; t + 3 <= coarse.indices.size(); t += 3) {
    const Vec3f& a = coarse.positions[coarse.indices[t]];
    const Vec3f& b = coarse.positions[coarse.indices[t + 1]];
    const Vec3f& c = coarse.positions[coarse.indices[t + 2]];
    const auto first = static_cast<std::uint32_t>(p.positions.size());
    auto at = [&](int i, int j) {  // vertex i steps along ab, j along ac
      return first + static_cast<std::uint32_t>(i * (m + 1) - i * (i - 1) / 2 + j);
    };
    for (int i = 0; i <= m; ++i)
      for (int j = 0; i + j <= m; ++j) {
        const float u = float(i) / m, v = float(j) / m;
        p.positions.push_back({a[0] + u * (b[0] - a[0]) + v * (c[0] - a[0]),
                               a[1] + u * (b[1] - a[1]) + v * (c[1] - a[1]),
                               a[2] + u * (b[2] - a[2]) + v * (c[2] - a[2])});
      }
    for (int i = 0; i < m; ++i)
      for (int j = 0; i + j < m; ++j) {
        p.indices.insert(p.indices.end(), {at(i, j), at(i + 1, j), at(i, j + 1)});
        if (i + j + 1 < m) p.indices.insert(p.indices.end(), {at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
      }
  }
  return p;
}

// Triangles far smaller than the interior grid's cells are sampled at their
// corners: the room cut fine meets its walls and finds its free cell as the
// room of twelve triangles does.
TEST(Present, RoomOfFineTrianglesIsAnalysedAsTheCoarseRoom) {
  const Primitive coarse = test::box_primitive({0, 0, 0}, {10, 4, 10}, true);
  const Presentation a = run(test::mesh_scene({coarse}));
  const Presentation b = run(test::mesh_scene({subdivided(coarse, 400)}));
  auto interior = [](const std::string& trace) {
    const std::size_t from = trace.find(" backfaces="), to = trace.find(" floorY=");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : trace.substr(from, to - from);
  };
  EXPECT_THAT(b.trace, StartsWith("mesh tris=1920000 "));
  EXPECT_THAT(a.trace, HasSubstr(" backfaces=1.000 freeNearCenter=["));
  EXPECT_EQ(interior(a.trace), interior(b.trace));
  EXPECT_EQ(b.cls, PresentationClass::space);
  EXPECT_EQ(b.basis, PresentationBasis::interior_mesh);
}

// FNV-1a of the payload: the collision grid's bytes pinned in one number.
std::uint64_t fnv(const Bytes& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A room with a table and a pillar, walked at full resolution: the whole
// trace and the grid's bytes as they have always come out.
TEST(Present, FurnishedRoomTraceAndGridAreStable) {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {10, 4, 10}, true),
                              test::box_primitive({1.5, -1.6, 2}, {1, 0.8, 2}, false),
                              test::box_primitive({-2.75, 0, -1.75}, {0.5, 4, 0.5}, false)});
  const Presentation p = run(s);
  ASSERT_TRUE(p.collision_grid.has_value());
  EXPECT_EQ(
      p.trace,
      "mesh tris=36 area=377.300000 centroid=[-0.0270,-0.0373,0.0072] extents=[14.1445,14.1135,4.1444] "
      "thin=0.2930 footprint/height=2.500 backfaces=1.000 freeNearCenter=[0.0000,-0.0605,0.0000] "
      "floorY=-2.0112 topY=1.9818 clearanceCells=7 eye=[0.0000,0.1762,0.0000] heading=45.0 enclosed=1.00 "
      "floorUnderEye=true grid=[343, 139, 343] cell=0.0294 bytes=492144 => class=space "
      "basis=interior_mesh start=seeded");
  EXPECT_EQ(p.collision_grid->payload.size(), 492144u);
  EXPECT_EQ(fnv(p.collision_grid->payload), 14156130327920625509ull);
}

// One primitive drawn where it stands is read in place of a gathered copy;
// an empty second primitive sends the same triangles through the gathering.
TEST(Present, APrimitiveReadInPlaceIsAnalysedAsWhenGathered) {
  for (const bool inward : {true, false}) {
    const Scene alone = box_scene({10, 4, 10}, inward);
    Scene gathered = alone;
    gathered.meshes[0].primitives.push_back(Primitive{});
    const Presentation a = run(alone), b = run(gathered);
    EXPECT_EQ(a.trace, b.trace) << inward;
    EXPECT_EQ(a.centre, b.centre) << inward;
    EXPECT_EQ(a.radius, b.radius) << inward;
    ASSERT_EQ(a.collision_grid.has_value(), b.collision_grid.has_value()) << inward;
    if (a.collision_grid) {
      EXPECT_EQ(a.collision_grid->payload, b.collision_grid->payload);
    }
    ASSERT_EQ(a.start.has_value(), b.start.has_value()) << inward;
    if (a.start) {
      EXPECT_EQ(a.start->position, b.start->position);
    }
  }
}

TEST(Present, MirroredPlacementsKeepOutwardWinding) {
  // Unswapped, the mirrored outward box would face its walls inwards and read
  // as a room. A skinned node's primitive without joints is placed by the
  // node's matrix, so it is swapped too.
  for (const bool skinned_node : {false, true}) {
    Scene s = box_scene({10, 4, 10}, false);
    s.nodes[0].scale = {-1, 1, 1};
    if (skinned_node) {
      s.skins.push_back({.joints = {0}, .inverse_binds = {kIdentity4}});
      s.nodes[0].skin = 0;
    }
    const Presentation p = run(s);
    EXPECT_EQ(p.cls, PresentationClass::object) << skinned_node;
    EXPECT_THAT(p.trace, HasSubstr("backfaces=0.000")) << skinned_node;
  }
}

// Points on the six faces of a box, `step` apart.
std::vector<Vec3f> box_shell(const Vec3d& size, double step) {
  std::vector<Vec3f> out;
  const int n[3] = {static_cast<int>(size[0] / step), static_cast<int>(size[1] / step),
                    static_cast<int>(size[2] / step)};
  for (int i = 0; i <= n[0]; ++i)
    for (int j = 0; j <= n[1]; ++j)
      for (int k = 0; k <= n[2]; ++k) {
        if (i != 0 && i != n[0] && j != 0 && j != n[1] && k != 0 && k != n[2]) continue;
        out.push_back({static_cast<float>(i * step - size[0] / 2), static_cast<float>(j * step - size[1] / 2),
                       static_cast<float>(k * step - size[2] / 2)});
      }
  return out;
}

TEST(Present, SplatShellAroundAnEmptyMiddleIsAWalkableSpace) {
  Scene s;
  s.splat_clouds.push_back(test::splat_cloud(box_shell({10, 4, 10}, 0.25), 0.05f));
  Node n;
  n.splat_cloud = 0;
  test::add_node(s, n);
  const Presentation p = run(s);
  EXPECT_EQ(p.cls, PresentationClass::space);
  EXPECT_EQ(p.basis, PresentationBasis::interior_splat);
  EXPECT_TRUE(p.robust);
  EXPECT_THAT(p.trace, StartsWith("cloud n="));
  EXPECT_THAT(p.trace, HasSubstr(" F=true "));
  EXPECT_THAT(p.trace, HasSubstr(" sectors=8/8 "));
  EXPECT_THAT(p.trace, HasSubstr(" floorCoverage=1.000"));
  expect_walkable_room(p, 5, -2);
}

TEST(Present, PointSheetIsPlanarWithoutStartView) {
  std::vector<Vec3f> sheet;
  for (int i = 0; i < 40; ++i)
    for (int k = 0; k < 40; ++k) sheet.push_back({i * 0.1f, 0, k * 0.1f});
  const Presentation p = run(test::mesh_scene({test::points_primitive(sheet)}));
  EXPECT_EQ(p.cls, PresentationClass::planar);
  EXPECT_EQ(p.basis, PresentationBasis::thin_extent);
  EXPECT_TRUE(p.robust);
  EXPECT_FALSE(p.start.has_value());  // a cloud's normal is +z: elevation 5, azimuth 0
  EXPECT_THAT(p.trace, HasSubstr("cloud n=1600 W=1600.000000 "));
}

TEST(Present, InvisibleSplatsHaveNoWeightedSamples) {
  Scene s;
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}, {2, 4, 6}}, 0.1f, 0.001f));
  Node n;
  n.splat_cloud = 0;
  test::add_node(s, n);
  const Presentation p = run(s);
  EXPECT_EQ(p.trace, "cloud n=2 no weighted samples => class=object basis=fallback start=recipe");
  EXPECT_EQ(p.centre, (Vec3d{1, 2, 3}));
  EXPECT_EQ(p.size, (Vec3d{2, 4, 6}));
  EXPECT_DOUBLE_EQ(p.radius, std::sqrt(56.0) / 2);
  EXPECT_FALSE(p.robust);

  const Presentation empty = run(Scene{});
  EXPECT_EQ(empty.trace, "cloud n=0 no weighted samples => class=object basis=fallback start=recipe");
  EXPECT_EQ(empty.radius, 2.2250738585072014e-308);
}

TEST(Present, OverrideClassAndStart) {
  // A space forced on a plain box keeps its grid with any eye it finds.
  job::ViewOverride space{.presentation_class = PresentationClass::space, .start = {}, .up_axis = {}};
  const Presentation kept = run(box_scene({10, 4, 10}, false), space);
  EXPECT_EQ(kept.cls, PresentationClass::space);
  EXPECT_EQ(kept.basis, PresentationBasis::override_);
  EXPECT_TRUE(kept.collision_grid.has_value());

  // A lone wall offers no enclosed eye: demoted to object.
  Primitive wall = test::box_primitive({0, 0, 0}, {10, 4, 0.1}, false);
  const Presentation demoted = run(test::mesh_scene({wall}), space);
  EXPECT_EQ(demoted.cls, PresentationClass::object);
  EXPECT_EQ(demoted.basis, PresentationBasis::fallback);
  EXPECT_THAT(demoted.trace, HasSubstr(" eye=none no eye: object => class=object"));
  EXPECT_FALSE(demoted.collision_grid.has_value());

  // The override's start wins even over a kept walking eye.
  job::ViewOverride start = space;
  start.start = job::StartView{50, {1, 2, 3}, {4, 5, 6}};
  const Presentation chosen = run(box_scene({10, 4, 10}, true), start);
  ASSERT_TRUE(chosen.start.has_value());
  EXPECT_EQ(chosen.start->fov_deg, 50);
  EXPECT_EQ(chosen.start->position, (Vec3d{1, 2, 3}));
  EXPECT_TRUE(chosen.eye.has_value());
}

TEST(Present, AnimatedCameraSeedsTheStartView) {
  Scene s = box_scene({2, 2, 2}, false);
  s.cameras.push_back({});
  for (int i = 0; i < 2; ++i) {
    Node cam = test::translated({0, 0, 10});  // looks along -z at the box
    cam.camera = 0;
    test::add_node(s, cam);
  }
  Animation a;
  a.channels.push_back(test::channel(1, ChannelPath::translation, Interpolation::step, {0}, {0, 0, 10}));
  s.animations.push_back(a);
  const Presentation p = run(s);
  ASSERT_TRUE(p.start.has_value());
  const double d = std::sqrt(3.0) * 1.08 / 0.3007057995042731;
  EXPECT_EQ(p.start->fov_deg, 35);
  EXPECT_EQ(p.start->target, (Vec3d{0, 0, 0}));
  EXPECT_EQ(p.start->position[0], 0);
  EXPECT_EQ(p.start->position[1], 0);
  EXPECT_DOUBLE_EQ(p.start->position[2], d);

  // A second animated camera: no camera eye.
  s.animations[0].channels.push_back(
      test::channel(2, ChannelPath::translation, Interpolation::step, {0}, {0, 0, 10}));
  EXPECT_FALSE(run(s).start.has_value());
  // A designated camera node is used whatever is animated.
  s.camera_node = 2;
  EXPECT_TRUE(run(s).start.has_value());
}

TEST(Present, SplatsWinOverMeshes) {
  Scene s = box_scene({1, 1, 1}, false);
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
  s.nodes[0].splat_cloud = 0;
  EXPECT_THAT(run(s).trace, StartsWith("cloud n=1 "));
}

}  // namespace
}  // namespace rovuvirod::scene::present

// The reduction driver and its budget steps: triangles and vertices, points,
// splats and SH degree, and the final vertex order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <span>

#include "reduce/reduce.h"
#include "reduce_test_util.h"
#include "rovuvirod/scene/pose.h"
#include "scene_test_util.h"
#include "simplify/simplify.h"

namespace rovuvirod::scene::reduce {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kMany = 1'000'000'000;

job::Budgets roomy() {
  job::Budgets b;
  b.triangles = b.vertices = b.points = b.splats = kMany;
  b.animation = job::AnimationBytes{kMany, kMany};
  return b;
}

std::vector<std::string> notes(const job::ConversionContext& ctx) {
  std::vector<std::string> out;
  for (const job::Note& n : ctx.notes)
    out.push_back(std::string(job::name(n.code)) + ": " + n.detail.value_or(""));
  return out;
}

Scene sphere_scene(const char* name = "ball") {
  Scene s = test::mesh_scene({test::to_primitive(test::uv_sphere(32, 16))});
  s.meshes[0].name = name;
  return s;
}

TEST(ReduceScene, WithinBudgetOnlyWeldsAndOrdersVertices) {
  Scene s = sphere_scene();
  const std::size_t triangles = s.meshes[0].primitives[0].indices.size() / 3;
  Primitive& unused = s.meshes[0].primitives[0];  // an unused vertex goes with the weld
  unused.positions.push_back({9, 9, 9});
  unused.normals->push_back({0, 1, 0});
  unused.uv_sets[0].push_back({0, 0});
  job::ConversionContext ctx;
  reduce_scene(s, job::Recipe::device, roomy(), ctx);
  const Primitive& p = s.meshes[0].primitives[0];
  EXPECT_EQ(p.indices.size() / 3, triangles);
  EXPECT_TRUE(ctx.simplifications.empty());
  EXPECT_TRUE(ctx.notes.empty());
  EXPECT_FALSE(ctx.budget_unmet);
  // Vertices in order of first use.
  std::uint32_t next = 0;
  for (std::uint32_t i : p.indices) {
    ASSERT_LE(i, next);
    if (i == next) ++next;
  }
  EXPECT_EQ(next, p.positions.size());
}

TEST(SimplifyMeshes, ReachesTheBudgetAndLogsEveryPrimitive) {
  Scene s = sphere_scene();
  s.meshes[0].primitives.push_back(s.meshes[0].primitives[0]);
  const std::uint64_t before = count_drawn(s).triangles;
  job::ConversionContext ctx;
  simplify_meshes(s, before / 4, kMany, ctx);
  EXPECT_LE(count_drawn(s).triangles, before / 4);
  ASSERT_EQ(ctx.simplifications.size(), 2u);
  for (const auto& e : ctx.simplifications) {
    EXPECT_EQ(e.name, "ball");
    EXPECT_EQ(e.mode, "attribute");
    EXPECT_EQ(e.triangles_before, before / 2);
    EXPECT_LE(e.triangles_after, before / 8);
    EXPECT_LE(e.error, 0.05f);  // the second attribute step at the latest
  }
  EXPECT_FALSE(ctx.budget_unmet);
  // Every vertex left is used.
  const Primitive& p = s.meshes[0].primitives[0];
  std::vector<bool> used(p.positions.size());
  for (std::uint32_t i : p.indices) used[i] = true;
  EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }));
  EXPECT_THAT(ctx.notes_text(), HasSubstr("simplified ball " + std::to_string(before / 2) + "\u2192"));
}

TEST(SimplifyMeshes, LadderClimbsToTheModeThatMeetsTheTarget) {
  // A vertex budget that binds (goal = rv x t), a triangle budget of 1 that
  // only the sloppy step can meet, and a long name.
  struct Case {
    std::uint64_t triangles, vertices;
    const char* mode;
  };
  const Case cases[] = {{kMany, 200, "attribute"}, {1, kMany, "sloppy"}};
  for (const Case& c : cases) {
    Scene s = sphere_scene();
    s.meshes[0].name = std::string(300, 'n');
    job::ConversionContext ctx;
    simplify_meshes(s, c.triangles, c.vertices, ctx);
    ASSERT_FALSE(ctx.simplifications.empty()) << c.mode;
    EXPECT_TRUE(std::any_of(ctx.simplifications.begin(), ctx.simplifications.end(),
                            [&](const job::SimplificationEntry& e) { return e.mode == c.mode; }))
        << c.mode;
    EXPECT_EQ(ctx.simplifications.front().name, std::string(240, 'n') + "\u2026");
  }
}

// The triangles of an index list as the positions of their corners.
std::vector<std::array<float, 9>> corner_positions(std::span<const Vec3f> positions,
                                                   std::span<const std::uint32_t> indices) {
  std::vector<std::array<float, 9>> out;
  for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
    std::array<float, 9>& tri = out.emplace_back();
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a)
        tri[std::size_t(3 * c + a)] = positions[indices[t + std::size_t(c)]][std::size_t(a)];
  }
  return out;
}

TEST(SimplifyMeshes, EveryAttemptStartsFromTheListAsItCame) {
  // A quarter of the sphere costs more than the first step's error limit: the
  // second step must start again from the original triangles, not from what
  // the first one left in the primitive's list.
  Scene s = sphere_scene();
  const Primitive original = s.meshes[0].primitives[0];
  const std::uint64_t budget = original.indices.size() / 3 / 4;
  job::ConversionContext ctx;
  simplify_meshes(s, budget, kMany, ctx);
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.simplifications[0].mode, "attribute");
  EXPECT_GT(ctx.simplifications[0].error, 0.01f);  // the first step fell short

  const test::TestMesh m = test::uv_sphere(32, 16);
  std::vector<float> record;
  for (std::size_t v = 0; v < m.vertex_count(); ++v)
    record.insert(record.end(), {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2], m.uvs[2 * v],
                                 m.uvs[2 * v + 1]});
  const float weights[] = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
  std::vector<std::uint32_t> expected(original.indices.size());
  float error = 0;
  expected.resize(simplify::simplify_with_attributes(
      expected.data(), original.indices.data(), original.indices.size(), original.positions[0].data(),
      original.positions.size(), sizeof(Vec3f), record.data(), sizeof weights, weights, 5, nullptr,
      3 * budget, 0.05f, simplify::kLockBorder, &error));
  const Primitive& p = s.meshes[0].primitives[0];
  EXPECT_EQ(corner_positions(p.positions, p.indices), corner_positions(original.positions, expected));
  EXPECT_EQ(ctx.simplifications[0].error, error);
}

TEST(SimplifyMeshes, SmallPrimitivesStayAndBoundTheGoal) {
  // 31 triangles are fixed, 32 are a candidate; with a budget below the fixed
  // triangles the candidate goes to its minimum (here nothing: it leaves
  // the mesh) and the budget stays unmet.
  auto strip = [](std::size_t triangles) {
    Primitive p = test::to_primitive(test::terrain(8));
    p.indices.resize(3 * triangles);
    return p;
  };
  Scene s = test::mesh_scene({strip(31), strip(32)});
  job::ConversionContext ctx;
  simplify_meshes(s, 10, kMany, ctx);
  EXPECT_EQ(s.meshes[0].primitives[0].indices.size(), 93u);
  EXPECT_EQ(s.meshes[0].primitives[0].positions.size(), 81u);
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.simplifications[0].triangles_before, 32u);
  EXPECT_TRUE(ctx.budget_unmet);
  const std::uint64_t t = count_drawn(s).triangles, v = count_drawn(s).vertices;
  EXPECT_EQ(s.meshes[0].primitives.size(), 1u);
  EXPECT_THAT(notes(ctx), ElementsAre("triangles_simplified: every triangle simplified away to meet the "
                                      "triangle budget",
                                      "triangle_budget_unmet: " + std::to_string(t) + " triangles, " +
                                          std::to_string(v) + " vertices remain over the budget"));
}

// The same triangles stacked hundreds of times (in other rotations too) draw
// no more than one copy of each: the repeats go before the ladder, and the
// copies that are left stay whole rather than being simplified away.
TEST(SimplifyMeshes, RepeatedTrianglesGoFirst) {
  Primitive p = test::to_primitive(test::terrain(8));
  const std::vector<std::uint32_t> once = p.indices;
  std::set<std::array<std::uint32_t, 3>> distinct;
  for (int copy = 0; copy < 200; ++copy)
    for (std::size_t t = 0; t < once.size(); t += 3) {
      const std::uint32_t a = once[t], b = once[t + 1], c = once[t + 2];
      const std::array<std::uint32_t, 3> turned = copy % 3 == 0   ? std::array{a, b, c}
                                                  : copy % 3 == 1 ? std::array{b, c, a}
                                                                  : std::array{c, a, b};
      p.indices.insert(p.indices.end(), turned.begin(), turned.end());
      p.indices.insert(p.indices.end(), {a, c, b});  // the other side: not a repeat
      distinct.insert({a, b, c});
      distinct.insert({a, c, b});
    }
  Scene s = test::mesh_scene({p});
  job::ConversionContext ctx;
  simplify_meshes(s, 1000, kMany, ctx);
  const Primitive& out = s.meshes[0].primitives[0];
  ASSERT_EQ(out.indices.size(), 3 * distinct.size());  // 256 triangles, within the target
  std::set<std::array<std::uint32_t, 3>> written;
  for (std::size_t t = 0; t < out.indices.size(); t += 3) {
    std::array<std::uint32_t, 3> tri = {out.indices[t], out.indices[t + 1], out.indices[t + 2]};
    std::rotate(tri.begin(), std::min_element(tri.begin(), tri.end()), tri.end());
    written.insert(tri);
  }
  EXPECT_EQ(written.size(), distinct.size());
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.simplifications[0].triangles_before, 128u * 401);
  EXPECT_EQ(ctx.simplifications[0].triangles_after, 256u);
  EXPECT_FALSE(ctx.budget_unmet);
}

// What stays of a list with repeats is its first copy of each triangle, in
// the list's order: in a small list (looked up in a table) and in a large
// one, whether a vertex starts few triangles (compared one by one) or many
// (a fan, sorted). The budget sits between the distinct and all triangles,
// so the list is only rid of its repeats (it still uses every vertex, which
// keep their numbers).
TEST(SimplifyMeshes, RepeatsGoAndTheFirstCopiesKeepTheirOrder) {
  const auto rotated = [](const std::vector<std::uint32_t>& l, std::size_t t, int by) {
    std::array<std::uint32_t, 3> tri = {l[t], l[t + 1], l[t + 2]};
    std::rotate(tri.begin(), tri.begin() + by, tri.end());
    return tri;
  };
  for (const int cells : {8, 40}) {  // 128 and 3,200 triangles before the repeats
    const Primitive grid = test::to_primitive(test::terrain(cells));
    std::vector<std::uint32_t> scattered;
    for (std::size_t t = 0; t < grid.indices.size(); t += 3) {
      scattered.insert(scattered.end(), grid.indices.begin() + t, grid.indices.begin() + t + 3);
      if (t % 21 == 15) {  // an earlier triangle again, turned
        const auto tri = rotated(grid.indices, t - 15, int(t % 3));
        scattered.insert(scattered.end(), tri.begin(), tri.end());
      }
    }
    std::vector<std::uint32_t> fan = grid.indices;
    for (std::uint32_t i = 1; i <= 40; ++i) fan.insert(fan.end(), {0, i, i + 1});
    for (std::uint32_t i = 40; i >= 1; --i) fan.insert(fan.end(), {i, i + 1, 0});
    // Vertex 0 starts a handful: copies of copies, and triangles sharing two
    // of its corners or turning the other way, which are not repeats.
    std::vector<std::uint32_t> few = grid.indices;
    few.insert(few.end(), {0, 1, 2, 0, 1, 3, 1, 2, 0, 0, 3, 2, 2, 0, 1, 0, 2, 1, 3, 0, 1});
    for (const std::vector<std::uint32_t>& list : {scattered, fan, few}) {
      std::vector<std::uint32_t> firsts;
      std::set<std::array<std::uint32_t, 3>> seen;
      for (std::size_t t = 0; t < list.size(); t += 3) {
        std::array<std::uint32_t, 3> key = {list[t], list[t + 1], list[t + 2]};
        std::rotate(key.begin(), std::min_element(key.begin(), key.end()), key.end());
        if (seen.insert(key).second) firsts.insert(firsts.end(), list.begin() + t, list.begin() + t + 3);
      }
      ASSERT_LT(firsts.size(), list.size());

      Primitive p = grid;
      p.indices = list;
      Scene s = test::mesh_scene({p});
      job::ConversionContext ctx;
      simplify_meshes(s, (list.size() + firsts.size()) / 6, kMany, ctx);
      EXPECT_EQ(s.meshes[0].primitives[0].indices, firsts);
      ASSERT_EQ(ctx.simplifications.size(), 1u);
      EXPECT_EQ(ctx.simplifications[0].triangles_before, list.size() / 3);
    }
  }
}

// Flat shading is every corner carrying its face's own normal, to within
// the rounding of the positions, with nothing else tied to the normals.
TEST(FlatShaded, WantsEveryCornerToCarryItsFacesOwnNormal) {
  const Primitive facets = test::to_primitive(test::faceted(test::terrain(4)));
  struct Case {
    const char* name;
    std::function<void(Primitive&)> change;
    bool flat;
  };
  const Case cases[] = {
      {"as made", [](Primitive&) {}, true},
      {"a normal a bit off",
       [](Primitive& p) { (*p.normals)[7][0] = std::nextafter((*p.normals)[7][0], 2.0f); }, true},
      {"a normal 1/100 off", [](Primitive& p) { (*p.normals)[7][0] += 0.01f; }, false},
      {"a face's last normal 1/100 off", [](Primitive& p) { (*p.normals)[8][0] += 0.01f; }, false},
      {"a normal just within 1/1000 off", [](Primitive& p) { (*p.normals)[7][0] += 0.99995e-3f; }, true},
      {"a normal just past 1/1000 off", [](Primitive& p) { (*p.normals)[7][0] += 1.00005e-3f; }, false},
      {"normals of the other side",
       [](Primitive& p) {
         for (Vec3f& n : *p.normals) n = {-n[0], -n[1], -n[2]};
       },
       false},
      {"smooth", [](Primitive& p) { p = test::to_primitive(test::terrain(4)); }, false},
      {"a triangle without area, with any normal",
       [](Primitive& p) {
         const auto v = std::uint32_t(p.positions.size());
         for (int c = 0; c < 3; ++c) {
           p.positions.push_back({0.5f, 0.5f, 0.0f});
           p.normals->push_back({1, 0, 0});
           p.uv_sets[0].push_back({0.5f, 0.5f});
         }
         p.indices.insert(p.indices.end(), {v, v + 1, v + 2});
       },
       true},
      {"no normals", [](Primitive& p) { p.normals.reset(); }, false},
      {"tangents",
       [](Primitive& p) {
         p.tangents = repeat_value({1, 0, 0, 1}, p.positions.size());
       },
       false},
      {"morphed normals",
       [](Primitive& p) { p.morph_targets.push_back({.normals = std::vector<Vec3f>(p.positions.size())}); },
       false},
  };
  for (const Case& c : cases) {
    Primitive p = facets;
    c.change(p);
    EXPECT_EQ(flat_shaded(p), c.flat) << c.name;
  }
}

// A flat-shaded surface is simplified as the surface alone (its normals
// would make every edge a seam, which no strict attempt moves) and comes
// back shaded flat: every corner its face's own normal, at the UV of its
// place, no two vertices alike. Normals the same on a face's corners but
// not the face's own are attributes like any: each one left is one that
// came in.
TEST(SimplifyMeshes, AFlatShadedSurfaceComesBackShadedFlat) {
  const Primitive facets = test::to_primitive(test::faceted(test::terrain(32)));
  Primitive leaning = facets;
  for (Vec3f& n : *leaning.normals) n = unit_or_up(n[0] + 0.3, n[1], n[2]);
  for (const bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat" : "leaning");
    const Primitive& in = flat ? facets : leaning;
    Scene s = test::mesh_scene({in});
    const std::uint64_t budget = in.indices.size() / 3 / 4;
    job::ConversionContext ctx;
    simplify_meshes(s, budget, kMany, ctx);
    const Primitive& p = s.meshes[0].primitives[0];
    ASSERT_GT(p.indices.size(), 0u);
    EXPECT_LE(p.indices.size() / 3, budget);
    ASSERT_EQ(ctx.simplifications.size(), 1u);
    ASSERT_TRUE(p.normals);
    if (!flat) {
      for (const Vec3f& n : *p.normals)
        EXPECT_NE(std::find(in.normals->begin(), in.normals->end(), n), in.normals->end());
      continue;
    }
    EXPECT_EQ(ctx.simplifications[0].mode, "attribute");
    EXPECT_LE(ctx.simplifications[0].error, 0.01f);
    double area = 0;
    for (std::size_t t = 0; t < p.indices.size(); t += 3) {
      const Vec3f &a = p.positions[p.indices[t]], &b = p.positions[p.indices[t + 1]],
                  &c = p.positions[p.indices[t + 2]];
      const std::optional<Vec3f> own = face_normal(a, b, c);
      ASSERT_TRUE(own) << "triangle " << t / 3;
      for (int k = 0; k < 3; ++k) EXPECT_EQ((*p.normals)[p.indices[t + k]], *own) << "triangle " << t / 3;
      area += 0.5 *
              ((double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]));
    }
    EXPECT_NEAR(area, 1.0, 1e-4);                     // the square, its locked outline kept
    std::set<std::array<std::uint32_t, 8>> vertices;  // bit for bit, as welds tell them apart
    for (std::size_t v = 0; v < p.positions.size(); ++v) {
      const Vec3f &x = p.positions[v], &n = (*p.normals)[v];
      const Vec2f& uv = p.uv_sets[0][v];
      EXPECT_EQ(uv, (Vec2f{x[0], x[1]})) << "vertex " << v;
      std::array<std::uint32_t, 8> bits;
      const float values[8] = {x[0], x[1], x[2], n[0], n[1], n[2], uv[0], uv[1]};
      std::memcpy(bits.data(), values, sizeof values);
      vertices.insert(bits);
    }
    EXPECT_EQ(vertices.size(), p.positions.size());
  }
}

// The surfaces the driver's weld hands on stand for the first pass's own
// weld of flat-shaded primitives: the scene comes out the same. One is too
// small to simplify and one smooth, so that each surface is met in turn;
// the vertices stay past the budget after the first pass, so a second
// pass welds the flat one again by itself.
TEST(SimplifyMeshes, TheDriversSurfacesWeldAsTheFirstPassWould) {
  const std::vector<Primitive> in = {test::to_primitive(test::faceted(test::terrain(2))),
                                     test::to_primitive(test::terrain(12)),
                                     test::to_primitive(test::faceted(test::terrain(24)))};
  Scene plain = test::mesh_scene(in), handed = plain;
  std::vector<FlatSurface> surfaces;
  for (Primitive& p : plain.meshes[0].primitives) weld_step(p);
  for (Primitive& p : handed.meshes[0].primitives)
    if (!flat_shaded(p))
      weld_step(p);
    else if (std::optional<FlatSurface> surface = weld_flat_step(p))
      surfaces.push_back(std::move(*surface));
  ASSERT_EQ(surfaces.size(), 2u);
  job::ConversionContext plain_ctx, handed_ctx;
  simplify_meshes(plain, kMany, 900, plain_ctx);
  simplify_meshes(handed, kMany, 900, handed_ctx, std::move(surfaces));
  ASSERT_EQ(handed_ctx.simplifications.size(), plain_ctx.simplifications.size());
  EXPECT_GT(plain_ctx.simplifications.size(), 2u);
  for (std::size_t i = 0; i < plain_ctx.simplifications.size(); ++i) {
    EXPECT_EQ(handed_ctx.simplifications[i].triangles_after, plain_ctx.simplifications[i].triangles_after);
    EXPECT_EQ(handed_ctx.simplifications[i].error, plain_ctx.simplifications[i].error);
  }
  ASSERT_EQ(handed.meshes[0].primitives.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Primitive &a = handed.meshes[0].primitives[i], &b = plain.meshes[0].primitives[i];
    EXPECT_EQ(a.positions, b.positions) << i;
    EXPECT_EQ(a.normals, b.normals) << i;
    EXPECT_EQ(a.uv_sets, b.uv_sets) << i;
    EXPECT_EQ(a.indices, b.indices) << i;
  }
}

// A kit of small props (48 to 80 triangles), each its own mesh and node,
// at a sixth of its triangles: no attribute-aware attempt gets there, and
// the sloppy one takes some props away whole. What is gone is gone from the
// scene too, so that the draw calls counted are the ones written, and each
// is reported as left out, under its mesh's name.
TEST(SimplifyMeshes, PropsSimplifiedAwayLeaveTheSceneAndAreReported) {
  Scene s;
  constexpr int kProps = 24;
  for (int i = 0; i < kProps; ++i) {
    Mesh mesh;
    mesh.name = "prop" + std::to_string(i);
    mesh.primitives.push_back(test::to_primitive(test::uv_sphere(6 + i % 3, 5 + i % 2)));
    s.meshes.push_back(std::move(mesh));
    Node node;
    node.mesh = std::uint32_t(i);
    node.translation = {3.0 * i, 0, 0};
    test::add_node(s, std::move(node));
  }
  const std::uint64_t before = count_drawn(s).triangles;
  job::Budgets b = roomy();
  b.triangles = before / 6;
  job::ConversionContext ctx;
  reduce_scene(s, job::Recipe::device, b, ctx);

  std::set<std::string> kept;
  std::uint64_t written = 0;
  for (const Node& node : s.nodes) {
    if (!node.mesh) continue;
    const Mesh& mesh = s.meshes[*node.mesh];
    kept.emplace(*mesh.name);
    for (const Primitive& p : mesh.primitives) {
      EXPECT_FALSE(p.indices.empty()) << *mesh.name << " kept a primitive without triangles";
      written += !p.indices.empty();
    }
  }
  EXPECT_EQ(count_drawn(s).draw_calls, written);
  std::set<std::string> reported;
  for (const job::Note& n : ctx.notes)
    if (n.category == job::FeatureCategory::excluded && n.code == job::NoteCode::triangles_simplified)
      reported.insert(n.subject.value_or(""));
  ASSERT_FALSE(reported.empty()) << "no prop was simplified away: the fixture no longer shows the case";
  ASSERT_FALSE(kept.empty()) << "every prop was simplified away";
  EXPECT_EQ(reported.size() + kept.size(), std::size_t(kProps));
  for (const std::string& name : reported) EXPECT_FALSE(kept.contains(name)) << name;
  const auto excluded = ctx.feature_tallies(job::FeatureCategory::excluded);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].second, reported.size());
}

TEST(SimplifyMeshes, ZeroBudgetWithoutTrianglesWritesNothing) {
  Scene s = test::mesh_scene({test::points_primitive({{0, 0, 0}})});
  job::Budgets b = roomy();
  b.triangles = 0;
  job::ConversionContext ctx;
  reduce_scene(s, job::Recipe::review, b, ctx);
  EXPECT_TRUE(ctx.notes.empty());
  EXPECT_FALSE(ctx.budget_unmet);
}

TEST(DecimatePoints, EveryPrimitiveLosesTheSameShare) {
  std::vector<Vec3f> grid;
  for (int i = 0; i < 400; ++i) grid.push_back({float(i % 20), float(i / 20), 0});
  Scene s = test::mesh_scene({test::points_primitive(grid)});
  Primitive coloured = test::points_primitive(grid);
  coloured.colours = std::vector<Vec4f>(400, Vec4f{1, 0, 0, 0.5f});
  for (int i = 0; i < 200; ++i) (*coloured.colours)[i] = {0, 0, 1, 0.25f};
  s.meshes.push_back({.primitives = {coloured}});
  Node thrice;
  thrice.mesh = 1;
  thrice.set_instances(
      Instances{std::vector<Vec3f>(3), std::vector<Vec4f>(3, {0, 0, 0, 1}), std::vector<Vec3f>(3)});
  test::add_node(s, thrice);
  s.meshes.push_back({.primitives = {test::points_primitive({})}});  // empty: left alone

  job::Budgets b = roomy();
  b.points = 800;  // of 1600 drawn
  job::ConversionContext ctx;
  decimate_points(s, b, ctx);
  const std::size_t kept0 = s.meshes[0].primitives[0].positions.size(),
                    kept1 = s.meshes[1].primitives[0].positions.size();
  EXPECT_LE(kept0, 200u);
  EXPECT_LE(kept1, 200u);
  EXPECT_GE(kept0, 150u);
  EXPECT_GE(kept1, 150u);
  EXPECT_EQ(s.meshes[1].primitives[0].colours->size(), kept1);
  std::set<float> alphas;
  for (const Vec4f& c : *s.meshes[1].primitives[0].colours) alphas.insert(c[3]);
  EXPECT_EQ(alphas, (std::set<float>{0.25f, 0.5f}));  // full RGBA follows the kept points
  EXPECT_THAT(notes(ctx), ElementsAre("points_decimated: 1600 drawn points reduced to " +
                                      std::to_string(kept0 + 3 * kept1)));

  b.points = 0;
  job::ConversionContext zero;
  decimate_points(s, b, zero);
  EXPECT_EQ(s.meshes[0].primitives[0].positions.size(), 1u);
  EXPECT_TRUE(zero.budget_unmet);
  EXPECT_THAT(notes(zero), ElementsAre(HasSubstr("points_decimated"),
                                       "point_budget_unmet: 4 drawn points remain over the budget"));
}

TEST(DecimateSplats, KeepsTheMostImportantInTheirOrder) {
  Scene s;
  s.splat_clouds.push_back(test::splat_cloud(std::vector<Vec3f>(1000), 0.1f));
  s.splat_clouds.push_back(test::splat_cloud(std::vector<Vec3f>(3000), 0.1f));
  s.splat_clouds.push_back(test::splat_cloud({{7, 7, 7}}));
  s.splat_clouds.push_back(SplatCloud{});
  SplatCloud& first = s.splat_clouds[0];
  for (std::size_t i = 0; i < 1000; ++i) {
    first.positions[i] = {float(i), 0, 0};
    first.opacities[i] = (i % 4 == 0) ? 0.0f : float(i) / 1000;  // every fourth splat invisible
  }
  job::Budgets b = roomy();
  b.splats = 2000;
  job::ConversionContext ctx;
  decimate_splats(s, b, ctx);
  ASSERT_EQ(first.size(), 499u);  // 1000 x 2000 / 4001
  EXPECT_EQ(s.splat_clouds[1].size(), 1499u);
  EXPECT_EQ(s.splat_clouds[2].size(), 1u);
  EXPECT_EQ(first.sh[0].size(), 499u);
  // The survivors are the 499 most opaque, in input order.
  std::vector<Vec3f> expected;
  for (int i = 999; expected.size() < 499; --i)
    if (i % 4 != 0) expected.insert(expected.begin(), Vec3f{float(i), 0, 0});
  EXPECT_EQ(first.positions, expected);
  EXPECT_THAT(notes(ctx), ElementsAre("splats_pruned: 4001 splats reduced to 2000 by opacity × size"));
}

TEST(LimitShDegree, CapsByRecipe) {
  struct Case {
    job::Recipe recipe;
    std::size_t lists, kept;
    const char* note;
  };
  const Case cases[] = {
      {job::Recipe::render, 16, 1, "splat_sh_degree: SH degree 3 reduced to 0"},
      {job::Recipe::device, 20, 16, nullptr},
      {job::Recipe::render, 0, 0, nullptr},
      {job::Recipe::review, 9, 9, nullptr},
  };
  for (const Case& c : cases) {
    Scene s;
    s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
    const std::vector<Vec3f> dc = s.splat_clouds[0].sh[0];
    s.splat_clouds[0].sh.assign(c.lists, dc);
    job::ConversionContext ctx;
    limit_sh_degree(s, c.recipe, ctx);
    EXPECT_EQ(s.splat_clouds[0].sh.size(), c.kept);
    if (c.note)
      EXPECT_THAT(notes(ctx), ElementsAre(c.note));
    else
      EXPECT_TRUE(ctx.notes.empty());
  }
}

}  // namespace
}  // namespace rovuvirod::scene::reduce

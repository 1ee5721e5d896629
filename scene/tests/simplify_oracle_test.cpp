// The simplifiers against the npm mesh optimiser: the same requests, compared
// on the index count reached and the error reported (never on bytes); and
// small hand-made meshes with their exact results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "fbm_terrain.h"
#include "reduce_test_util.h"
#include "simplify/simplify.h"
#include "simplify/unit_box.h"

namespace rovuvirod::scene::simplify {
namespace {

using test::TestMesh;

struct Attrs {
  std::vector<float> values;
  std::vector<float> weights;
};

// Normals (0.5) and UVs (1.0), as the reducer's record lists them.
Attrs normal_uv(const TestMesh& m, bool with) {
  Attrs a;
  if (!with) return a;
  a.weights = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
  for (std::size_t v = 0; v < m.vertex_count(); ++v)
    a.values.insert(a.values.end(), {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2],
                                     m.uvs[2 * v], m.uvs[2 * v + 1]});
  return a;
}

std::vector<std::string> flag_names(unsigned options) {
  std::vector<std::string> out;
  if (options & kLockBorder) out.push_back("LockBorder");
  if (options & kPrune) out.push_back("Prune");
  if (options & kRegularize) out.push_back("Regularize");
  if (options & kPermissive) out.push_back("Permissive");
  return out;
}

struct Case {
  const char* name;
  TestMesh mesh;
  bool attributes;
  double ratio;
  float error;
  unsigned options;
  // Where the reference reaches the target: how far our error may lie above its.
  double error_factor = 1.5, error_slack = 1e-3;
};

TestMesh as_test_mesh(test::FbmTerrain t) {
  return {std::move(t.positions), std::move(t.normals), std::move(t.uvs), std::move(t.indices)};
}

TEST(SimplifyOracle, ReachesTheTargetAndErrorOfTheReference) {
  const TestMesh sphere = test::uv_sphere(64, 32);
  const TestMesh land = test::terrain(48);
  const Case cases[] = {
      {"sphere 25% at 0.01", sphere, true, 0.25, 0.01f, kLockBorder},
      {"sphere 10% at 0.05", sphere, true, 0.10, 0.05f, kLockBorder},
      {"sphere 2% at 0.2 permissive", sphere, true, 0.02, 0.2f, kLockBorder | kPermissive},
      {"sphere 10% regularized", sphere, true, 0.10, 0.05f, kLockBorder | kRegularize},
      {"terrain 25% at 0.01", land, true, 0.25, 0.01f, kLockBorder},
      {"terrain 5% positions only", land, false, 0.05, 0.05f, kLockBorder},
      {"terrain 1% at 1.0 pruned", test::with_island(land, 0.01f), true, 0.01, 1.0f,
       kLockBorder | kPrune | kPermissive},
      // Rough: normals turn by about 18 degrees from one vertex to the next.
      // The attribute error has to grow with the area a vertex stands for,
      // or the mesh freezes far above its target.
      {"fBm terrain 25% at 0.01", as_test_mesh(test::fbm_terrain(96)), true, 0.25, 0.01f, kLockBorder, 1.1,
       0},
      // Props of a kit at a quarter, as the reducer's last two attribute-aware
      // attempts ask: the poles' vertices differ in a zero's sign, which
      // names one place; pruning takes a prop whole only when its
      // collapses end short of the target or their error reaches its size.
      {"kit prop 5 25% at 0.2 permissive", test::turned_prop(5), true, 0.25, 0.2f, kLockBorder | kPermissive},
      {"kit prop 1 25% at 1.0 pruned", test::turned_prop(1), true, 0.25, 1.0f,
       kLockBorder | kPrune | kPermissive},
      {"kit prop 2 25% at 1.0 pruned", test::turned_prop(2), true, 0.25, 1.0f,
       kLockBorder | kPrune | kPermissive},
  };
  nlohmann::json requests = nlohmann::json::array();
  for (const Case& c : cases) {
    const Attrs a = normal_uv(c.mesh, c.attributes);
    const std::size_t target = 3 * std::size_t(double(c.mesh.indices.size() / 3) * c.ratio);
    requests.push_back({{"op", "simplify"},
                        {"indices", c.mesh.indices},
                        {"positions", c.mesh.positions},
                        {"attributes", a.values},
                        {"weights", a.weights},
                        {"target", target},
                        {"error", c.error},
                        {"flags", flag_names(c.options)}});
  }
  const auto answers = test::ask_reduce_oracle(requests);
  if (!answers) return;

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Attrs a = normal_uv(c.mesh, c.attributes);
    const std::size_t target = requests[i]["target"];
    std::vector<std::uint32_t> out(c.mesh.indices.size());
    float error = -1;
    const std::size_t count = simplify_with_attributes(
        out.data(), c.mesh.indices.data(), c.mesh.indices.size(), c.mesh.positions.data(),
        c.mesh.vertex_count(), 12, a.values.empty() ? nullptr : a.values.data(), a.weights.size() * 4,
        a.weights.empty() ? nullptr : a.weights.data(), a.weights.size(), nullptr, target, c.error, c.options,
        &error);
    const std::size_t theirs = (*answers)[i]["count"];
    const double their_error = (*answers)[i]["error"];
    SCOPED_TRACE(::testing::Message() << c.name << ": target " << target << ", ours " << count << " at "
                                      << error << ", reference " << theirs << " at " << their_error);
    EXPECT_LE(error, c.error * 1.0001f);
    if (theirs > 0) {
      EXPECT_GT(count, 0u);  // nothing pruned away that the reference keeps
    }
    if (theirs <= target) {
      EXPECT_LE(count, target);
      EXPECT_LE(error, c.error_factor * their_error + c.error_slack);
    } else {
      // Both stop at the error limit short of the target. The attribute
      // errors are alike in kind but not in scale (ours integrates the
      // deviation over the wedge's area, the reference weighs it its own
      // way), so the limit cuts in at different collapses: ours may keep up
      // to 2 in 100 triangles more (the permissive sphere keeps 636 to its
      // 630).
      EXPECT_LE(count, theirs + theirs / 50);
    }
    for (std::size_t k = 0; k < count; ++k) ASSERT_LT(out[k], c.mesh.vertex_count());
  }
}

// A finely cut plane, tilted and away from the origin, with UVs that run
// linearly over it: every collapse inside it is exact, so it must reach its
// target at (almost) no error, with or without attributes. Errors measured
// as differences of large sums in single precision are noise here that
// stops a simplifier long before its target.
TEST(Simplify, AFineTiltedPlaneCollapsesWithoutError) {
  TestMesh plane = test::terrain(160);
  for (std::size_t v = 0; v < plane.vertex_count(); ++v) {
    float* p = &plane.positions[3 * v];
    p[2] = 0.3f * p[0] + 0.2f * p[1] + 3.0f;
    const float n[3] = {-0.3f, -0.2f, 1.0f}, len = std::sqrt(1.13f);
    for (int a = 0; a < 3; ++a) plane.normals[3 * v + a] = n[a] / len;
  }
  const std::size_t target = plane.indices.size() / 10 / 3 * 3;
  for (const bool attributes : {false, true}) {
    SCOPED_TRACE(attributes ? "normals and UVs" : "positions");
    const Attrs a = normal_uv(plane, attributes);
    std::vector<std::uint32_t> out(plane.indices.size());
    float error = -1;
    const std::size_t count = simplify_with_attributes(
        out.data(), plane.indices.data(), plane.indices.size(), plane.positions.data(), plane.vertex_count(),
        12, a.values.empty() ? nullptr : a.values.data(), a.weights.size() * 4,
        a.weights.empty() ? nullptr : a.weights.data(), a.weights.size(), nullptr, target, 1e-5f, kLockBorder,
        &error);
    EXPECT_LE(count, target);
    EXPECT_LE(error, 1e-5f);
    for (std::size_t k = 0; k < count; ++k) ASSERT_LT(out[k], plane.vertex_count());
  }
}

// Attributes read where a mesh keeps them (normals and UVs apart, in
// either order), and a list simplified in place, give what the interleaved
// record out of place gives, index for index: on a small mesh, whose
// attributes the simplifier copies weighted, and on one past that size,
// read in place throughout.
TEST(Simplify, AttributeStreamsAndInPlaceMatchTheInterleavedRecord) {
  for (const auto& [segments, uv_first] : {std::pair{48, false}, {48, true}, {400, false}}) {
    SCOPED_TRACE(::testing::Message() << segments << (uv_first ? ", UVs first" : ""));
    const TestMesh m = test::uv_sphere(segments, segments / 2);
    Attrs a = normal_uv(m, true);
    if (uv_first) {
      a.weights = {1.0f, 1.0f, 0.5f, 0.5f, 0.5f};
      for (std::size_t v = 0; v < m.vertex_count(); ++v)
        std::rotate(a.values.begin() + 5 * v, a.values.begin() + 5 * v + 3, a.values.begin() + 5 * v + 5);
    }
    const std::size_t target = m.indices.size() / 4 / 3 * 3;
    auto run = [&](bool streams, bool in_place) {
      std::vector<std::uint32_t> out = in_place ? m.indices : std::vector<std::uint32_t>(m.indices.size());
      const std::uint32_t* in = in_place ? out.data() : m.indices.data();
      float error = -1;
      std::size_t count;
      if (streams) {
        const AttributeStream normals{m.normals.data(), 12, 3, a.weights.data() + (uv_first ? 2 : 0)};
        const AttributeStream uvs{m.uvs.data(), 8, 2, a.weights.data() + (uv_first ? 0 : 3)};
        const AttributeStream parts[] = {uv_first ? uvs : normals, uv_first ? normals : uvs};
        count = simplify_with_attribute_streams(out.data(), in, m.indices.size(), m.positions.data(),
                                                m.vertex_count(), 12, parts, nullptr, target, 0.05f,
                                                kLockBorder, &error);
      } else {
        count = simplify_with_attributes(out.data(), in, m.indices.size(), m.positions.data(),
                                         m.vertex_count(), 12, a.values.data(), 20, a.weights.data(), 5,
                                         nullptr, target, 0.05f, kLockBorder, &error);
      }
      out.resize(count);
      return std::pair{out, error};
    };
    const auto expected = run(false, false);
    ASSERT_LE(expected.first.size(), target);
    for (const auto& [streams, in_place] : {std::pair{true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(::testing::Message()
                   << (streams ? "streams" : "interleaved") << (in_place ? ", in place" : ""));
      const auto got = run(streams, in_place);
      EXPECT_EQ(got.first, expected.first);
      EXPECT_EQ(got.second, expected.second);
    }
  }
}

// UVs alone, each weighed by 1, are read in place as their own weighted
// copy; laid out in wider rows they are weighed as they are read (or
// copied weighted, for a small mesh). Both give the same simplification,
// on a small mesh and on one past the copied size, seams and all.
TEST(Simplify, UnitWeightedRowsReadInPlaceMatchWiderRows) {
  const float ones[2] = {1.0f, 1.0f};
  for (const int segments : {48, 400}) {
    SCOPED_TRACE(segments);
    const TestMesh m = test::uv_sphere(segments, segments / 2);
    std::vector<float> wide;  // (u, v, 0) a vertex
    for (std::size_t v = 0; v < m.vertex_count(); ++v)
      wide.insert(wide.end(), {m.uvs[2 * v], m.uvs[2 * v + 1], 0});
    const std::size_t target = m.indices.size() / 6 / 3 * 3;
    auto run = [&](const float* uvs, std::size_t stride) {
      std::vector<std::uint32_t> out(m.indices.size());
      const AttributeStream part[] = {{uvs, stride, 2, ones}};
      float error = -1;
      out.resize(simplify_with_attribute_streams(out.data(), m.indices.data(), m.indices.size(),
                                                 m.positions.data(), m.vertex_count(), 12, part, nullptr,
                                                 target, 0.05f, kLockBorder, &error));
      return std::pair{out, error};
    };
    const auto expected = run(wide.data(), 12);
    ASSERT_LE(expected.first.size(), target);
    ASSERT_GT(expected.second, 0);
    const auto got = run(m.uvs.data(), 8);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.second, expected.second);
  }
}

// One set-up serving a ladder of runs (strict, then looser, permissive and
// pruning, each from the list as it came, the first proposing for the
// looser and the permissive runs where it can, the permissive one going as
// far as its first pass for the pruning one) gives every run what a fresh
// simplification gives, index for index and error for error: whether the
// runs before it changed the mesh or not, and whether the pruning run
// removes every part (a mesh of one part over its target), only the small
// one, or none, and whether that happens after its first pass or later
// (then it, and the run after it, set up anew: the permissive run took the
// set-up's copy); where every corner is a vertex, the strict runs change
// nothing and the permissive run goes on from their set-up for the pruning
// run; and on a simplifier reset from another mesh.
TEST(Simplify, ALadderOnOneSetUpMatchesFreshRuns) {
  struct Run {
    float error;
    unsigned options;
  };
  const Run ladder[] = {{0.01f, kLockBorder},
                        {0.05f, kLockBorder},
                        {0.2f, kLockBorder | kPermissive},
                        {1.0f, kLockBorder | kPrune | kPermissive},
                        {0.001f, kLockBorder | kPrune | kPermissive},
                        // after a run that no run was meant to follow
                        {0.05f, kLockBorder}};
  const TestMesh sphere = test::uv_sphere(24, 12);
  const TestMesh island = test::with_island(sphere, 0.05f);
  // An island so small that the pruning run takes it after its first pass.
  const TestMesh speck = test::with_island(sphere, 0.001f);
  // Large enough, and every corner a vertex, for the wedges to be gathered.
  const TestMesh facets = test::faceted(test::terrain(64));
  // The permissive run may go on from the strict run's first pass on the
  // land; on the coarse sphere and the prop its larger limit allows
  // collapses that the strict run's does not.
  const TestMesh land = test::terrain(16), coarse = test::uv_sphere(12, 6), prop = test::turned_prop(3);
  struct Case {
    const char* name;
    const TestMesh& mesh;
    std::size_t target;  // triangles
  };
  const Case cases[] = {{"one part, a tenth", sphere, sphere.indices.size() / 30},
                        {"one part, a third", sphere, sphere.indices.size() / 9},
                        {"two parts, a tenth", island, island.indices.size() / 30},
                        {"two parts, the larger one", island, sphere.indices.size() / 3},
                        {"two parts, a speck, 15%", speck, speck.indices.size() / 20},
                        {"a vertex a corner, a quarter", facets, facets.indices.size() / 12},
                        {"land, a tenth", land, land.indices.size() / 30},
                        {"a coarse sphere, a tenth", coarse, coarse.indices.size() / 30},
                        {"a prop, a fifth", prop, prop.indices.size() / 15}};
  std::optional<MeshSimplification> ladder_mesh;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attrs a = normal_uv(c.mesh, true);
    const AttributeStream streams[] = {{c.mesh.normals.data(), 12, 3, a.weights.data()},
                                       {c.mesh.uvs.data(), 8, 2, a.weights.data() + 3}};
    // One simplifier for every case, reset for each after the first: what
    // the runs of one mesh left behind must not reach the next.
    if (ladder_mesh)
      ladder_mesh->reset(c.mesh.positions.data(), c.mesh.vertex_count(), 12, streams, nullptr);
    else
      ladder_mesh.emplace(c.mesh.positions.data(), c.mesh.vertex_count(), 12, streams, nullptr);
    for (std::size_t r = 0; r < std::size(ladder); ++r) {
      const Run& run = ladder[r];
      // As the reducer's ladder does: the next run's error where it weighs the same options.
      const float next_error =
          r + 1 < std::size(ladder) && ladder[r + 1].options == run.options ? ladder[r + 1].error : 0;
      float later_error = 0;  // and the largest of the runs that add kPermissive, pruning or not
      for (std::size_t l = r + 1; l < std::size(ladder); ++l)
        if (!(run.options & kPermissive) && (ladder[l].options & ~kPrune) == (run.options | kPermissive))
          later_error = std::max(later_error, ladder[l].error);
      // After a permissive run, the pruning run right after it.
      if ((run.options & kPermissive) && !(run.options & kPrune) && r + 1 < std::size(ladder) &&
          ladder[r + 1].options == (run.options | kPrune))
        later_error = ladder[r + 1].error;
      // Before the run that adds kPermissive, its error.
      const float permissive_error =
          r + 1 < std::size(ladder) && ladder[r + 1].options == (run.options | kPermissive)
              ? ladder[r + 1].error
              : 0;
      SCOPED_TRACE(::testing::Message() << "error " << run.error << ", options " << run.options);
      std::vector<std::uint32_t> fresh(c.mesh.indices.size()), shared = c.mesh.indices;
      float fresh_error = -1, shared_error = -1;
      fresh.resize(simplify_with_attribute_streams(
          fresh.data(), c.mesh.indices.data(), c.mesh.indices.size(), c.mesh.positions.data(),
          c.mesh.vertex_count(), 12, streams, nullptr, 3 * c.target, run.error, run.options, &fresh_error));
      shared.resize(ladder_mesh->run(shared.data(), shared.data(), shared.size(), 3 * c.target, run.error,
                                     run.options, &shared_error, next_error, later_error, permissive_error));
      EXPECT_EQ(shared, fresh);
      EXPECT_EQ(shared_error, fresh_error);
    }
  }
}

// A sphere whose seam and poles share positions bit for bit: a position's
// vertices (one per side of the seam, one per segment at a pole) have to
// move together, or the result cracks open. Welded by position, what comes
// out must still be closed: every edge has its twin, and no triangle has
// two corners at one place.
TEST(Simplify, VerticesSharingAPositionMoveTogether) {
  constexpr int kSegments = 48, kRings = 24;
  TestMesh sphere = test::uv_sphere(kSegments, kRings);
  auto row = [](int r) { return std::size_t(r) * (kSegments + 1); };
  for (int r = 0; r <= kRings; ++r)
    for (int s = 1; s <= kSegments; ++s)
      if (s == kSegments || r == 0 || r == kRings)
        for (int a = 0; a < 3; ++a) sphere.positions[3 * (row(r) + s) + a] = sphere.positions[3 * row(r) + a];
  const std::size_t target = sphere.indices.size() / 4 / 3 * 3;
  for (const bool attributes : {false, true})
    for (const unsigned options : {0u, unsigned(kPermissive)}) {
      SCOPED_TRACE(::testing::Message()
                   << (attributes ? "normals and UVs" : "positions") << (options ? ", permissive" : ""));
      const Attrs a = normal_uv(sphere, attributes);
      std::vector<std::uint32_t> out(sphere.indices.size());
      const std::size_t count = simplify_with_attributes(
          out.data(), sphere.indices.data(), sphere.indices.size(), sphere.positions.data(),
          sphere.vertex_count(), 12, a.values.empty() ? nullptr : a.values.data(), a.weights.size() * 4,
          a.weights.empty() ? nullptr : a.weights.data(), a.weights.size(), nullptr, target, 0.05f, options,
          nullptr);
      ASSERT_GT(count, 0u);
      EXPECT_LE(count, target);
      std::map<std::array<float, 3>, std::uint32_t> places;
      auto place = [&](std::uint32_t v) {
        const float* p = &sphere.positions[3 * std::size_t(v)];
        return places.emplace(std::array<float, 3>{p[0], p[1], p[2]}, std::uint32_t(places.size()))
            .first->second;
      };
      std::multiset<std::pair<std::uint32_t, std::uint32_t>> edges;
      for (std::size_t t = 0; t < count; t += 3) {
        const std::uint32_t c[3] = {place(out[t]), place(out[t + 1]), place(out[t + 2])};
        ASSERT_TRUE(c[0] != c[1] && c[0] != c[2] && c[1] != c[2]) << "triangle " << t / 3;
        for (int k = 0; k < 3; ++k) edges.insert({c[k], c[(k + 1) % 3]});
      }
      std::size_t open = 0;
      for (const auto& [from, to] : edges)
        open += edges.count({to, from}) != 1 || edges.count({from, to}) != 1;
      EXPECT_EQ(open, 0u);
    }
}

// A height field with a vertex at every corner (flat shading): most
// vertices share a position, and the result is given in the caller's
// vertex numbers. Whole, it is closed inside (every edge has its twin by
// position), keeps its locked outline and covers the square once, facing
// up; corners numbered wrongly would tear it.
TEST(Simplify, AVertexPerCornerComesBackAsTheSameSurface) {
  constexpr int kCells = 64;
  const TestMesh m = test::faceted(test::terrain(kCells));
  const Attrs a = normal_uv(m, true);
  const std::size_t target = m.indices.size() / 4 / 3 * 3;
  std::vector<std::uint32_t> out(m.indices.size());
  float error = -1;
  out.resize(simplify_with_attributes(out.data(), m.indices.data(), m.indices.size(), m.positions.data(),
                                      m.vertex_count(), 12, a.values.data(), a.weights.size() * 4,
                                      a.weights.data(), a.weights.size(), nullptr, target, 0.2f,
                                      kLockBorder | kPermissive, &error));
  ASSERT_GT(out.size(), 0u);
  EXPECT_LE(out.size(), target);
  EXPECT_GT(error, 0.0f);
  std::map<std::array<float, 3>, std::uint32_t> places;
  auto place = [&](std::uint32_t v) {
    const float* p = &m.positions[3 * std::size_t(v)];
    return places.emplace(std::array<float, 3>{p[0], p[1], p[2]}, std::uint32_t(places.size())).first->second;
  };
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> edges;
  double area = 0;
  for (std::size_t t = 0; t < out.size(); t += 3) {
    const float* p[3];
    for (int c = 0; c < 3; ++c) {
      ASSERT_LT(out[t + c], m.vertex_count());
      p[c] = &m.positions[3 * std::size_t(out[t + c])];
    }
    const double up = (double(p[1][0]) - p[0][0]) * (double(p[2][1]) - p[0][1]) -
                      (double(p[1][1]) - p[0][1]) * (double(p[2][0]) - p[0][0]);
    EXPECT_GE(up, 0) << "triangle " << t / 3;  // upright along the locked border at most
    area += 0.5 * up;
    const std::uint32_t c[3] = {place(out[t]), place(out[t + 1]), place(out[t + 2])};
    for (int k = 0; k < 3; ++k) edges.insert({c[k], c[(k + 1) % 3]});
  }
  EXPECT_NEAR(area, 1.0, 1e-4);
  std::size_t open = 0;
  for (const auto& [from, to] : edges) open += edges.count({to, from}) != 1;
  EXPECT_EQ(open, 4u * kCells);  // the outline, every border vertex locked
}

// Small hand-made cases with their exact results. The grid is 2 x 2 cells
// of the unit square in z = 0, vertex 3y + x at (x, y), two triangles a
// cell turning the same way; vertex 4 is its only inner one.
struct Grid {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
};
Grid grid2x2() {
  Grid g;
  for (int y = 0; y <= 2; ++y)
    for (int x = 0; x <= 2; ++x) g.positions.insert(g.positions.end(), {float(x), float(y), 0.0f});
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) {
      const std::uint32_t a = 3 * y + x;
      g.indices.insert(g.indices.end(), {a, a + 1, a + 4, a, a + 4, a + 3});
    }
  return g;
}

struct Simplified {
  std::vector<std::uint32_t> indices;
  float error = -1;
};
Simplified simplify(const Grid& g, std::size_t target, float error, unsigned options,
                    const unsigned char* lock = nullptr) {
  Simplified out;
  out.indices.resize(g.indices.size());
  out.indices.resize(simplify_with_attributes(out.indices.data(), g.indices.data(), g.indices.size(),
                                              g.positions.data(), g.positions.size() / 3, 12, nullptr, 0,
                                              nullptr, 0, lock, target, error, options, &out.error));
  return out;
}

using ::testing::ElementsAreArray;

TEST(SimplifyExact, EmptyInputGivesNothing) {
  const float position[3] = {0, 0, 0};
  std::uint32_t destination[1] = {7};
  float error = -1;
  EXPECT_EQ(simplify_with_attributes(destination, nullptr, 0, position, 1, 12, nullptr, 0, nullptr, 0,
                                     nullptr, 0, 1.0f, 0, &error),
            0u);
  EXPECT_EQ(error, 0.0f);
  EXPECT_EQ(destination[0], 7u);
}

// An index not below the vertex count ends the run, wherever it stands in
// the list: in either half of a step of eight, or among the last few.
TEST(SimplifyExact, AnIndexPastTheVertexCountEndsTheRun) {
  Grid g = grid2x2();
  g.indices.insert(g.indices.end(), {0, 1, 4});  // 27 indices: three past the steps of eight
  EXPECT_EQ(simplify(g, 27, 0.0f, 0).indices.size(), 27u);  // index 8 of 9 vertices holds
  const struct {
    std::size_t at;
    std::uint32_t index;
  } cases[] = {{0, 9}, {5, 9}, {23, 10}, {26, 9}, {12, 0xFFFFFFFFu}, {4, 0x80000000u}};
  for (const auto& c : cases) {
    Grid bad = g;
    bad.indices[c.at] = c.index;
    EXPECT_DEATH(simplify(bad, 0, 1.0f, 0), "index past the vertex count") << "at " << c.at;
  }
}

// The inner vertex goes onto a neighbour at no error (the grid is flat);
// with LockBorder nothing else may move, so six triangles are the least.
TEST(SimplifyExact, LockedBorderLeavesOnlyTheInnerVertexToGo) {
  const Simplified r = simplify(grid2x2(), 0, 1.0f, kLockBorder);
  // Onto vertex 0: its two triangles close, the four others take 0 for 4.
  EXPECT_THAT(r.indices,
              ElementsAreArray<std::uint32_t>({1, 2, 5, 1, 5, 0, 3, 0, 7, 3, 7, 6, 0, 5, 8, 0, 8, 7}));
  EXPECT_EQ(r.error, 0.0f);
}

// Without it the border's middle vertices go too, along their straight
// edges and at no error: the square in two triangles.
TEST(SimplifyExact, OpenBorderFoldsToTheCorners) {
  const Simplified r = simplify(grid2x2(), 6, 1e-6f, 0);
  EXPECT_THAT(r.indices, ElementsAreArray<std::uint32_t>({0, 8, 6, 0, 2, 8}));
  EXPECT_EQ(r.error, 0.0f);
}

// A zero's sign names no other place: the right half's triangles take a
// copy of the inner vertex at z = -0, which is the same position (the two
// halves stay joined and the inner vertex goes, as without the copy),
// while a copy at a place apart by the least step opens a border there,
// which LockBorder holds.
TEST(SimplifyExact, MinusZeroIsTheSamePlace) {
  for (const auto& [z, triangles] : {std::pair{-0.0f, 6u}, {1e-30f, 8u}}) {
    SCOPED_TRACE(z);
    Grid g = grid2x2();
    g.positions.insert(g.positions.end(), {1.0f, 1.0f, z});
    for (std::size_t t = 0; t < g.indices.size(); t += 6)
      if (g.indices[t] % 3 == 1)  // a cell of the right half
        for (std::size_t i = t; i < t + 6; ++i) g.indices[i] = g.indices[i] == 4 ? 9 : g.indices[i];
    EXPECT_EQ(simplify(g, 0, 1.0f, kLockBorder).indices.size(), 3 * triangles);
  }
}

// A vertex at a place that is not finite takes part in no collapse, and its
// neighbours measure nothing against it: here nothing can move.
TEST(SimplifyExact, NonFinitePositionStaysAndIsLeftAlone) {
  for (const float bad : {NAN, INFINITY}) {
    SCOPED_TRACE(bad);
    Grid g = grid2x2();
    g.positions[3 * 4] = bad;
    const Simplified r = simplify(g, 0, 1.0f, kLockBorder);
    EXPECT_EQ(r.indices, g.indices);
    EXPECT_EQ(r.error, 0.0f);
  }
}

// The measuring box spans the finite positions alone, wherever a position
// that is not finite lies (first, inside, last), and the rows' stride.
TEST(SimplifyExact, UnitBoxSpansTheFinitePositions) {
  const std::vector<std::array<float, 3>> finite = {{1, -2, 3}, {-1, 4, 0}, {2, 0, -5}, {0, 1, 1}};
  for (const float bad : {NAN, INFINITY, -INFINITY})
    for (std::size_t at = 0; at <= finite.size(); ++at) {
      SCOPED_TRACE(testing::Message() << bad << " at " << at);
      // Rows of four floats, the fourth a stray value a row's read may take.
      std::vector<float> rows;
      for (std::size_t v = 0; v <= finite.size(); ++v) {
        const std::array<float, 3> p = v == at ? std::array{0.0f, bad, 0.0f} : finite[v - (v > at)];
        rows.insert(rows.end(), {p[0], p[1], p[2], NAN});
      }
      const auto box = detail::unit_box(rows.data(), finite.size() + 1, 4 * sizeof(float));
      EXPECT_EQ(box.lo[0], -1.0f);
      EXPECT_EQ(box.lo[1], -2.0f);
      EXPECT_EQ(box.lo[2], -5.0f);
      EXPECT_EQ(box.scale, 1.0f / 8.0f);  // the side in z, 3 - -5
    }
  std::vector<float> rows;
  for (const auto& p : finite) rows.insert(rows.end(), {p[0], p[1], p[2], NAN});
  const auto all = detail::unit_box(rows.data(), finite.size(), 4 * sizeof(float));
  EXPECT_EQ(all.lo[2], -5.0f);
  EXPECT_EQ(all.scale, 1.0f / 8.0f);
  const float flat[] = {2, 2, 2, 2, 2, 2};
  EXPECT_EQ(detail::unit_box(flat, 2, 3 * sizeof(float)).scale, 1.0f);
}

// Locked vertices are locked positions: locking every border vertex is
// LockBorder, and locking the inner one as well leaves the grid as it is.
TEST(SimplifyExact, VertexLockPinsWhatItMarks) {
  const Grid g = grid2x2();
  unsigned char border[9] = {1, 1, 1, 1, 0, 1, 1, 1, 1};
  EXPECT_EQ(simplify(g, 0, 1.0f, 0, border).indices, simplify(g, 0, 1.0f, kLockBorder).indices);
  unsigned char all[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(simplify(g, 0, 1.0f, 0, all).indices, g.indices);
}

// Prune alone (the grid pinned, the borders locked): a small triangle apart
// from the grid goes whole once the target asks for it, the grid stays as
// it is, and the error is the part's size (the largest distance of its
// vertices from their mean) relative to the extent.
TEST(SimplifyExact, PruneRemovesASmallPartWhole) {
  Grid g = grid2x2();
  g.positions.insert(g.positions.end(), {1.9f, 1.9f, 1.0f, 2.0f, 1.9f, 1.0f, 1.9f, 2.0f, 1.0f});
  g.indices.insert(g.indices.end(), {9, 10, 11});
  const unsigned char grid[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  const Simplified r = simplify(g, 24, 0.1f, kLockBorder | kPrune, grid);
  EXPECT_EQ(r.indices, std::vector<std::uint32_t>(g.indices.begin(), g.indices.begin() + 24));
  // The island's corner (2, 1.9) lies 0.1 sqrt(5) / 3 from its mean, in a
  // box of largest side 2.
  EXPECT_NEAR(r.error, 0.1 * std::sqrt(5.0) / 3 / 2, 1e-6);
  // Without Prune, or under an error below its radius, it stays.
  EXPECT_EQ(simplify(g, 24, 0.1f, kLockBorder, grid).indices, g.indices);
  EXPECT_EQ(simplify(g, 24, 0.03f, kLockBorder | kPrune, grid).indices, g.indices);
}

// Pruning once the collapses end short of the target (here none can: every
// vertex of a lone triangle is on its border, which LockBorder holds): the
// smallest parts up to the limit, each step taking along those within half
// as much again of the smallest's squared size, at the largest size taken.
// A part's size is its vertices' largest distance from their mean.
TEST(SimplifyExact, PruneEndsShortOfTheTargetSmallestPartsFirstInSteps) {
  // Right triangles of these legs beside one of legs 2; the extent is 2.
  const auto size = [](float leg) { return leg * std::sqrt(5.0f) / 3 / 2; };
  struct Case {
    std::vector<float> legs;
    std::size_t target;  // triangles
    float limit;
    std::vector<std::size_t> kept;  // of the small triangles
  };
  const Case cases[] = {
      {{0.1f, 0.11f, 0.2f}, 3, 1.0f, {2}},             // 0.11 within the step of 0.1
      {{0.1f, 0.13f, 0.2f}, 3, 1.0f, {1, 2}},          // 0.13 beyond it
      {{0.1f, 0.13f, 0.2f}, 1, 1.0f, {}},              // a step each
      {{0.1f, 0.11f, 0.2f}, 1, size(0.105f), {1, 2}},  // the limit cuts the step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.legs[1] << ", target " << c.target << ", limit " << c.limit);
    Grid g;
    g.positions = {0, 0, 0, 2, 0, 0, 0, 2, 0};
    g.indices = {0, 1, 2};
    for (std::size_t i = 0; i < c.legs.size(); ++i) {
      const float x = 0.5f * float(i), l = c.legs[i];
      const auto v = std::uint32_t(g.positions.size() / 3);
      g.positions.insert(g.positions.end(), {x, 0.5f, 1, x + l, 0.5f, 1, x, 0.5f + l, 1});
      g.indices.insert(g.indices.end(), {v, v + 1, v + 2});
    }
    std::vector<std::uint32_t> expected = {0, 1, 2};
    float error = 0;
    for (std::size_t i = 0; i < c.legs.size(); ++i)
      if (std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end())
        expected.insert(expected.end(), g.indices.begin() + 3 * (i + 1), g.indices.begin() + 3 * (i + 2));
      else
        error = std::max(error, size(c.legs[i]));
    const Simplified r = simplify(g, 3 * c.target, c.limit, kLockBorder | kPrune);
    EXPECT_EQ(r.indices, expected);
    EXPECT_NEAR(r.error, error, 1e-6);
  }
}

// Pruning while collapsing: a small part goes once the collapses' error
// has grown to its size, a larger one stays when the target is reached
// first, however far below the limit it is; so does a lone part, whose
// result is then that of the run without pruning.
TEST(Simplify, PruneTakesAPartOnceTheErrorReachesItsSize) {
  const TestMesh land = test::terrain(32);
  const TestMesh islands = test::with_island(test::with_island(land, 0.002f), 0.2f);
  const auto parts_of = [&](const std::vector<std::uint32_t>& out) {
    std::set<int> parts;  // 0: the land, 1 and 2: the islands
    const std::size_t island = (islands.vertex_count() - land.vertex_count()) / 2;
    for (const std::uint32_t v : out)
      parts.insert(v < land.vertex_count() ? 0 : 1 + int((v - land.vertex_count()) / island));
    return parts;
  };
  const auto run = [](const TestMesh& m, std::size_t target, unsigned options) {
    std::vector<std::uint32_t> out(m.indices.size());
    float error = -1;
    out.resize(simplify_with_attributes(out.data(), m.indices.data(), m.indices.size(), m.positions.data(),
                                        m.vertex_count(), 12, nullptr, 0, nullptr, 0, nullptr, target, 1.0f,
                                        options, &error));
    return std::pair{out, error};
  };
  const std::size_t target = islands.indices.size() / 4 / 3 * 3;
  const auto [out, error] = run(islands, target, kLockBorder | kPrune);
  EXPECT_LE(out.size(), target);
  EXPECT_EQ(parts_of(out), (std::set<int>{0, 2}));
  EXPECT_LT(error, 0.1f);  // far below the larger island's size
  const TestMesh sphere = test::uv_sphere(24, 12);
  const std::size_t quarter = sphere.indices.size() / 4 / 3 * 3;
  const auto lone = run(sphere, quarter, kLockBorder | kPrune);
  ASSERT_FALSE(lone.first.empty());
  EXPECT_EQ(lone, run(sphere, quarter, kLockBorder));
}

// A flat grid with a vertex at every corner and one value per triangle,
// random and distinct: no move costs any position error, and a value's
// field has no slope, so a permissive collapse sends each wedge without a
// shared edge to the wedge of the position it lands on whose value is
// nearest. One collapse is asked for; every corner it moved must hold the
// nearest value to its triangle's, from all the wedges there. Small, and
// large enough for the wedges to be gathered.
TEST(SimplifyExact, APermissiveCollapseTakesTheNearestWedge) {
  for (const int cells : {4, 54}) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(::testing::Message() << cells << " cells, seed " << seed);
      std::vector<float> positions, values;
      std::vector<std::uint32_t> indices;
      std::uint32_t state = seed;
      const auto random = [&] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24);
      };
      for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
          const float corners[2][3][2] = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
          for (const auto& triangle : corners) {
            const float value = random();
            for (const auto& c : triangle) {
              indices.push_back(std::uint32_t(positions.size() / 3));
              positions.insert(positions.end(), {float(x) + c[0], float(y) + c[1], 0.0f});
              values.push_back(value);
            }
          }
        }
      const float weight = 1.0f;
      std::vector<std::uint32_t> out(indices.size());
      out.resize(simplify_with_attributes(out.data(), indices.data(), indices.size(), positions.data(),
                                          positions.size() / 3, 12, values.data(), 4, &weight, 1, nullptr,
                                          indices.size() - 6, 1.0f, kLockBorder | kPermissive, nullptr));
      ASSERT_EQ(out.size(), indices.size() - 6);
      const auto same_place = [&](std::uint32_t a, std::uint32_t b) {
        return std::equal(&positions[3 * a], &positions[3 * a + 3], &positions[3 * b]);
      };
      std::size_t moved = 0;
      for (std::size_t t = 0; t < out.size(); t += 3) {
        // A corner keeps its vertex or takes one of another triangle; the
        // two that stay name the triangle.
        const std::uint32_t* c = &out[t];
        const std::uint32_t own = c[0] / 3 == c[1] / 3 || c[0] / 3 == c[2] / 3 ? c[0] / 3 : c[1] / 3;
        for (int k = 0; k < 3; ++k) {
          if (c[k] / 3 == own) continue;
          ++moved;
          const float mine = values[3 * own];
          float nearest = INFINITY;
          for (std::uint32_t v = 0; v < positions.size() / 3; ++v)
            if (same_place(v, c[k]) && std::fabs(values[v] - mine) < std::fabs(nearest - mine))
              nearest = values[v];
          EXPECT_EQ(values[c[k]], nearest) << "corner " << t + k;
        }
      }
      EXPECT_EQ(moved, 4u);  // an inner position of six triangles, two of them gone
    }
  }
}

// Mean distance from every point to the nearest kept point: how well the
// kept points cover the cloud.
double coverage(const std::vector<float>& p, const std::vector<std::uint32_t>& kept) {
  double sum = 0;
  const std::size_t n = p.size() / 3;
  for (std::size_t v = 0; v < n; ++v) {
    double best = INFINITY;
    for (std::uint32_t k : kept) {
      const double dx = p[3 * v] - p[3 * k], dy = p[3 * v + 1] - p[3 * k + 1],
                   dz = p[3 * v + 2] - p[3 * k + 2];
      best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    sum += std::sqrt(best);
  }
  return sum / double(n);
}

TEST(SimplifyPointsOracle, KeepsAsManyPointsAndCoversTheCloudAsWell) {
  // Points on the sphere, coloured by hemisphere: the colour weight must
  // keep both colours along the equator.
  const TestMesh sphere = test::uv_sphere(48, 24);
  std::vector<float> colors;
  for (std::size_t v = 0; v < sphere.vertex_count(); ++v) {
    const float c = sphere.positions[3 * v + 1] > 0 ? 1.0f : 0.0f;
    colors.insert(colors.end(), {c, 0.5f, 1 - c});
  }
  const std::size_t targets[] = {50, 300};
  nlohmann::json requests = nlohmann::json::array();
  for (std::size_t target : targets)
    requests.push_back({{"op", "points"},
                        {"positions", sphere.positions},
                        {"colors", colors},
                        {"weight", 1.0},
                        {"target", target}});
  const auto answers = test::ask_reduce_oracle(requests);
  if (!answers) return;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    std::vector<std::uint32_t> kept(targets[i]);
    const std::size_t count = simplify_points(kept.data(), sphere.positions.data(), sphere.vertex_count(), 12,
                                              colors.data(), 12, 1.0f, targets[i]);
    kept.resize(count);
    const std::vector<std::uint32_t> theirs = (*answers)[i]["indices"];
    SCOPED_TRACE(::testing::Message()
                 << "target " << targets[i] << ", ours " << count << ", reference " << theirs.size());
    EXPECT_LE(count, targets[i]);
    EXPECT_GE(10 * count, 7 * theirs.size());
    EXPECT_EQ(std::set<std::uint32_t>(kept.begin(), kept.end()).size(), count);  // no point twice
    EXPECT_LE(coverage(sphere.positions, kept), 1.25 * coverage(sphere.positions, theirs));
    std::set<float> kept_colours;
    for (std::uint32_t k : kept) kept_colours.insert(colors[3 * k]);
    EXPECT_EQ(kept_colours.size(), 2u);
  }
}

// The ladder's runs on one set-up give, index for index and error for
// error, what they gave when these digests were taken: the passes are
// tuned for speed, and no such change may alter a result. Kit props (a
// seam and two poles), a sphere and a faceted terrain (gathered wedges,
// plans kept across passes), at a quarter and a half of their triangles;
// each digest covers the four runs' lengths, errors and indices. Both
// copies of the simplifier give them: the one this processor takes and the
// one for any processor.
TEST(SimplifyExact, ALadderGivesTheResultsItGaveBefore) {
  struct Run {
    float error, next_error, later_error;
    unsigned options;
  };
  const Run ladder[] = {{0.01f, 0.05f, 1.0f, kLockBorder},
                        {0.05f, 0, 1.0f, kLockBorder},
                        {0.2f, 0, 1.0f, kLockBorder | kPermissive},
                        {1.0f, 0, 0, kLockBorder | kPrune | kPermissive}};
  struct Case {
    const char* name;
    TestMesh mesh;
    std::uint64_t quarter, half;
  };
  const Case cases[] = {
      {"kit prop 0", test::turned_prop(0), 0x690f13e7b42ecdcbull, 0x858cf626c275ddf4ull},
      {"kit prop 1", test::turned_prop(1), 0x872f075241abe730ull, 0x21224a49a5b36a08ull},
      {"kit prop 2", test::turned_prop(2), 0xae760fde85d120ffull, 0x3975a8f93334ae0bull},
      {"kit prop 3", test::turned_prop(3), 0xb58e9ad1023010d2ull, 0x4fcfcdc9e4844ebcull},
      {"kit prop 5", test::turned_prop(5), 0x5918369aaf521c82ull, 0x409dc034687182cdull},
      {"kit prop 7", test::turned_prop(7), 0x2d67d2f52e5de973ull, 0xd6b164b73acc6b46ull},
      {"kit prop 11", test::turned_prop(11), 0x1a0c9dcaa430c1b8ull, 0x5b1fe9c85ee194e2ull},
      {"kit prop 42", test::turned_prop(42), 0x1b06223b59cbea13ull, 0x184ab2f45a5d4fdfull},
      {"sphere", test::uv_sphere(24, 12), 0x858b1a84490ee354ull, 0x0597521cfd190afdull},
      {"faceted terrain", test::faceted(test::terrain(24)), 0x7ba12786ebbc830bull, 0x587a8af1409f71a7ull}};
  const float weights[] = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestMesh& m = c.mesh;
    const AttributeStream streams[] = {{m.normals.data(), 12, 3, weights}, {m.uvs.data(), 8, 2, weights + 3}};
    // Position groups handed in, as the weld finds them, give the same.
    const std::vector<std::uint32_t> groups = test::position_groups(m.positions.data(), m.vertex_count());
    for (const auto& [share, expected, given, portable] :
         {std::tuple{0.25, c.quarter, false, false}, std::tuple{0.5, c.half, false, false},
          std::tuple{0.25, c.quarter, true, false}, std::tuple{0.5, c.half, true, false},
          std::tuple{0.25, c.quarter, false, true}, std::tuple{0.5, c.half, true, true}}) {
      MeshSimplification mesh(
          m.positions.data(), m.vertex_count(), 12, streams, nullptr,
          given ? std::span<const std::uint32_t>(groups) : std::span<const std::uint32_t>());
      if (portable) detail::run_portably(mesh);
      const std::size_t target = 3 * std::size_t(double(m.indices.size() / 3) * share);
      std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the words' bytes
      const auto mix = [&](std::uint32_t x) {
        for (int b = 0; b < 4; ++b) digest = (digest ^ ((x >> (8 * b)) & 0xff)) * 1099511628211ull;
      };
      for (const Run& run : ladder) {
        std::vector<std::uint32_t> indices = m.indices;
        float error = -1;
        indices.resize(mesh.run(indices.data(), indices.data(), indices.size(), target, run.error,
                                run.options, &error, run.next_error, run.later_error));
        std::uint32_t error_bits;
        std::memcpy(&error_bits, &error, sizeof error_bits);
        mix(std::uint32_t(indices.size())), mix(error_bits);
        for (const std::uint32_t v : indices) mix(v);
      }
      EXPECT_EQ(digest, expected) << "at " << share << (given ? ", groups given" : "")
                                  << (portable ? ", portable copy" : "");
    }
  }
}

}  // namespace
}  // namespace rovuvirod::scene::simplify

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "reduce/meshopt_calls.h"
#include "reduce/reduce.h"
#include "reduce_test_util.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::reduce {
namespace {

using ::testing::ElementsAre;

// Two triangles over a quad whose diagonal vertices are listed twice
// (vertices 4 and 5 repeat 2 and 0), with UVs and one morph target.
Primitive doubled_quad() {
  Primitive p;
  p.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 0}};
  p.uv_sets = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}, {0, 0}}};
  MorphTarget t;
  t.positions = std::vector<Vec3f>(6, Vec3f{0, 0, 1});
  p.morph_targets.push_back(t);
  p.indices = {0, 1, 2, 5, 4, 3};
  return p;
}

// The driver's weld, which first checks whether there is anything to weld,
// ends where the plain one does.
constexpr std::pair<const char*, void (*)(Primitive&)> kWelds[] = {{"weld_vertices", weld_vertices},
                                                                   {"weld_step", weld_step}};

// Every per-vertex list and the indices as `want` has them.
void expect_same_lists(const Primitive& got, const Primitive& want) {
  EXPECT_EQ(got.positions, want.positions);
  EXPECT_EQ(got.normals, want.normals);
  EXPECT_EQ(got.tangents, want.tangents);
  EXPECT_EQ(got.uv_sets, want.uv_sets);
  EXPECT_EQ(got.colours, want.colours);
  ASSERT_EQ(got.morph_targets.size(), want.morph_targets.size());
  for (std::size_t t = 0; t < got.morph_targets.size(); ++t)
    EXPECT_EQ(got.morph_targets[t].positions, want.morph_targets[t].positions) << "target " << t;
  EXPECT_EQ(got.indices, want.indices);
}

TEST(Weld, MergesVerticesEqualInEveryList) {
  struct Case {
    const char* what;
    void (*change)(Primitive&);
    std::size_t vertices;
  };
  const Case cases[] = {
      {"identical copies weld", [](Primitive&) {}, 4},
      {"another UV keeps them apart",
       [](Primitive& p) {
         p.uv_sets[0][4] = {0.5f, 1};
       },
       5},
      {"another morph delta keeps them apart",
       [](Primitive& p) {
         (*p.morph_targets[0].positions)[5] = {0, 0, 2};
       },
       5},
      {"an unreferenced vertex goes",
       [](Primitive& p) {
         p.indices = {0, 1, 2};
       },
       3},
  };
  for (const auto& [weld_name, weld] : kWelds) {
    SCOPED_TRACE(weld_name);
    for (const Case& c : cases) {
      Primitive p = doubled_quad();
      c.change(p);
      weld(p);
      EXPECT_EQ(p.positions.size(), c.vertices) << c.what;
      EXPECT_EQ(p.uv_sets[0].size(), c.vertices) << c.what;
      EXPECT_EQ(p.morph_targets[0].positions->size(), c.vertices) << c.what;
      for (std::uint32_t i : p.indices) ASSERT_LT(i, c.vertices) << c.what;
    }
    Primitive p = doubled_quad();
    weld(p);
    EXPECT_THAT(p.indices, ElementsAre(0, 1, 2, 0, 2, 3));  // first-use order
    EXPECT_EQ(p.positions[3], (Vec3f{0, 1, 0}));
  }
}

TEST(Weld, LeavesDistinctReferencedVerticesAlone) {
  for (const auto& [weld_name, weld] : kWelds) {
    SCOPED_TRACE(weld_name);
    Primitive p = test::box_primitive({0, 0, 0}, {1, 1, 1});
    std::reverse(p.positions.begin(), p.positions.end());  // not in first-use order
    const Primitive before = p;
    weld(p);
    EXPECT_EQ(p.positions, before.positions);
    EXPECT_EQ(p.indices, before.indices);
    EXPECT_TRUE(p.welded);
  }
}

// Distinct vertices that some triangle leaves unused: the unused ones go
// and the rest are numbered in order of first use, as the library's remap
// numbers them.
TEST(Weld, DropsUnusedDistinctVerticesNumberedByFirstUse) {
  Primitive p = test::box_primitive({0, 0, 0}, {1, 1, 2});
  p.indices = {4, 7, 6, 0, 2, 3};  // 1 and 5 unused
  std::vector<Vec3f> expected;
  for (std::uint32_t v : p.indices) expected.push_back(p.positions[v]);
  for (const auto& [weld_name, weld] : kWelds) {
    SCOPED_TRACE(weld_name);
    Primitive q = p;
    weld(q);
    EXPECT_EQ(q.positions, expected);
    EXPECT_THAT(q.indices, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_TRUE(q.welded);
  }
}

// Distinct vertices, every seventh unused and one unused copy of a used
// one, on either side of the size up to which the weld's table stays
// cached: the weld ends as the library's remap and remap_vertices do.
TEST(Weld, DropsUnusedVerticesAsTheLibraryDoesAtAnySize) {
  for (const std::uint32_t n : {40u, 2048u, 2049u, 20000u})
    for (const bool colours : {false, true}) {  // the usual lists, or another set
      SCOPED_TRACE(testing::Message() << n << " vertices" << (colours ? ", colours" : ""));
      Primitive p;
      p.normals.emplace();
      p.uv_sets.resize(1);
      if (colours) p.colours.emplace();
      for (std::uint32_t v = 0; v < n; ++v) {
        p.positions.push_back({float(v % 101), float(v / 101), 0.0f});
        p.normals->push_back({0.0f, 0.0f, 1.0f});
        p.uv_sets[0].push_back({float(v % 7) / 7, 0.5f});
        if (colours) p.colours->push_back({1.0f, 0.5f, 0.25f, 1.0f});
      }
      const std::uint32_t copy = 7;  // unused, as vertex 8 is
      p.positions[copy] = p.positions[8];
      p.uv_sets[0][copy] = p.uv_sets[0][8];
      for (std::uint32_t i = 0; i < 3 * n; ++i) {
        const std::uint32_t v = (i * 2654435761u) % n;
        p.indices.push_back(v % 7 == 0 ? (v + 1) % n : v);
      }
      std::vector<std::uint32_t> remap(n);
      std::vector<meshopt::Stream> streams = {{p.positions.data(), sizeof(Vec3f)},
                                              {p.normals->data(), sizeof(Vec3f)},
                                              {p.uv_sets[0].data(), sizeof(Vec2f)}};
      if (colours) streams.push_back({p.colours->data(), sizeof(Vec4f)});
      const std::size_t unique = meshopt::vertex_remap(remap, p.indices, streams);
      Primitive expected = p;
      remap_vertices(expected, remap, n, unique);
      ASSERT_LT(unique, n);
      for (const auto& [weld_name, weld] : kWelds) {
        SCOPED_TRACE(weld_name);
        Primitive q = p;
        weld(q);
        expect_same_lists(q, expected);
        EXPECT_TRUE(q.welded);
      }
    }
}

TEST(Weld, ComparesMoreStreamsThanTheLibraryTakesAtOnce) {
  // Positions plus six targets of three delta lists: 19 streams.
  Primitive p = doubled_quad();
  p.morph_targets.assign(6, MorphTarget{});
  for (MorphTarget& t : p.morph_targets) {
    t.positions = std::vector<Vec3f>(6, Vec3f{0, 0, 1});
    t.normals = std::vector<Vec3f>(6, Vec3f{0, 1, 0});
    t.tangents = std::vector<Vec3f>(6, Vec3f{1, 0, 0});
  }
  p.uv_sets.clear();
  Primitive split = p;
  (*split.morph_targets[5].tangents)[4] = {0, 0, 1};  // only the last stream differs
  weld_vertices(p);
  weld_vertices(split);
  EXPECT_EQ(p.positions.size(), 4u);
  EXPECT_EQ(split.positions.size(), 5u);
  EXPECT_EQ((*split.morph_targets[5].tangents)[split.indices[4]], (Vec3f{0, 0, 1}));
}

// Many corners of few places, used in a scattered order, some twice and
// some not at all, with copies apart only in one bit of one word (each
// word of each list in turn) or in the sign of a zero: the weld numbers
// and gathers them as the library's remap and remap_vertices do,
// whichever of the usual sets of lists the primitive carries (each
// compared in a form of its own) or another.
TEST(Weld, NumbersAsTheLibraryDoesOnALargeMeshOfCopies) {
  struct Lists {
    const char* what;
    bool normals, uvs, colours, more;  // more: tangents, a second UV set, morph deltas
  };
  const Lists cases[] = {
      {"positions", false, false, false, false},
      {"positions and UVs", false, true, false, false},
      {"positions and normals", true, false, false, false},
      {"positions, normals and UVs", true, true, false, false},
      {"positions, normals, UVs and colours", true, true, true, false},
      {"every kind of list", true, true, true, true},
  };
  constexpr std::uint32_t kPlaces = 1500, kCorners = 12000;
  for (const Lists& lists : cases) {
    SCOPED_TRACE(lists.what);
    Primitive p;
    if (lists.normals) p.normals.emplace();
    if (lists.uvs) p.uv_sets.resize(1);
    if (lists.colours) p.colours.emplace();
    if (lists.more) {
      p.tangents.emplace();
      p.uv_sets.resize(2);
      p.morph_targets.resize(1);
      p.morph_targets[0].positions.emplace();
    }
    for (std::uint32_t c = 0; c < kCorners; ++c) {
      const std::uint32_t place = (c * 7919u) % kPlaces;
      p.positions.push_back({float(place % 40), c % 97 == 0 ? -0.0f : 0.0f, float(place / 40)});
      if (lists.normals) p.normals->push_back({0.0f, 0.6f, float(place % 3) * 0.25f});
      if (lists.uvs) p.uv_sets[0].push_back({float(place) / kPlaces, 0.5f});
      if (lists.colours) p.colours->push_back({1.0f, 0.5f, float(place % 7) / 7, 1.0f});
      if (lists.more) {
        p.tangents->push_back({1.0f, 0.0f, float(place % 5) * 0.125f, 1.0f});
        p.uv_sets[1].push_back({0.25f, float(place % 11) / 11});
        p.morph_targets[0].positions->push_back({0.0f, float(place % 13) * 0.5f, 0.0f});
      }
    }
    std::vector<float*> words;
    for (std::uint32_t c = 0; c < kCorners; c += 89) {
      words.clear();
      for (float& x : p.positions[c]) words.push_back(&x);
      if (lists.normals)
        for (float& x : (*p.normals)[c]) words.push_back(&x);
      if (lists.more)
        for (float& x : (*p.tangents)[c]) words.push_back(&x);
      for (auto& set : p.uv_sets)
        for (float& x : set[c]) words.push_back(&x);
      if (lists.colours)
        for (float& x : (*p.colours)[c]) words.push_back(&x);
      if (lists.more)
        for (float& x : (*p.morph_targets[0].positions)[c]) words.push_back(&x);
      float* x = words[(c / 89) % words.size()];
      std::uint32_t bits;
      std::memcpy(&bits, x, sizeof bits);
      bits ^= 1;  // the last bit
      std::memcpy(x, &bits, sizeof bits);
    }
    for (std::uint32_t i = 0; i < 3 * kCorners; ++i) {
      const std::uint32_t c = (i * 2654435761u) % kCorners;
      p.indices.push_back(c % 5 == 0 ? (c + 1) % kCorners : c);  // every fifth corner unused
    }
    std::vector<std::uint32_t> remap(kCorners);
    std::vector<meshopt::Stream> streams = {{p.positions.data(), sizeof(Vec3f)}};
    if (lists.normals) streams.push_back({p.normals->data(), sizeof(Vec3f)});
    if (lists.more) streams.push_back({p.tangents->data(), sizeof(Vec4f)});
    for (const auto& set : p.uv_sets) streams.push_back({set.data(), sizeof(Vec2f)});
    if (lists.colours) streams.push_back({p.colours->data(), sizeof(Vec4f)});
    if (lists.more) streams.push_back({p.morph_targets[0].positions->data(), sizeof(Vec3f)});
    const std::size_t unique = meshopt::vertex_remap(remap, p.indices, streams);
    Primitive expected = p;
    remap_vertices(expected, remap, kCorners, unique);
    ASSERT_LT(unique, kCorners / 2);
    for (const auto& [weld_name, weld] : kWelds) {
      SCOPED_TRACE(weld_name);
      Primitive q = p;
      weld(q);
      expect_same_lists(q, expected);
    }
  }
}

// Welding marks the primitive; whatever moves its vertices afterwards takes
// the mark off, and only then does the reducer weld it again.
TEST(Weld, TheMarkLastsUntilTheListsChange) {
  Primitive p = doubled_quad();
  weld_vertices(p);
  EXPECT_TRUE(p.welded);
  const std::vector<std::uint32_t> same = {0, 1, 2, 3};
  const struct {
    const char* what;
    void (*change)(Primitive&, std::span<const std::uint32_t>);
  } changes[] = {
      {"remap", [](Primitive& q, std::span<const std::uint32_t> r) { remap_vertices(q, r, 4, 4); }},
      {"expand", [](Primitive& q, std::span<const std::uint32_t> r) { expand_by_indices(q, r); }},
  };
  for (const auto& c : changes) {
    Primitive q = p;
    c.change(q, same);
    EXPECT_FALSE(q.welded) << c.what;
  }

  // The reducer trusts the mark: a marked primitive is not welded again
  // (here a false mark keeps its two copies), an unmarked one is.
  job::Budgets budgets;
  budgets.triangles = budgets.vertices = budgets.points = budgets.splats = 1000;
  for (const bool marked : {true, false}) {
    Primitive q = doubled_quad();
    q.welded = marked;
    Scene s = test::mesh_scene({q});
    job::ConversionContext ctx;
    reduce_scene(s, job::Recipe::device, budgets, ctx);
    EXPECT_EQ(s.meshes[0].primitives[0].positions.size(), marked ? 6u : 4u) << marked;
  }
}

// The driver's weld of a small primitive ends as the plain one does and
// hands on the groups of the positions it leaves, numbered as it leaves
// them: none where it merges, or where one position has more vertices than
// it compares.
TEST(Weld, TheDriversWeldFindsThePositionGroupsOfWhatItLeaves) {
  // Two triangles on the same corners apart by their UVs, the second's
  // first corner at -0, listed first.
  Primitive wedges;
  wedges.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-0.0f, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  wedges.uv_sets = {{{0, 0}, {1, 0}, {0, 1}, {0.5f, 0}, {1, 0.5f}, {0, 0.5f}}};
  wedges.indices = {3, 4, 5, 0, 1, 2};
  struct Case {
    const char* what;
    Primitive p;
    bool found;
  };
  Primitive unused = wedges;
  unused.indices = {4, 5, 3, 2, 0, 1};
  unused.positions.push_back({0, 0, 0}), unused.uv_sets[0].push_back({0.25f, 0});
  Primitive merged = wedges;  // -0 and 0 stay apart in the weld: the second corner merges
  merged.uv_sets[0][3] = {0, 0}, merged.uv_sets[0][4] = {1, 0};
  Primitive fan = wedges;
  for (std::uint32_t k = 0; k < 40; ++k) {
    const auto v = std::uint32_t(fan.positions.size());
    fan.positions.insert(fan.positions.end(), {{0, 0, 0}, {1, 0, float(k + 1)}, {0, 1, float(k + 1)}});
    fan.uv_sets[0].insert(fan.uv_sets[0].end(), {{float(k + 1), 0}, {0, 0}, {0, 0}});
    fan.indices.insert(fan.indices.end(), {v, v + 1, v + 2});
  }
  const Case cases[] = {
      {"all used, first used out of order", wedges, true},
      {"an unused vertex dropped", unused, true},
      {"a vertex merged", merged, false},
      {"a position of more vertices than compared", fan, false},
      {"a turned prop", test::to_primitive(test::turned_prop(3)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Primitive want = c.p;
    weld_step(want);
    Primitive p = c.p;
    std::vector<std::uint32_t> groups = {7};  // appended after what is there
    EXPECT_EQ(weld_step(p, groups), c.found);
    expect_same_lists(p, want);
    EXPECT_EQ(p.welded, want.welded);
    std::vector<std::uint32_t> found(groups.begin() + 1, groups.end());
    EXPECT_EQ(groups[0], 7u);
    if (c.found)
      EXPECT_EQ(found, test::position_groups(p.positions[0].data(), p.positions.size()));
    else
      EXPECT_TRUE(found.empty());
  }
}

// A flat-shaded primitive's weld, told from its surface's, ends where the
// driver's plain weld does; the surface it hands on welds as the surface
// without normals would. Its corners are apart only by their normals,
// unless a face's corners are copied or a corner is left unused, or a
// cone's apex holds more corners than the surface's weld compares.
TEST(Weld, AFlatShadedPrimitiveWeldsAsItsSurface) {
  struct Case {
    const char* what;
    void (*change)(Primitive&);
    bool surface;
  };
  const Case cases[] = {
      {"as made", [](Primitive&) {}, true},
      {"a face copied, corners and all",
       [](Primitive& p) {
         for (int k = 0; k < 3; ++k) {
           const std::uint32_t v = p.indices[k];
           p.indices.push_back(std::uint32_t(p.positions.size()));
           p.positions.push_back(p.positions[v]);
           p.normals->push_back((*p.normals)[v]);
           p.uv_sets[0].push_back(p.uv_sets[0][v]);
         }
       },
       false},
      {"a face listed twice",
       [](Primitive& p) {
         p.indices.insert(p.indices.end(), {0, 1, 2});
       },
       true},
      {"an unused corner",
       [](Primitive& p) {
         p.positions.push_back({2, 2, 2});
         p.normals->push_back({0, 0, 1});
         p.uv_sets[0].push_back({2, 2});
       },
       false},
      {"a cone of 40 faces",
       [](Primitive& p) {
         p = Primitive{};
         p.normals.emplace();
         p.uv_sets.resize(1);
         for (int f = 0; f < 40; ++f) {
           const Vec3f corners[3] = {{0, 0, 1},
                                     {std::cos(f * 0.157f), std::sin(f * 0.157f), 0},
                                     {std::cos((f + 1) * 0.157f), std::sin((f + 1) * 0.157f), 0}};
           const Vec3f n = *face_normal(corners[0], corners[1], corners[2]);
           for (const Vec3f& c : corners) {
             p.indices.push_back(std::uint32_t(p.positions.size()));
             p.positions.push_back(c);
             p.normals->push_back(n);
             p.uv_sets[0].push_back({c[0], c[1]});
           }
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Primitive p = test::to_primitive(test::faceted(test::terrain(6)));
    c.change(p);
    ASSERT_TRUE(flat_shaded(p));
    Primitive want = p;
    weld_step(want);
    std::optional<FlatSurface> surface = weld_flat_step(p);
    expect_same_lists(p, want);
    EXPECT_EQ(p.welded, want.welded);
    ASSERT_EQ(surface.has_value(), c.surface);
    if (!surface) continue;
    EXPECT_EQ(surface->primitive, &p);
    Primitive surface_alone = p;
    surface_alone.normals.reset();
    weld_vertices(surface_alone);
    ASSERT_LT(surface_alone.positions.size(), p.positions.size());
    surface->primitive = &want;
    weld_surface(want, *surface);
    expect_same_lists(want, surface_alone);
    EXPECT_EQ(want.welded, surface_alone.welded);
    EXPECT_TRUE(surface->remap.empty());
  }
}

TEST(Remap, PermutesEveryListAndRewritesIndices) {
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.colours = {{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}}};
  const std::uint32_t remap[] = {2, 0, 1};
  remap_vertices(p, remap, 3, 3);
  EXPECT_THAT(p.positions, ElementsAre(Vec3f{1, 0, 0}, Vec3f{0, 1, 0}, Vec3f{0, 0, 0}));
  EXPECT_EQ((*p.colours)[2], (Vec4f{1, 0, 0, 1}));
  EXPECT_THAT(p.indices, ElementsAre(2, 0, 1));

  // Dropped vertices vanish; a slot nothing maps to stays zero.
  Primitive q = test::points_primitive({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  const std::uint32_t shrink[] = {kDropped, 1, kDropped};
  remap_vertices(q, shrink, 3, 2);
  EXPECT_THAT(q.positions, ElementsAre(Vec3f{0, 0, 0}, Vec3f{2, 2, 2}));

  // Of old vertices sharing a number, the later one's values stay.
  Primitive r = test::points_primitive({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  const std::uint32_t shared[] = {1, 0, 1};
  remap_vertices(r, shared, 3, 2);
  EXPECT_THAT(r.positions, ElementsAre(Vec3f{2, 2, 2}, Vec3f{3, 3, 3}));

  // Every index of a longer list, the ones past a multiple of four too.
  Primitive t = test::points_primitive({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
  t.indices = {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 3};
  const std::uint32_t reverse[] = {3, 2, 1, 0};
  remap_vertices(t, reverse, 4, 4);
  EXPECT_THAT(t.indices, ElementsAre(3, 2, 1, 0, 0, 1, 2, 3, 1, 3, 0));
  EXPECT_THAT(t.positions, ElementsAre(Vec3f{4, 4, 4}, Vec3f{3, 3, 3}, Vec3f{2, 2, 2}, Vec3f{1, 1, 1}));
}

TEST(ListBuilders, SequenceAndRepeat) {
  EXPECT_TRUE(index_sequence(0).empty());
  EXPECT_THAT(index_sequence(5), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(repeat_value({1, 0, 0, 1}, 2), ElementsAre(Vec4f{1, 0, 0, 1}, Vec4f{1, 0, 0, 1}));
  EXPECT_THAT(repeat_value({0, 0, 0, 0}, 3), ElementsAre(Vec4f{}, Vec4f{}, Vec4f{}));
}

TEST(ExpandByIndices, GathersEveryListAndKeepsTheIndexList) {
  Primitive p = doubled_quad();
  const std::vector<std::uint32_t> order = {3, 3, 1};
  expand_by_indices(p, order);
  EXPECT_THAT(p.positions, ElementsAre(Vec3f{0, 1, 0}, Vec3f{0, 1, 0}, Vec3f{1, 0, 0}));
  EXPECT_EQ(p.morph_targets[0].positions->size(), 3u);
  EXPECT_EQ(p.indices.size(), 6u);
  expand_by_indices(p, {});
  EXPECT_TRUE(p.positions.empty() && p.uv_sets[0].empty());
}

// A fan of tens of thousands of triangles around one corner takes the
// linear cache order; either order keeps every triangle and its winding.
TEST(VertexCacheOrder, KeepsEveryTriangleOfAHugeFan) {
  for (const std::uint32_t rim : {1000u, 20000u}) {
    std::vector<std::uint32_t> indices;
    for (std::uint32_t k = 1; k < rim; ++k) indices.insert(indices.end(), {0, k, k + 1});
    const auto canonical = [](std::vector<std::uint32_t> list) {
      std::vector<std::array<std::uint32_t, 3>> tris;
      for (std::size_t t = 0; t < list.size(); t += 3) {
        std::array<std::uint32_t, 3> tri = {list[t], list[t + 1], list[t + 2]};
        std::rotate(tri.begin(), std::min_element(tri.begin(), tri.end()), tri.end());
        tris.push_back(tri);
      }
      std::sort(tris.begin(), tris.end());
      return tris;
    };
    std::vector<std::uint32_t> ordered = indices;
    meshopt::optimize_vertex_cache(ordered, rim + 1);
    EXPECT_EQ(canonical(ordered), canonical(indices)) << rim;
  }
}

}  // namespace
}  // namespace rovuvirod::scene::reduce

/*
 * Checks the STL reader on binary and ASCII files built in memory: detection, the turn from Z-up
 * to Y-up, welding, notes, clustering and refusals. Most tests pass bytes to read_stl, which picks
 * the format; the ASCII syntax failures call read_ascii_stl directly, and number tokens go
 * straight to parse_decimal. Results are compared through two helpers, note_texts for the notes a
 * read leaves in its context and only_primitive for the mesh. Two tests work from an independent
 * source: one welds the same triangles itself, the other asks the admesh tool.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alloc/ceiling_allocator.h"
#include "reader_fixtures.h"
#include "reduce/reduce.h"
#include "rovuvirod/testing/oracle.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;
using ply::parse_decimal;
using test::as_bytes;
using test::StlFacet;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

StlFacet facet(Vec3f a, Vec3f b, Vec3f c, std::uint16_t attribute = 0) {
  return {{a, b, c}, attribute};
}

// Two triangles with a common edge from (1, 2, 3) to (1, 5, 3): six corners, four of them
// distinct. The first vertex is away from zero, so a translation left out or applied twice shows
// up.
const std::vector<StlFacet> kTwo = {facet({1, 2, 3}, {4, 2, 3}, {1, 5, 3}),
                                    facet({1, 2, 3}, {1, 5, 3}, {1, 2, 9})};

// Renders notes as "code: detail", with nothing after the colon where a note has no detail.
// Comparing the whole list also fixes the order and catches an unexpected extra note.
std::vector<std::string> note_texts(const job::ConversionContext& ctx) {
  std::vector<std::string> out;
  for (const auto& n : ctx.notes)
    out.push_back(std::string(job::name(n.code)) + ": " + n.detail.value_or(""));
  return out;
}

// Uses at(), so a scene without a mesh throws and fails the test instead of reading out of range.
// The reference points into the scene, which must outlive it.
const Primitive& only_primitive(const Scene& s) {
  return s.meshes.at(0).primitives.at(0);
}

TEST(Stl, BinaryTurnsZUpIntoYUpRelativeToTheFirstVertex) {
  const Bytes file = test::binary_stl(kTwo);
  job::ConversionContext ctx;
  const auto scene = read_stl(file, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  EXPECT_EQ(scene->up_axis, Axis::pos_z);
  // STL has no field for an up axis or a unit, so the axis is marked as assumed, and the scale
  // stays empty below.
  EXPECT_EQ(scene->up_axis_provenance, Provenance::assumed);
  EXPECT_EQ(scene->basis, kZUpBasis);
  EXPECT_FALSE(scene->meters_per_unit);
  // (1, 2, 3) is read as (1, 3, -2) and becomes the node's translation.
  EXPECT_EQ(scene->nodes.at(0).translation, (Vec3d{1, 3, -2}));
  // The two triangles share two corners, welded as the file is read.
  const Primitive& p = only_primitive(*scene);
  ASSERT_EQ(p.positions.size(), 4u);
  EXPECT_EQ(p.positions[0], (Vec3f{0, 0, 0}));
  EXPECT_EQ(p.positions[1], (Vec3f{3, 0, 0}));  // (4, 3, -2) - origin
  EXPECT_EQ(p.positions[3], (Vec3f{0, 6, 0}));  // (1, 9, -2) - origin
  // Indices follow first use: the second triangle reuses corner 0 and corner 2, which is (1, 5,
  // 3), and adds only (1, 2, 9) as number 3.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_TRUE(p.welded);
  EXPECT_FALSE(p.points);
  EXPECT_FALSE(p.normals);
  EXPECT_TRUE(ctx.notes.empty());
}

// A length of exactly 84 + 50 * N for the header's own N decides for binary before the text is
// looked at. Otherwise `solid` with a `facet` means ASCII, and a length that fits some other whole
// number of triangles is read as binary, with the length believed over the header and a note about
// the difference. What fits none of these is declined, not called corrupt.
TEST(Stl, Detection) {
  const std::string ascii =
      test::ascii_stl(std::vector<std::vector<Vec3f>>{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
  // An ASCII text that happens to be 84 + 50 N bytes long for its own N.
  std::string accidental = "solid x\nfacet" + std::string(67, ' ');
  // The explicit length is needed, as the string would otherwise end at the first zero byte.
  accidental += std::string("\x02\0\0\0", 4);
  accidental += std::string(100, ' ');
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::string> refusal;  // declined unsupported_container, or read
    std::size_t triangles = 0;
    std::vector<std::string> notes{};
  } cases[] = {
      {"EBU subtitle", Bytes{'8', '5', '0', 'S', 'T', 'L', '3', '0', '.', '0', '1', 0},
       "EBU Tech 3264 subtitle file, not a mesh"},
      {"ASCII", Bytes(ascii.begin(), ascii.end()), std::nullopt, 1},
      {"byte-order mark",
       [&] {
         // The mark puts three bytes before `solid`, which detection has to skip.
         const std::string t = "\xEF\xBB\xBF" + ascii;
         return Bytes(t.begin(), t.end());
       }(),
       std::nullopt, 1},
      {"exact binary length wins over ASCII", Bytes(accidental.begin(), accidental.end()), std::nullopt, 2},
      {"SOLID in capitals is no ASCII",
       [] {
         // At 27 bytes this is too short for a binary header, so the spelling of the first word
         // alone decides. Later keywords may be in any case, as AsciiGrammar shows.
         std::string t = "SOLID x\nfacet normal 0 0 1\n";
         return Bytes(t.begin(), t.end());
       }(),
       "not a recognized STL: neither 84 + 50·N bytes nor ASCII"},
      {"header says 5, length holds 3",
       test::binary_stl(std::vector<StlFacet>(3, kTwo[0]), 5),
       std::nullopt,
       3,
       {"stl_truncated: header declares 5 triangles; the length holds 3"}},
      {"header says 2, length holds 3",
       test::binary_stl(std::vector<StlFacet>(3, kTwo[0]), 2),
       std::nullopt,
       3,
       {"stl_count_recomputed: header declares 2 triangles; the length holds 3"}},
      {"solid without facet read as binary",
       test::binary_stl(kTwo, 9, "solid but binary"),
       std::nullopt,
       2,
       {"stl_truncated: header declares 9 triangles; the length holds 2"}},
      {"empty binary", test::binary_stl({}), std::nullopt, 0},
      {"neither", Bytes(100, 'x'), "not a recognized STL: neither 84 + 50·N bytes nor ASCII"},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto scene = read_stl(c.file, ctx);
    if (c.refusal) {
      ASSERT_FALSE(scene) << c.name;
      EXPECT_EQ(scene.error(), DecodeFailure::declined(RefusalReason::unsupported_container, *c.refusal))
          << c.name;
      // A refused read holds an error and no scene, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(scene) << c.name << ": " << scene.error().text;
    // Counts indices, not positions: welding may merge corners but leaves three indices a
    // triangle.
    EXPECT_EQ(only_primitive(*scene).indices.size(), 3 * c.triangles) << c.name;
    EXPECT_EQ(note_texts(ctx), c.notes) << c.name;
  }
}

TEST(Stl, NonFiniteTrianglesAndColourNotes) {
  // The bad triangles stand first and last, so the reader must neither take its origin from the
  // first one nor stop at it. Both have the top attribute bit set, the mark of a VisCAM/SolidView
  // colour, while the good one has attribute 0.
  std::vector<StlFacet> facets = {
      facet({kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0x8000), kTwo[0],
      facet({0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<float>::infinity(), 0}, 0x8001)};
  job::ConversionContext ctx;
  auto scene = read_stl(test::binary_stl(facets), ctx);
  ASSERT_TRUE(scene);
  EXPECT_EQ(only_primitive(*scene).positions.size(), 3u);
  // The origin is the first vertex of the first kept triangle.
  EXPECT_EQ(scene->nodes[0].translation, (Vec3d{1, 3, -2}));
  // The colour count is 2 although both coloured triangles are dropped, so attributes are counted
  // before the finite check removes a triangle.
  EXPECT_EQ(
      note_texts(ctx),
      (std::vector<std::string>{"stl_colour_ignored: 2 VisCAM/SolidView facet colors ignored",
                                "non_finite_dropped: 2 triangles with NaN or infinite coordinates dropped"}));
  EXPECT_EQ(ctx.notes[0].category, FeatureCategory::unsupported);
  EXPECT_EQ(ctx.notes[1].category, FeatureCategory::excluded);

  job::ConversionContext header_ctx;
  ASSERT_TRUE(
      read_stl(test::binary_stl(facets, std::nullopt, "made by x COLOR=\x10\x20\x30\xFF"), header_ctx));
  EXPECT_EQ(note_texts(header_ctx)[0], "stl_colour_ignored: Materialise COLOR= header colors ignored");
  // The second note is the one on dropped triangles: with COLOR= in the header, the facet
  // attributes bring no colour note of their own.
  EXPECT_EQ(header_ctx.notes.size(), 2u);
}

// Both solids end up in one primitive, relative to the first vertex of the first solid. The last
// facet has only two vertices; it gives no triangle and no note, since a fan of n vertices yields
// n - 2 triangles.
TEST(Stl, AsciiGrammar) {
  // No normal line, four vertices: the fan (P1, P2, P3), (P1, P3, P4); two
  // solids one after the other, keywords in any case.
  const std::string text =
      "solid one\n facet\n  OUTER Loop\n   vertex 1 2 3\n   vertex 2 2 3\n   Vertex 2 3 3\n   vertex 1 3 3\n"
      "  endloop\n EndFacet\nendsolid one trailing words\n"
      "solid two\nfacet normal 0 0 1 outer loop vertex 0 0 0 vertex 1e1 0 0 vertex 0 -1.5 0 endloop "
      "endfacet\n"
      "facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 endloop endfacet\n"
      "endsolid\n";
  job::ConversionContext ctx;
  const auto scene = read_stl(as_bytes(text), ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  const Primitive& p = only_primitive(*scene);
  ASSERT_EQ(p.positions.size(), 7u);  // P1 and P3 are shared by the fan
  EXPECT_EQ(scene->nodes[0].translation, (Vec3d{1, 3, -2}));
  // The quad becomes 0 1 2 and 0 2 3; the triangle of the second solid shares no corner with it
  // and takes 4, 5, 6.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.positions[2], (Vec3f{1, 0, -1}));  // P3 = (2, 3, 3) -> (2, 3, -3)
  EXPECT_EQ(p.positions[3], (Vec3f{0, 0, -1}));  // P4 = (1, 3, 3) -> (1, 3, -3)
  EXPECT_EQ(p.positions[5], (Vec3f{9, -3, 2}));  // (10, 0, 0) - (1, 3, -2)
  EXPECT_TRUE(ctx.notes.empty());
}

// The reader welds in blocks as it reads and once more at the end; the mesh
// must be the whole soup welded at once: corners merged only where every
// bit agrees (+0 and -0 stay apart), numbered in order of first use, also
// where a corner recurs blocks later.
TEST(Stl, ReadsTheSoupWelded) {
  // 120 * 100 cells of two triangles each. The count has to stay above the reader's block size
  // twice over, or the merging across blocks is not exercised.
  constexpr int kColumns = 120, kRows = 100;  // 24,000 triangles, past two blocks
  // Coordinates are multiples of 1/8 and exact as floats, so a corner computed from neighbouring
  // cells has the same bits each time.
  auto corner = [](int x, int y) { return Vec3f{0.25f * x, 0.5f * y, 0.125f * float((x * 7 + y * 3) % 5)}; };
  std::vector<std::array<Vec3f, 3>> soup;
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kColumns; ++x) {
      soup.push_back({corner(x, y), corner(x + 1, y), corner(x + 1, y + 1)});
      soup.push_back({corner(x, y), corner(x + 1, y + 1), corner(x, y + 1)});
    }
  soup.push_back(soup[0]);                                           // the first corners, blocks later
  // The origin is +0 in x, and -0 - (+0) stays -0, so the sign survives the subtraction and this
  // corner must not merge with corner 0.
  soup.push_back({Vec3f{-0.0f, 0, 0}, corner(3, 0), corner(0, 1)});  // -0 beside the origin's +0
  std::vector<StlFacet> facets;
  std::vector<std::vector<Vec3f>> ascii_facets;
  for (const auto& t : soup) {
    facets.push_back({t});
    ascii_facets.push_back({t[0], t[1], t[2]});
  }

  // What the soup path gives before welding: corners relative to the first, as f32.
  Primitive expected;
  // The turn to Y-up is (x, y, z) -> (x, z, -y). The subtraction runs in double and is rounded to
  // float once, at the end; the bits compared below depend on that order.
  const Vec3d origin{soup[0][0][0], soup[0][0][2], -double(soup[0][0][1])};
  for (const auto& t : soup)
    for (const Vec3f& v : t) {
      const Vec3d y_up{v[0], v[2], -double(v[1])};
      expected.positions.push_back(
          {float(y_up[0] - origin[0]), float(y_up[1] - origin[1]), float(y_up[2] - origin[2])});
      // The size is taken before the push, so the indices run 0, 1, 2 and so on, one for each
      // unwelded corner.
      expected.indices.push_back(std::uint32_t(expected.indices.size()));
    }
  reduce::weld_vertices(expected);
  // Makes sure the comparison means something: about 12,200 distinct corners stand against 72,006
  // indices, below the fifth (14,401) allowed here.
  ASSERT_LT(expected.positions.size(), expected.indices.size() / 5);

  const std::string ascii = test::ascii_stl(ascii_facets);
  for (const Bytes& file : {test::binary_stl(facets), Bytes(ascii.begin(), ascii.end())}) {
    job::ConversionContext ctx;
    const auto scene = read_stl(file, ctx);
    ASSERT_TRUE(scene) << scene.error().text;
    const Primitive& p = only_primitive(*scene);
    EXPECT_EQ(p.indices, expected.indices);
    ASSERT_EQ(p.positions.size(), expected.positions.size());
    // Compares bytes, because == on floats takes +0 and -0 as equal and would hide a wrong merge.
    EXPECT_EQ(std::memcmp(p.positions.data(), expected.positions.data(), p.positions.size() * sizeof(Vec3f)),
              0);
    EXPECT_TRUE(p.welded);
  }
}

// Calls the ASCII parser directly, so the texts need not pass detection first. Reported offsets
// lie just behind the unexpected word: `solid s` and its newline are 8 bytes and `loops` ends 30
// bytes later, which gives 38. A vertical tab does not separate numbers, so it spoils the token.
// The facet without vertices fails as truncated because the text stops before `endsolid`.
TEST(Stl, AsciiFailures) {
  auto body = [](std::string_view facets) { return "solid s\n" + std::string(facets); };
  struct Case {
    std::string text;
    std::string detail;
  } cases[] = {
      {"solid a endsolid a\nfacet", "ASCII STL: expected `solid`"},
      {body("facet normal 0 0 1 outer"), "ASCII STL: truncated"},
      {body("facet normal 0 0 1 outer loops vertex"), "ASCII STL: expected `loop` at byte 38"},
      {body("facet normal 0 0 1 inner loop"), "ASCII STL: expected `outer loop`"},
      {body("facet outer loop vertex 1 2 x endloop endfacet"), "ASCII STL vertex: not a number"},
      {body("facet outer loop vertex 1 2 1,5 endloop endfacet"), "ASCII STL vertex: not a number"},
      {body("facet outer loop vertex 1 2\x0b"
            "3 endloop endfacet"),
       "ASCII STL vertex: not a number"},
      {body("facet normal 0 0 endfacet"), "ASCII STL normal: not a number"},
      {body("facet outer loop vertex 1 2"), "ASCII STL vertex: truncated"},
      {body("facet outer loop vertex 1 2 3 normal"), "ASCII STL: expected `vertex`"},
      {body("facet outer loop vertex 1 2 3 endloop endsolid"), "ASCII STL: expected `endfacet` at byte 54"},
      {body("facet outer loop endloop endfacet"), "ASCII STL: truncated"},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto scene = read_ascii_stl(as_bytes(c.text), {}, ctx);
    ASSERT_FALSE(scene) << c.text;
    EXPECT_EQ(scene.error(), DecodeFailure::corrupt(c.detail)) << c.text;
  }
}

TEST(Stl, FacetVertexLimit) {
  std::string text = "solid s facet outer loop";
  // 65,537 is 2^16 + 1. The vertices are identical, so the limit has to count them as read, not as
  // welded.
  for (int i = 0; i < 65'537; ++i) text += " vertex 0 0 0";
  text += " endloop endfacet endsolid";
  job::ConversionContext ctx;
  const auto scene = read_ascii_stl(as_bytes(text), {}, ctx);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().text, "ASCII STL: facet with too many vertices");
}

// Hexadecimal and nan(1) are forms the C library's strtod accepts, and this parser must refuse
// them. An overflow such as 1e999 is still a number and becomes infinity, so it is no syntax
// error.
TEST(Stl, NumberTokens) {
  struct Case {
    const char* token;
    std::optional<double> value;
  } cases[] = {{"1e3", 1000},       {"-2.5", -2.5}, {"+.5", 0.5}, {"5.", 5},  {"1E-2", 0.01},
               {"1e999", HUGE_VAL}, {"1,5", {}},    {"e3", {}},   {"1e", {}}, {".", {}},
               {"0x10", {}},        {"nan(1)", {}}, {"--1", {}},  {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.token), c.value) << c.token;
  // Kept out of the table because NaN never equals itself, so a comparison with an expected value
  // would fail.
  for (const char* word : {"inf", "-Infinity", "NaN", "nAn"}) {
    const auto v = parse_decimal(word);
    ASSERT_TRUE(v) << word;
    EXPECT_FALSE(std::isfinite(*v)) << word;
  }
}

TEST(Stl, ClusteredAboveTheThreshold) {
  // A strip of 8 triangles over a 4 x 1 unit area, clustered with a threshold of 4.
  std::vector<StlFacet> facets;
  // Each step adds one unit square as two triangles; neighbours share an edge, which leaves 5 * 2
  // = 10 distinct corners.
  for (int i = 0; i < 4; ++i) {
    const float x = static_cast<float>(i);
    facets.push_back(facet({x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}));
    facets.push_back(facet({x, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}));
  }
  // The ninth triangle must not touch the bounding box: a NaN that got in would spoil the origin
  // and the cell size. It is missing from the counts of 8 below as well.
  facets.push_back(facet({kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  const StlLimits limits{.clustering_threshold = 4};
  job::ConversionContext ctx;
  const auto scene = read_stl(test::binary_stl(facets), ctx, limits);
  ASSERT_TRUE(scene) << scene.error().text;
  // The origin is the box centre: x 0..4, y (file z) 0, z (file -y) -1..0.
  EXPECT_EQ(scene->nodes[0].translation, (Vec3d{2, 0, -0.5}));
  const Primitive& p = only_primitive(*scene);
  EXPECT_EQ(p.indices.size(), 8u * 3);  // cells of 4 / 1732 units keep every corner apart
  EXPECT_EQ(p.positions.size(), 10u);
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.simplifications[0].name, "source");
  EXPECT_EQ(ctx.simplifications[0].mode, "vertex_clustering");
  EXPECT_EQ(ctx.simplifications[0].triangles_before, 8u);
  EXPECT_EQ(ctx.simplifications[0].triangles_after, 8u);
  EXPECT_EQ(note_texts(ctx),
            (std::vector<std::string>{
                "triangles_simplified: 8 triangles clustered to 8 while reading (uniform vertex clustering)",
                "non_finite_dropped: 1 triangles with NaN or infinite coordinates dropped"}));

  // Five triangles exceed the threshold of 4, so this takes the clustering path, where no finite
  // corner means no box to build cells from. That is declined, whereas the empty binary in
  // Detection reads as an empty mesh.
  const std::vector<StlFacet> none(5, facet({kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  job::ConversionContext empty_ctx;
  EXPECT_EQ(read_stl(test::binary_stl(none), empty_ctx, limits).error(),
            DecodeFailure::declined(RefusalReason::no_renderable_geometry, "no finite triangle"));
}

// A pre-count size of 1 byte makes even this short text count its triangles before it is read.
// Both limits are inclusive: 12 triangles pass a ceiling of 12 and are not clustered at a
// threshold of 12. In the last case the default pre-count size is not reached, so neither limit
// acts, though both are exceeded.
TEST(Stl, LongAsciiIsCountedFirst) {
  std::vector<std::vector<Vec3f>> facets;
  // Only the second vertex changes with i, so the other three are shared by all six facets. Four
  // vertices fan into two triangles each.
  for (int i = 0; i < 6; ++i)
    facets.push_back({{0, 0, 0}, {1, 0, static_cast<float>(i)}, {0, 1, 0}, {0, 2, 0}});
  const std::string text = test::ascii_stl(facets);  // 12 fan triangles
  struct Case {
    StlLimits limits;
    std::optional<std::string> refusal;
    bool clustered = false;
  } cases[] = {
      {{.triangle_ceiling = 11, .clustering_threshold = 4, .ascii_precount_bytes = 1},
       "declares 12 triangles, over 11"},
      {{.triangle_ceiling = 12, .clustering_threshold = 4, .ascii_precount_bytes = 1}, std::nullopt, true},
      {{.triangle_ceiling = 12, .clustering_threshold = 12, .ascii_precount_bytes = 1}, std::nullopt, false},
      // Shorter than the pre-count size: one pass, whatever the count.
      {{.triangle_ceiling = 11, .clustering_threshold = 4}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto scene = read_stl(as_bytes(text), ctx, c.limits);
    if (c.refusal) {
      EXPECT_EQ(scene.error(), DecodeFailure::declined(RefusalReason::oversized, *c.refusal));
      continue;
    }
    ASSERT_TRUE(scene) << scene.error().text;
    EXPECT_EQ(ctx.simplifications.size(), c.clustered ? 1u : 0u);
    // Exact counts are checked only without clustering, which is free to merge corners.
    if (!c.clustered) {
      EXPECT_EQ(only_primitive(*scene).indices.size(), 36u);
      EXPECT_EQ(only_primitive(*scene).positions.size(), 9u);  // 3 shared corners and 6 others
    }
  }
}

TEST(Stl, Refusals) {
  job::ConversionContext ctx;
  EXPECT_EQ(read_stl(test::binary_stl(kTwo), ctx, {.triangle_ceiling = 1}).error(),
            DecodeFailure::declined(RefusalReason::oversized, "declares 2 triangles, over 1"));

  // Leaves 40 bytes, while six corners of three floats need 72. The message names 6 elements, the
  // count before welding, so the space is requested for the unwelded corners.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 40);
  const auto refused = read_stl(test::binary_stl(kTwo), ctx);
  // The ceiling applies to the whole process, so it goes back before anything else is checked.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  EXPECT_EQ(refused.error(), DecodeFailure::declined(RefusalReason::oversized,
                                                     "positions: 6 elements exceed the memory limit"));
}

// admesh, an STL tool nobody here wrote, reads the same fixtures: the facet
// count and the bounds it reports must be what this reader finds.
TEST(Stl, AdmeshReadsTheFixturesAlike) {
  const std::string admesh = test_support::find_oracle("admesh");
  // Without the tool the test ends here and counts as passed.
  if (admesh.empty()) return;
  // A tetrahedron (admesh wants at least four facets).
  const Vec3f a{0, 0, 0}, b{2, 0, 0}, c{0, 3, 0}, d{0, 0, 5};
  // The corners run counter-clockwise seen from outside, so the solid is closed and consistently
  // oriented. The first vertex is (0, 0, 0), so positions relative to it equal the file's own
  // coordinates.
  const std::vector<StlFacet> facets = {facet(a, c, b), facet(a, b, d), facet(a, d, c), facet(b, c, d)};
  std::vector<std::vector<Vec3f>> ascii_facets;
  for (const auto& f : facets) ascii_facets.push_back({f.v[0], f.v[1], f.v[2]});
  const Bytes binary = test::binary_stl(facets);
  const std::string ascii = test::ascii_stl(ascii_facets);
  // The process id keeps test processes running side by side out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("stl_fixtures_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete on disk before admesh opens them.
  std::ofstream(dir / "b.stl", std::ios::binary)
      .write(reinterpret_cast<const char*>(binary.data()), binary.size());
  std::ofstream(dir / "a.stl", std::ios::binary) << ascii;
  for (const char* name : {"a.stl", "b.stl"}) {
    const std::string out = (dir / (std::string(name) + ".txt")).string();
    const std::string cmd = admesh + " " + (dir / name).string() + " >" + out + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << name;
    std::ifstream in(out);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    // The space after the 4 keeps a count such as 40 from matching.
    EXPECT_THAT(report, ::testing::ContainsRegex("Number of facets +: +4 ")) << report;
    // admesh reports the file's own (Z-up) axes.
    EXPECT_THAT(report, ::testing::HasSubstr("Max X =  2.000000")) << report;
    EXPECT_THAT(report, ::testing::HasSubstr("Max Y =  3.000000")) << report;
    EXPECT_THAT(report, ::testing::HasSubstr("Max Z =  5.000000")) << report;
  }
  std::filesystem::remove_all(dir);
  for (const auto& file : {binary, Bytes(ascii.begin(), ascii.end())}) {
    job::ConversionContext ctx;
    const auto scene = read_stl(file, ctx);
    ASSERT_TRUE(scene);
    const Primitive& p = only_primitive(*scene);
    EXPECT_EQ(p.indices.size(), 12u);
    // Starts below any coordinate in the fixture. The file's y range of 0 to 3 turns into z from
    // -3 to 0, so the maximum there is 0 and the 3 does not appear.
    Vec3f hi{-1e9f, -1e9f, -1e9f};
    for (const Vec3f& v : p.positions)
      for (int k = 0; k < 3; ++k) hi[k] = std::max(hi[k], v[k]);
    // Y-up: file z is our y, file -y our z (all relative to the first vertex, the origin).
    EXPECT_EQ(hi, (Vec3f{2, 5, 0}));
  }
}

}  // namespace
}  // namespace rovuvirod::scene::stl_ply_in

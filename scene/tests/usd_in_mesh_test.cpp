// Mesh conversion: topology checks, holes, subdivision and normals notes,
// material groups from subsets, the display-colour material, the shared-mesh
// table, recentring and the mesh's place under its node.
#include <gtest/gtest.h>

#include <cmath>

#include "rovuvirod/scene/morph.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;
using test::primvar;

// A mesh with broken topology is dropped with a note instead of failing the import: the result
// holds a value, the optional inside it is empty, and no mesh reaches the scene.
TEST(UsdMeshTopology, InvalidTopologyIsNotedAndYieldsNoMesh) {
  const struct {
    const char* what;
    std::optional<std::vector<Vec3f>> points;
    std::vector<std::int32_t> counts, indices;
    // Left empty where no note is expected. In the "no triangles" case, counts 2, 1 and 0 sum to
    // the three indices given and stay within the points, so the topology is valid but has nothing
    // to draw. The "negative count" case sums to 3 as well (-1 + 4), so a sum check alone would
    // let it through.
    std::optional<std::string> note;
  } cases[] = {
      {"no points", std::nullopt, {3}, {0, 1, 2}, "face vertex index 0 outside 0 points"},
      {"sum mismatch",
       std::vector<Vec3f>(4),
       {3, 4},
       {0, 1, 2, 0, 1, 2},
       "face vertex counts sum to 7, indices hold 6"},
      {"negative count", std::vector<Vec3f>(4), {-1, 4}, {0, 1, 2}, "negative face vertex count -1"},
      {"index past the points",
       std::vector<Vec3f>(3),
       {3},
       {0, 1, 3},
       "face vertex index 3 outside 3 points"},
      {"no triangles", std::vector<Vec3f>(3), {2, 1, 0}, {0, 1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The points are assigned afterwards so that a case can leave them unset altogether, which
    // differs from an empty list.
    MeshInput m = test::mesh("/World/m", {}, c.counts, c.indices);
    m.points = c.points;
    test::StateFixture fx;
    const auto r = convert_mesh(fx.state, m);
    // The outer check says that the conversion did not fail, the inner one that it gave no mesh.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fx.state.scene.meshes.empty());
    // Fatal on mismatch, because the block below reads the first note by index.
    ASSERT_EQ(fx.context.notes.size(), c.note ? 1u : 0u);
    if (c.note) {
      EXPECT_EQ(fx.context.notes[0].code, NoteCode::usd_invalid_topology);
      EXPECT_EQ(fx.context.notes[0].detail, *c.note);
      EXPECT_EQ(fx.context.notes[0].subject, "/World/m");
    }
  }
}

TEST(UsdMeshTopology, OffsetsAndTriangleCount) {
  // Offsets are running sums of the counts: 3, 0, 5, 1 give 0, 3, 3, 8, 9, one more entry than
  // there are faces. A face of n corners gives n - 2 triangles and a face under three corners
  // gives none, so 1 + 0 + 3 + 0 = 4. Faces without triangles still count as faces, which keeps
  // face numbers in step with the authored data.
  const auto t =
      build_mesh_topology(std::vector<std::int32_t>{3, 0, 5, 1}, std::vector<std::int32_t>(9, 0), 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->face_offsets, (std::vector<std::uint64_t>{0, 3, 3, 8, 9}));
  EXPECT_EQ(t->triangle_count, 4u);
  EXPECT_EQ(t->face_count, 4u);
}

TEST(UsdMeshConversion, TheCubeIsTwelveTrianglesWithFlatNormalsNoted) {
  test::StateFixture fx;
  const auto r = convert_mesh(fx.state, test::cube());
  ASSERT_TRUE(r && *r);
  const Mesh& mesh = fx.state.scene.meshes.at((*r)->mesh);
  EXPECT_EQ(mesh.name, "cube");
  ASSERT_EQ(mesh.primitives.size(), 1u);
  // Six quads, two triangles each, three indices per triangle: 6 * 2 * 3 = 36.
  EXPECT_EQ(mesh.primitives[0].indices.size(), 36u);
  EXPECT_EQ(mesh.primitives[0].positions.size(), 24u);  // faceted: four corners per face
  EXPECT_EQ(fx.note_codes(), (std::vector<NoteCode>{NoteCode::normals}));
  EXPECT_EQ(fx.context.notes[0].detail,
            "flat normals generated (USD draws an unnormalled polygonal mesh faceted)");
  EXPECT_EQ(fx.context.notes[0].category, job::FeatureCategory::synthesized);
}

TEST(UsdMeshConversion, EveryFaceIsDrawnWhateverTheMeshesBeforeIt) {
  test::StateFixture fx;
  // The face lists of meshes without subsets are shared across the import.
  const MeshInput meshes[] = {test::two_quads("/small"), test::cube("/large"), test::two_quads("/again")};
  // Two quads give 2 * 2 * 3 = 12 indices, the cube 36.
  const std::size_t indices[] = {12, 36, 12};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = convert_mesh(fx.state, meshes[i]);
    ASSERT_TRUE(r && *r);
    const Mesh& mesh = fx.state.scene.meshes.at((*r)->mesh);
    ASSERT_EQ(mesh.primitives.size(), 1u);
    EXPECT_EQ(mesh.primitives[0].indices.size(), indices[i]) << meshes[i].path;
  }
}

TEST(UsdMeshConversion, SubdivisionSchemesAreDrawnAsTheirCage) {
  // An unset scheme is treated as Catmull-Clark, the USD default, so it must be noted just like an
  // authored "loop".
  for (const std::optional<std::string>& scheme :
       {std::optional<std::string>{}, std::optional<std::string>{"loop"}}) {
    MeshInput m = test::cube();
    m.subdivision_scheme = scheme;
    test::StateFixture fx;
    ASSERT_TRUE(convert_mesh(fx.state, m));
    // The subdivision note comes before the normals note; the detail checks below rely on that
    // order.
    EXPECT_EQ(fx.note_codes(), (std::vector<NoteCode>{NoteCode::subdivision, NoteCode::normals}));
    EXPECT_EQ(fx.context.notes[0].detail,
              scheme.value_or("catmullClark") + " surface drawn as its control cage");
    EXPECT_EQ(fx.context.notes[1].detail, "smooth normals generated for the cage");
    // Smooth: one normal per point, so the corners of a point weld.
    EXPECT_EQ(fx.state.scene.meshes[0].primitives[0].positions.size(), 8u);
  }
}

TEST(UsdMeshConversion, PointsAnimationIsNotedOncePerImport) {
  test::StateFixture fx;
  MeshInput a = test::cube("/a"), b = test::cube("/b"), still = test::cube("/still");
  // Two samples make the points animated. The mesh with a single sample is converted first, to
  // show that one sample neither leaves the note nor uses up its one occurrence.
  a.points_sample_times = b.points_sample_times = 2;
  still.points_sample_times = 1;
  for (const MeshInput* m : {&still, &a, &b}) ASSERT_TRUE(convert_mesh(fx.state, *m));
  std::size_t noted = 0;
  // Notes are filtered by code because these cubes also leave notes of other kinds, such as the
  // one for generated normals.
  for (const job::Note& n : fx.context.notes)
    if (n.code == NoteCode::usd_points_animation) {
      ++noted;
      EXPECT_EQ(n.subject, "/a");
      EXPECT_EQ(n.detail, "time-sampled points; the t\u2080 sample is drawn");
    }
  EXPECT_EQ(noted, 1u);
}

TEST(UsdMeshConversion, HoleFacesAreNotDrawn) {
  MeshInput m = test::cube();
  // Faces 1 and 4 exist and are left out. -3 and 60 lie outside the six faces and are ignored
  // without failing the mesh, so four faces of six indices remain.
  m.hole_indices = std::vector<std::int32_t>{1, 4, -3, 60};
  test::StateFixture fx;
  const auto r = convert_mesh(fx.state, m);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fx.state.scene.meshes[0].primitives[0].indices.size(), 4u * 6u);

  // With each of the six faces a hole there is nothing to draw, which is an empty result and not
  // an error. A fresh fixture is used because the path repeats and meshes are shared by source
  // within one import state.
  m.hole_indices = std::vector<std::int32_t>{0, 1, 2, 3, 4, 5};
  test::StateFixture all;
  const auto none = convert_mesh(all.state, m);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Builds a subset that takes part in material grouping. The element type keeps its default, and a
// null material leaves the subset unbound, though it still claims its faces.
SubsetInput subset(std::string path, std::vector<std::int32_t> faces, std::optional<std::string> material) {
  SubsetInput s;
  s.path = std::move(path);
  s.family_name = "materialBind";
  s.indices = std::move(faces);
  s.binding.full = std::move(material);
  return s;
}

TEST(UsdMaterialGroups, SubsetsWithTwoMaterialsGiveOnePrimitiveEach) {
  MeshInput m = test::cube();
  m.binding.full = "/Looks/base";
  // This subset lists points, so its 2 is not a face number and face 2 stays with the mesh's own
  // material.
  SubsetInput point_subset = subset("/World/cube/points", {2}, "/Looks/red");
  point_subset.element_type = "point";
  // A subset outside the "materialBind" family does not assign materials, so face 3 stays with the
  // base as well.
  SubsetInput other_family = subset("/World/cube/other", {3}, "/Looks/red");
  other_family.family_name = "partition";
  // Order decides who owns a shared face: red and blue both list face 5 and red comes first. The
  // indices 60 and -1 match no face and are skipped.
  m.subsets = {subset("/World/cube/red", {0, 5, 60, -1}, "/Looks/red"),
               point_subset,
               other_family,
               subset("/World/cube/blue", {1, 5}, "/Looks/blue"),
               subset("/World/cube/unbound", {4}, std::nullopt),
               subset("/World/cube/empty", {}, "/Looks/red")};
  test::StateFixture fx;
  const auto r = convert_mesh(fx.state, m);
  ASSERT_TRUE(r && *r);
  const Mesh& mesh = fx.state.scene.meshes[0];
  // Groups: base (faces 2, 3), red (0, 5), blue (1; 5 went to red first),
  // unbound (4, drawn with the display material); the empty subset yields
  // nothing.
  ASSERT_EQ(mesh.primitives.size(), 4u);
  const auto material_name = [&](std::size_t i) {
    return fx.state.scene.materials.at(*mesh.primitives[i].material).name;
  };
  EXPECT_EQ(material_name(0), "/Looks/base");
  EXPECT_EQ(material_name(1), "/Looks/red");
  EXPECT_EQ(material_name(2), "/Looks/blue");
  EXPECT_EQ(material_name(3), "displayColor");
  // Two triangles per quad: base and red hold two faces each, blue and the unbound group one each.
  // The sum is 12, the whole cube, so no face is lost or drawn twice.
  const std::size_t triangles[] = {4, 4, 2, 2};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(mesh.primitives[i].indices.size(), 3 * triangles[i]) << i;
  // The red material was converted once for both of its subsets.
  EXPECT_EQ(fx.conversions, 3);
}

TEST(UsdMaterialGroups, FullPurposeWinsAndSidednessSplitsMaterials) {
  test::StateFixture fx;
  MeshInput a = test::cube("/a");
  // The first binding is for the full purpose and the second for all purposes. When both are set
  // the full one is used, and the other is not converted, as the material count below shows.
  a.binding = {"/Looks/full", "/Looks/any"};
  MeshInput b = test::cube("/b");
  // With no full-purpose binding the all-purposes one is used. It names the same material as the
  // first mesh, so sidedness is the only thing left to tell the two scene materials apart.
  b.binding.all_purposes = "/Looks/full";
  b.double_sided = true;
  ASSERT_TRUE(convert_mesh(fx.state, a));
  ASSERT_TRUE(convert_mesh(fx.state, b));
  ASSERT_EQ(fx.state.scene.materials.size(), 2u);
  EXPECT_EQ(fx.state.scene.materials[0].name, "/Looks/full");
  EXPECT_FALSE(fx.state.scene.materials[0].double_sided);
  EXPECT_EQ(fx.state.scene.materials[1].name, "/Looks/full");
  EXPECT_TRUE(fx.state.scene.materials[1].double_sided);
}

TEST(UsdMaterialGroups, AFailedMaterialConversionFailsTheMesh) {
  test::StateFixture fx;
  // Replaces the fixture's converter with one that fails. The error must come out of the mesh
  // conversion with its text unchanged, and not turn into a missing mesh or a fallback material.
  fx.state.convert_material = [](UsdImportState&, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    return std::unexpected(DecodeFailure::corrupt("usd: broken shader"));
  };
  MeshInput m = test::cube();
  m.binding.full = "/Looks/broken";
  const auto r = convert_mesh(fx.state, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "usd: broken shader");
}

TEST(UsdMaterialGroups, GroupWalkSkipsExcludedFacesAndOtherGroups) {
  const HoleSet holes = {1, 7};
  // One entry per face; a face without an entry belongs to group 0. Face 1 is listed in group 2
  // but is also a hole, so group 2 yields face 2 alone. Hole 7 lies past the five faces and has no
  // effect.
  const FaceGroupTable table = {std::nullopt, 2, 2, std::nullopt, 1};
  EXPECT_EQ(collect_group_faces(holes, 5, table, 0), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(collect_group_faces(holes, 5, table, 2), (std::vector<std::uint64_t>{2}));
  // An empty table puts each face in group 0, so a mesh without subsets needs no table and its
  // group 1 is empty.
  EXPECT_EQ(collect_group_faces({}, 3, {}, 0), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(collect_group_faces({}, 3, {}, 1).empty());
  // A walk that starts at its end finds nothing and must leave the cursor where it is, not step
  // past the face count.
  GroupQuery empty{&holes, 4, 4, {}, 0};
  EXPECT_FALSE(next_group_index(empty));
  EXPECT_EQ(empty.cursor, 4u);
}

TEST(UsdDisplayMaterial, KeysShareMaterialsAcrossPrims) {
  test::StateFixture fx;
  const auto prim = [](std::vector<PrimvarInput> primvars) {
    MeshInput m = test::cube();
    m.primvars = std::move(primvars);
    return m;
  };
  const MeshInput c246 = prim({primvar("displayColor", std::vector<Vec3f>{{0.2f, 0.4f, 0.6f}})});
  // Colours are keyed by their text at four decimals, so 0.200001 and 0.2 both become "0.2000" and
  // share a material.
  const MeshInput close = prim({primvar("displayColor", std::vector<Vec3f>{{0.200001f, 0.4f, 0.6f}})});
  const auto a = display_material(fx.state, c246, false, false);
  const auto b = display_material(fx.state, close, false, false);
  const auto two_sided = display_material(fx.state, c246, true, false);
  ASSERT_TRUE(a && b && two_sided);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *two_sided);
  const Material& m = fx.state.scene.materials[*a];
  EXPECT_EQ(m.name, "displayColor");
  EXPECT_EQ(m.base_colour_factor, (Vec4f{0.2f, 0.4f, 0.6f, 1}));
  EXPECT_EQ(m.metallic_factor, 0);
  EXPECT_EQ(m.roughness_factor, 0.5f);
  EXPECT_EQ(m.alpha_mode, AlphaMode::opaque);
  EXPECT_TRUE(fx.state.material_table.contains({"display:0.2000:0.4000:0.6000:1.0000:false", false}));

  // White for vertex colours is not an authored white.
  const MeshInput white = prim({primvar("displayColor", std::vector<Vec3f>{{1, 1, 1}})});
  const auto authored_white = display_material(fx.state, white, false, false);
  // The last argument asks for the material used under vertex colours. The mesh's own 0.2, 0.4,
  // 0.6 is then left out of the factor, which stays white.
  const auto vertex_white = display_material(fx.state, c246, false, true);
  ASSERT_TRUE(authored_white && vertex_white);
  EXPECT_NE(*authored_white, *vertex_white);
  EXPECT_EQ(fx.state.scene.materials[*vertex_white].base_colour_factor, (Vec4f{1, 1, 1, 1}));

  // Without display primvars the colour falls back to mid grey and the opacity to 1.
  const auto defaults = display_material(fx.state, prim({}), false, false);
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(fx.state.material_table.contains({"display:0.5000:0.5000:0.5000:1.0000:false", false}));
  // A colour met again after others takes its material again.
  EXPECT_EQ(display_material(fx.state, c246, false, false), a);
}

TEST(UsdDisplayMaterial, ColourAndOpacityChoices) {
  // Constant colours take their first value, or the one the index names. An index past the values,
  // or several values that vary over the mesh, fall back to grey. Opacity is clamped to 0..1, so
  // 1.7 becomes 1 and stays opaque while -0.3 becomes 0 and blends. A lone opacity value is used
  // even when its interpolation is "vertex", since there is nothing for it to vary between.
  const struct {
    const char* what;
    std::vector<PrimvarInput> primvars;
    Vec4f factor;
    AlphaMode mode;
  } cases[] = {
      {"two constant values: the first",
       {primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}})},
       {1, 0, 0, 1},
       AlphaMode::opaque},
      {"indexed [1]",
       {primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}}, "constant",
                std::vector<std::int32_t>{1})},
       {0, 1, 0, 1},
       AlphaMode::opaque},
      {"index out of range",
       {primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}}, "constant", std::vector<std::int32_t>{3})},
       {0.5f, 0.5f, 0.5f, 1},
       AlphaMode::opaque},
      {"varying colour",
       {primvar("displayColor", std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}}, "uniform")},
       {0.5f, 0.5f, 0.5f, 1},
       AlphaMode::opaque},
      {"opacity 1.7",
       {primvar("displayOpacity", std::vector<float>{1.7f})},
       {0.5f, 0.5f, 0.5f, 1},
       AlphaMode::opaque},
      {"opacity -0.3",
       {primvar("displayOpacity", std::vector<float>{-0.3f})},
       {0.5f, 0.5f, 0.5f, 0},
       AlphaMode::blend},
      {"one varying opacity value",
       {primvar("displayOpacity", std::vector<float>{0.25f}, "vertex")},
       {0.5f, 0.5f, 0.5f, 0.25f},
       AlphaMode::blend},
  };
  for (const auto& c : cases) {
    test::StateFixture fx;
    MeshInput m = test::cube();
    m.primvars = c.primvars;
    const auto index = display_material(fx.state, m, false, false);
    ASSERT_TRUE(index) << c.what;
    const Material& mat = fx.state.scene.materials[*index];
    EXPECT_EQ(mat.base_colour_factor, c.factor) << c.what;
    EXPECT_EQ(mat.alpha_mode, c.mode) << c.what;
  }
}

// The two paths ending in zero bytes are built with explicit lengths, 2 + 8 and 2 + 4 characters;
// without these the string would stop at the first zero and equal "/a".
TEST(UsdMeshTable, KeysStayApartAndEntriesRoundTrip) {
  // Keys whose packed bytes could run together: group counts, unbound
  // against material 0, a path that ends in zero bytes, the empty path.
  const std::vector<MeshTableKey> keys = {
      {"/a", {}},
      {"/a", {std::nullopt}},
      {"/a", {0}},
      {"/a", {std::nullopt, std::nullopt}},
      {"/a", {0, std::nullopt}},
      {"/a", {std::nullopt, 0}},
      {"/b", {0}},
      {std::string("/a\0\0\0\0\0\0\0\0", 10), {}},
      {std::string("/a\0\0\0\0", 6), {}},
      {"", {}},
      {"/a/b", {1, 2}},
  };
  MeshTable table;
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.find(keys[0]));
  std::vector<MeshTableEntry> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    MeshTableEntry e{i + 10, {}, nullptr};
    // Offsets go to odd entries and geometry to multiples of three, so the four combinations
    // occur: entry 0 has geometry, 1 an offset, 2 neither and 3 both.
    if (i % 2) e.offset = {true, {double(i), 0, 0}};
    if (i % 3 == 0)
      e.instance_geometry = std::make_shared<const MeshInput>(test::cube("/p" + std::to_string(i)));
    entries.push_back(e);
    table.insert_or_assign(keys[i], e);
  }
  // Enough more keys to grow the index several times, some after a reserve.
  for (std::size_t i = 0; i < 600; ++i) {
    if (i == 300) table.reserve(2000);
    // Keys alternate between a bound and an unbound group: number 4 is filed under material 4,
    // number 3 under no material. Mesh numbers from 1000 up cannot be mistaken for those of the
    // first keys.
    table.insert_or_assign({"/m/" + std::to_string(i), {i % 3 ? OptIndex{i} : std::nullopt}},
                           {1000 + i, {}, nullptr});
  }
  EXPECT_EQ(table.size(), keys.size() + 600);
  // Captures by reference, so the second call compares against the replaced entries.
  const auto check = [&] {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      const std::optional<MeshTableEntry> got = table.find(keys[i]);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->mesh, entries[i].mesh);
      EXPECT_EQ(got->offset, entries[i].offset);
      // Compares pointers: the table must hand back the same geometry object, not an equal copy.
      EXPECT_EQ(got->instance_geometry, entries[i].instance_geometry);
    }
    for (std::size_t i = 0; i < 600; ++i) {
      const auto got = table.find({"/m/" + std::to_string(i), {i % 3 ? OptIndex{i} : std::nullopt}});
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->mesh, 1000 + i);
      // The same path with the opposite kind of group was not filed and must miss, which fails if
      // unbound and bound groups are confused.
      EXPECT_FALSE(table.find({"/m/" + std::to_string(i), {i % 3 ? std::nullopt : OptIndex{i}}})) << i;
    }
  };
  check();
  EXPECT_FALSE(table.find({"/a", {1}}));
  EXPECT_FALSE(table.find({"/c", {}}));

  // Filing under a key again replaces its entry, offset and geometry both
  // ways, and adds none.
  entries[3] = {7, {true, {1, 2, 3}}, nullptr};
  entries[4] = {8, {}, std::make_shared<const MeshInput>(test::cube("/q"))};
  entries[5] = {9, {}, nullptr};
  entries[6] = {10, {}, nullptr};
  for (std::size_t i : {3u, 4u, 5u, 6u}) table.insert_or_assign(keys[i], entries[i]);
  EXPECT_EQ(table.size(), keys.size() + 600);
  check();
}

TEST(UsdMeshTable, PrimsWithOneSourceShareTheMeshUnlessSkinBound) {
  test::StateFixture fx;
  MeshInput first = test::cube("/World/a");
  first.source_path = "/__Prototype_1/cube";
  // Primvars and normals are read only for a mesh the table does not hold;
  // a read that fails then fails that mesh alone.
  int reads = 0;
  first.read_shading = [&reads](std::vector<PrimvarInput>&,
                                std::optional<NormalsAttribute>&) -> DecodeStatus {
    ++reads;
    return {};
  };
  // The copy keeps the source path, so this prim looks up the same table entry although its own
  // path differs. Its reader fails on purpose: the conversion can succeed only if the reader is
  // not called.
  MeshInput second = first;
  second.path = "/World/b";
  second.read_shading = [](std::vector<PrimvarInput>&, std::optional<NormalsAttribute>&) -> DecodeStatus {
    return std::unexpected(DecodeFailure::corrupt("usd: unreadable primvars"));
  };
  const auto a = convert_mesh(fx.state, first);
  // Counted between the two conversions, so that a note from the second would show.
  const std::size_t notes = fx.context.notes.size();
  const auto b = convert_mesh(fx.state, second);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->mesh, (*b)->mesh);
  EXPECT_EQ(fx.state.scene.meshes.size(), 1u);
  EXPECT_EQ(fx.context.notes.size(), notes);  // the second records nothing of its own
  EXPECT_EQ(reads, 1);
  // The same failing reader with a source the table does not hold. The reader now runs, and its
  // error fails this mesh.
  MeshInput elsewhere = second;
  elsewhere.source_path = "/World/elsewhere";
  const auto e = convert_mesh(fx.state, elsewhere);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "usd: unreadable primvars");

  // Another material on the same source is another mesh.
  MeshInput painted = first;
  painted.binding.full = "/Looks/paint";
  const auto c = convert_mesh(fx.state, painted);
  ASSERT_TRUE(c && *c);
  EXPECT_NE((*c)->mesh, (*a)->mesh);

  // Must be registered before the conversion. The set holds the prim's own path, not its source,
  // so the source and materials still match the first mesh, yet a separate mesh is made.
  fx.state.skinned_prims.insert("/World/c");
  MeshInput skin_bound = first;
  skin_bound.path = "/World/c";
  const auto d = convert_mesh(fx.state, skin_bound);
  ASSERT_TRUE(d && *d);
  EXPECT_NE((*d)->mesh, (*a)->mesh);
}

TEST(UsdRecentre, OffsetOnlyForMeshesFarFromTheOriginForTheirSize) {
  const float nan = NAN;
  // The offset is the centre of the bounds, given only when that is far out relative to the mesh's
  // size. A box 2 wide is moved at 2000 but not at exactly 1000, and a box 1000 wide at 2000 stays
  // put. Bounds spoiled by NaN and empty point lists give no offset, even with y near 5000.
  const struct {
    const char* what;
    std::vector<Vec3f> points;
    RecentreOffset offset;
  } cases[] = {
      {"one far point", {{5000, 0, 0}}, {true, {5000, 0, 0}}},
      {"small box at 2000", {{1999, -1, -1}, {2001, 1, 1}}, {true, {2000, 0, 0}}},
      {"exactly 1000 away", {{999, -1, -1}, {1001, 1, 1}}, {}},
      {"large box at 2000", {{1500, -500, -500}, {2500, 500, 500}}, {}},
      {"NaN x everywhere", {{nan, 5000, 0}, {nan, 5001, 0}}, {}},
      {"no points", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh_recentre_offset(c.points), c.offset) << c.what;
}

TEST(UsdAttachMesh, MeshesHangOnTheirNodeOrAnOffsetChild) {
  test::StateFixture fx;
  const Index near = push_node(fx.state, Node{});
  ASSERT_TRUE(attach_mesh(fx.state, test::cube("/World/near"), near));
  EXPECT_EQ(fx.state.scene.nodes[near].mesh, 0u);

  // The bounds run from 5000 to 5001 in x and 0 to 1 in y, so the centre is (5000.5, 0.5, 0). The
  // mesh is stored relative to it and a child node carries it as translation: -0.5 + 5000.5 puts
  // the first point back at 5000. The given node keeps its own transform and holds no mesh itself.
  MeshInput far = test::mesh("/World/far", {{5000, 0, 0}, {5001, 0, 0}, {5000, 1, 0}}, {3}, {0, 1, 2});
  const Index far_node = push_node(fx.state, Node{});
  ASSERT_TRUE(attach_mesh(fx.state, far, far_node));
  EXPECT_FALSE(fx.state.scene.nodes[far_node].mesh);
  ASSERT_EQ(fx.state.scene.nodes[far_node].children.size(), 1u);
  const Node& child = fx.state.scene.nodes[fx.state.scene.nodes[far_node].children[0]];
  EXPECT_EQ(child.name, "far_geometry");
  EXPECT_EQ(child.mesh, 1u);
  EXPECT_EQ(child.translation, (Vec3d{5000.5, 0.5, 0}));
  EXPECT_EQ(fx.state.scene.meshes[1].primitives[0].positions[0], (Vec3f{-0.5f, -0.5f, 0}));

  // A path without a last name gives "mesh".
  far.path = far.source_path = "";
  const Index unnamed = push_node(fx.state, Node{});
  ASSERT_TRUE(attach_mesh(fx.state, far, unnamed));
  EXPECT_EQ(fx.state.scene.nodes[fx.state.scene.nodes[unnamed].children.at(0)].name, "mesh_geometry");

  MeshInput skinned = test::cube("/World/skinned");
  // Joints and weights are per point, so eight of each for the cube's eight points, with the full
  // weight on the first influence.
  skinned.skinning = MeshSkinning{
      "/World/Skel", std::vector<Joints4>(8), std::vector<Vec4f>(8, Vec4f{1, 0, 0, 0}), {}, {}, {}, {}};
  const Index skinned_node = push_node(fx.state, Node{});
  ASSERT_TRUE(attach_mesh(fx.state, skinned, skinned_node));
  // A skinned mesh sits on its node directly, and that node is recorded along with it in the
  // import state.
  EXPECT_TRUE(fx.state.scene.nodes[skinned_node].mesh);
  ASSERT_EQ(fx.state.skinned_meshes.size(), 1u);
  EXPECT_EQ(fx.state.skinned_meshes[0].node, skinned_node);
}

TEST(UsdMorphTargets, RepeatMovesTheGivenTargetLastAndCopiesKeepPresence) {
  MorphTarget t{std::vector<Vec3f>{{1, 2, 3}}, std::vector<Vec3f>{}, std::nullopt};
  // Taken before the moves below: moving a vector hands over its buffer, so this address shows
  // which result is the original and which are copies.
  const Vec3f* storage = t.positions->data();
  // An attribute that is present but empty must stay present in the copy, and an absent one
  // absent.
  const MorphTarget copy = clone_morph_target(t);
  ASSERT_TRUE(copy.normals);
  EXPECT_TRUE(copy.normals->empty());
  EXPECT_FALSE(copy.tangents);

  // A count of one makes no copy; the target is passed straight through.
  auto one = repeat_morph_targets(std::move(t), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].positions->data(), storage);

  // The first two results are copies and the original is moved in last, since moving it earlier
  // would leave nothing to copy from.
  auto three = repeat_morph_targets(std::move(one[0]), 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].positions->data(), storage);
  EXPECT_NE(three[0].positions->data(), storage);
  EXPECT_EQ(*three[0].positions, *three[2].positions);
  // A count of zero gives an empty list, and the target passed in is dropped.
  EXPECT_TRUE(repeat_morph_targets(MorphTarget{}, 0).empty());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

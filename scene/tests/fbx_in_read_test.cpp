// The reader's entry: the OBJ producer hint, the material library, load
// failures, the producer text and the orientation header.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fbx_in_test_util.h"
#include "rovuvirod/platform/fbx/load.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::Family;
using test::bytes_of;
using test::MemoryFiles;
using test::notes_of;
using test::read_text;

// The subjects of the notes that say a material library was not supplied.
std::vector<std::string> missing_libraries(const job::ConversionContext& ctx) {
  // Order and duplicates stay as in the notes, so a comparison with this list also checks how
  // often a library was reported.
  std::vector<std::string> names;
  // The subject is dereferenced without a check, so a note with this code has to carry one.
  for (const job::Note& note : notes_of(ctx, job::NoteCode::obj_missing_mtl)) names.push_back(*note.subject);
  return names;
}

// A hint needs a comment that opens its line, apart from leading white space, and the result is
// the known spelling rather than the file's: "METASHAPE" gives "Metashape". Where a line names
// both, as in "agisoft metashape", the result is "Agisoft".
TEST(ProducerHint, CommentLinesOfTheFirst4096Bytes) {
  // The 4096 spaces fill the whole window, and the comment itself begins at offset 4097, past the
  // newline, so its producer goes unseen.
  const std::string far_comment = std::string(4096, ' ') + "\n# Metashape\n";
  // The window ends inside the three bytes of "€": the line before is whole.
  std::string cut = std::string(4092, 'x');
  cut[0] = '#';
  cut += "\n\xE2\x82\xAC";
  // Nine characters replace nine, so the line keeps its 4092 bytes and the offsets after it do not
  // move.
  cut.replace(1, 9, "SketchUp ");
  const struct {
    std::string text;
    std::optional<std::string_view> hint;
  } cases[] = {
      {"v 0 0 0\n# exported by agisoft metashape\n", "Agisoft"},
      {far_comment, std::nullopt},
      {"v 0 0 0 # RealityCapture\n", std::nullopt},
      {"   \t# SketchUp 2023\r\nv 0 0 0\n", "SketchUp"},
      {"#RealityScan", "RealityScan"},
      {"\xC2\xA0# METASHAPE\n", "Metashape"},  // no-break space is white space
      {"# blender\n", std::nullopt},
      {cut, "SketchUp"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_producer_hint(bytes_of(c.text)), c.hint) << c.text.substr(0, 60);
}

// The same triangle is read with and without a producer comment, so a difference in the axes can
// only come from the hint.
TEST(ObjRead, ProducerHintReadsTheFileZUp) {
  const std::string obj = "# Metashape export\nv 0 0 0\nv 1 0 0\nv 0 0 2\nf 1 2 3\n";
  job::ConversionContext ctx;
  auto scene = read_text(obj, Family::obj, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  EXPECT_EQ(scene->up_axis, Axis::pos_z);
  EXPECT_EQ(scene->up_axis_provenance, Provenance::producer_hint);
  // The hint settles the up axis alone. The unit stays unknown, and no scale is made up for it.
  EXPECT_EQ(scene->unit_provenance, Provenance::unknown);
  EXPECT_FALSE(scene->meters_per_unit);
  // Taken by rows, this basis turns (x, y, z) into (x, z, -y), so the file's vertex (0, 0, 2)
  // lands on (0, 2, 0). That is the height of 2 checked below.
  EXPECT_EQ(scene->basis, (Mat3d{1, 0, 0, 0, 0, 1, 0, -1, 0}));
  EXPECT_EQ(ctx.producer, "Metashape");
  // z up in the file is y up in the scene.
  float top = 0;
  for (const Vec3f& p : scene->meshes.at(0).primitives.at(0).positions) top = std::max(top, p[1]);
  EXPECT_FLOAT_EQ(top, 2);

  // A fresh context is needed because the read stores the producer in it; the one above already
  // holds "Metashape".
  job::ConversionContext plain;
  scene = read_text("v 0 0 0\nv 1 0 0\nv 0 0 2\nf 1 2 3\n", Family::obj, plain);
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->up_axis, Axis::pos_y);
  EXPECT_EQ(scene->up_axis_provenance, Provenance::assumed);
  EXPECT_EQ(scene->basis, kIdentity3);
  EXPECT_FALSE(plain.producer);
  EXPECT_EQ(missing_libraries(plain), std::vector<std::string>{});  // names no library
}

// A face none of whose corners can be read is dropped and said so; an index
// out of range is clamped into the list and keeps its face.
TEST(ObjRead, FacesWithoutAReadableCornerAreNoted) {
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // A face placed before the vertices has nothing to be clamped into and is dropped. In the fourth
  // case the zero indices, the bare "f", the point and the line count alike, which makes four.
  // Index 99 becomes a corner that exists, so that face adds a second triangle.
  const struct {
    std::string text;
    std::size_t triangles;
    std::optional<std::string_view> detail;
  } cases[] = {
      {triangle, 1, std::nullopt},
      {triangle + "f 0x1 0x2 0x3\n", 1, "1 faces without a readable corner dropped"},
      {"f 1 2 3\n" + triangle, 1, "1 faces without a readable corner dropped"},
      {triangle + "f 0 0 0\nf\np x\nl y z\n", 1, "4 faces without a readable corner dropped"},
      {triangle + "f 1 2 99\n", 2, std::nullopt},
      {triangle + "f 1 x 2 3\n", 2, std::nullopt},  // the unreadable corner alone is skipped
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    auto scene = read_text(c.text, Family::obj, ctx);
    ASSERT_TRUE(scene) << c.text << ": " << scene.error().text;
    // Summed over the meshes and primitives, so the count holds however the reader splits the
    // geometry.
    std::size_t triangles = 0;
    for (const Mesh& m : scene->meshes)
      for (const Primitive& p : m.primitives) triangles += p.indices.size() / 3;
    EXPECT_EQ(triangles, c.triangles) << c.text;
    const auto notes = notes_of(ctx, job::NoteCode::obj_unreadable_faces);
    // One note covers the whole file however many faces were dropped; the number stands in its
    // detail. Without a drop there must be no note at all.
    ASSERT_EQ(notes.size(), c.detail ? 1u : 0u) << c.text;
    if (!c.detail) continue;
    EXPECT_EQ(notes[0].category, job::FeatureCategory::excluded);
    EXPECT_EQ(notes[0].detail, *c.detail);
  }
}

// The OBJ asks for "any.mtl", a reference none of the sources here offers. The library is
// therefore chosen by its role and the order of references, not by the name in the file.
TEST(ObjRead, MaterialLibraryIsTheFirstByReference) {
  const std::string obj = "mtllib any.mtl\nusemtl Paint\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // A failed read gives nullopt, which no expected colour equals, so the comparison at the call
  // fails instead of the lambda.
  auto colour = [&](MemoryFiles& files) -> std::optional<Vec4f> {
    job::ConversionContext ctx;
    auto scene = read_text(obj, Family::obj, ctx, &files);
    if (!scene) return std::nullopt;
    EXPECT_EQ(missing_libraries(ctx), std::vector<std::string>{});
    return scene->materials.at(0).base_colour_factor;
  };
  MemoryFiles two;
  // Three colours tell the candidates apart. "0.mtl" sorts first but is a texture, and "a.mtl"
  // comes before "b.mtl" although it was added later, so the red of "a.mtl" must win.
  two.add("b.mtl", "newmtl Paint\nKd 0 0 1\n", job::DependencyRole::material_library)
      .add("a.mtl", "newmtl Paint\nKd 1 0 0\n", job::DependencyRole::material_library)
      .add("0.mtl", "newmtl Paint\nKd 0 1 0\n", job::DependencyRole::texture);
  EXPECT_EQ(colour(two), (Vec4f{1, 0, 0, 1}));
  // The other library and the texture are not even asked for.
  EXPECT_EQ(two.lookups, std::vector<std::string>{"a.mtl"});

  // A library the job declares but cannot supply: materials keep their names only.
  MemoryFiles absent;
  absent.add("other", "", job::DependencyRole::texture);
  job::ConversionContext ctx;
  // Lists a library but answers the request for it with an empty optional, which means not
  // supplied. That is a success value, unlike the error of the unreadable file further down.
  struct Unsupplied final : DependencySource {
    DecodeResult<std::optional<SharedBytes>> resolve(std::string_view) override {
      return std::optional<SharedBytes>{};
    }
    std::vector<DependencyEntry> list() const override {
      return {{"lib.mtl", job::DependencyRole::material_library}};
    }
  } unsupplied;
  auto scene = read_text(obj, Family::obj, ctx, &unsupplied);
  ASSERT_TRUE(scene) << scene.error().text;
  EXPECT_EQ(scene->materials.at(0).name, "Paint");
  // ... which the report says, as a dependency that is missing.
  EXPECT_EQ(missing_libraries(ctx), std::vector<std::string>{"any.mtl"});
  EXPECT_EQ(ctx.feature_tallies(job::FeatureCategory::unsupported),
            (std::vector<std::pair<job::Feature, uint64_t>>{{job::Feature::missing_dependency, 1}}));
  // With no source given, read_text passes an empty one. A job that declares no library gets the
  // same note as one that cannot supply it.
  job::ConversionContext none;
  ASSERT_TRUE(read_text(obj, Family::obj, none));
  EXPECT_EQ(missing_libraries(none), std::vector<std::string>{"any.mtl"});

  // A library that is there but cannot be read ends the whole read, whereas a missing one only
  // costs the materials their values. The error of the source comes through word for word.
  MemoryFiles broken;
  broken.add_unreadable("lib.mtl", job::DependencyRole::material_library);
  scene = read_text(obj, Family::obj, ctx, &broken);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error(), DecodeFailure::corrupt("dependency: read: lib.mtl is unreadable"));
}

TEST(FbxRead, LoadFailuresBecomeRefusals) {
  // 600 Null models with ids 1 to 600, to be nested one inside the other by the connections.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += test::model(i + 1, "N" + std::to_string(i), "Null");
  // Model 1 hangs on the root, id 0, and each later model on the one before it. The quad hangs on
  // model 600, so the chain ends in real geometry. The same option is set to 512 levels in
  // load_fbx.
  std::string chain = test::connect(1, 0);
  for (int i = 1; i < 600; ++i) chain += test::connect(i + 1, i);
  const std::string too_deep =
      test::ascii_fbx(deep + test::quad_geometry(9999, "Q"), chain + test::connect(9999, 600));
  // The reason only counts for declined cases; the corrupt ones leave it value-initialised. The
  // binary header is built with explicit lengths, 23 and 4, because a string made from the bare
  // literal would end at its first zero byte.
  const struct {
    std::string text;
    Family family;
    DecodeFailure::Kind kind;
    RefusalReason reason;
  } cases[] = {
      {"", Family::fbx, DecodeFailure::Kind::corrupt, {}},
      {"", Family::obj, DecodeFailure::Kind::corrupt, {}},
      {too_deep, Family::fbx, DecodeFailure::Kind::declined, RefusalReason::oversized},
      {"; FBX 5.0.0 project file\nFBXHeaderExtension: {\n FBXVersion: 5000\n}\n", Family::fbx,
       DecodeFailure::Kind::declined, RefusalReason::unsupported_version},
      {std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string("\xE8\x1C\0\0", 4) +
           std::string(40, '\xff'),
       Family::fbx,
       DecodeFailure::Kind::corrupt,
       {}},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    auto scene = read_text(c.text, c.family, ctx);
    ASSERT_FALSE(scene) << c.text.substr(0, 40);
    EXPECT_EQ(scene.error().kind, c.kind) << c.text.substr(0, 40) << ": " << scene.error().text;
    if (c.kind == DecodeFailure::Kind::declined) {
      EXPECT_EQ(scene.error().reason, c.reason) << scene.error().text;
    }
    // The prefix tells a refusal of the loader from one raised elsewhere, such as the "dependency:
    // " errors.
    EXPECT_TRUE(scene.error().text.starts_with("loader: ")) << scene.error().text;
  }
}

TEST(FbxRead, TheFamilyDecidesTheFormat) {
  // A valid OBJ read as FBX is no FBX file; it is never tried as OBJ.
  job::ConversionContext ctx;
  // The same kind of text converts when the family is OBJ, so the refusal comes from the family
  // and not from the content.
  auto scene = read_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", Family::fbx, ctx);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().kind, DecodeFailure::Kind::declined);
  EXPECT_EQ(scene.error().reason, RefusalReason::unsupported_container);
  EXPECT_TRUE(scene.error().text.starts_with("loader: ")) << scene.error().text;
}

TEST(FbxRead, MemoryLimitDeclinesAsOversized) {
  std::string objects = test::model(1, "M", "Mesh") + test::quad_geometry(2, "M");
  const std::string text = test::ascii_fbx(objects, test::connect(1, 0) + test::connect(2, 1));
  // The ceiling belongs to the process, not to the read, so the old value is kept for putting
  // back.
  const std::uint64_t before = CeilingAllocator::soft_ceiling();
  // The limit is relative to what is allocated already, which leaves the read 1024 bytes whatever
  // ran before.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 1024);
  job::ConversionContext ctx;
  auto scene = read_text(text, Family::fbx, ctx);
  // Put back before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the tests after it under the tiny limit.
  CeilingAllocator::set_soft_ceiling(before);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error().kind, DecodeFailure::Kind::declined);
  EXPECT_EQ(scene.error().reason, RefusalReason::oversized) << scene.error().text;
}

// The loader reads OBJ files too: a refusal names the source's own format.
TEST(ObjRead, MemoryLimitDetailsNameTheFormat) {
  // 100 points round a circle and 200 faces that each use all of them make 20000 corners from a
  // small vertex list, so the converted arrays are far larger than the input.
  std::string obj;
  for (int k = 0; k < 100; ++k) obj += fmt::format("v {} {} 0\n", std::cos(k * 0.0628), std::sin(k * 0.0628));
  for (int f = 0; f < 200; ++f) {
    obj += "f";
    for (int k = 1; k <= 100; ++k) obj += " " + std::to_string(k);
    obj += '\n';
  }
  std::vector<std::string> details;
  const std::uint64_t before = CeilingAllocator::soft_ceiling();
  // The room grows by an eighth each time, from 16 KiB (16384, 18432, 20736 and so on) to just
  // under 16 MiB. Steps this fine let the limit strike at different allocations, the one for the
  // positions among them.
  for (std::uint64_t room = 16 << 10; room < (std::uint64_t{16} << 20); room = room * 9 / 8) {
    CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + room);
    job::ConversionContext ctx;
    auto scene = read_text(obj, Family::obj, ctx);
    CeilingAllocator::set_soft_ceiling(before);
    // A read that had enough room adds nothing.
    if (!scene) details.push_back(scene.error().text);
  }
  // Without this check, a loop in which no read was refused would pass the format test below with
  // nothing tested.
  ASSERT_FALSE(details.empty());
  bool positions = false;
  for (const std::string& d : details) {
    EXPECT_EQ(d.find("FBX"), std::string::npos) << d;
    positions = positions || d.starts_with("OBJ positions: ");
  }
  EXPECT_TRUE(positions);
}

// Gives the six axis properties as lines for ascii_fbx. Axis 0 is X, 1 is Y and 2 is Z, and a sign
// of -1 turns the axis round; Coord is the axis to the right.
std::string axis_settings(int up, int up_sign, int front, int front_sign, int coord, int coord_sign) {
  auto p = [](const char* name, int v) {
    return std::string("    P: \"") + name + "\", \"int\", \"Integer\", \"\"," + std::to_string(v) + "\n";
  };
  return p("UpAxis", up) + p("UpAxisSign", up_sign) + p("FrontAxis", front) + p("FrontAxisSign", front_sign) +
         p("CoordAxis", coord) + p("CoordAxisSign", coord_sign);
}

TEST(FbxRead, OrientationHeaderFromTheSettings) {
  const std::string objects = test::model(1, "M", "Mesh") + test::quad_geometry(2, "M");
  const std::string conns = test::connect(1, 0) + test::connect(2, 1);
  // The factor counts centimetres per unit, so 2.54 means 0.0254 metres.
  const std::string unit = "    P: \"UnitScaleFactor\", \"double\", \"Number\", \"\",2.54\n";
  // Settings passed in replace the defaults of ascii_fbx, the unit included, so cases without the
  // unit line get 0.01 as container default. Outside the fallbacks the basis rows are right, up
  // and front: in the last case right +Z, up -Y and front +X give (0, 0, 1), (0, -1, 0), (1, 0,
  // 0).
  const struct {
    std::string settings;
    Axis up;
    Provenance up_source, unit_source;
    std::optional<double> meters;
    Mat3d basis;
  } cases[] = {
      {axis_settings(1, 1, 2, 1, 0, 1) + unit, Axis::pos_y, Provenance::authored, Provenance::authored,
       0.0254, kIdentity3},
      {axis_settings(2, 1, 1, -1, 0, 1),
       Axis::pos_z,
       Provenance::authored,
       Provenance::container_default,
       0.01,
       {1, 0, 0, 0, 0, 1, 0, -1, 0}},
      // No UpAxis: the default up, +Y, and the front and right as stated.
      {"    P: \"FrontAxis\", \"int\", \"Integer\", \"\",2\n", Axis::pos_y, Provenance::container_default,
       Provenance::container_default, 0.01, kIdentity3},
      // Up and front both on Z: the fallback for +Z up.
      {axis_settings(2, 1, 2, -1, 0, 1),
       Axis::pos_z,
       Provenance::authored,
       Provenance::container_default,
       0.01,
       {1, 0, 0, 0, 0, 1, 0, -1, 0}},
      // Up -X with right on X: the identity fallback.
      {axis_settings(0, -1, 2, 1, 0, 1), Axis::neg_x, Provenance::authored, Provenance::container_default,
       0.01, kIdentity3},
      {axis_settings(1, -1, 0, 1, 2, 1),
       Axis::neg_y,
       Provenance::authored,
       Provenance::container_default,
       0.01,
       {0, 0, 1, 0, -1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    auto scene = read_text(test::ascii_fbx(objects, conns, c.settings), Family::fbx, ctx);
    ASSERT_TRUE(scene) << c.settings << scene.error().text;
    // The axis is reported as the file states it even where the basis falls back: up -X stays
    // neg_x beside an identity basis.
    EXPECT_EQ(scene->up_axis, c.up) << c.settings;
    EXPECT_EQ(scene->up_axis_provenance, c.up_source) << c.settings;
    EXPECT_EQ(scene->unit_provenance, c.unit_source) << c.settings;
    ASSERT_TRUE(scene->meters_per_unit);
    EXPECT_NEAR(*scene->meters_per_unit, *c.meters, 1e-12) << c.settings;
    EXPECT_EQ(scene->basis, c.basis) << c.settings;
    EXPECT_FALSE(scene->axis_conversion);
  }
}

TEST(FbxRead, BlenderFileAndProducerText) {
  const auto bytes = test::read_file("platform/fbx/tests/data/blender/textured.fbx");
  MemoryFiles files;
  job::ConversionContext ctx;
  auto scene = read(bytes, Family::fbx, files, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  // The plain documents of the settings test leave this field empty; this file has to set it.
  EXPECT_EQ(scene->axis_conversion, AxisConversion::blender_root_scale_folded);
  ASSERT_TRUE(ctx.producer);
  EXPECT_TRUE(ctx.producer->starts_with("Blender")) << *ctx.producer;

  // The application name outranks the hint from the comments.
  fbx::Metadata m;
  m.original_application.name = "Maya";
  EXPECT_EQ(producer_text(m, "Agisoft"), "Maya");
  const std::string long_creator(300, 'c');  // the metadata only views its texts
  m.creator = long_creator;
  // The application name is still "Maya" here, so the creator outranks it. Comparing with cap_text
  // keeps the check independent of the length allowed.
  EXPECT_EQ(producer_text(m, std::nullopt), job::cap_text(m.creator));
  EXPECT_EQ(producer_text(fbx::Metadata{}, "SketchUp"), "SketchUp");
  EXPECT_EQ(producer_text(fbx::Metadata{}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace rovuvirod::scene::fbx_in

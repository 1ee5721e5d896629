/*
 * Feeds small hand-made PLY inputs, written as text or built byte by byte, to three layers: the
 * header parser, the cursor functions that read a body, and read_ply, which runs from the first
 * byte to a finished Scene. The header tests stop where the body would begin, and the body tests
 * put a PlyCursor straight over a few bytes with no header. Failures are compared through their
 * DecodeFailure or just its text. What read_ply drops or thins out is reported through the
 * ConversionContext passed in, so the tests that count notes start from a fresh one.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ply/ply.h"
#include "reader_fixtures.h"
#include "stl_ply_in/stl_ply_in.h"

namespace rovuvirod::scene::stl_ply_in {
namespace {

using ply::check_element_fits;
using ply::parse_ply_header;
using ply::PlyCursor;
using ply::PlyElement;
using ply::PlyFormat;
using ply::PlyType;
using ply::read_integer;
using ply::read_row;
using ply::read_scalar;
using test::as_bytes;
using test::ByteWriter;
using test::ply_header;

// Text and byte inputs share one name, so a test reads the same way for ASCII and binary files.
// The limits default to the PlyLimits defaults, and a test that wants a small cap passes just the
// field it changes.
DecodeResult<Scene> read(std::string_view text, job::ConversionContext& ctx, const PlyLimits& limits = {}) {
  return read_ply(as_bytes(text), ctx, limits);
}
DecodeResult<Scene> read(const Bytes& bytes, job::ConversionContext& ctx, const PlyLimits& limits = {}) {
  return read_ply(bytes, ctx, limits);
}
// The reference points into the Scene, which must outlive it. `at` throws when the mesh or
// primitive is absent, so an empty result fails the test instead of reading past the end of a
// vector.
const Primitive& only_primitive(const Scene& s) {
  return s.meshes.at(0).primitives.at(0);
}

TEST(PlyHeader, Problems) {
  // The element has a count of 0 and already owns a property `x`. Cases that append a property
  // line therefore reach the property checks, and adding a second `x` is the duplicate.
  const std::string vertex = "element vertex 0\nproperty float x\n";
  struct Case {
    // Headers are std::string, not literals, because the last one is assembled at run time: 1
    // `ply` line, 16383 blank lines and `end_header` make 16385 lines, so blank lines count
    // towards the line limit. In the two cases on element counts, -1 is negative and
    // 18446744073709551616 is 2 to the 64th, one more than 64 unsigned bits hold.
    std::string text;
    std::string problem;
  } cases[] = {
      {"ply", "missing `ply` magic"},
      {"PLY\nformat ascii 1.0\nend_header\n", "missing `ply` magic"},
      {"ply\n", "no `end_header` within 1 MiB"},
      {"ply\nformat ascii 1.0\nformat ascii 1.0\nend_header\n", "two format lines"},
      {"ply\nformat text 1.0\nend_header\n", "unknown format"},
      {"ply\nformat\nend_header\n", "unknown format"},
      {"ply\nformat ascii 1.0\nply\nend_header\n", "unknown keyword"},
      {"ply\nformat ascii 1.0\nelement vertex 1 2\nend_header\n", "malformed element line"},
      {"ply\nformat ascii 1.0\nelement vertex -1\nend_header\n", "element count"},
      {"ply\nformat ascii 1.0\nelement vertex 18446744073709551616\nend_header\n", "element count"},
      {"ply\nformat ascii 1.0\nelement a 1\nelement a 1\nend_header\n", "too many or duplicate elements"},
      {"ply\nformat ascii 1.0\nproperty float x\nend_header\n", "property before any element"},
      {"ply\nformat ascii 1.0\n" + vertex + "property float\nend_header\n", "malformed property line"},
      {"ply\nformat ascii 1.0\n" + vertex + "property list uchar int vertex_indices extra\nend_header\n",
       "malformed property line"},
      {"ply\nformat ascii 1.0\n" + vertex + "property real y\nend_header\n", "property type"},
      {"ply\nformat ascii 1.0\n" + vertex + "property list byte int f\nend_header\n", "list count type"},
      {"ply\nformat ascii 1.0\n" + vertex + "property list float int f\nend_header\n",
       "list count type is not an integer"},
      {"ply\nformat ascii 1.0\n" + vertex + "property list uchar word f\nend_header\n", "list item type"},
      {"ply\nformat ascii 1.0\n" + vertex + "property float x\nend_header\n",
       "too many or duplicate properties"},
      {"ply\nelement vertex 0\nend_header\n", "no format line"},
      {"ply\nformat ascii 1.0\ncomment \xC3\x28\nend_header\n", "non-UTF-8 header"},
      {"ply\n" + std::string(16'383, '\n') + "end_header\n", "too many lines"},
  };
  for (const auto& c : cases) {
    const auto header = parse_ply_header(as_bytes(c.text));
    // ASSERT stops the test here if a bad header parses, because the next line reads error(),
    // which is meaningful only after a failure.
    ASSERT_FALSE(header) << c.problem;
    // Comparing whole DecodeFailure values pins the kind as well as the wording: these headers
    // must come back as corrupt, not as declined.
    EXPECT_EQ(header.error(), DecodeFailure::corrupt("PLY header: " + c.problem)) << c.text;
  }
  // A version problem is declined, not corrupt, since the file may be sound but of a kind the
  // reader does not take. A format line with no version at all is treated the same way as 1.1.
  for (const char* format : {"ply\nformat ascii\nend_header\n", "ply\nformat ascii 1.1\nend_header\n"})
    EXPECT_EQ(parse_ply_header(as_bytes(format)).error(),
              DecodeFailure::declined(RefusalReason::unsupported_version, "PLY format version is not 1.0"));
}

TEST(PlyHeader, AcceptedForms) {
  // Lenient forms gathered in one header: CRLF line ends, a surplus word after the version, and a
  // blank line between keywords.
  std::string text = "ply\r\nformat binary_big_endian 1.0 extra\r\n\r\ncomment made by Blender\n";
  for (int i = 0; i < 70; ++i) text += "obj_info line " + std::to_string(i) + "\n";
  // More lenient forms: a plus sign on the count, the sized type names uint8 and int32, and a word
  // after `end_header`. BODY follows the line feed directly so that the body offset can be checked
  // to the byte.
  text +=
      "element vertex +3\nproperty list uint8 int32 vertex_indices\nproperty double x\nend_header "
      "trailing\nBODY";
  const auto header = parse_ply_header(as_bytes(text));
  ASSERT_TRUE(header) << header.error().text;
  EXPECT_EQ(header->format, PlyFormat::binary_big_endian);
  EXPECT_EQ(header->comments.size(), 64u);
  EXPECT_EQ(header->comments[0], "comment made by Blender");
  EXPECT_EQ(header->comments[63], "obj_info line 62");
  ASSERT_EQ(header->elements.size(), 1u);
  EXPECT_EQ(header->elements[0].count, 3u);
  EXPECT_EQ(header->elements[0].properties[0].count_type, PlyType::u8);
  EXPECT_EQ(header->elements[0].properties[0].value_type, PlyType::i32);
  EXPECT_EQ(header->elements[0].properties[1].value_type, PlyType::f64);
  // The offset must point past the whole `end_header trailing` line, not just past the keyword. An
  // offset one byte off would shift every value of a binary body.
  EXPECT_EQ(text.substr(header->body_offset), "BODY");

  // The end_header line feed must lie within the first 1 MiB.
  std::string padded = "ply\nformat ascii 1.0\ncomment ";
  // Sizes the comment so that the full header is exactly 1048576 bytes: 29 bytes stand before the
  // padding, 12 come after it, and 1048535 letters fill the gap. One more `x` pushes the final
  // line feed to byte 1048577, and the same header is refused.
  padded += std::string(1'048'576 - padded.size() - std::string("\nend_header\n").size(), 'x');
  EXPECT_TRUE(parse_ply_header(as_bytes(padded + "\nend_header\n")));
  EXPECT_EQ(parse_ply_header(as_bytes(padded + "x\nend_header\n")).error().text,
            "PLY header: no `end_header` within 1 MiB");
}

TEST(PlyBody, ScalarsIntegersAndLists) {
  // 0x3F800000 is the bit pattern of the float 1.0. Its bytes 3F 80 00 00 read in the other order
  // give 0x0000803F, a subnormal of about 4.6e-41, so a reader that ignored the format would be
  // caught.
  const Bytes be = ByteWriter().u32_be(0x3F800000).take();
  PlyCursor big{be, 0, PlyFormat::binary_big_endian};
  EXPECT_EQ(*read_scalar(big, PlyType::f32), 1.0);
  PlyCursor little{be, 0, PlyFormat::binary_little_endian};
  EXPECT_NEAR(*read_scalar(little, PlyType::f32), 4.6e-41, 1e-42);
  const Bytes ff{0xFF};
  // Reading moves a cursor forward, so the second one is copied before either is used and both see
  // the same byte: -1 when signed, 255 when unsigned.
  PlyCursor c1{ff, 0, PlyFormat::binary_little_endian}, c2 = c1;
  EXPECT_EQ(*read_scalar(c1, PlyType::i8), -1.0);
  EXPECT_EQ(*read_scalar(c2, PlyType::u8), 255.0);
  // One byte is left and u16 needs two. The read has to fail and not hand back half a value.
  PlyCursor short_read{ff, 0, PlyFormat::binary_little_endian};
  EXPECT_EQ(read_scalar(short_read, PlyType::u16).error().text, "PLY body: truncated");

  struct Case {
    // ASCII integers are judged by value and not by spelling: `1e3` and `3.0` pass because they
    // are whole. `1e16` is whole too and is still refused, so there is a bound on size as well.
    // Blanks with no token after them count as truncated, not as a bad number.
    std::string text;
    std::optional<std::int64_t> value;
    std::string error = "";
  } integers[] = {{"1e3", 1000},
                  {"3.0", 3},
                  {"-4", -4},
                  {"3.5", {}, "PLY body: integer expected"},
                  {"1e16", {}, "PLY body: integer expected"},
                  {"nan", {}, "PLY body: integer expected"},
                  {"three", {}, "PLY body: `three` is not a number"},
                  {"\xC3\x28", {}, "PLY body: non-ASCII token"},
                  {"  \n", {}, "PLY body: truncated"}};
  for (const auto& c : integers) {
    PlyCursor cursor{as_bytes(c.text), 0, PlyFormat::ascii};
    const auto v = read_integer(cursor, PlyType::i32);
    if (c.value) {
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      EXPECT_EQ(v.error(), DecodeFailure::corrupt(c.error)) << c.text;
    }
  }

  // A property is given as name, value type and count type. A count type makes it a list, here u8
  // counts with i32 items, and nullopt makes it a plain scalar.
  PlyElement face{
      "face", 1, {{"vertex_indices", PlyType::i32, PlyType::u8}, {"tag", PlyType::f32, std::nullopt}}};
  // There is one slot per property in declaration order, lists included, which is why `tag` is
  // later read from values[1].
  std::vector<double> values(2);
  std::vector<std::int64_t> captured;
  // The count token is a valid integer both times, so the refusal comes from the list length
  // itself. Without that check -1 or a huge count would drive the item loop or an allocation.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"65537 1", "PLY list of 65537 items"}, {"-1 1", "PLY list of -1 items"}}) {
    PlyCursor cursor{as_bytes(text), 0, PlyFormat::ascii};
    EXPECT_EQ(read_row(cursor, face, values, 0, captured).error().text, error);
  }
  // Rows may share lines or span them; an uncaptured list is skipped.
  const std::string rows = "3 4 5 6 1.5\n2\n7\n8 2.5";
  // The first row takes count 3, items 4 5 6 and tag 1.5. The second takes count 2, items 7 and 8,
  // and tag 2.5, crossing three line ends on the way. Both calls share the cursor, so the second
  // starts where the first stopped.
  PlyCursor cursor{as_bytes(rows), 0, PlyFormat::ascii};
  ASSERT_TRUE(read_row(cursor, face, values, 0, captured));
  EXPECT_EQ(captured, (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(values[1], 1.5);
  // With no property chosen for capture, the list must still be walked to reach `tag`. The vector
  // held 4, 5, 6 from the row before and comes back empty, so a caller never mistakes old indices
  // for this row's.
  ASSERT_TRUE(read_row(cursor, face, values, std::nullopt, captured));
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(values[1], 2.5);

  // 10 rows of three floats need 120 bytes.
  PlyElement vertex{
      "vertex", 10, {{"x", PlyType::f32, {}}, {"y", PlyType::f32, {}}, {"z", PlyType::f32, {}}}};
  // One byte short of the 120 needed, the smallest shortfall there is.
  const Bytes body(119, 0);
  PlyCursor fit{body, 0, PlyFormat::binary_little_endian};
  EXPECT_EQ(check_element_fits(fit, vertex).error().text, "PLY `vertex` element: truncated");
  EXPECT_EQ(skip_element(fit, vertex).error().text, "PLY `vertex` element: truncated");
  // The failed skip has left the cursor at 0. Nine rows of 12 bytes then fit, and the skip ends at
  // 108 with 11 bytes unread.
  vertex.count = 9;
  ASSERT_TRUE(skip_element(fit, vertex));
  EXPECT_EQ(fit.position, 108u);
}

// Each header is refused with a failure that depends on which check runs first. Missing
// coordinates are reported even for zero vertices, `packed_position` leads to the complaint about
// compressed files although x, y and z are absent, and the counts over the caps are refused from
// the header alone, with no rows present.
TEST(Ply, Classification) {
  struct Case {
    std::string text;
    DecodeFailure failure;
  } cases[] = {
      {ply_header("ascii", {"element face 0"}),
       DecodeFailure::declined(RefusalReason::no_renderable_geometry, "PLY has no vertex element")},
      {ply_header("ascii", {"element vertex 0"}), DecodeFailure::corrupt("PLY vertex lacks x, y or z")},
      {ply_header("ascii", {"element vertex 0", "property float x", "property float y"}),
       DecodeFailure::corrupt("PLY vertex lacks x, y or z")},
      {ply_header("ascii", {"element vertex 0", "property float x", "property float y", "property float z",
                            "property float f_dc_0", "property float opacity"}),
       DecodeFailure::corrupt(
           "PLY vertex has some Gaussian properties but not f_dc_0, scale_0, rot_0 and opacity")},
      {ply_header("ascii",
                  {"element vertex 0", "property float f_dc_0", "property float scale_0",
                   "property float rot_0", "property float opacity", "property uint packed_position"}),
       DecodeFailure::corrupt("compressed PLY must be binary_little_endian")},
      {ply_header("ascii", {"element face 1", "property list uchar int vertex_indices", "element vertex 3",
                            "property float x", "property float y", "property float z"}),
       DecodeFailure::declined(RefusalReason::unsupported_version,
                               "PLY face element precedes the vertex element")},
      {ply_header("ascii", {"element vertex 3", "property list uchar float x", "property float y",
                            "property float z"}),
       DecodeFailure::corrupt("PLY x, y or z is a list")},
      {ply_header("ascii",
                  {"element vertex 500000001", "property float x", "property float y", "property float z"}),
       DecodeFailure::declined(RefusalReason::oversized,
                               "declares 500000001 points or splats, over 500000000")},
      {ply_header("ascii", {"element vertex 3", "property float x", "property float y", "property float z",
                            "element face 200000001", "property list uchar int vertex_index"}),
       DecodeFailure::declined(RefusalReason::oversized, "declares 200000001 triangles, over 200000000")},
      // The declared count is refused before a short binary body is noticed.
      {ply_header("binary_little_endian",
                  {"element vertex 500000001", "property float x", "property float y", "property float z",
                   "property float f_dc_0", "property float f_dc_1", "property float f_dc_2",
                   "property float scale_0", "property float scale_1", "property float scale_2",
                   "property float rot_0", "property float rot_1", "property float rot_2",
                   "property float rot_3", "property float opacity"}),
       DecodeFailure::declined(RefusalReason::oversized,
                               "declares 500000001 points or splats, over 500000000")},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps notes left by one read out of the next.
    job::ConversionContext ctx;
    const auto scene = read(c.text, ctx);
    ASSERT_FALSE(scene) << c.text;
    EXPECT_EQ(scene.error(), c.failure) << c.text;
  }
  // Only `opacity` of the Gaussian names: an ordinary point cloud.
  job::ConversionContext ctx;
  const auto points = read(ply_header("ascii", {"element vertex 1", "property float x", "property float y",
                                                "property float z", "property float opacity"}) +
                               "1 2 3 0.5\n",
                           ctx);
  ASSERT_TRUE(points) << points.error().text;
  // An `opacity` property on its own must not send the file down the splat path. The earlier case
  // with `f_dc_0` and `opacity` is refused, so what matters is which names occur together.
  EXPECT_TRUE(only_primitive(*points).points);
}

// The header is left open after the vertex properties: the caller adds further elements, the
// `end_header` line and the body. Property lines belong to the element above them, so the extra
// ones go in here and cannot be appended after a face element.
std::string mesh_header(std::string_view format, std::initializer_list<std::string_view> extra_vertex = {}) {
  std::string lines = "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n";
  for (std::string_view line : extra_vertex) lines += std::string(line) + "\n";
  return "ply\nformat " + std::string(format) + " 1.0\n" + lines;
}

TEST(Ply, MeshFacesAxesAndNotes) {
  // A quad, a two-corner face, a triangle over a NaN vertex, and a comment
  // naming a Z-up producer.
  const std::string text =
      "ply\nformat ascii 1.0\ncomment exported by Blender 4.1\n"
      "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "element material 1\nproperty uchar id\n"
      "element face 3\nproperty uchar flags\nproperty list uchar uint vertex_indices\n"
      "end_header\n"
      "1 2 3 0 0 2\n2 2 3 0 0 0\n2 3 3 1 0 0\n1 3 3 0 1 0\nnan 0 0 0 0 1\n"
      "7\n"
      "0 4 0 1 2 3\n0 2 0 1\n0 3 0 1 4\n";
  job::ConversionContext ctx;
  const auto scene = read(text, ctx);
  ASSERT_TRUE(scene) << scene.error().text;
  // The hint in the comment overrides what a mesh would get by default, which is Y-up, and the
  // provenance records where the answer came from.
  EXPECT_EQ(scene->up_axis, Axis::pos_z);
  EXPECT_EQ(scene->up_axis_provenance, Provenance::producer_hint);
  EXPECT_EQ(scene->basis, kZUpBasis);
  // The node carries the first vertex, and positions are stored relative to it. Vertex 2 is (2, 3,
  // 3), turned to (2, 3, -3), and minus (1, 3, -2) that leaves (1, 0, -1). Small offsets keep
  // their precision when stored as floats.
  EXPECT_EQ(scene->nodes[0].translation, (Vec3d{1, 3, -2}));  // (1, 2, 3) as (x, z, -y)
  const Primitive& p = only_primitive(*scene);
  // The quad becomes a fan around its first corner, 0 1 2 and 0 2 3. The two-corner face gives no
  // triangle, and the triangle using vertex 4 goes because that vertex is NaN.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  ASSERT_EQ(p.positions.size(), 5u);
  EXPECT_EQ(p.positions[2], (Vec3f{1, 0, -1}));
  // Removing the vertex would shift the numbers of those after it and break the face indices, so
  // it is zeroed and left unreferenced.
  EXPECT_EQ(p.positions[4], (Vec3f{0, 0, 0}));  // the NaN vertex keeps its slot
  ASSERT_TRUE(p.normals);
  EXPECT_EQ((*p.normals)[0], (Vec3f{0, 1, 0}));  // (0, 0, 2) normalised, Z-up turned
  EXPECT_EQ((*p.normals)[1], (Vec3f{0, 1, 0}));  // zero length
  EXPECT_EQ((*p.normals)[3], (Vec3f{0, 0, -1}));
  // The dropped triangle gets no note of its own; the vertex that caused it is reported instead.
  ASSERT_EQ(ctx.notes.size(), 2u);
  EXPECT_EQ(ctx.notes[0].code, job::NoteCode::degenerate_face);
  EXPECT_EQ(ctx.notes[0].detail, "1 faces with fewer than three corners dropped");
  EXPECT_EQ(ctx.notes[1].code, job::NoteCode::non_finite_dropped);
  EXPECT_EQ(ctx.notes[1].detail, "1 vertices with NaN or infinite coordinates dropped");

  // Five vertices are numbered 0 to 4, so 5 is the first index out of range. The list type is
  // signed here, and -1 must be reported as written, not as a large unsigned number.
  for (const auto& [faces, index] :
       std::vector<std::pair<std::string, std::string>>{{"3 0 1 5\n", "5"}, {"3 0 -1 2\n", "-1"}}) {
    job::ConversionContext bad;
    const auto failed =
        read(mesh_header("ascii") + "element face 1\nproperty list uchar int vertex_index\nend_header\n" +
                 "0 0 0\n1 0 0\n0 1 0\n1 1 0\n2 2 2\n" + faces,
             bad);
    EXPECT_EQ(failed.error(), DecodeFailure::corrupt("PLY face index " + index + " past 5 vertices"));
  }
}

TEST(Ply, ColoursAndUpAxisWithoutHints) {
  struct Case {
    // Covers the accepted spellings red, r and diffuse_red. Integers are divided by the maximum of
    // their own type, so ushort 65535 and uchar 255 both become 1. Red, green and blue then go
    // from sRGB to linear: 128 / 255 is 0.502, which gives 0.21586.
    std::string vertex_lines;
    std::string row;
    // Alpha stays linear, so 0.25 comes out as 0.25. It is 1 when the property is absent or its
    // value is NaN. A float colour of 2 is clamped to 1.
    Vec4f colour;
  } cases[] = {
      {"property uchar red\nproperty uchar green\nproperty uchar blue\n", "255 128 0", {1, 0.21586f, 0, 1}},
      {"property float r\nproperty float g\nproperty float b\nproperty float a\n",
       "0.5 0.5 2 0.25",
       {0.21404f, 0.21404f, 1, 0.25f}},
      {"property ushort diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\n",
       "65535 65535 0",
       {1, 1, 0, 1}},
      {"property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n",
       "0 0 0 nan",
       {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    const auto scene = read(
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
        "property float z\n" +
            c.vertex_lines + "end_header\n1 2 3 " + c.row + "\n",
        ctx);
    ASSERT_TRUE(scene) << scene.error().text;
    // No faces: points, assumed Z-up.
    EXPECT_EQ(scene->up_axis, Axis::pos_z);
    EXPECT_EQ(scene->up_axis_provenance, Provenance::assumed);
    const Primitive& p = only_primitive(*scene);
    ASSERT_TRUE(p.colours) << c.vertex_lines;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*p.colours)[0][k], c.colour[k], 1e-4) << c.vertex_lines;
  }
  // A mesh without hints is Y-up; a Maya comment says so too.
  for (const auto& [comment, provenance] : std::vector<std::pair<std::string, Provenance>>{
           {"", Provenance::assumed}, {"comment MAYA export\n", Provenance::producer_hint}}) {
    job::ConversionContext ctx;
    const auto scene = read("ply\nformat ascii 1.0\n" + comment +
                                "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                                "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                                "1 2 3\n2 2 3\n1 3 3\n3 0 1 2\n",
                            ctx);
    ASSERT_TRUE(scene) << scene.error().text;
    EXPECT_EQ(scene->up_axis, Axis::pos_y);
    EXPECT_EQ(scene->up_axis_provenance, provenance);
    // With Y already up no turn is applied, so the first vertex is the translation as it stands.
    EXPECT_EQ(scene->nodes[0].translation, (Vec3d{1, 2, 3}));
  }
}

TEST(Ply, FacelessFilesAreStridedPointClouds) {
  // 10 rows, a cap of 4: rows 2, 4, 7 and 9 are kept; row 4 is NaN.
  ByteWriter w;
  // The face element comes before the vertices, which is refused when it has rows. With a count of
  // 0 there is nothing to resolve against vertices not yet read, so the file is accepted as
  // points.
  w.text(ply_header("binary_little_endian",
                    {"element face 0", "property list uchar int vertex_indices", "element vertex 10",
                     "property double x", "property double y", "property double z"}));
  // Row i is (i, 0, 100). Keeping a row when (i + 1) * 4 / 10 reaches a new whole number gives the
  // expected picks: 1.2 at row 2, 2.0 at row 4, 3.2 at row 7 and 4.0 at row 9.
  for (int i = 0; i < 10; ++i) w.f64(i == 4 ? std::nan("") : i).f64(0).f64(100);
  job::ConversionContext ctx;
  const auto scene = read(w.take(), ctx, {.point_cap = 4});
  ASSERT_TRUE(scene) << scene.error().text;
  const Primitive& p = only_primitive(*scene);
  EXPECT_TRUE(p.points);
  EXPECT_TRUE(p.indices.empty());
  // Row 2 is the first one kept, and (2, 0, 100) turned from Z-up is (2, 100, 0). Rows 7 and 9 lie
  // 5 and 7 further along x.
  EXPECT_EQ(scene->nodes[0].translation, (Vec3d{2, 100, 0}));
  EXPECT_EQ(p.positions, (std::vector<Vec3f>{{0, 0, 0}, {5, 0, 0}, {7, 0, 0}}));
  ASSERT_EQ(ctx.notes.size(), 2u);
  // The sampling note counts what survives both steps: 10 rows sampled to 4, less the NaN row, is
  // 3. Points have no indices to protect, so the NaN row is removed and leaves no zeroed slot.
  EXPECT_EQ(ctx.notes[0].detail, "10 points sampled to 3 while reading (uniform stride)");
  EXPECT_EQ(ctx.notes[1].detail, "1 points with NaN or infinite coordinates dropped");
}

TEST(Ply, LargeMeshesAreClusteredWithoutNormals) {
  ByteWriter w;
  w.text(ply_header(
      "binary_big_endian",
      {"element vertex 4", "property float x", "property float y", "property float z", "property float nx",
       "property float ny", "property float nz", "property uchar red", "property uchar green",
       "property uchar blue", "element face 2", "property list uchar uint vertex_indices"}));
  const float corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (const auto& c : corners) {
    // The writer takes integers, so the float's bits are passed unchanged and only their byte
    // order is chosen. A numeric cast would write 1 where 0x3F800000 is meant.
    for (float v : c) w.u32_be(std::bit_cast<std::uint32_t>(v));
    w.u32_be(0).u32_be(0).u32_be(0x3F800000).u8(255).u8(255).u8(255);
  }
  // A binary list is its count in the declared count type, one byte here, followed by that many
  // items of 4 bytes. The two triangles share the diagonal 0 2.
  w.u8(3).u32_be(0).u32_be(1).u32_be(2);
  w.u8(3).u32_be(0).u32_be(2).u32_be(3);
  job::ConversionContext ctx;
  // Four vertices against a threshold of 3 are enough to switch the reader to clustering, which
  // keeps the test file tiny.
  const auto scene = read(w.take(), ctx, {.cluster_vertices = 3});
  ASSERT_TRUE(scene) << scene.error().text;
  const Primitive& p = only_primitive(*scene);
  // Normals are given up once vertices may be merged, although the file supplies them. Colours are
  // still carried through.
  EXPECT_FALSE(p.normals);
  ASSERT_TRUE(p.colours);
  EXPECT_EQ(p.indices.size(), 6u);
  // The four corners are far enough apart to stay separate, so nothing actually shrinks. The
  // simplification is recorded all the same, with the note reading 2 triangles to 2.
  EXPECT_EQ(p.positions.size(), 4u);
  EXPECT_EQ((*p.colours)[0], (Vec4f{1, 1, 1, 1}));
  ASSERT_EQ(ctx.simplifications.size(), 1u);
  EXPECT_EQ(ctx.notes[0].detail, "2 triangles clustered to 2 while reading (uniform vertex clustering)");
}

}  // namespace
}  // namespace rovuvirod::scene::stl_ply_in

// The glTF reader from bytes to scene: primitives and their modes, accessors
// (strides, normalisation, sparse), nodes, buffers by data URI or job
// dependency, refusals of hostile files, the carried report of a proxy, and
// the round trip through this converter's own GLB writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "glb_out/glb_out.h"
#include "gltf_test_util.h"
#include "report/carried.h"
#include "rovuvirod/scene/report.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using nlohmann::json;
using test::GltfFile;
using test::kFloat;
using test::kUnsignedByte;
using test::kUnsignedInt;
using test::kUnsignedShort;
using test::outcome;

// One triangle: positions (accessor 0) and u16 indices (accessor 1).
GltfFile triangle() {
  // The order of these calls fixes the numbers that later edits rely on: positions take view and
  // accessor 0, indices take view and accessor 1, and the node and mesh are both 0. Anything a
  // test adds must come after them; rigged(), for instance, counts on its times being accessor 2.
  GltfFile f;
  const auto pos = f.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  const auto idx = f.data<std::uint16_t>({0, 1, 2}, kUnsignedShort, "SCALAR", 1);
  f.mesh_node({{"attributes", {{"POSITION", pos}}}, {"indices", idx}});
  return f;
}

// A failed read is recorded with its text by EXPECT, not ASSERT, because a function that returns a
// value cannot use ASSERT. The caller then gets an empty Scene, so each test must check a size
// before it indexes, or a failed read becomes an access past the end.
Scene read_ok(const GltfFile& f, job::ConversionContext& ctx, const gltf_in::ReadOptions& options = {}) {
  auto scene = test::read(f, ctx, options);
  EXPECT_TRUE(scene) << outcome(scene);
  return scene ? std::move(*scene) : Scene{};
}

// Pins the frame of a plain file: coordinates are taken over unchanged, +Y is up and one unit is
// one metre. The comparisons are exact since nothing should be scaled or rotated on the way.
TEST(GltfScene, TriangleReadsAsAuthoredYUpMetres) {
  job::ConversionContext ctx;
  const Scene s = read_ok(triangle(), ctx);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Primitive& p = s.meshes[0].primitives.at(0);
  EXPECT_EQ(p.positions, (std::vector<Vec3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.up_axis, Axis::pos_y);
  EXPECT_EQ(s.meters_per_unit, 1.0);
  EXPECT_EQ(s.roots, (std::vector<Index>{0}));
}

// A scene may list a root more than once: it is drawn once, the roots in
// the order first listed (a second visit would read as a shared child).
TEST(GltfScene, ARootListedAgainIsDrawnOnce) {
  // Both nodes draw mesh 0 and differ only in name, so the names alone show which file node ended
  // up where.
  GltfFile f = triangle();
  f.doc["nodes"][0]["name"] = "first";
  f.doc["nodes"].push_back({{"mesh", 0}, {"name", "second"}});
  f.doc["scenes"][0]["nodes"] = {1, 0, 1, 0, 1};
  job::ConversionContext ctx;
  const Scene s = read_ok(f, ctx);
  // Five listings give two nodes. Scene nodes are numbered in the order they are reached, not by
  // their place in the file: the list starts with file node 1, so "second" becomes scene node 0
  // and "first" becomes 1.
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.roots, (std::vector<Index>{0, 1}));
  EXPECT_EQ(s.nodes[0].name, "second");
  EXPECT_EQ(s.nodes[1].name, "first");
}

TEST(GltfScene, StripsAndFansBecomeTriangleLists) {
  // The strip 0 1 2 3 3 4 5 has five windows of three. Window 0 gives (0,1,2); window 1 is odd, so
  // (1,2,3) becomes (2,1,3) to keep its winding; windows 2 and 3 repeat index 3 and go; window 4
  // is even and gives (3,4,5). Dropped windows still count for the parity. The fan puts its
  // centre, index 0, last in each triangle. A strip of two indices holds no triangle.
  const struct {
    int mode;
    std::vector<std::uint16_t> list;
    std::vector<std::uint32_t> triangles;
  } cases[] = {
      // Odd triangles swap their first two corners; degenerate ones go.
      {5, {0, 1, 2, 3, 3, 4, 5}, {0, 1, 2, 2, 1, 3, 3, 4, 5}},
      {6, {0, 1, 2, 3, 4}, {1, 2, 0, 2, 3, 0, 3, 4, 0}},
      {5, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    GltfFile f;
    // Eighteen floats make six vertices, enough for index 5. They all lie on one point, so
    // triangles are dropped for repeated indices and not for having no area; otherwise no list
    // would survive.
    const auto pos = f.floats(std::vector<float>(18, 0.5f), "VEC3", 3);
    const auto idx = f.data(c.list, kUnsignedShort, "SCALAR", 1);
    f.mesh_node({{"attributes", {{"POSITION", pos}}}, {"indices", idx}, {"mode", c.mode}});
    job::ConversionContext ctx;
    const Scene s = read_ok(f, ctx);
    ASSERT_FALSE(s.meshes.empty()) << c.mode;
    const auto& prims = s.meshes[0].primitives;
    // The strip without triangles may leave either no primitive or one with an empty list; both
    // count as right. The mesh itself must remain, as the assertion above demands.
    EXPECT_EQ(prims.empty() ? std::vector<std::uint32_t>{} : prims[0].indices, c.triangles) << c.mode;
  }
}

TEST(GltfScene, StridedNormalisedAndSparseAccessors) {
  GltfFile f;
  // Three vertices, the count that every other attribute of this primitive has to match.
  const auto pos = f.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  // UVs as normalised bytes, each element padded to a 4-byte stride.
  const auto uv_view = f.view({0, 255, 9, 9, 255, 0, 9, 9, 51, 102, 9, 9}, 4);
  // Normalised bytes are divided by 255: 0 gives 0, 255 gives 1, 51 gives 0.2 and 102 gives 0.4.
  // The 9s in the view are padding; a reader that ignored the 4-byte stride would take them for
  // coordinates.
  const auto uv = f.accessor(uv_view, kUnsignedByte, 3, "VEC2", {{"normalized", true}});
  // Colours: all zero but vertex 2, overridden by a sparse entry.
  const auto sparse_indices = f.view_of<std::uint8_t>({2, 0, 0, 0});
  const auto sparse_values = f.view_of<float>({0.25f, 0.5f, 0.75f});
  // With no bufferView the base values are all zero, and the single sparse entry is then written
  // over them. The count of 1 means that only the first of the four index bytes, the 2, is read.
  const auto colour =
      f.accessor(std::nullopt, kFloat, 3, "VEC3",
                 {{"sparse",
                   {{"count", 1},
                    {"indices", {{"bufferView", sparse_indices}, {"componentType", kUnsignedByte}}},
                    {"values", {{"bufferView", sparse_values}}}}}});
  f.mesh_node({{"attributes", {{"POSITION", pos}, {"TEXCOORD_0", uv}, {"COLOR_0", colour}}}});
  job::ConversionContext ctx;
  const Scene s = read_ok(f, ctx);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Primitive& p = s.meshes[0].primitives.at(0);
  ASSERT_EQ(p.uv_sets.size(), 1u);
  EXPECT_EQ(p.uv_sets[0], (std::vector<Vec2f>{{0, 1}, {1, 0}, {0.2f, 0.4f}}));
  ASSERT_TRUE(p.colours);
  // The stored colours are VEC3; the reader fills in an alpha of 1, for the untouched zero
  // vertices as well as for the sparse one.
  EXPECT_EQ(*p.colours, (std::vector<Vec4f>{{0, 0, 0, 1}, {0, 0, 0, 1}, {0.25f, 0.5f, 0.75f, 1}}));
  // Without indices, the vertices in order.
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

// Floats and 32-bit indices are taken as stored, strided or packed, with
// sparse entries over them.
TEST(GltfScene, StoredAccessorsKeepStrideAndSparseEntries) {
  // The stride shows at vertex 2: read every 16 bytes it is (0,1,0), but read as packed floats it
  // would be (0,9,0). Vertex 1 cannot show this, since its sparse entry replaces whatever was
  // read.
  GltfFile f;
  // Three positions 16 bytes apart (a padding float each); vertex 1 replaced.
  const auto pos_view = f.view_of<float>({0, 0, 0, 9, 1, 0, 0, 9, 0, 1, 0, 9}, 16);
  const auto pos_indices = f.view_of<std::uint32_t>({1});
  const auto pos_values = f.view_of<float>({2, 3, 4});
  const auto pos = f.accessor(pos_view, kFloat, 3, "VEC3",
                              {{"sparse",
                                {{"count", 1},
                                 {"indices", {{"bufferView", pos_indices}, {"componentType", kUnsignedInt}}},
                                 {"values", {{"bufferView", pos_values}}}}}});
  // Packed indices; the last one replaced.
  const auto idx_view = f.view_of<std::uint32_t>({0, 1, 2, 0, 2, 0});
  const auto idx_indices = f.view_of<std::uint32_t>({5});
  const auto idx_values = f.view_of<std::uint32_t>({1});
  // Position 5 of the list holds 0 and becomes 1, which turns the second triangle from the
  // degenerate (0,2,0) into (0,2,1).
  const auto idx = f.accessor(idx_view, kUnsignedInt, 6, "SCALAR",
                              {{"sparse",
                                {{"count", 1},
                                 {"indices", {{"bufferView", idx_indices}, {"componentType", kUnsignedInt}}},
                                 {"values", {{"bufferView", idx_values}}}}}});
  f.mesh_node({{"attributes", {{"POSITION", pos}}}, {"indices", idx}});
  job::ConversionContext ctx;
  const Scene s = read_ok(f, ctx);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Primitive& p = s.meshes[0].primitives.at(0);
  EXPECT_EQ(p.positions, (std::vector<Vec3f>{{0, 0, 0}, {2, 3, 4}, {0, 1, 0}}));
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 1}));
}

TEST(GltfScene, MorphTargetsAndTheFourStrongestInfluences) {
  GltfFile f;
  const auto pos = f.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  const auto delta = f.floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  // Two sets of four influences; vertex 0 has six non-zero ones.
  const auto j0 = f.data<std::uint8_t>({0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}, kUnsignedByte, "VEC4", 4);
  // Only vertex 0 goes over the limit. Vertices 1 and 2 carry a single weight of 1, which is why
  // the note counts one vertex.
  const auto w0 = f.floats({.1f, .2f, .05f, .15f, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
  const auto j1 = f.data<std::uint8_t>({4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kUnsignedByte, "VEC4", 4);
  const auto w1 = f.floats({.3f, .2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VEC4", 4);
  f.mesh_node(
      {{"attributes",
        {{"POSITION", pos}, {"JOINTS_0", j0}, {"WEIGHTS_0", w0}, {"JOINTS_1", j1}, {"WEIGHTS_1", w1}}},
       {"targets", json::array({{{"POSITION", delta}}})}});
  // The default weight belongs to the mesh, not to the primitive, and there is one for each morph
  // target.
  f.doc["meshes"][0]["weights"] = {0.5};
  job::ConversionContext ctx;
  const Scene s = read_ok(f, ctx);
  ASSERT_EQ(s.meshes.size(), 1u);
  const Primitive& p = s.meshes[0].primitives.at(0);
  ASSERT_EQ(p.morph_targets.size(), 1u);
  ASSERT_TRUE(p.morph_targets[0].positions);
  EXPECT_EQ((*p.morph_targets[0].positions)[2], (Vec3f{0, 0, 1}));
  EXPECT_EQ(s.meshes[0].weights, (std::vector<float>{0.5f}));
  ASSERT_TRUE(p.joints && p.weights);
  // Joints 4 (0.3), 1 (0.2), 5 (0.2) and 3 (0.15) stay; 0 and 2 go.
  std::vector<std::uint16_t> kept((*p.joints)[0].begin(), (*p.joints)[0].end());
  // The order of the kept joints within the vertex is left open, so they are sorted before the
  // comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::uint16_t>{1, 3, 4, 5}));
  const Vec4f& w = (*p.weights)[0];
  // The kept weights 0.3, 0.2, 0.2 and 0.15 add up to 0.85, so they have to be scaled up again to
  // reach 1.
  EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f);
  EXPECT_EQ(test::note_texts(ctx),
            (std::vector<std::string>{
                "skin_influences: 1 vertices had more than 4 influences; the 4 strongest kept"}));
}

TEST(GltfScene, HostileFilesAreRefusedWithTheirText) {
  // Each edit breaks one thing in the triangle, and the result must match to the letter. Four
  // positions need 48 bytes where 36 are stored; three u16 indices from offset 4 end at byte 10,
  // past their 6. The two huge counts must get the draw limit's text and not the one about the
  // bufferView, which shows that the limit is tested before the view's range.
  const struct {
    const char* what;
    std::function<void(GltfFile&)> edit;
    std::string result;
  } cases[] = {
      {"accessor past its view", [](GltfFile& f) { f.doc["accessors"][0]["count"] = 4; },
       "accessor reads past its bufferView"},
      {"offset past its view", [](GltfFile& f) { f.doc["accessors"][1]["byteOffset"] = 4; },
       "accessor reads past its bufferView"},
      {"view past its buffer", [](GltfFile& f) { f.doc["bufferViews"][0]["byteLength"] = 400; },
       "bufferView range out of range"},
      {"index past the vertex count",
       [](GltfFile& f) {
         // The accessor keeps its count of 3 and only its data changes. With three vertices the
         // largest legal index is 2, so 3 is the first that fails.
         f.doc["accessors"][1]["bufferView"] = f.view_of<std::uint16_t>({0, 1, 3});
       },
       "index past the vertex count"},
      {"2^31 vertices", [](GltfFile& f) { f.doc["accessors"][0]["count"] = std::uint64_t{1} << 31; },
       "declined oversized: draws 2147483648 vertices with placements and instances multiplied out, over "
       "600000000"},
      {"2^31 + 1 count", [](GltfFile& f) { f.doc["accessors"][0]["count"] = (std::uint64_t{1} << 31) + 1; },
       "declined oversized: draws 2147483649 vertices with placements and instances multiplied out, over "
       "600000000"},
      {"node cycle",
       [](GltfFile& f) {
         // The new node is number 1 and has node 0 as its child; the next line makes it a child of
         // node 0, which closes a loop of two.
         f.doc["nodes"].push_back({{"children", {0}}});
         f.doc["nodes"][0]["children"] = {1};
       },
       "node graph has a cycle or a shared child"},
      {"self child", [](GltfFile& f) { f.doc["nodes"][0]["children"] = {0}; },
       "node graph has a cycle or a shared child"},
      {"NaN in a matrix",
       [](GltfFile& f) {
         // The identity, in sixteen numbers, so that the one element replaced below is the only
         // thing wrong with it.
         f.doc["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
         // JSON has no NaN, and nlohmann's dump writes it as null. What the reader meets is
         // therefore an element that is not a number, and the expected text says so.
         f.doc["nodes"][0]["matrix"][12] = std::numeric_limits<double>::quiet_NaN();
       },
       "matrix element is not a number"},
      {"matrix not affine",
       [](GltfFile& f) { f.doc["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5}; },
       "node matrix is not affine"},
      {"mode 7", [](GltfFile& f) { f.doc["meshes"][0]["primitives"][0]["mode"] = 7; }, "primitive mode 7"},
      {"no POSITION",
       [](GltfFile& f) { f.doc["meshes"][0]["primitives"][0]["attributes"].erase("POSITION"); },
       "primitive without POSITION"},
      {"Draco",
       [](GltfFile& f) {
         // Indexing with operator[] creates the missing "extensions" object on the way. The
         // presence of the member is enough for the refusal; its body is empty.
         f.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"] = json::object();
       },
       "declined unsupported_compression: a Draco primitive was not decoded before conversion"},
      {"stride below the element", [](GltfFile& f) { f.doc["bufferViews"][0]["byteStride"] = 8; },
       "bufferView 0 byteStride 8"},
      {"required extension", [](GltfFile& f) { f.doc["extensionsRequired"] = {"EXT_unknown"}; },
       "declined unsupported_version: required extension EXT_unknown"},
      {"buffer shorter than its byteLength",
       [](GltfFile& f) {
         // The length declared is far more than the few bytes the triangle stores. This is the
         // edit that takes the branch for `buffers` in the loop below.
         f.doc["buffers"] = {{{"byteLength", 4096}}};
       },
       "buffer 0 is shorter than its byteLength"},
      {"mesh out of range", [](GltfFile& f) { f.doc["nodes"][0]["mesh"] = 9; }, "mesh out of range"},
      // Among the first four values and past the last four.
      {"NaN position",
       [](GltfFile& f) {
         // Unlike the matrix case, this NaN is stored in the binary data and arrives as a real
         // NaN, so the check has to look at the values themselves.
         f.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] =
             f.floats({0, std::numeric_limits<float>::quiet_NaN(), 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
       },
       "POSITION has a non-finite value"},
      {"infinite position",
       [](GltfFile& f) {
         // Nine floats are two groups of four and one left over. The infinity is that ninth value,
         // so a check that stopped at whole groups would let it through.
         f.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] =
             f.floats({0, 0, 0, 1, 0, 0, 0, 1, -std::numeric_limits<float>::infinity()}, "VEC3", 3);
       },
       "POSITION has a non-finite value"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh triangle, so no edit is carried into the next one.
    GltfFile f = triangle();
    c.edit(f);
    job::ConversionContext ctx;
    Bytes file = f.glb();
    // `buffers` set by an edit replaces the writer's own.
    if (f.doc.contains("buffers")) {
      // The container is put together by hand from the edited document and the same binary part,
      // so the declared byteLength reaches the reader as the edit left it.
      json doc = f.doc;
      file = test::glb_container(doc.dump(), f.bin);
    }
    EXPECT_EQ(outcome(test::read(file, ctx)), c.result) << c.what;
  }
}

// Two Gaussian splats on a node of their own.
GltfFile splats() {
  // Values chosen to need repair: a rotation of length 2, one of length 0 and an opacity above 1.
  // SplatPrimitivesAndGpuInstancing expects the repaired values and SplatFaults breaks this same
  // file.
  GltfFile f;
  const std::string k = "KHR_gaussian_splatting:";
  const json attributes = {{"POSITION", f.floats({0, 0, 0, 1, 1, 1}, "VEC3", 3)},
                           {k + "ROTATION", f.floats({0, 0, 0, 2, 0, 0, 0, 0}, "VEC4", 4)},
                           {k + "SCALE", f.floats({.1f, .1f, .1f, .2f, .2f, .2f}, "VEC3", 3)},
                           {k + "OPACITY", f.floats({1.5f, 0.5f}, "SCALAR", 1)},
                           {k + "SH_DEGREE_0_COEF_0", f.floats({1, 0, 0, 0, 1, 0}, "VEC3", 3)}};
  // Mode 0 is points, the only mode accepted for splats; SplatFaults changes it to 4 and expects a
  // refusal.
  f.mesh_node({{"mode", 0},
               {"attributes", attributes},
               {"extensions", {{"KHR_gaussian_splatting", {{"colorSpace", "lin_rec709_display"}}}}}});
  return f;
}

TEST(GltfScene, SplatPrimitivesAndGpuInstancing) {
  job::ConversionContext ctx;
  const Scene s = read_ok(splats(), ctx);
  ASSERT_EQ(s.splat_clouds.size(), 1u);
  const SplatCloud& cloud = s.splat_clouds[0];
  EXPECT_EQ(cloud.rotations,
            (std::vector<Vec4f>{{0, 0, 0, 1}, {0, 0, 0, 1}}));  // normalised; zero is identity
  // 1.5 is brought down to 1 and 0.5 is kept.
  EXPECT_EQ(cloud.opacities, (std::vector<float>{1, 0.5f}));
  EXPECT_EQ(cloud.colour_space, "lin_rec709_display");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].splat_cloud, OptIndex(0));
  EXPECT_FALSE(s.nodes[0].mesh);  // the mesh held nothing else

  GltfFile f = triangle();
  // Three translations without rotation or scale. They stay on one node as three placements and
  // are not spread over three nodes, so code that counts what is drawn has to use multiplicity().
  const auto moves = f.floats({0, 0, 0, 5, 0, 0, 0, 5, 0}, "VEC3", 3);
  f.doc["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"] = {{"attributes", {{"TRANSLATION", moves}}}};
  job::ConversionContext instanced;
  const Scene t = read_ok(f, instanced);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes[0].multiplicity(), 3u);
}

TEST(GltfScene, SplatFaults) {
  // The edits below capture this string by reference, so it must be declared before the table and
  // live as long as the loop that runs them.
  const std::string k = "KHR_gaussian_splatting:";
  const struct {
    const char* what;
    std::function<void(GltfFile&)> edit;
    std::string result;
  } cases[] = {
      {"not points", [](GltfFile& f) { f.doc["meshes"][0]["primitives"][0]["mode"] = 4; },
       "KHR_gaussian_splatting primitive is not POINTS"},
      {"no scales",
       [&k](GltfFile& f) { f.doc["meshes"][0]["primitives"][0]["attributes"].erase(k + "SCALE"); },
       "KHR_gaussian_splatting without SCALE"},
      {"colour space",
       [](GltfFile& f) {
         // The colour space is a closed choice: a name the reader does not know declines the file,
         // with the name quoted, and does not fall back to a default.
         f.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_gaussian_splatting"]["colorSpace"] = "xyz";
       },
       "declined unsupported_version: KHR_gaussian_splatting colorSpace \"xyz\""},
      {"counts differ",
       [&k](GltfFile& f) {
         // One opacity against two positions. The accessor is valid by itself; only the comparison
         // between attributes can find the fault.
         f.doc["meshes"][0]["primitives"][0]["attributes"][k + "OPACITY"] = f.floats({1}, "SCALAR", 1);
       },
       "KHR_gaussian_splatting attribute counts differ"},
  };
  for (const auto& c : cases) {
    GltfFile f = splats();
    c.edit(f);
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(f, ctx)), c.result) << c.what;
  }
}

// The triangle under a joint node (1) with a camera (node 2), a skin of
// joint 1, and a clip moving the triangle's node; `edit` breaks it.
GltfFile rigged() {
  GltfFile f = triangle();
  // These three calls make accessors 2 (times), 3 (moves) and 4 (binds). SkinCameraAndClipFaults
  // reaches the times as accessor 2, so the order matters.
  const auto times = f.floats({0, 1}, "SCALAR", 1);
  const auto moves = f.floats({0, 0, 0, 1, 2, 3}, "VEC3", 3);
  std::vector<float> inverse(16, 0);
  // Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, which makes this the identity in
  // row or column order alike.
  for (int i = 0; i < 4; ++i) inverse[i * 5] = 1;
  const auto binds = f.floats(inverse, "MAT4", 16);
  // Nodes 1 and 2 enter the scene only through this list. Node 3, pushed last, is left out on
  // purpose to have a node outside the scene.
  f.doc["nodes"][0]["children"] = {1, 2};
  f.doc["nodes"][0]["skin"] = 0;
  f.doc["nodes"].push_back({{"name", "joint"}, {"translation", {0, 1, 0}}});
  f.doc["nodes"].push_back({{"camera", 0}});
  f.doc["nodes"].push_back({{"name", "elsewhere"}});
  f.doc["skins"] = {{{"joints", {1}}, {"inverseBindMatrices", binds}}};
  f.doc["cameras"] = {{{"type", "perspective"}, {"perspective", {{"yfov", 0.5}, {"znear", 0.1}}}}};
  // One sampler feeds three channels: a good one, one whose target node is not in the scene and
  // one with a path the reader does not take.
  f.doc["animations"] = {{{"name", "move"},
                          {"samplers", {{{"input", times}, {"output", moves}, {"interpolation", "STEP"}}}},
                          {"channels",
                           {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}},
                            {{"sampler", 0}, {"target", {{"node", 3}, {"path", "translation"}}}},
                            {{"sampler", 0}, {"target", {{"node", 0}, {"path", "pointer"}}}}}}}};
  return f;
}

TEST(GltfScene, SkinsCamerasAndClips) {
  job::ConversionContext ctx;
  const Scene s = read_ok(rigged(), ctx);
  // Nodes 0, 1 and 2 are reached in file order, so their scene numbers equal their file numbers
  // and the joint is still 1 below.
  ASSERT_EQ(s.nodes.size(), 3u);  // node 3 is in no scene
  ASSERT_EQ(s.skins.size(), 1u);
  EXPECT_EQ(s.skins[0].joints, (std::vector<Index>{1}));
  EXPECT_EQ(s.skins[0].inverse_binds.size(), 1u);
  ASSERT_EQ(s.cameras.size(), 1u);
  EXPECT_EQ(std::get<Perspective>(s.cameras[0].projection).yfov, 0.5);
  ASSERT_EQ(s.animations.size(), 1u);
  // Only the first of the three channels is left. The one aimed at node 3 gets no note of its own
  // beyond that for the node, while the unknown path gets one.
  ASSERT_EQ(s.animations[0].channels.size(), 1u);
  const Channel& c = s.animations[0].channels[0];
  EXPECT_EQ(c.interpolation, Interpolation::step);
  EXPECT_EQ(c.times, (std::vector<float>{0, 1}));
  EXPECT_EQ(c.values, (std::vector<float>{0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(test::note_texts(ctx), (std::vector<std::string>{"outside_default_scene: 1 nodes not in scene 0",
                                                             "animation_path: path \"pointer\" dropped"}));
}

TEST(GltfScene, SkinCameraAndClipFaults) {
  // These edits depend on the numbering in rigged(). Faults in skins, cameras and clips refuse the
  // whole file, unlike the dropped channels above, which leave only a note.
  const struct {
    const char* what;
    std::function<void(GltfFile&)> edit;
    std::string result;
  } cases[] = {
      {"zero yfov", [](GltfFile& f) { f.doc["cameras"][0]["perspective"]["yfov"] = 0; }, "camera yfov"},
      {"camera type", [](GltfFile& f) { f.doc["cameras"][0]["type"] = "fisheye"; },
       "camera type Some(\"fisheye\")"},
      {"joint outside the scene", [](GltfFile& f) { f.doc["skins"][0]["joints"] = {3}; },
       "skin joint outside the converted scene"},
      {"too few binds",
       [](GltfFile& f) {
         // Two joints that are both in the scene, against the one matrix of the accessor, so that
         // the count is the only fault.
         f.doc["skins"][0]["joints"] = {1, 2};
       },
       "fewer inverse bind matrices than joints"},
      {"interpolation", [](GltfFile& f) { f.doc["animations"][0]["samplers"][0]["interpolation"] = "CUBIC"; },
       "interpolation CUBIC"},
      {"NaN time",
       [](GltfFile& f) {
         f.doc["animations"][0]["samplers"][0]["input"] = f.floats({0, NAN}, "SCALAR", 1);
       },
       "animation sampler holds a non-finite or non-scalar time"},
      {"sampler out of range", [](GltfFile& f) { f.doc["animations"][0]["channels"][0]["sampler"] = 4; },
       "sampler out of range"},
      // Counts past the guard's reach: 2^31 is allowed, and its list is
      // refused by the memory ceiling before its view is looked at.
      {"2^31 times", [](GltfFile& f) { f.doc["accessors"][2]["count"] = std::uint64_t{1} << 31; },
       "declined oversized: accessor: 2147483648 elements exceed the memory limit"},
      {"2^31 + 1 times", [](GltfFile& f) { f.doc["accessors"][2]["count"] = (std::uint64_t{1} << 31) + 1; },
       "accessor 2 count 2147483649"},
      {"no times", [](GltfFile& f) { f.doc["accessors"][2]["count"] = 0; }, "accessor 2 count 0"},
  };
  // 2^31 floats would take 8 GiB, far above the 256 MiB allowed here. The ceiling is set relative
  // to what is already allocated, so memory held from earlier does not use up the allowance.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (256u << 20));
  for (const auto& c : cases) {
    GltfFile f = rigged();
    c.edit(f);
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(f, ctx)), c.result) << c.what;
  }
  // The ceiling is set by a static call and would outlast this test, so it has to be lifted again.
  // The loop uses EXPECT for this reason too: an ASSERT would leave the function and skip this
  // line.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
}

// The triangle with this material and, for its textures, four images: one
// in a buffer view, a data URI, a file the job supplies and one it does not.
Scene with_material(json material, job::ConversionContext& ctx) {
  GltfFile f = triangle();
  f.doc["meshes"][0]["primitives"][0]["material"] = 0;
  // json::array makes sure of a list with one element; braces round a single json value can be
  // taken as that value itself.
  f.doc["materials"] = json::array({std::move(material)});
  const auto view = f.view({1, 2, 3});
  f.doc["images"] = {{{"bufferView", view}, {"mimeType", "image/png"}},
                     {{"uri", "data:image/png;base64,BAUG"}},
                     {{"uri", "maps/wood%20grain.png"}},
                     {{"uri", "gone.png"}}};
  f.doc["samplers"] = {{{"magFilter", 9728}, {"wrapS", 33071}}};
  // Texture n draws on image n, so a material picks the kind of source by its texture index. Only
  // texture 0 names a sampler; the others get the defaults.
  f.doc["textures"] = {{{"source", 0}, {"sampler", 0}}, {{"source", 1}}, {{"source", 2}}, {{"source", 3}}};
  // The file is supplied under its unescaped name, with a space, while the document writes %20.
  // The last image is not supplied, and yet the read is expected to succeed: a missing image is
  // only marked, whereas a missing buffer declines the file.
  test::Dependencies deps{.files = {{"maps/wood grain.png", {7, 8}}}, .lookups = {}};
  auto scene = test::read(f.glb(), ctx, {}, &deps);
  EXPECT_TRUE(scene) << outcome(scene);
  return scene ? std::move(*scene) : Scene{};
}

TEST(GltfScene, MaterialsTexturesAndImages) {
  job::ConversionContext ctx;
  const Scene s = with_material(
      {{"name", "Wood"},
       {"pbrMetallicRoughness",
        {{"baseColorTexture",
          {{"index", 0},
           {"texCoord", 1},
           {"extensions",
            {{"KHR_texture_transform",
              {{"offset", {0.5, 0}}, {"rotation", 0.25}, {"scale", {2, 3}}, {"texCoord", 0}}}}}}},
         {"metallicFactor", 0.8}}},
       {"emissiveTexture", {{"index", 1}}},
       {"normalTexture", {{"index", 2}, {"scale", 0.5}}},
       {"occlusionTexture", {{"index", 3}}},
       {"alphaMode", "MASK"},
       {"alphaCutoff", 0.25},
       {"extensions",
        {{"KHR_materials_transmission", {{"transmissionFactor", 2}}},
         {"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}},
         {"KHR_materials_ior", 5},
         {"KHR_materials_iridescence", json::object()},
         {"EXT_custom", json::object()}}}},
      ctx);
  ASSERT_EQ(s.materials.size(), 1u);
  const Material& m = s.materials[0];
  // Both optionals are checked here because the next line looks through them.
  ASSERT_TRUE(m.base_colour_texture && m.base_colour_texture->transform);
  const UvTransform& t = *m.base_colour_texture->transform;
  EXPECT_EQ(t.offset, (Vec2f{0.5f, 0}));
  EXPECT_EQ(t.rotation, 0.25f);
  EXPECT_EQ(t.scale, (Vec2f{2, 3}));
  // The file gives two UV sets, 1 on the texture and 0 inside its transform. Both are kept apart,
  // and effective_uv_set() lets the transform's win, so code that samples must ask it and not read
  // tex_coord.
  EXPECT_EQ(m.base_colour_texture->tex_coord, 1u);
  EXPECT_EQ(m.base_colour_texture->effective_uv_set(), 0u);
  EXPECT_EQ(m.metallic_factor, 0.8f);
  EXPECT_EQ(m.normal_scale, 0.5f);
  EXPECT_EQ(m.emissive_strength, 4.0f);
  EXPECT_EQ(m.ior, 1.5f);  // a member that is not an object reads as an empty one
  // Transmission: BLEND, a quarter of the alpha kept.
  EXPECT_EQ(m.alpha_mode, AlphaMode::blend);
  // The file gives no base colour, so alpha starts at 1 and a quarter of it is 0.25. The
  // transmission factor of 2 is first limited to 1, as the note's "1.00" shows, and the MASK mode
  // and its cutoff give way to blending.
  EXPECT_EQ(m.base_colour_factor[3], 0.25f);
  EXPECT_EQ(test::note_texts(ctx),
            (std::vector<std::string>{"material_extension: EXT_custom dropped",
                                      "khr_materials_iridescence: KHR_materials_iridescence dropped",
                                      "khr_materials_transmission: transmission 1.00 drawn as alpha blend"}));
  // One image per source, with where its bytes came from.
  std::vector<std::string> origins;
  for (const Image& image : s.images) origins.push_back(image.origin + " " + image.uri.value_or("-"));
  // Sorted, so that the test does not depend on the order in which the reader collects images. An
  // image without a uri would show up as "-".
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::string>{"embedded image 0", "embedded image 1", "missing gone.png",
                                               "resolved maps/wood%20grain.png"}));
  // Looks for the sampler on any texture, as texture order is not promised. wrapT is absent from
  // the file and must come out as repeat.
  bool sampled = false;
  for (const Texture& texture : s.textures)
    sampled |= texture.mag_filter == 9728u && texture.wrap_s == 33071u && texture.wrap_t == kWrapRepeat;
  EXPECT_TRUE(sampled);
}

TEST(GltfScene, MaterialFaults) {
  const struct {
    json material;
    std::string result;
  } cases[] = {
      {{{"alphaMode", "GLASS"}}, "alphaMode GLASS"},
      {{{"emissiveTexture", {{"index", 9}}}}, "texture out of range"},
      {{{"emissiveTexture", json::object()}}, "textureInfo without index"},
      {{{"emissiveFactor", {1, 1}}}, "emissiveFactor is not an array of 3 numbers"},
  };
  // The triangle has no textures at all, so index 9 is out of range, and the material faults must
  // be found in a file that is otherwise good.
  for (const auto& c : cases) {
    GltfFile f = triangle();
    f.doc["meshes"][0]["primitives"][0]["material"] = 0;
    f.doc["materials"] = json::array({c.material});
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(f, ctx)), c.result) << c.material.dump();
  }
}

// A document of one buffer with this uri, its view holding the triangle's
// positions.
Bytes with_buffer_uri(const std::string& uri, std::size_t length = 36) {
  // Three positions of three 4-byte floats make the 36 bytes. The indices are erased because the
  // buffer given here holds only positions; the primitive then draws its vertices in order. The
  // result is plain JSON without a GLB container, so the uri is the only source of data.
  GltfFile f = triangle();
  f.doc["buffers"] = {{{"byteLength", length}, {"uri", uri}}};
  f.doc["meshes"][0]["primitives"][0].erase("indices");
  return test::to_bytes(f.doc.dump());
}

TEST(GltfScene, DataUris) {
  // Base64 turns 48 symbols into 36 bytes, just what the view needs. Blanks around the payload are
  // ignored. 49 is refused since one symbol left over after groups of four cannot hold a byte; 46
  // symbols would need two "=", not one. After 47 symbols one "=" is right, but the last symbol
  // then has two unused bits that must be zero, and B sets one of them. "%3D" is not unescaped, so
  // the percent sign itself is the bad symbol.
  const struct {
    std::string payload;
    std::string result;
  } cases[] = {
      // 36 zero bytes, padded or of a length that needs none.
      {std::string(48, 'A'), "ok"},
      {" \t" + std::string(48, 'A') + "\n", "ok"},
      {std::string(47, 'A') + "!", "data URI: Invalid symbol 33, offset 47."},
      {std::string(49, 'A'), "data URI: Invalid input length: 49"},
      {std::string(46, 'A') + "=", "data URI: Invalid padding"},
      {std::string(46, 'A') + "B=", "data URI: Invalid last symbol 66, offset 46."},
      {std::string(48, 'A') + "%3D", "data URI: Invalid symbol 37, offset 48."},
  };
  for (const auto& c : cases) {
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(with_buffer_uri("data:application/octet-stream;base64," + c.payload), ctx)),
              c.result)
        << c.payload;
  }
  // Without the base64 word the payload would be percent-encoded text, which is refused whatever
  // it holds.
  job::ConversionContext ctx;
  EXPECT_EQ(outcome(test::read(with_buffer_uri("data:application/octet-stream,AAAA"), ctx)),
            "data URI is not base64");
  // The scheme and the base64 word in any case.
  for (const std::string prefix : {"DATA:application/octet-stream;BASE64,", "Data:;Base64,"}) {
    job::ConversionContext upper;
    EXPECT_EQ(outcome(test::read(with_buffer_uri(prefix + std::string(48, 'A')), upper)), "ok") << prefix;
  }
}

TEST(GltfScene, ExternalFilesComeOnlyFromTheJobByExactReference) {
  const Bytes zeros(36, 0);
  {
    test::Dependencies deps{.files = {{"mesh data.bin", zeros}}, .lookups = {}};
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(with_buffer_uri("mesh%20data.bin"), ctx, {}, &deps)), "ok");
    // As written first, then unescaped.
    EXPECT_EQ(deps.lookups, (std::vector<std::string>{"mesh%20data.bin", "mesh data.bin"}));
  }
  // The job does hold "mesh.bin", so each refusal comes from the reference alone: "./" is not
  // removed, case counts and a directory is not stripped to find a match. The text shows only the
  // last part of the path, so "/tmp/mesh.bin" is reported as "mesh.bin".
  const struct {
    std::string uri;
    std::string result;
  } refused[] = {
      {"./mesh.bin", "declined dependency_required: buffer 0 (mesh.bin) was not provided"},
      {"MESH.BIN", "declined dependency_required: buffer 0 (MESH.BIN) was not provided"},
      {"/tmp/mesh.bin", "declined dependency_required: buffer 0 (mesh.bin) was not provided"},
  };
  for (const auto& c : refused) {
    // A fresh set for each case, because a lookup is recorded in it.
    test::Dependencies deps{.files = {{"mesh.bin", zeros}}, .lookups = {}};
    job::ConversionContext ctx;
    EXPECT_EQ(outcome(test::read(with_buffer_uri(c.uri), ctx, {}, &deps)), c.result) << c.uri;
  }
}

// Each triangle turned to start at its smallest index: the compressed index
// codec may rotate triangles, never reorder or flip them.
std::vector<std::uint32_t> rotated(std::vector<std::uint32_t> list) {
  // (1,2,0) turns to (2,0,1) and then to (0,1,2), so two turns are enough. A flipped triangle such
  // as (0,2,1) stays as it is and still differs from (0,1,2). Since only a strictly smaller index
  // causes a turn, equal indices cannot make the loop run for ever. The bound is written as t + 2
  // < size so that an empty list does not wrap below zero.
  for (std::size_t t = 0; t + 2 < list.size(); t += 3)
    while (list[t] > list[t + 1] || list[t] > list[t + 2]) std::rotate(&list[t], &list[t + 1], &list[t + 3]);
  return list;
}

// The writer's file read back: every mesh, node and triangle as written.
void expect_same_geometry(const Scene& a, const Scene& b, float tolerance) {
  // ASSERT here leaves only this helper and not the calling test, but it does keep the loops below
  // from indexing past the shorter scene.
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t n = 0; n < a.nodes.size(); ++n)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.nodes[n].translation[i], b.nodes[n].translation[i], 1e-9);
  ASSERT_EQ(a.meshes.size(), b.meshes.size());
  for (std::size_t m = 0; m < a.meshes.size(); ++m) {
    ASSERT_EQ(a.meshes[m].primitives.size(), b.meshes[m].primitives.size());
    for (std::size_t p = 0; p < a.meshes[m].primitives.size(); ++p) {
      const Primitive &x = a.meshes[m].primitives[p], &y = b.meshes[m].primitives[p];
      // Triangles are compared position by position, so a change in their order fails even when
      // the set of triangles is the same.
      EXPECT_EQ(rotated(x.indices), rotated(y.indices));
      ASSERT_EQ(x.positions.size(), y.positions.size());
      for (std::size_t v = 0; v < x.positions.size(); ++v)
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(x.positions[v][i], y.positions[v][i], tolerance) << v;
    }
  }
}

TEST(GltfScene, EveryFileOurWriterMakesReadsBackAsTheSameScene) {
  Scene scene = test::mesh_scene({test::box_primitive({1, 2, 3}, {2, 4, 6})});
  scene.nodes[0].translation = {5, 0, -1};
  test::add_node(scene, test::translated({0, 1, 0}), 0);
  // Plain files must give every position back exactly. For compressed ones the allowance is two
  // steps of the 16-bit grid over an extent of 6: 6 / 65535 is about 0.00009, doubled about
  // 0.00018.
  for (const auto mode : {glb_out::GlbMode::plain, glb_out::GlbMode::compressed}) {
    const auto glb = glb_out::write_glb_mode(scene, mode, nullptr);
    ASSERT_TRUE(glb);
    // A context for each mode, so nothing noted while reading one file is seen by the other.
    job::ConversionContext ctx;
    auto back = test::read(*glb, ctx);
    ASSERT_TRUE(back) << outcome(back);
    // Compressed files quantise positions to 16 bits of the box.
    expect_same_geometry(scene, *back, mode == glb_out::GlbMode::plain ? 0.0f : 6.0f / 65535 * 2);
  }
}

// A file the reference encoder compressed with vertex codec version 1, its
// normals octahedral-filtered and its 16-bit colours colour-filtered.
TEST(GltfScene, ReferenceEncodedVersionOneViewsDecode) {
  std::ifstream in(ROVUVIROD_SOURCE_ROOT "/scene/tests/data/gltf/grid_meshopt_v1.glb", std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened reads as zero bytes; this line stops there, where the reader
  // would otherwise report a puzzling parse error.
  ASSERT_GT(file.size(), 0u);
  job::ConversionContext ctx;
  auto scene = test::read(file, ctx);
  ASSERT_TRUE(scene) << outcome(scene);
  ASSERT_EQ(scene->meshes.size(), 1u);
  const Primitive& p = scene->meshes[0].primitives.at(0);
  // A grid of 9 by 9 vertices, and 8 by 8 cells of two triangles: 64 x 2 x 3 = 384 indices.
  ASSERT_EQ(p.vertex_count(), 81u);
  ASSERT_EQ(p.indices.size(), 384u);
  ASSERT_TRUE(p.normals && p.colours);
  for (std::size_t i = 0; i < 81; ++i) {
    // Vertices run row by row, nine to a row, and u and v go from -0.5 to 0.5. Vertex 0 has u = v
    // = -0.5, hence x = -1 and height (0.25 + 0.25) x 2 = 1.
    const float u = float(i % 9) / 8 - 0.5f, v = float(i / 9) / 8 - 0.5f;
    EXPECT_FLOAT_EQ(p.positions[i][0], u * 2) << i;
    EXPECT_FLOAT_EQ(p.positions[i][1], (u * u + v * v) * 2) << i;
    const Vec3f& n = (*p.normals)[i];
    // The expected normal is (-4u, 1, -4v) divided by its length. At vertex 0 that is (2, 1, 2) /
    // 3, about 0.67 and 0.33 for the two components compared. The tolerance is wide because the
    // filtered normals are stored with few bits.
    const float length = std::hypot(-4 * u, 1.0f, -4 * v);
    EXPECT_NEAR(n[0], -4 * u / length, 0.02f) << i;
    EXPECT_NEAR(n[1], 1 / length, 0.02f) << i;
    const Vec4f& c = (*p.colours)[i];
    // Red follows the column and green the row, each from 0 to 1: vertex 12 is in column 3 of row
    // 1 and has red 0.375 and green 0.125.
    EXPECT_NEAR(c[0], u + 0.5f, 1e-3f) << i;
    EXPECT_NEAR(c[1], v + 0.5f, 1e-3f) << i;
    EXPECT_NEAR(c[2], 0.25f, 1e-3f) << i;
    EXPECT_NEAR(c[3], 1.0f, 1e-3f) << i;
  }
  // The first cell of the grid, with vertex 9 starting the second row. The indices are compared
  // without rotated(), so here the starting corner of each triangle must also be right.
  EXPECT_EQ(std::vector<std::uint32_t>(p.indices.begin(), p.indices.begin() + 6),
            (std::vector<std::uint32_t>{0, 9, 1, 1, 9, 10}));
}

TEST(GltfScene, AProxyGivesBackItsCarriedReportOnlyToReview) {
  job::ConvertedReport report;
  report.bounds = {{0, 0, 0}, 10, std::nullopt, std::nullopt};
  report.dimensions.size = {1, 2, 3};
  report.up_axis = {job::UpAxisSource::authored, job::UpAxis::pos_y, std::nullopt};
  const Scene scene = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  // The report travels inside the GLB as a value handed to the writer, so both reads below work
  // from the same bytes and differ only in their recipe.
  const auto proxy = glb_out::write_glb(scene, job::Recipe::review, job::carried_report_value(report));
  ASSERT_TRUE(proxy);
  {
    job::ConversionContext ctx;
    ASSERT_TRUE(test::read(*proxy, ctx, {.recipe = job::Recipe::review}));
    ASSERT_TRUE(ctx.carried_report);
    // The two reports are compared in their written form, which covers every field that is
    // carried.
    EXPECT_EQ(job::carried_report_value(*ctx.carried_report), job::carried_report_value(report));
  }
  {
    job::ConversionContext ctx;
    ASSERT_TRUE(test::read(*proxy, ctx, {.recipe = job::Recipe::device}));
    EXPECT_FALSE(ctx.carried_report);
  }
  // A report that does not pass its checks is noted and set aside.
  job::ConvertedReport wrong = report;
  // A negative size cannot be a dimension. The writer does not object to it, as the next assertion
  // shows, so the check lies with the reader.
  wrong.dimensions.size = {1, 2, -3};
  const auto bad = glb_out::write_glb(scene, job::Recipe::review, job::carried_report_value(wrong));
  ASSERT_TRUE(bad);
  job::ConversionContext ctx;
  // A bad report does not cost the file: the geometry is still read, and only the report is left
  // out.
  ASSERT_TRUE(test::read(*bad, ctx, {.recipe = job::Recipe::review}));
  EXPECT_FALSE(ctx.carried_report);
  const auto notes = test::note_texts(ctx);
  ASSERT_EQ(notes.size(), 1u);
  // The start and the end of the note are fixed, while the reason between them is free to change
  // its wording.
  EXPECT_TRUE(notes[0].starts_with("carried_report_ignored: ")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("; presentation and report computed from the proxy")) << notes[0];
}

}  // namespace
}  // namespace rovuvirod::scene

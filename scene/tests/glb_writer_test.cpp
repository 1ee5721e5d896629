// write_glb: golden documents and container bytes, the document's members,
// and the sections (meshes, splats, skins, animations, nodes, cameras,
// materials, textures).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "alloc/ceiling_allocator.h"
#include "glb_check.h"
#include "glb_out/filters.h"
#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "rovuvirod/common/json_value.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using glb_out::IndexMap;
using job::Recipe;
using nlohmann::json;
using test::parse_glb;
using test::write_and_parse;

// Inputs that JSON has no number for; the expected texts below show null in their place.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Tests compare this text rather than json values because nlohmann counts 1 and 1.0 as equal,
// while the texts differ. It also pins how floats are widened and spelled.
std::string text(const json& value) {
  return common::write_json_value(value);
}

// An object's keys in order, each followed by a space.
std::string keys(const json& object) {
  // nlohmann's default object is a sorted map, so the order is by key bytes, whatever order the
  // file had: TEXCOORD_10 comes before TEXCOORD_2.
  std::string out;
  for (const auto& [k, v] : object.items()) out += k + " ";
  return out;
}

// Copies the elements as they lie in memory, so the result matches the little-endian binary chunk
// only on a little-endian host and for a T without padding. Three Vec3f append 36 bytes.
template <class T>
void append_raw(Bytes& out, const std::vector<T>& list) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
  out.insert(out.end(), p, p + list.size() * sizeof(T));
}

// One lit triangle and a five-byte attachment: small enough to spell out.
Scene golden_scene() {
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  // Without normals the render recipe would throw InternalFault for a lit primitive.
  p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  Scene s = test::mesh_scene({std::move(p)});
  s.attachments.push_back({"collisionGrid", {1, 2, 3, 4, 5}});
  return s;
}

TEST(GlbWriter, GoldenPlainFile) {
  const Scene scene = golden_scene();
  const auto glb = glb_out::write_glb(scene, Recipe::render, nullptr);
  ASSERT_TRUE(glb.has_value());
  const test::ParsedGlb parsed = parse_glb(*glb);
  // The attachment takes view 0, which is why accessor 0 points at view 1. Its five bytes end at 5
  // and the next view starts at 8; then 8 + 36 = 44, 44 + 36 = 80, and 80 + 12 = 92 is the
  // buffer's length.
  const std::string expected =
      R"({"accessors":[)"
      R"({"bufferView":1,"componentType":5126,"count":3,"max":[1.0,1.0,0.0],"min":[0.0,0.0,0.0],"type":"VEC3"},)"
      R"({"bufferView":2,"componentType":5126,"count":3,"type":"VEC3"},)"
      R"({"bufferView":3,"componentType":5125,"count":3,"type":"SCALAR"}],)"
      R"("asset":{"extras":{"rovuvirod":null},"generator":"rovuvirod-scene 0.1.0","version":"2.0"},)"
      R"("bufferViews":[{"buffer":0,"byteLength":5,"byteOffset":0},)"
      R"({"buffer":0,"byteLength":36,"byteOffset":8,"byteStride":12,"target":34962},)"
      R"({"buffer":0,"byteLength":36,"byteOffset":44,"byteStride":12,"target":34962},)"
      R"({"buffer":0,"byteLength":12,"byteOffset":80,"target":34963}],)"
      R"("buffers":[{"byteLength":92}],)"
      R"("meshes":[{"primitives":[{"attributes":{"NORMAL":1,"POSITION":0},"indices":2,"mode":4}]}],)"
      R"("nodes":[{"mesh":0}],"scene":0,)"
      R"("scenes":[{"extras":{"attachments":{"collisionGrid":0}},"nodes":[0]}]})";
  std::string padded = expected;
  // Rounds up to a multiple of four: 1001 becomes 1004 and 1004 stays. parse_glb keeps the padding
  // in json_text, so the expected text needs it too.
  padded.resize((expected.size() + 3) & ~std::size_t{3}, ' ');
  EXPECT_EQ(parsed.json_text, padded);

  // Five attachment bytes, then three zeros that bring the positions to offset 8. The arrays after
  // them follow without gaps, since their sizes are multiples of four.
  Bytes bin = {1, 2, 3, 4, 5, 0, 0, 0};
  const auto& p = scene.meshes[0].primitives[0];
  append_raw(bin, p.positions);
  append_raw(bin, *p.normals);
  append_raw(bin, p.indices);
  EXPECT_EQ(parsed.bin, bin);
}

TEST(GlbWriter, GoldenCompressedDocument) {
  const auto glb = glb_out::write_glb(golden_scene(), Recipe::device, nullptr);
  ASSERT_TRUE(glb.has_value());
  test::ParsedGlb parsed = parse_glb(*glb);
  // The codec decides the compressed lengths; they follow each other in the
  // binary chunk on 4-byte boundaries, after the attachment.
  std::uint64_t next = 8;
  // Taken by reference: the checked offsets and lengths are erased from the document itself, which
  // leaves a text free of codec-dependent numbers to compare below.
  for (json& view : parsed.document["bufferViews"]) {
    if (!view.contains("extensions")) continue;
    json& inner = view["extensions"]["EXT_meshopt_compression"];
    EXPECT_EQ(inner["byteOffset"], next);
    // The next block starts at the end of this one rounded up to four. A block at 8 with 21 bytes
    // ends at 29, so the next is expected at 32.
    next = (inner["byteOffset"].get<std::uint64_t>() + inner["byteLength"].get<std::uint64_t>() + 3) & ~3ull;
    inner.erase("byteOffset");
    inner.erase("byteLength");
  }
  // After the loop, next is the padded end of the last block, so this also rules out trailing
  // bytes in the chunk.
  EXPECT_EQ(parsed.bin.size(), next);
  EXPECT_EQ(parsed.document["buffers"][0]["byteLength"], next);
  parsed.document["buffers"][0].erase("byteLength");
  // Buffer 1 is the fallback and describes the decoded layout: positions fill 0 to 36, three
  // normals with a stride of 4 reach 48, three 16-bit indices reach 54, and 54 rounds up to 56. A
  // normal needs only 3 bytes, but the stride keeps it on a 4-byte boundary.
  EXPECT_EQ(
      text(parsed.document),
      R"({"accessors":[)"
      R"({"bufferView":1,"componentType":5126,"count":3,"max":[1.0,1.0,0.0],"min":[0.0,0.0,0.0],"type":"VEC3"},)"
      R"({"bufferView":2,"componentType":5120,"count":3,"normalized":true,"type":"VEC3"},)"
      R"({"bufferView":3,"componentType":5123,"count":3,"type":"SCALAR"}],)"
      R"("asset":{"extras":{"rovuvirod":null},"generator":"rovuvirod-scene 0.1.0","version":"2.0"},)"
      R"("bufferViews":[{"buffer":0,"byteLength":5,"byteOffset":0},)"
      R"({"buffer":1,"byteLength":36,"byteOffset":0,"byteStride":12,"extensions":{"EXT_meshopt_compression":)"
      R"({"buffer":0,"byteStride":12,"count":3,"filter":"EXPONENTIAL","mode":"ATTRIBUTES"}},"target":34962},)"
      R"({"buffer":1,"byteLength":12,"byteOffset":36,"byteStride":4,"extensions":{"EXT_meshopt_compression":)"
      R"({"buffer":0,"byteStride":4,"count":3,"filter":"OCTAHEDRAL","mode":"ATTRIBUTES"}},"target":34962},)"
      R"({"buffer":1,"byteLength":6,"byteOffset":48,"extensions":{"EXT_meshopt_compression":)"
      R"({"buffer":0,"byteStride":2,"count":3,"mode":"TRIANGLES"}},"target":34963}],)"
      R"("buffers":[{},{"byteLength":56,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
      R"("extensionsRequired":["EXT_meshopt_compression","KHR_mesh_quantization"],)"
      R"("extensionsUsed":["EXT_meshopt_compression","KHR_mesh_quantization"],)"
      R"("meshes":[{"primitives":[{"attributes":{"NORMAL":1,"POSITION":0},"indices":2,"mode":4}]}],)"
      R"("nodes":[{"mesh":0}],"scene":0,)"
      R"("scenes":[{"extras":{"attachments":{"collisionGrid":0}},"nodes":[0]}]})");
}

TEST(GlbWriter, JsonChunkIsPaddedWithSpaces) {
  // Lengthening the carried text one byte at a time walks J mod 4 round.
  std::set<std::size_t> pads;
  // Four lengths in a row meet each remainder once. Were the first text a multiple of four, the
  // pads would come out as 0, 3, 2, 1.
  for (int extra = 0; extra < 4; ++extra) {
    const json carried = {{"note", std::string(10 + extra, 'x')}};
    const auto glb = glb_out::write_glb(Scene{}, Recipe::render, carried);
    ASSERT_TRUE(glb.has_value());
    const test::ParsedGlb parsed = parse_glb(*glb);
    // Writing the parsed document again gives the text without its padding, which works because
    // the writer already emits keys in sorted order.
    const std::size_t unpadded = text(parsed.document).size();
    EXPECT_EQ(parsed.json_text.size(), (unpadded + 3) & ~std::size_t{3});
    // The last character that is not a space must sit at unpadded - 1, so the pad consists of
    // spaces alone.
    EXPECT_EQ(parsed.json_text.find_last_not_of(' ') + 1, unpadded);
    pads.insert(parsed.json_text.size() - unpadded);
  }
  EXPECT_EQ(pads, (std::set<std::size_t>{0, 1, 2, 3}));
}

// A buffer of no bytes is no valid glTF: a file without views has none.
TEST(GlbWriter, EmptySceneHasTheAlwaysPresentMembersOnly) {
  for (Recipe recipe : {Recipe::render, Recipe::review}) {
    const test::ParsedGlb parsed = write_and_parse(Scene{}, recipe);
    EXPECT_TRUE(parsed.bin.empty());
    // Render gives a plain file and review a compressed one; the extension lists are the only
    // difference expected between the two documents.
    const bool compressed = recipe != Recipe::render;
    // nlohmann turns an initialiser list into an object when its elements are all pairs that start
    // with a string. The empty arrays and the one-element scenes list therefore need json::array()
    // to say what they are.
    json expected = {
        {"asset",
         {{"extras", {{"rovuvirod", nullptr}}}, {"generator", "rovuvirod-scene 0.1.0"}, {"version", "2.0"}}},
        {"nodes", json::array()},
        {"scene", 0},
        {"scenes", json::array({{{"extras", json::object()}, {"nodes", json::array()}}})}};
    if (compressed) {
      // No view was compressed, yet both extensions stand.
      expected["extensionsUsed"] =
          expected["extensionsRequired"] = {"EXT_meshopt_compression", "KHR_mesh_quantization"};
    }
    EXPECT_EQ(text(parsed.document), text(expected));
  }
}

TEST(GlbWriter, SceneExtrasAndAttachments) {
  Scene s;
  test::add_node(s, Node{});
  // The offset is written from doubles, so 1e20 comes out as 1e+20 and not as a widened float. The
  // whole number -2 keeps its fraction as -2.0.
  s.origin_offset = Vec3d{1.5, -2, 1e20};
  // The four attachments take views 0 to 3, and the extras map a name to its view. The name a
  // occurs twice and the later view wins, hence 3 and not 0.
  for (const char* name : {"a", "b", "collisionGrid", "a"}) s.attachments.push_back({name, {7}});
  const json extras = write_and_parse(s, Recipe::render).document["scenes"][0]["extras"];
  EXPECT_EQ(text(extras),
            R"({"attachments":{"a":3,"b":1,"collisionGrid":2},"originOffset":[1.5,-2.0,1e+20]})");
}

TEST(GlbWriter, CarriedReportIsCopiedWithNonFiniteAsNull) {
  // The replacement has to reach nested values: ms sits in an inner object and the infinity in an
  // array. The integer 1 stays an integer, and the keys come out sorted.
  const json carried = {{"z", 1}, {"a", {{"ms", std::nan("")}, {"list", {1.5, kInf}}}}};
  const test::ParsedGlb parsed = write_and_parse(Scene{}, Recipe::device, carried);
  EXPECT_EQ(text(parsed.document["asset"]["extras"]),
            R"({"rovuvirod":{"a":{"list":[1.5,null],"ms":null},"z":1}})");
}

TEST(GlbWriter, ContainerSizeLimit) {
  // 28 bytes of headers plus 1000 plus 4294966267 make 4294967295, the largest value the
  // container's 32-bit length field can hold; one byte more is refused. Only lengths are passed,
  // so the limit is tested without a buffer of that size.
  EXPECT_EQ(glb_out::glb_total_length(1000, 4'294'966'267).value(), 4'294'967'295u);
  const auto refused = glb_out::glb_total_length(1000, 4'294'966'268);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "GLB of 4294967296 bytes exceeds 4 GiB");
  EXPECT_EQ(refused.error().reason, job::RefusalReason::oversized);
}

TEST(GlbWriter, MemoryCeilingRefusesTheOutput) {
  const Scene scene = golden_scene();
  const std::size_t size = glb_out::write_glb(scene, Recipe::render, nullptr)->size();
  // Leaves room for one byte less than the finished file on top of what is allocated now. The
  // scene must therefore be built, and the output of the measuring run freed, before this line.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + size - 1);
  const auto refused = glb_out::write_glb(scene, Recipe::render, nullptr);
  // Lifted before the assertions: a failing ASSERT returns at once, and a ceiling still set would
  // reach the tests that follow in this process.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "GLB: " + std::to_string(size) + " elements exceed the memory limit");
}

TEST(GlbWriter, InvalidUtf8InANameFailsSerialisation) {
  struct Case {
    std::string name;
    std::size_t bad;  // the first byte that is not UTF-8
  };
  // A broken sequence is reported at its lead byte. In the second name two 2-byte letters, 13
  // characters, a 3-byte sign and 7 characters come first: 4 + 13 + 3 + 7 = 27. The third name
  // ends two bytes into a 3-byte sequence that begins at 17.
  const Case cases[] = {{std::string("bad\xC3", 4), 3},
                        {"\xC3\xA9\xC3\xA9 long enough \xE2\x82\xAC, then \xFF", 27},
                        {"a tail cut short \xE2\x82", 17}};
  // Alone, and after the accessors and views a mesh brings, which come
  // before the nodes.
  for (const bool meshes : {false, true})
    for (const Case& c : cases) {
      Scene s = meshes ? golden_scene() : Scene{};
      Node node;
      node.name = c.name;
      test::add_node(s, node);
      const auto failed = glb_out::write_glb(s, Recipe::device, nullptr);
      ASSERT_FALSE(failed.has_value());
      // Where the name lies in the text that a name of as many ASCII bytes gives.
      std::string ascii = c.name;
      // One X per byte, not per character, keeps the name as long as it was. Offsets found in this
      // text are then valid for the text that failed.
      for (char& b : ascii)
        if (static_cast<unsigned char>(b) >= 0x80) b = 'X';
      node.name = ascii;
      Scene plain = meshes ? golden_scene() : Scene{};
      test::add_node(plain, node);
      const std::string text = parse_glb(*glb_out::write_glb(plain, Recipe::device, nullptr)).json_text;
      const std::size_t at = text.find('"' + ascii + '"');
      ASSERT_NE(at, std::string::npos);
      // With a mesh the name must lie behind the views, otherwise the case would not show that the
      // byte count runs on across the parts written earlier.
      ASSERT_TRUE(!meshes || at > text.find("\"bufferViews\""));
      // at is the opening quote, so the name begins one byte later. With the quote at 100 and bad
      // at 3 the message names byte 104.
      EXPECT_EQ(failed.error().text,
                "json: invalid UTF-8 in a text at byte " + std::to_string(at + 1 + c.bad))
          << c.name << meshes;
    }
}

TEST(GlbWriter, RepeatedCallsGiveTheSameBytes) {
  Scene s = golden_scene();
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}, {1, 2, 3}}));
  Node splat;
  splat.splat_cloud = 0;
  test::add_node(s, splat);
  // The scene holds a mesh, a splat cloud and an attachment, and review compresses it, so both
  // calls go through the codec as well. State kept between calls, or output bytes left unset,
  // could show up as a difference.
  const auto first = glb_out::write_glb(s, Recipe::review, json{{"k", 1}});
  const auto second = glb_out::write_glb(s, Recipe::review, json{{"k", 1}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

// --- meshes and splats -------------------------------------------------------

Primitive lit_triangle() {
  // Both recipes accept this primitive as it stands. It has no tangents, so the morph target tests
  // can rely on tangent deltas having no base to move.
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  return p;
}

// A scene that fills every member of meshes and nodes: morph targets with
// names and weights, eleven UV sets, colours, a skin, instancing, children,
// a camera, transforms, names that need escaping, a splat cloud.
Scene every_member_scene() {
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  p.tangents = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  // Eleven sets are needed to reach TEXCOORD_10, which sorts before TEXCOORD_2. With ten or fewer,
  // numeric order and byte order would agree and a mix-up would go unseen.
  p.uv_sets.assign(11, std::vector<Vec2f>(3, Vec2f{0.5f, 0.25f}));
  p.colours = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  p.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});
  p.weights = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 0});
  p.material = 0;
  MorphTarget target;
  target.positions = std::vector<Vec3f>(3, Vec3f{0, 0, 0.5f});
  target.normals = std::vector<Vec3f>(3, Vec3f{0, 0.1f, 0});
  target.tangents = std::vector<Vec3f>(3, Vec3f{0.1f, 0, 0});
  // The empty second target brings the count to two, to match the two weights and names of the
  // mesh and the two weights on the skinned node.
  p.morph_targets = {target, MorphTarget{}};
  Scene s = test::mesh_scene({p});
  // The quote and the newline here, like the tab in the root's name, have to be escaped in the
  // JSON text.
  s.meshes[0].name = "mesh \"one\"\n";
  s.meshes[0].weights = {0.25f, 0.1f};
  s.meshes[0].target_names = {"smile", "blink"};
  s.materials.emplace_back();
  Skin skin;
  skin.joints = {0};
  skin.inverse_binds = {kIdentity4};
  s.skins.push_back(skin);
  s.cameras.emplace_back();
  s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}, {1, 2, 3}}));
  s.splat_clouds[0].antialiased = true;
  s.nodes[0].name = "root\t";
  // A transform equal to the default is left out of the node, so all three parts differ from it.
  // The rotation has unit length, as 0.36 + 0.64 = 1.
  s.nodes[0].translation = {1, 2, 3};
  s.nodes[0].rotation = {0, 0.6, 0, 0.8};
  s.nodes[0].scale = {2, 2, 2};
  Node skinned;
  skinned.mesh = 0;
  skinned.skin = 0;
  skinned.set_weights({0.5f, 1});
  Node instanced;
  instanced.mesh = 0;
  instanced.camera = 0;
  // One instance is enough to bring in the extension. An empty list would instead take the mesh
  // off the node.
  instanced.set_instances(Instances{{{1, 0, 0}}, {{0, 0, 0, 1}}, {{1, 1, 1}}});
  Node splats;
  splats.splat_cloud = 0;
  for (const Node& n : {skinned, instanced, splats}) test::add_node(s, n, 0);
  return s;
}

TEST(GlbWriter, DocumentTextIsItsMembersInKeyOrder) {
  // Read back and written again with every object's keys in byte order, the
  // text comes out byte for byte as it went in.
  const Scene s = every_member_scene();
  for (const glb_out::GlbMode mode : {glb_out::GlbMode::plain, glb_out::GlbMode::compressed}) {
    const auto glb = glb_out::write_glb_mode(s, mode, json{{"k", 1}});
    ASSERT_TRUE(glb.has_value());
    const test::ParsedGlb parsed = parse_glb(*glb);
    // The triangle mesh plus the splat cloud, which is written as a mesh of its own. The four
    // nodes are the root and the three added to it.
    ASSERT_EQ(parsed.document["meshes"].size(), 2u);
    ASSERT_EQ(parsed.document["nodes"].size(), 4u);
    // Parsing stores objects as sorted maps and drops repeated keys, so a key out of place or
    // written twice would make this text differ from the file's.
    std::string again = text(parsed.document);
    // Puts the padding back so that it takes part in the comparison.
    again.resize(parsed.json_text.size(), ' ');
    EXPECT_EQ(parsed.json_text, again) << static_cast<int>(mode);
  }
}

TEST(GlbWriter, RenderProfileChecksTheWrittenMeshesAndNodes) {
  // At most one of fault and failure is set. A fault arrives as an InternalFault exception, a
  // failure as an error in the returned value, and with both null the file must be written.
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    const char* fault;    // the profile's, or
    const char* failure;  // the output's
  };
  const Case cases[] = {
      {"inside", [](Scene&) {}, nullptr, nullptr},
      {"lit without normals", [](Scene& s) { s.meshes[0].primitives[0].normals.reset(); },
       "meshes[0].primitives[0] lit without NORMAL", nullptr},
      {"morphed node",
       [](Scene& s) {
         // One target to go with the one weight: weights that don't match the number of targets
         // are dropped, and the node would then carry none.
         s.meshes[0].primitives[0].morph_targets.resize(1);
         s.nodes[0].set_weights({1});
       },
       "nodes[0] skinned, morphed or extended", nullptr},
      {"not UTF-8 in a name", [](Scene& s) { s.meshes[0].name = std::string("bad\xC3", 4); }, nullptr,
       "json: invalid UTF-8"},
      // The profile's fault comes first, the names unread.
      {"both",
       [](Scene& s) {
         s.nodes[0].name = std::string("bad\xC3", 4);
         s.meshes[0].primitives[0].normals.reset();
       },
       "meshes[0].primitives[0] lit without NORMAL", nullptr},
  };
  for (const Case& c : cases) {
    Scene s = test::mesh_scene({lit_triangle()});
    c.change(s);
    try {
      const auto glb = glb_out::write_glb(s, Recipe::render, nullptr);
      // Reached only when nothing was thrown, so a case that expects a fault fails here.
      EXPECT_EQ(c.fault, nullptr) << c.name;
      ASSERT_EQ(glb.has_value(), c.failure == nullptr) << c.name;
      if (!glb) {
        // rfind from position 0 can match only at the start, which makes this a prefix test. The
        // byte offset later in the message is not compared.
        EXPECT_EQ(glb.error().text.rfind(c.failure, 0), 0u) << c.name << ": " << glb.error().text;
      }
    } catch (const glb_out::InternalFault& e) {
      // ASSERT and not EXPECT, because the next check builds a string from c.fault and must not be
      // given null.
      ASSERT_NE(c.fault, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), std::string("render GLB outside the helper's profile: ") + c.fault)
          << c.name;
    }
  }
}

TEST(GlbMeshes, WrittenInOrderOfFirstReference) {
  Scene s;
  for (int i = 0; i < 6; ++i) s.meshes.push_back(Mesh{"m" + std::to_string(i), {lit_triangle()}, {}, {}});
  // Nodes 0 to 2 draw m5, m2 and m5 again. So m5 becomes mesh 0 and m2 mesh 1, and the four other
  // meshes are not written.
  for (Index m : {5, 2, 5}) {
    Node n;
    n.mesh = m;
    test::add_node(s, n);
  }
  // Each pass adds two clouds, so cloud 3 exists only after the second pass; it is enough that it
  // is there when the scene is written. Clouds 0 and 2 have no node and are left out.
  for (Index c : {3, 1}) {
    s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
    s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
    Node n;
    n.splat_cloud = c;
    test::add_node(s, n);
  }
  const json doc = write_and_parse(s, Recipe::device).document;
  ASSERT_EQ(doc["meshes"].size(), 4u);
  EXPECT_EQ(doc["meshes"][0]["name"], "m5");
  EXPECT_EQ(doc["meshes"][1]["name"], "m2");
  EXPECT_EQ(doc["meshes"][2]["name"], "splats");
  EXPECT_EQ(doc["meshes"][3]["name"], "splats");
  // Splat clouds come after the meshes and keep scene order, not reference order: node 3 names
  // cloud 3 first, yet cloud 1 gets the lower mesh index.
  const std::vector<int> node_meshes = {0, 1, 0, 3, 2};  // cloud 1 -> mesh 2, cloud 3 -> mesh 3
  for (std::size_t i = 0; i < node_meshes.size(); ++i)
    EXPECT_EQ(doc["nodes"][i]["mesh"], node_meshes[i]) << i;
  EXPECT_EQ(doc["extensionsUsed"].size(), 3u);
  EXPECT_EQ(doc["extensionsUsed"][0], "EXT_meshopt_compression");
  EXPECT_EQ(doc["extensionsUsed"][1], "KHR_gaussian_splatting");
  // KHR_gaussian_splatting is used but not required, so two of the three names remain.
  EXPECT_EQ(doc["extensionsRequired"].size(), 2u);
}

TEST(GlbMeshes, AttributesByMode) {
  Primitive p = lit_triangle();
  p.uv_sets.assign(11, std::vector<Vec2f>(3, Vec2f{0.5f, 0.5f}));
  p.colours = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  p.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});  // without weights: both left out
  Primitive points = test::points_primitive({{0, 0, 0}, {1, 1, 1}});
  const Scene s = test::mesh_scene({p, points});
  const json plain = write_and_parse(s, Recipe::render).document["meshes"][0]["primitives"];
  // Plain mode keeps the first two of the eleven UV sets, compressed mode all of them. The joints
  // appear in neither.
  EXPECT_EQ(keys(plain[0]["attributes"]), "COLOR_0 NORMAL POSITION TEXCOORD_0 TEXCOORD_1 ");
  const json compressed = write_and_parse(s, Recipe::device).document["meshes"][0]["primitives"];
  EXPECT_EQ(keys(compressed[0]["attributes"]),
            "COLOR_0 NORMAL POSITION TEXCOORD_0 TEXCOORD_1 TEXCOORD_10 TEXCOORD_2 TEXCOORD_3 TEXCOORD_4 "
            "TEXCOORD_5 TEXCOORD_6 TEXCOORD_7 TEXCOORD_8 TEXCOORD_9 ");
  EXPECT_EQ(compressed[0]["mode"], 4);
  // The first primitive takes 14 attribute accessors, 0 to 13, and its indices take 14, so the
  // positions of the points are accessor 15. The points have no indices member.
  EXPECT_EQ(text(compressed[1]), R"({"attributes":{"POSITION":15},"mode":0})");
}

TEST(GlbMeshes, MorphTargetsAndTheirWeights) {
  Primitive first = lit_triangle();
  Primitive second = lit_triangle();
  MorphTarget full;
  full.positions = std::vector<Vec3f>(3, Vec3f{0, 0, 0.5f});
  full.normals = std::vector<Vec3f>(3, Vec3f{0, 0.1f, 0});
  full.tangents = std::vector<Vec3f>(3, Vec3f{0.1f, 0, 0});
  MorphTarget tangents_only;
  // On third, which has no base tangents, these deltas are left out and the target ends up with
  // nothing to move.
  tangents_only.tangents = full.tangents;
  second.morph_targets = {full, MorphTarget{}};
  second.tangents = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  Primitive third = lit_triangle();  // no tangents to move
  third.morph_targets = {tangents_only, full};
  struct Case {
    std::vector<Primitive> primitives;
    bool weighted;
  };
  // second and third both have two targets, so the mesh's two weights and names apply. first has
  // none: the primitives then disagree on the count, and the mesh is written without weights or
  // names, though second keeps its targets.
  const Case cases[] = {{{second, third}, true}, {{first, second}, false}};
  for (const glb_out::GlbMode mode : {glb_out::GlbMode::compressed, glb_out::GlbMode::plain})
    for (const Case& c : cases) {
      const bool plain = mode == glb_out::GlbMode::plain;
      SCOPED_TRACE(plain ? "plain" : "compressed");
      Scene s = test::mesh_scene(c.primitives);
      s.meshes[0].weights = {0.25f, 0.1f};
      s.meshes[0].target_names = {"smile", "blink"};
      const auto glb = glb_out::write_glb_mode(s, mode, nullptr);
      ASSERT_TRUE(glb.has_value());
      const test::ParsedGlb parsed = parse_glb(*glb);
      const json& mesh = parsed.document["meshes"][0];
      // A target left with nothing to move moves the positions by nothing.
      auto expect_still = [&](const json& target) {
        // A failed ASSERT leaves only this lambda, not the test, so the checks after the call
        // still run. The lambda has to return void for it.
        ASSERT_EQ(keys(target), "POSITION ") << text(target);
        const json& accessor = parsed.document["accessors"][target["POSITION"].get<std::size_t>()];
        EXPECT_EQ(text(accessor["min"]), "[0.0,0.0,0.0]");
        EXPECT_EQ(text(accessor["max"]), "[0.0,0.0,0.0]");
        // Plain floats in the file: every byte of them zero.
        if (plain) {
          // Looked at only in plain mode: decoded_view leaves the codec's filters in place, and
          // filtered bytes need not be zero for zero deltas.
          const Bytes deltas = test::decoded_view(parsed, accessor["bufferView"].get<Index>());
          EXPECT_EQ(std::count(deltas.begin(), deltas.end(), 0), std::ptrdiff_t(deltas.size()));
        }
      };
      // second is primitive 0 in the weighted case and primitive 1 in the other.
      const json& second_targets = mesh["primitives"][c.weighted ? 0 : 1]["targets"];
      EXPECT_EQ(second_targets[0].size(), 3u);
      expect_still(second_targets[1]);
      if (c.weighted) {
        const json& third_targets = mesh["primitives"][1]["targets"];
        expect_still(third_targets[0]);
        // The full target loses its tangent deltas on third and keeps the other two.
        EXPECT_EQ(keys(third_targets[1]), "NORMAL POSITION ");
        // 0.1f is widened to double before it is written, which gives the long decimal; 0.25 is
        // exact in both types.
        EXPECT_EQ(text(mesh["weights"]), "[0.25,0.10000000149011612]");
        EXPECT_EQ(text(mesh["extras"]), R"({"targetNames":["smile","blink"]})");
      } else {
        EXPECT_FALSE(mesh.contains("weights"));
        EXPECT_FALSE(mesh.contains("extras"));
      }
    }
}

// What glTF has no valid form for is left out, with the references to it,
// and the file keeps every rule in both modes.
TEST(GlbMeshes, WhatCannotBeWrittenIsLeftOut) {
  Primitive empty = lit_triangle();
  empty.indices.clear();
  Primitive deltas = lit_triangle();  // normal deltas, no tangents to move
  MorphTarget target;
  target.positions = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  target.normals = std::vector<Vec3f>(3, Vec3f{0, 1, 0});
  target.tangents = std::vector<Vec3f>(3, Vec3f{1, 0, 0});
  deltas.morph_targets = {target};
  Primitive skinned = lit_triangle();
  skinned.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});
  skinned.weights = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 0});
  Scene s = test::mesh_scene({empty, deltas});        // mesh 0: the empty primitive is left out
  s.meshes.push_back(Mesh{.primitives = {empty}});    // mesh 1: nothing left
  s.meshes.push_back(Mesh{.primitives = {skinned}});  // mesh 2: drawn by no instance
  Node only_empty;
  only_empty.mesh = 1;
  // Both nodes name the one skin, which is added further down. Neither ends up drawing a mesh, so
  // both lose their skin reference and the skin itself is not written.
  only_empty.skin = 0;
  const Index a = test::add_node(s, only_empty);
  Node no_instances;
  no_instances.mesh = 2;
  no_instances.skin = 0;
  no_instances.set_instances(Instances{});
  const Index b = test::add_node(s, no_instances);
  s.skins.push_back(Skin{.joints = {0}, .inverse_binds = {kIdentity4}});
  Animation morph;  // a weights channel on a mesh without targets
  // The loss spreads upwards: the mesh of node a has no targets, so the channel is dropped, and
  // the clip, left without channels, goes with it. That is why the document has no animations
  // member.
  morph.channels = {test::channel(a, ChannelPath::weights, Interpolation::linear, {0}, {})};
  s.animations.push_back(morph);
  // No bytes means no image, therefore no texture, therefore nothing for the material's base
  // colour slot to point at. The list of absent keys below covers the images and the textures.
  s.images.push_back(Image{.source = {ImageSource::Encoded{}}});  // no bytes
  s.textures.push_back(Texture{0});
  Material m;
  m.base_colour_texture = TextureRef{0};
  s.materials.push_back(m);
  for (const auto mode : {glb_out::GlbMode::plain, glb_out::GlbMode::compressed}) {
    const auto bytes = glb_out::write_glb_mode(s, mode, nullptr);
    ASSERT_TRUE(bytes);
    // An empty text means that check_glb reported nothing for the file.
    EXPECT_EQ(glb_check::to_text(glb_check::check_glb(*bytes)), "");
    const json doc = parse_glb(*bytes).document;
    // Only mesh 0 remains. Mesh 1 has no primitive with indices, and mesh 2 is named only by a
    // node with zero instances.
    ASSERT_EQ(doc["meshes"].size(), 1u);
    const json& primitives = doc["meshes"][0]["primitives"];
    ASSERT_EQ(primitives.size(), 1u);
    // The remaining primitive's positions, normals and indices are accessors 0 to 2, so its target
    // starts at 3; the empty primitive used up none. TANGENT is missing because the base has no
    // tangents.
    EXPECT_EQ(text(primitives[0]["targets"][0]), R"({"NORMAL":4,"POSITION":3})") << text(primitives[0]);
    for (const Index n : {a, b}) {
      EXPECT_FALSE(doc["nodes"][n].contains("mesh"));
      EXPECT_FALSE(doc["nodes"][n].contains("skin"));
      EXPECT_FALSE(doc["nodes"][n].contains("extensions"));
    }
    for (const char* key : {"skins", "animations", "textures", "images"})
      EXPECT_FALSE(doc.contains(key)) << key;
  }
}

TEST(GlbSplats, CoefficientAttributesFollowTheDegree) {
  struct Case {
    std::size_t lists;
    std::size_t written;
    const char* last;
  };
  // Degrees up to d take (d + 1) squared lists in total: 16 for degree 3, 9 for 2, 4 for 1 and 1
  // for 0. Five lists fill degree 1 with one to spare, and an incomplete degree is left out, so
  // four are written.
  const Case cases[] = {{16, 16, "KHR_gaussian_splatting:SH_DEGREE_3_COEF_6"},
                        {9, 9, "KHR_gaussian_splatting:SH_DEGREE_2_COEF_4"},
                        {5, 4, "KHR_gaussian_splatting:SH_DEGREE_1_COEF_2"},
                        {1, 1, "KHR_gaussian_splatting:SH_DEGREE_0_COEF_0"}};
  for (const Case& c : cases) {
    Scene s;
    SplatCloud cloud = test::splat_cloud({{0, 0, 0}, {1, 0, 0}});
    // The added lists repeat list 0, as only their number matters here.
    cloud.sh.resize(c.lists, cloud.sh[0]);
    s.splat_clouds.push_back(cloud);
    Node n;
    n.splat_cloud = 0;
    test::add_node(s, n);
    const json primitive = write_and_parse(s, Recipe::render).document["meshes"][0]["primitives"][0];
    std::size_t coefficients = 0;
    std::string last;
    for (const auto& [k, v] : primitive["attributes"].items())
      if (k.find("SH_DEGREE_") != std::string::npos) ++coefficients, last = std::max(last, k);
    EXPECT_EQ(coefficients, c.written) << c.lists;
    EXPECT_TRUE(primitive["attributes"].contains(c.last)) << c.lists;
    // The fallback colour is expected in compressed files; this plain one has none.
    EXPECT_FALSE(primitive["attributes"].contains("COLOR_0"));
  }
}

TEST(GlbSplats, CompressedFallbackColourAndExtension) {
  struct Case {
    const char* colour_space;
    std::optional<bool> antialiased;
    float expected;  // each of r, g, b for degree-0 coefficients 0
  };
  // Zero coefficients stand for a colour of 0.5. In the first space that is an sRGB value, and
  // decoding it gives ((0.5 + 0.055) / 1.055) ^ 2.4 = 0.21404. The second space is linear already
  // and keeps 0.5.
  const Case cases[] = {{"srgb_rec709_display", std::nullopt, 0.21404f}, {"lin_rec709_display", true, 0.5f}};
  for (const Case& c : cases) {
    Scene s;
    SplatCloud cloud = test::splat_cloud({{0, 0, 0}}, 0.01f, 0.75f);
    cloud.sh[0][0] = {0, 0, 0};
    cloud.colour_space = c.colour_space;
    cloud.antialiased = c.antialiased;
    s.splat_clouds.push_back(cloud);
    Node n;
    n.splat_cloud = 0;
    test::add_node(s, n);
    const test::ParsedGlb parsed = write_and_parse(s, Recipe::review);
    const json& doc = parsed.document;
    const json& primitive = doc["meshes"][0]["primitives"][0];
    EXPECT_EQ(text(primitive["extensions"]),
              std::string(R"({"KHR_gaussian_splatting":{"colorSpace":")") + c.colour_space +
                  R"(","kernel":"ellipse","projection":"perspective","sortingMethod":"cameraDistance"}})");
    // Whether the optional holds a value decides if extras exist: nullopt writes no member at all.
    EXPECT_EQ(primitive.contains("extras"), c.antialiased.has_value());
    if (c.antialiased) {
      EXPECT_EQ(text(primitive["extras"]), R"({"antialiased":true})");
    }
    const Index accessor = primitive["attributes"]["COLOR_0"];
    EXPECT_EQ(doc["accessors"][accessor]["componentType"], 5123);
    EXPECT_EQ(primitive["attributes"].size(), 6u);
    const Bytes colour = test::decoded_view(parsed, doc["accessors"][accessor]["bufferView"]);
    // One splat with four 16-bit channels makes 8 bytes, exactly what the copy into rgba below
    // reads.
    ASSERT_EQ(colour.size(), 8u);
    std::uint16_t rgba[4];
    std::memcpy(rgba, colour.data(), 8);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rgba[k], glb_out::unorm16(c.expected)) << c.colour_space;
    // Alpha is the 0.75 passed to splat_cloud. It goes through no colour conversion, so both
    // colour spaces give the same value.
    EXPECT_EQ(rgba[3], glb_out::unorm16(0.75f));
  }
}

// --- skins and animations ------------------------------------------------------

TEST(GlbSkins, WrittenOnceInOrderOfFirstReference) {
  Primitive skinned = lit_triangle();
  skinned.joints = std::vector<Joints4>(3, Joints4{0, 0, 0, 0});
  skinned.weights = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 0});
  Scene s = test::mesh_scene({skinned});
  for (int i = 0; i < 3; ++i) {
    Skin skin;
    skin.joints = {0};
    Mat4d m = kIdentity4;
    // Element 12 is the x translation in column-major order. The skins get 0.1, 0.2 and 0.3, so
    // the matrix read back tells which skin was written.
    m[12] = 0.1 * (i + 1);
    skin.inverse_binds = {m};
    if (i == 1) {
      skin.name = "rig";
      skin.skeleton = 0;
    }
    s.skins.push_back(skin);
  }
  // Node 0 comes with the mesh and has no skin. Nodes 1 to 3 ask for skins 1, 0 and 1, so skin 1
  // is written as 0, skin 0 as 1, and skin 2 not at all.
  for (Index k : {1, 0, 1}) {
    Node n;
    n.mesh = 0;
    n.skin = k;
    test::add_node(s, n);
  }
  const test::ParsedGlb parsed = write_and_parse(s, Recipe::device);
  const json& skins = parsed.document["skins"];
  ASSERT_EQ(skins.size(), 2u);
  // The primitive's positions, normals, joints, weights and indices take accessors 0 to 4, so the
  // matrices follow at 5 and 6. Only skin 1 was given a name and a skeleton.
  EXPECT_EQ(text(skins[0]), R"({"inverseBindMatrices":5,"joints":[0],"name":"rig","skeleton":0})");
  EXPECT_EQ(text(skins[1]), R"({"inverseBindMatrices":6,"joints":[0]})");
  EXPECT_EQ(parsed.document["nodes"][1]["skin"], 0);
  EXPECT_EQ(parsed.document["nodes"][2]["skin"], 1);
  const json& matrices = parsed.document["accessors"][5];
  EXPECT_EQ(text(matrices), R"({"bufferView":5,"componentType":5126,"count":1,"type":"MAT4"})");
  const Bytes floats = test::decoded_view(parsed, 5);
  ASSERT_EQ(floats.size(), 64u);
  float translation_x;
  // Element 12 of a list of 4-byte floats starts at byte 48.
  std::memcpy(&translation_x, floats.data() + 48, 4);
  EXPECT_EQ(translation_x, static_cast<float>(0.2));  // skin 1: the nearest single-precision value
}

TEST(GlbAnimations, ChannelsSamplersAndLeftOutClips) {
  Scene s = test::mesh_scene({lit_triangle()});
  // The number of targets sets the width of a weights key: with three targets, the four keys in
  // walk's last channel need 12 values.
  s.meshes[0].primitives[0].morph_targets.resize(3);
  s.meshes[0].weights = {0, 0, 0};
  using test::channel;
  Animation empty{"empty", {}, 24.0, std::nullopt};
  // Output sizes follow from keys and path. Three translation keys take 9 floats and two linear
  // rotation keys take 8. The cubic spline takes 2 * 3 * 4 = 24, as each key holds an in-tangent,
  // a value and an out-tangent.
  Animation walk{
      "walk",
      {channel(0, ChannelPath::translation, Interpolation::linear, {0.5f, 1.0f, 2.0f},
               std::vector<float>(9, 1.0f)),
       channel(0, ChannelPath::rotation, Interpolation::cubic_spline, {0, 1}, std::vector<float>(24, 0.5f)),
       channel(0, ChannelPath::rotation, Interpolation::linear, {0, 1}, std::vector<float>(8, 0.5f)),
       channel(0, ChannelPath::weights, Interpolation::step, {0, 1, 2, 3}, std::vector<float>(12, 0.5f))},
      24.0,
      std::nullopt};
  Animation idle{std::nullopt,
                 {channel(0, ChannelPath::scale, Interpolation::step, {0}, {1, 1, 1})},
                 std::nullopt,
                 std::nullopt};
  s.animations = {empty, walk, idle};

  struct Case {
    Index default_animation;
    std::optional<int> written;
  };
  // The default follows its clip past the left-out one; a left-out default is not named.
  const Case cases[] = {{1, 0}, {2, 1}, {0, std::nullopt}};
  for (const Case& c : cases) {
    s.default_animation = c.default_animation;
    const json doc = write_and_parse(s, Recipe::review).document;
    const json& extras = doc["scenes"][0]["extras"];
    EXPECT_EQ(extras.contains("defaultAnimation"), c.written.has_value());
    if (c.written) {
      EXPECT_EQ(extras["defaultAnimation"], *c.written);
    }

    ASSERT_EQ(doc["animations"].size(), 2u);
    const json& a = doc["animations"][0];
    EXPECT_EQ(a["name"], "walk");
    EXPECT_EQ(text(a["extras"]), R"({"authoredFps":24.0})");
    // idle has neither a name nor a frame rate, and neither member is written for it.
    EXPECT_FALSE(doc["animations"][1].contains("extras"));
    EXPECT_FALSE(doc["animations"][1].contains("name"));
    ASSERT_EQ(a["samplers"].size(), 4u);
    // Sampler and channel indices run in step: the two rotation channels have the same target but
    // not the same sampler.
    EXPECT_EQ(text(a["channels"][2]), R"({"sampler":2,"target":{"node":0,"path":"rotation"}})");
    // Goes from a sampler to its accessor. The deduced return type is no reference, so callers get
    // a copy.
    const auto accessor = [&](int sampler, const char* which) {
      return doc["accessors"][a["samplers"][sampler][which].get<Index>()];
    };
    EXPECT_EQ(text(accessor(0, "input")["min"]), "[0.5]");
    EXPECT_EQ(text(accessor(0, "input")["max"]), "[2.0]");
    // Counted in quaternions: 24 floats divided by 4 make 6, three for each key.
    EXPECT_EQ(accessor(1, "output")["count"], 6);
    EXPECT_EQ(accessor(1, "output")["componentType"], 5126);  // tangents keep their length
    EXPECT_EQ(accessor(2, "output")["count"], 2);
    // The linear rotations hold only quaternions, which are stored as normalised 16-bit integers,
    // unlike the spline output above.
    EXPECT_EQ(accessor(2, "output")["componentType"], 5122);
    // Weights are stored as scalars, so the count is keys times targets, 4 * 3.
    EXPECT_EQ(accessor(3, "output")["count"], 12);
    EXPECT_EQ(a["samplers"][1]["interpolation"], "CUBICSPLINE");
    EXPECT_EQ(a["samplers"][3]["interpolation"], "STEP");
    // Key times are compressed without a filter.
    const json& times_view = doc["bufferViews"][accessor(0, "input")["bufferView"].get<Index>()];
    EXPECT_FALSE(times_view["extensions"]["EXT_meshopt_compression"].contains("filter"));
  }
}

// --- nodes and cameras ---------------------------------------------------------

TEST(GlbNodes, TransformsWeightsAndInstancing) {
  struct Case {
    const char* name;
    std::function<void(Node&)> set;
    const char* expected;
  };
  const Case cases[] = {
      {"identity", [](Node&) {}, "{}"},
      {"zero rotation",
       [](Node& n) {
         // A rotation that cannot be normalised, zero here and NaN further down, becomes the
         // identity. It is still written out, whereas a node left at its default rotation has no
         // such member.
         n.rotation = {0, 0, 0, 0};
       },
       R"({"rotation":[0.0,0.0,0.0,1.0]})"},
      {"long rotation",
       [](Node& n) {
         // Scaled to unit length: (0, 0, 0, 2) becomes (0, 0, 0, 1).
         n.rotation = {0, 0, 0, 2};
       },
       R"({"rotation":[0.0,0.0,0.0,1.0]})"},
      {"NaN rotation",
       [](Node& n) {
         n.rotation = {std::nan(""), 0, 0, 1};
       },
       R"({"rotation":[0.0,0.0,0.0,1.0]})"},
      {"NaN translation",
       [](Node& n) {
         // Unlike a rotation, a translation is not repaired, and the NaN goes out as null. The
         // long decimal for 0.1 shows that the value is narrowed to single precision before it is
         // written.
         n.translation = {0, std::nan(""), 0.1};
       },
       R"({"translation":[0.0,null,0.10000000149011612]})"},
      {"scale",
       [](Node& n) {
         // One component off the default is enough for all three to be written.
         n.scale = {2, 1, 1};
       },
       R"({"scale":[2.0,1.0,1.0]})"},
      {"camera and name",
       [](Node& n) {
         n.camera = 0;
         n.name = "cam";
       },
       R"({"camera":0,"name":"cam"})"},
      {"weights without mesh", [](Node& n) { n.set_weights({1}); }, "{}"},
      {"weights that fit",
       [](Node& n) {
         n.mesh = 0;
         n.set_weights({0.5f, 1});
       },
       R"({"mesh":0,"weights":[0.5,1.0]})"},
      {"weights that do not fit",
       [](Node& n) {
         n.mesh = 0;
         // The mesh has two targets, so a single weight is dropped while the mesh reference stays.
         n.set_weights({0.5f});
       },
       R"({"mesh":0})"},
      {"instances on a splat node",
       [](Node& n) {
         // Mesh 0 is the triangle, so the cloud becomes mesh 1. The instances are not written for
         // a splat node.
         n.splat_cloud = 0;
         n.set_instances(Instances{{{1, 0, 0}}, {{0, 0, 0, 1}}, {{1, 1, 1}}});
       },
       R"({"mesh":1})"},
  };
  for (const Case& c : cases) {
    Scene s = test::mesh_scene({lit_triangle()});
    // Two empty targets are enough, as only their number is measured against the node's weights.
    s.meshes[0].primitives[0].morph_targets.resize(2);
    s.splat_clouds.push_back(test::splat_cloud({{0, 0, 0}}));
    s.cameras.emplace_back();
    Node n;
    c.set(n);
    test::add_node(s, n);
    // This needs the device recipe, since the render profile throws on a morphed node.
    const json doc = write_and_parse(s, Recipe::device).document;
    // Node 0 comes with mesh_scene and keeps mesh 0 in the file even where the node under test
    // draws nothing, so that node is number 1.
    EXPECT_EQ(text(doc["nodes"][1]), c.expected) << c.name;
  }
}

TEST(GlbNodes, InstancingAddsThreeAccessorsAndTheExtension) {
  Scene s = test::mesh_scene({lit_triangle()});
  s.nodes[0].set_instances(
      Instances{{{1, 0, 0}, {2, 0, 0}}, {{0, 0, 0, 2}, {0, 0, 0, 0}}, {{1, 1, 1}, {2, 2, 2}}});
  const json doc = write_and_parse(s, Recipe::device).document;
  // The triangle uses accessors 0 to 2. Translation, rotation and scale follow as 3, 4 and 5, and
  // the text lists them in key order.
  EXPECT_EQ(text(doc["nodes"][0]["extensions"]),
            R"({"EXT_mesh_gpu_instancing":{"attributes":{"ROTATION":4,"SCALE":5,"TRANSLATION":3}}})");
  // Instance rotations are stored as normalised 16-bit integers, as the linear rotation keys of an
  // animation are.
  EXPECT_EQ(doc["accessors"][4]["componentType"], 5122);
  EXPECT_EQ(doc["accessors"][5]["count"], 2);
  // The extension is required and not just used: a reader that ignored it would draw the mesh once
  // instead of twice.
  for (const char* list : {"extensionsUsed", "extensionsRequired"})
    EXPECT_NE(std::find(doc[list].begin(), doc[list].end(), "EXT_mesh_gpu_instancing"), doc[list].end())
        << list;

  // The render helper draws no instancing: a plain document with it is the converter's own fault.
  try {
    (void)glb_out::write_glb(s, Recipe::render, nullptr);
    // Reached only if write_glb returned; the exception is the expected way out.
    ADD_FAILURE() << "no internal failure";
  } catch (const glb_out::InternalFault& e) {
    EXPECT_STREQ(e.what(), "render GLB outside the helper's profile: extension EXT_mesh_gpu_instancing");
  }
}

// A node that instances nothing draws no mesh, also when another node draws
// that mesh (and so the mesh is written).
TEST(GlbNodes, InstancingNothingDrawsNoMesh) {
  Scene s = test::mesh_scene({lit_triangle()});
  Node none;
  none.mesh = 0;
  // A list that is set but empty differs from one never set: without this call the node would draw
  // mesh 0 once.
  none.set_instances(Instances{});
  const Index n = test::add_node(s, none);
  for (const auto mode : {glb_out::GlbMode::plain, glb_out::GlbMode::compressed}) {
    const auto bytes = glb_out::write_glb_mode(s, mode, nullptr);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(glb_check::to_text(glb_check::check_glb(*bytes)), "");
    const json doc = parse_glb(*bytes).document;
    EXPECT_EQ(doc["nodes"][0]["mesh"], 0);
    EXPECT_FALSE(doc["nodes"][n].contains("mesh"));
    EXPECT_FALSE(doc["nodes"][n].contains("extensions"));
  }
}

TEST(GlbCameras, ProjectionsAndExtras) {
  Camera minimal;
  Camera full;
  full.name = "main";
  full.focal_length_mm = 35;
  full.sensor_mm = std::array<double, 2>{36, 24};
  full.projection = Perspective{0.5, 1.5, 0.1, kInf};
  Camera ortho;
  ortho.projection = Orthographic{2, 3, 0.5, 50};
  Camera focal_only;
  focal_only.focal_length_mm = 50;
  // camera_json is called directly, so no file has to be written. Its values stay doubles: 0.1
  // prints as 0.1 and not as the widened float seen for node translations.
  const std::vector<json> out = glb_out::camera_json(std::vector<Camera>{minimal, full, ortho, focal_only});
  // A default camera has a field of view and a near plane. The aspect ratio and the far plane
  // appear only when they are set.
  EXPECT_EQ(text(out[0]), R"({"perspective":{"yfov":0.8,"znear":0.01},"type":"perspective"})");
  EXPECT_EQ(text(out[1]),
            R"({"extras":{"focalLengthMm":35.0,"sensorMm":[36.0,24.0]},"name":"main",)"
            R"("perspective":{"aspectRatio":1.5,"yfov":0.5,"zfar":null,"znear":0.1},"type":"perspective"})");
  EXPECT_EQ(text(out[2]),
            R"({"orthographic":{"xmag":2.0,"ymag":3.0,"zfar":50.0,"znear":0.5},"type":"orthographic"})");
  // The extras are independent of each other: a focal length without a sensor size gives one key.
  EXPECT_EQ(text(out[3]["extras"]), R"({"focalLengthMm":50.0})");
}

// --- materials, textures, images -----------------------------------------------

TEST(GlbMaterials, ObjectsAndExtensions) {
  // Scene texture 0 is written as 0 and texture 2 as 1. Texture 1 is left unset, which marks it as
  // having no place in the file.
  IndexMap texture_map(3);
  texture_map.set(0, 0);
  texture_map.set(2, 1);
  const TextureRef written{0, 0, std::nullopt};
  const TextureRef unwritten{1, 0, std::nullopt};
  struct Case {
    const char* name;
    std::function<void(Material&)> set;
    const char* expected;
    std::set<std::string> used;
  };
  const Case cases[] = {
      {"defaults",
       [](Material&) {},
       R"({"pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":1.0,"roughnessFactor":1.0}})",
       {}},
      {"slots",
       [&](Material& m) {
         // A slot whose texture has no written index is omitted, so the expected text has no
         // baseColorTexture.
         m.base_colour_texture = unwritten;
         m.metallic_factor = 0.1f;
         // Texture 2 turns into index 1 through the map. Its texCoord of 1 is written, while the
         // occlusion slot with 0 leaves the member out.
         m.normal_texture = TextureRef{2, 1, std::nullopt};
         m.normal_scale = 0.5f;
         m.occlusion_texture = written;
         m.emissive_factor = {0, kNaN, 0};
       },
       R"({"emissiveFactor":[0.0,null,0.0],"normalTexture":{"index":1,"scale":0.5,"texCoord":1},)"
       R"("occlusionTexture":{"index":0},"pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],)"
       R"("metallicFactor":0.10000000149011612,"roughnessFactor":1.0}})",
       {}},
      {"mask and strength",
       [](Material& m) {
         // Mask mode writes the cutoff even at its default of 0.5. The blend case below sets a
         // cutoff of 0.2 and it is left out, since glTF gives it a meaning only for masks.
         m.alpha_mode = AlphaMode::mask;
         m.double_sided = true;
         m.emissive_strength = 5;
         m.unlit = true;
         m.name = "glow";
       },
       R"({"alphaCutoff":0.5,"alphaMode":"MASK","doubleSided":true,"extensions":{"KHR_materials_emissive_strength":)"
       R"({"emissiveStrength":5.0},"KHR_materials_unlit":{}},"name":"glow","pbrMetallicRoughness":{)"
       R"("baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":1.0,"roughnessFactor":1.0}})",
       {"KHR_materials_emissive_strength", "KHR_materials_unlit"}},
      {"blend",
       [](Material& m) {
         m.alpha_mode = AlphaMode::blend;
         m.alpha_cutoff = 0.2f;
       },
       R"({"alphaMode":"BLEND","pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":1.0,)"
       R"("roughnessFactor":1.0}})",
       {}},
  };
  for (const Case& c : cases) {
    Material m;
    c.set(m);
    // A fresh set for each case, because material_json reports the extensions it wrote through it
    // and names from an earlier case would linger.
    std::set<std::string> used;
    const json out = glb_out::material_json(m, texture_map, used);
    EXPECT_EQ(text(out), c.expected) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
  }

  Material m;
  m.ior = 1.5f;
  // Presence decides, not value. A clearcoat with factors of 0 is still written, and an identity
  // transform still brings in KHR_texture_transform, which carries its own texCoord of 1. The
  // roughness texture is unset and gets no key.
  m.clearcoat = Clearcoat{0, written, 0, std::nullopt, TextureRef{0, 0, UvTransform{{0, 0}, 0, {1, 1}, 1}}};
  m.sheen = Sheen{};
  m.specular = Specular{};
  std::set<std::string> used;
  const json out = glb_out::material_json(m, texture_map, used);
  EXPECT_EQ(used,
            (std::set<std::string>{"KHR_materials_clearcoat", "KHR_materials_ior", "KHR_materials_sheen",
                                   "KHR_materials_specular", "KHR_texture_transform"}));
  EXPECT_EQ(text(out["extensions"]),
            R"({"KHR_materials_clearcoat":{"clearcoatFactor":0.0,"clearcoatNormalTexture":{"extensions":)"
            R"({"KHR_texture_transform":{"offset":[0.0,0.0],"rotation":0.0,"scale":[1.0,1.0],"texCoord":1}},)"
            R"("index":0},"clearcoatRoughnessFactor":0.0,"clearcoatTexture":{"index":0}},)"
            R"("KHR_materials_ior":{"ior":1.5},)"
            R"("KHR_materials_sheen":{"sheenColorFactor":[0.0,0.0,0.0],"sheenRoughnessFactor":0.0},)"
            R"("KHR_materials_specular":{"specularColorFactor":[1.0,1.0,1.0],"specularFactor":1.0}})");
}

TEST(GlbTextures, SharedImagesSamplersAndMimeTypes) {
  Scene s = test::mesh_scene({lit_triangle()});
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V'};
  // The first image has no name and takes the last part of its path, giving wood.jpg from a path
  // that mixes both kinds of slash. The third has no bytes and is not written.
  s.images = {
      Image{std::nullopt, "dir\\sub/wood.jpg", {ImageSource::Encoded{jpeg}}, "resolved", "", false, 0},
      Image{"leaf", std::nullopt, {ImageSource::Encoded{webp}}, "embedded", "", false, 0},
      Image{std::nullopt, "missing.png", {ImageSource::Missing{}}, "missing", "", false, 0}};
  Texture plain{0};
  Texture filtered{0, 9729, std::nullopt};
  // Texture 3 uses the missing image and is dropped, so scene textures 0, 1, 2 and 4 become 0, 1,
  // 2 and 3. Texture 4 repeats texture 0 and still gets an entry of its own.
  s.textures = {plain, filtered, Texture{1}, Texture{2}, plain};
  Material a;
  a.base_colour_texture = TextureRef{0};
  a.emissive_texture = TextureRef{3};  // missing image: slot left out
  a.normal_texture = TextureRef{1};
  Material b;
  b.base_colour_texture = TextureRef{2};
  b.occlusion_texture = TextureRef{0};
  b.metallic_roughness_texture = TextureRef{4};
  s.materials = {a, b};
  s.meshes[0].primitives[0].material = 0;

  const json doc = write_and_parse(s, Recipe::device).document;
  // The triangle's positions, normals and indices take views 0 to 2, so the images start at view
  // 3.
  EXPECT_EQ(text(doc["images"]), R"([{"bufferView":3,"mimeType":"image/jpeg","name":"wood.jpg"},)"
                                 R"({"bufferView":4,"mimeType":"image/webp","name":"leaf"}])");
  // Textures 0, 2 and 4 share one sampler. Only the magnification filter on texture 1 calls for a
  // second.
  EXPECT_EQ(text(doc["samplers"]),
            R"([{"wrapS":10497,"wrapT":10497},{"magFilter":9729,"wrapS":10497,"wrapT":10497}])");
  // A WebP source moves into EXT_texture_webp and leaves no source on the texture itself, so a
  // reader without the extension would find no image there.
  EXPECT_EQ(text(doc["textures"]),
            R"([{"sampler":0,"source":0},{"sampler":1,"source":0},)"
            R"({"extensions":{"EXT_texture_webp":{"source":1}},"sampler":0},{"sampler":0,"source":0}])");
  EXPECT_EQ(text(doc["materials"][0]["normalTexture"]), R"({"index":1})");
  EXPECT_FALSE(doc["materials"][0].contains("emissiveTexture"));
  EXPECT_EQ(doc["materials"][1]["occlusionTexture"]["index"], 0);
  // Texture 4 in the scene is texture 3 in the file. Material 1 is written although the triangle
  // uses material 0.
  EXPECT_EQ(doc["materials"][1]["pbrMetallicRoughness"]["metallicRoughnessTexture"]["index"], 3);
  for (const char* list : {"extensionsUsed", "extensionsRequired"})
    EXPECT_NE(std::find(doc[list].begin(), doc[list].end(), "EXT_texture_webp"), doc[list].end()) << list;
}

TEST(GlbTextures, MimeTypeFromBytes) {
  struct Case {
    Bytes bytes;
    const char* mime;
  };
  // The type comes from the leading bytes alone. A single 0xFF is too short for JPEG. For WebP the
  // first four bytes don't matter, but the tag at offset 8 needs a byte after it: 13 bytes pass
  // and 12 don't. GIF has no entry and falls back to the general type.
  const Case cases[] = {
      {{0x89, 'P', 'N', 'G', 0x0D}, "image/png"},
      {{0xFF}, "application/octet-stream"},
      {{0xFF, 0xD8}, "image/jpeg"},
      {{'X', 'X', 'X', 'X', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 0}, "image/webp"},
      {{'X', 'X', 'X', 'X', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "application/octet-stream"},
      {{0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB}, "image/ktx2"},
      {{'G', 'I', 'F', '8'}, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(glb_out::mime_type_from_bytes(c.bytes), c.mime) << c.mime;
}

}  // namespace
}  // namespace rovuvirod::scene

// The in-process glTF rules (glb_check) against the Khronos validator: a
// file written from a scene with one fault each must break the same rule in
// both; a clean file breaks none. The compressed mode's views, which the
// validator cannot read, are checked in process only.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "glb_check.h"
#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "scene_test_util.h"

namespace rovuvirod::scene {
namespace {

using nlohmann::json;
// Where it lands decides the rule that must catch it: in vertex data ACCESSOR_INVALID_FLOAT, in a
// single material factor TYPE_MISMATCH, in a factor array ARRAY_TYPE_MISMATCH. The last two differ
// because JSON has no way to write NaN as a number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Drops pointers, details and repeats, so a test can ask whether a rule was broken at all. One
// fault may break further rules, and the callers accept that.
std::set<std::string> codes(const std::vector<glb_check::Issue>& issues) {
  std::set<std::string> out;
  for (const auto& i : issues) out.insert(i.code);
  return out;
}

// A file that cannot be opened gives empty bytes here, not an error.
Bytes read_png() {
  std::ifstream in(ROVUVIROD_TEST_DATA "/glb/red_green_2x2.png", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A lit, textured, skinned and animated triangle that keeps every rule.
Scene clean_scene() {
  // Three vertices, so every attribute list below holds three entries. The faults edit them by
  // fixed index and rely on that.
  Primitive p = test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  p.normals = std::vector<Vec3f>(3, Vec3f{0, 0, 1});
  p.tangents = std::vector<Vec4f>(3, Vec4f{1, 0, 0, 1});
  p.uv_sets = {{{0, 0}, {1, 0}, {0, 1}}};
  p.colours = std::vector<Vec4f>(3, Vec4f{1, 0.5f, 0, 1});
  p.joints = std::vector<Joints4>(3, Joints4{0, 1, 0, 0});
  // 0.75 + 0.25 = 1 on joints 0 and 1. The two trailing entries repeat joint 0, but with weight
  // zero, which does not count as a duplicate.
  p.weights = std::vector<Vec4f>(3, Vec4f{0.75f, 0.25f, 0, 0});
  p.material = 0;
  Scene s = test::mesh_scene({std::move(p)});
  // The mesh's node is node 0; a hangs below it and b below a. The two joints so share a root,
  // which the SKIN_NO_COMMON_ROOT fault takes away.
  const Index a = test::add_node(s, test::translated({0, 1, 0}), 0);
  const Index b = test::add_node(s, test::translated({0, 1, 0}), a);
  s.nodes[0].skin = 0;
  s.skins.push_back(Skin{.joints = {a, b}, .inverse_binds = {kIdentity4, kIdentity4}});
  Material m;
  m.base_colour_texture = TextureRef{0};
  m.normal_texture = TextureRef{0};
  s.materials.push_back(m);
  s.textures.push_back(Texture{0});
  s.images.push_back(Image{.source = {ImageSource::Encoded{read_png()}}, .mime_type = "image/png"});
  s.cameras.push_back(Camera{.projection = Perspective{0.8, 1.0, 0.1, 100.0}});
  s.nodes[a].camera = 0;
  // Two keys of four floats make the eight values. The second quaternion is unit length: 0.6² +
  // 0.8² = 0.36 + 0.64 = 1.
  s.animations.push_back(Animation{.channels = {test::channel(a, ChannelPath::rotation, Interpolation::linear,
                                                              {0, 1}, {0, 0, 0, 1, 0, 0.6f, 0, 0.8f})}});
  return s;
}

// One way to spoil a scene. The function edits a fresh clean_scene() in place, so it may count on
// that scene's indices, and the code must then be among those both checkers report.
struct Fault {
  const char* code;
  std::function<void(Scene&)> make;
};

// The position matters: fault i is written as file i + 1, since file 0 is the clean scene. A new
// row needs no other change to be run against both checkers.
const Fault kFaults[] = {
    {"ACCESSOR_VECTOR3_NON_UNIT",
     [](Scene& s) {
       (*s.meshes[0].primitives[0].normals)[1] = {0, 0, 0};
     }},
    {"ACCESSOR_INVALID_FLOAT", [](Scene& s) { s.meshes[0].primitives[0].uv_sets[0][2][1] = kNaN; }},
    {"ACCESSOR_INVALID_SIGN", [](Scene& s) { (*s.meshes[0].primitives[0].tangents)[0][3] = 0.5f; }},
    {"ACCESSOR_NON_CLAMPED", [](Scene& s) { (*s.meshes[0].primitives[0].colours)[2][0] = 2; }},
    {"ACCESSOR_WEIGHTS_NON_NORMALIZED",
     [](Scene& s) {
       (*s.meshes[0].primitives[0].weights)[1] = {0.5f, 0.2f, 0, 0};
     }},
    {"ACCESSOR_JOINTS_INDEX_DUPLICATE",
     [](Scene& s) {
       (*s.meshes[0].primitives[0].joints)[0] = {1, 1, 0, 0};
     }},
    {"VALUE_NOT_IN_RANGE", [](Scene& s) { s.materials[0].base_colour_factor[1] = 2; }},
    {"TYPE_MISMATCH", [](Scene& s) { s.materials[0].metallic_factor = kNaN; }},
    {"ARRAY_TYPE_MISMATCH",
     [](Scene& s) {
       s.materials[0].emissive_factor = {0, kNaN, 0};
     }},
    {"MESH_PRIMITIVE_TOO_FEW_TEXCOORDS", [](Scene& s) { s.materials[0].normal_texture->tex_coord = 1; }},
    {"DUPLICATE_ELEMENTS", [](Scene& s) { s.skins[0].joints[1] = s.skins[0].joints[0]; }},
    {"ACCESSOR_INVALID_IBM", [](Scene& s) { s.skins[0].inverse_binds[1][7] = 0.5; }},
    {"SKIN_NO_COMMON_ROOT",
     [](Scene& s) {
       // The new node has no parent, so it and the remaining joint have no ancestor in common.
       s.skins[0].joints[1] = test::add_node(s, test::translated({0, 0, 1}));
     }},
    {"ACCESSOR_ANIMATION_INPUT_NON_INCREASING",
     [](Scene& s) {
       // Still two keys, so the outputs match in number and only the rise in time is lost.
       s.animations[0].channels[0].times = {0, 0};
     }},
    {"NODE_LOOP",
     [](Scene& s) {
       // Two nodes outside the scene, each the other's child, and one more below them.
       const Index a = test::add_node(s, test::translated({0, 0, 1}));
       // The third argument makes a the parent of b, which is half of the loop.
       const Index b = test::add_node(s, test::translated({0, 0, 2}), a);
       test::add_node(s, test::translated({0, 0, 3}), b);
       // Closes the loop: a holds b and now b holds a.
       s.nodes[b].children.push_back(a);
       // Of the three new nodes only a had no parent and became a root, the last one. Dropping one
       // root therefore leaves the whole loop outside the scene.
       s.roots.resize(s.roots.size() - 1);
     }},
    {"CAMERA_ZFAR_LEQUAL_ZNEAR",
     [](Scene& s) { std::get<Perspective>(s.cameras[0].projection).zfar = 0.05; }},
};

// The validator's error codes for each file.
std::vector<std::set<std::string>> validator_codes(const std::vector<Bytes>& files) {
  // An empty result stands for both a missing validator and a failed run. The caller stops on
  // either, but a failed run has already been recorded by the EXPECT_TRUE below.
  const auto node = test_support::find_node_oracle("gltf-validator");
  if (node.node.empty()) return {};
  test_support::TempDir dir;
  std::vector<std::string> argv = {node.node, ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts/validate_glb.cjs",
                                   node.node_modules};
  for (std::size_t i = 0; i < files.size(); ++i) {
    argv.push_back((dir.path() / (std::to_string(i) + ".glb")).string());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the validator starts.
    std::ofstream(argv.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
  }
  const auto run = test_support::run_process(argv, "");
  EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  if (!run || !run->ok()) return {};
  const json reports = json::parse(run->out);
  std::vector<std::set<std::string>> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::set<std::string> c;
    // The reports are keyed by path. The first three arguments are the node binary, the script and
    // the module directory, so file i is argument 3 + i. Warnings are not read, only errors.
    for (const json& e : reports.at(argv[3 + i])["errors"]) c.insert(e["code"].get<std::string>());
    out.push_back(std::move(c));
  }
  return out;
}

// A failed write is recorded and gives an empty file, so the table stays aligned and the other
// faults are still tried.
Bytes plain(const Scene& s) {
  auto glb = glb_out::write_glb_mode(s, glb_out::GlbMode::plain, nullptr);
  EXPECT_TRUE(glb);
  return glb ? *glb : Bytes{};
}

TEST(GlbCheck, AgreesWithTheValidatorOnEachFault) {
  std::vector<Bytes> files = {plain(clean_scene())};
  for (const Fault& f : kFaults) {
    Scene s = clean_scene();
    f.make(s);
    files.push_back(plain(s));
  }
  // Comparing the text instead of testing for an empty list prints every issue when this fails.
  EXPECT_EQ(glb_check::to_text(glb_check::check_glb(files[0])), "");
  for (std::size_t i = 0; i < std::size(kFaults); ++i)
    EXPECT_TRUE(codes(glb_check::check_glb(files[i + 1])).contains(kFaults[i].code))
        << kFaults[i].code << ":\n"
        << glb_check::to_text(glb_check::check_glb(files[i + 1]));
  // Runs after the in-process checks, so those count even where the validator is not installed.
  const auto oracle = validator_codes(files);
  if (oracle.empty()) return;
  EXPECT_EQ(oracle[0], std::set<std::string>{}) << "the clean file";
  for (std::size_t i = 0; i < std::size(kFaults); ++i)
    EXPECT_TRUE(oracle[i + 1].contains(kFaults[i].code)) << kFaults[i].code;
}

// What the validator cannot see: the data of compressed views.
TEST(GlbCheck, ReadsTheDataOfCompressedViews) {
  const auto compressed = [](const Scene& s) {
    return *glb_out::write_glb_mode(s, glb_out::GlbMode::compressed, nullptr);
  };
  EXPECT_EQ(glb_check::to_text(glb_check::check_glb(compressed(clean_scene()))), "");
  Scene s = clean_scene();
  (*s.meshes[0].primitives[0].tangents)[0][3] = 0.5f;
  // The sign fault must still be seen after the tangents have gone through compression, so the
  // checker has to decode the view to find it.
  EXPECT_TRUE(codes(glb_check::check_glb(compressed(s))).contains("ACCESSOR_INVALID_SIGN"));

  // A compressed view cut short no longer decodes.
  test::ParsedGlb parsed = test::parse_glb(compressed(clean_scene()));
  json& inner = parsed.document["bufferViews"][0]["extensions"]["EXT_meshopt_compression"];
  // Halves only the length of the compressed stream. The binary chunk stays whole, so the fault is
  // in the decoding and not in a range that runs past the buffer.
  inner["byteLength"] = inner["byteLength"].get<std::uint64_t>() / 2;
  std::string text = common::write_json_value(parsed.document);
  // GLB chunks are aligned to four bytes and JSON is padded with spaces: 1001 bytes become 1004,
  // while 1000 stay 1000.
  text.resize((text.size() + 3) & ~std::size_t{3}, ' ');
  Bytes glb;
  // Lowest byte first, as the container wants, whatever the byte order of the host.
  const auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) glb.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  glb.insert(glb.end(), {'g', 'l', 'T', 'F'});
  // 28 is the 12-byte file header plus two 8-byte chunk headers. The total must include them, or
  // the container itself would be at fault before any view is decoded.
  u32(2), u32(static_cast<std::uint32_t>(28 + text.size() + parsed.bin.size())),
      u32(static_cast<std::uint32_t>(text.size()));
  glb.insert(glb.end(), {'J', 'S', 'O', 'N'});
  glb.insert(glb.end(), text.begin(), text.end());
  u32(static_cast<std::uint32_t>(parsed.bin.size()));
  glb.insert(glb.end(), {'B', 'I', 'N', 0});
  glb.insert(glb.end(), parsed.bin.begin(), parsed.bin.end());
  EXPECT_TRUE(codes(glb_check::check_glb(glb)).contains("MESHOPT_DECODE"));
}

}  // namespace
}  // namespace rovuvirod::scene

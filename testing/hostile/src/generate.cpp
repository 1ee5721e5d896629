// The generators: each draws its sizes and variants from the seed and
// writes the files the way an attacker would, small on disk and huge once
// read (references, sublayers, compressed arrays, declared image sizes).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "generate_internal.h"

#include "rovuvirod/testing/fbx_records.h"
#include "rovuvirod/testing/hostile_images.h"
#include "rovuvirod/testing/hostile_scenes.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/usdz/package_format.h"

namespace rovuvirod::test_support::hostile {
namespace detail {

// compressBound gives the worst-case size for the buffer; compress2 then sets `n` to the bytes
// really written, and the resize drops the rest.
std::string deflated(std::string_view plain) {
  uLongf n = compressBound(plain.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
            plain.size(), 9);
  out.resize(n);
  return out;
}

// The GLB container of a JSON chunk and a binary chunk (padded to 4).
std::string glb(std::string json, const std::string& bin) {
  while (json.size() % 4 != 0) json += ' ';
  std::string out = "glTF";
  put(out, std::uint32_t{2});
  // The total counts the 12-byte header and an 8-byte header for each chunk: 100 bytes of JSON
  // with 44 of data give 12 + 8 + 100 + 8 + 44 = 172. Only the JSON is padded here, so `bin` must
  // arrive as a multiple of 4.
  put(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
  put(out, static_cast<std::uint32_t>(json.size()));
  out += "JSON";
  out += json;
  put(out, static_cast<std::uint32_t>(bin.size()));
  // The explicit length keeps the NUL that belongs to the chunk type.
  out += std::string("BIN\0", 4);
  out += bin;
  return out;
}

// Draws the same quad once per image, each time as its own primitive with its own material and
// texture, so that every image in the list is referenced by the mesh.
std::string textured_glb(const std::vector<std::string>& images, std::string_view mime) {
  std::string bin;
  // Positions take 4 x 3 x 4 = 48 bytes, texture coordinates 4 x 2 x 4 = 32 and indices 6 x 2 =
  // 12. The JSON below states these sizes and offsets as literals, so both have to change
  // together.
  for (const float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f}) put(bin, f);
  for (const float f : {0.f, 1.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f}) put(bin, f);
  for (const std::uint16_t i : {0, 1, 2, 0, 2, 3}) put(bin, i);
  std::string primitives, materials, textures, list, views;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const char* comma = i == 0 ? "" : ",";
    fmt::format_to(std::back_inserter(primitives),
                   R"({}{{"attributes":{{"POSITION":0,"TEXCOORD_0":1}},"indices":2,"material":{}}})", comma,
                   i);
    fmt::format_to(std::back_inserter(materials),
                   R"({}{{"pbrMetallicRoughness":{{"baseColorTexture":{{"index":{}}}}}}})", comma, i);
    fmt::format_to(std::back_inserter(textures), R"({}{{"source":{}}})", comma, i);
    // Views 0 to 2 hold the geometry, so image i sits in view 3 + i.
    fmt::format_to(std::back_inserter(list), R"({}{{"bufferView":{},"mimeType":"{}"}})", comma, 3 + i, mime);
    // The offset is taken before the image is appended, and the length leaves out the padding that
    // follows. The first image starts at 48 + 32 + 12 = 92.
    fmt::format_to(std::back_inserter(views), R"(,{{"buffer":0,"byteOffset":{},"byteLength":{}}})",
                   bin.size(), images[i].size());
    bin += images[i];
    while (bin.size() % 4 != 0) bin += '\0';
  }
  // Formatted last, because the buffer's byteLength has to count every image and its padding.
  std::string json = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{"mesh":0}}],)"
      R"("meshes":[{{"primitives":[{}]}}],"materials":[{}],"textures":[{}],"images":[{}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}},)"
      R"({{"bufferView":1,"componentType":5126,"count":4,"type":"VEC2"}},)"
      R"({{"bufferView":2,"componentType":5123,"count":6,"type":"SCALAR"}}],)"
      R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":48}},{{"buffer":0,"byteOffset":48,"byteLength":32}},)"
      R"({{"buffer":0,"byteOffset":80,"byteLength":12}}{}],"buffers":[{{"byteLength":{}}}]}})",
      primitives, materials, textures, list, views, bin.size());
  return glb(std::move(json), bin);
}

// Returns the source first, then its dependencies. The texture's name goes into map_Kd, the file
// name and the reference alike, so the three agree.
std::vector<SceneFile> textured_obj(std::string texture_name, std::string texture) {
  std::vector<SceneFile> files;
  files.push_back({"quad.obj", "", "",
                   "mtllib quad.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                   "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3 4/4\n"});
  files.push_back(
      {"quad.mtl", "material_library", "quad.mtl", "newmtl m\nKd 1 1 1\nmap_Kd " + texture_name + "\n"});
  files.push_back({texture_name, "texture", texture_name, std::move(texture)});
  return files;
}

}  // namespace detail

namespace {

using namespace detail;

// ---- USD ------------------------------------------------------------------------------------

enum class UsdForm : std::uint8_t { usda, usdc, usdz };
constexpr std::array<UsdForm, 3> kUsdForms = {UsdForm::usda, UsdForm::usdc, UsdForm::usdz};

std::string_view extension(UsdForm form) {
  return form == UsdForm::usda ? "usda" : form == UsdForm::usdc ? "usdc" : "usdz";
}

// The layer in the form asked for; binary forms go through the library's
// own text reader and writers.
std::string usd_layer(const std::string& text, UsdForm form) {
  // Text is returned without being parsed, so the checks below cover the binary forms only.
  if (form == UsdForm::usda) return text;
  auto parsed = usd::usda::parse_layer(text);
  ROVU_CHECK(parsed.has_value(), "a generated layer parses");
  if (form == UsdForm::usdc) {
    auto written = usd::usdc::write_to_buffer(*parsed);
    ROVU_CHECK(written.has_value(), "a generated layer writes");
    // The bytes are copied into the returned string, as `written` ends with this block.
    const auto view = written->bytes.view();
    return {view.begin(), view.end()};
  }
  auto packaged = usd::usdz::write_to_bytes(*parsed);
  ROVU_CHECK(packaged.has_value(), "a generated layer packages");
  const auto view = packaged->view();
  return {view.begin(), view.end()};
}

// Eight shared points and six quads. Being a prim without a header, it can be pasted into a prim's
// body or placed at the top of a layer.
constexpr std::string_view kCubeMesh =
    "def Mesh \"Box\" {\n"
    "  int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]\n"
    "  int[] faceVertexIndices = [0, 1, 3, 2, 2, 3, 5, 4, 4, 5, 7, 6, 6, 7, 1, 0, 1, 7, 5, 3, 6, 0, 2, 4]\n"
    "  point3f[] points = [(-1, -1, 1), (1, -1, 1), (-1, 1, 1), (1, 1, 1), (-1, 1, -1), (1, 1, -1), "
    "(-1, -1, -1), (1, -1, -1)]\n"
    "}\n";

// Each level holds `fanout` prims that reference the level below, so the composed count is a power
// of the depth while the text grows only linearly.
HostileScene usd_references(Dice& dice, std::uint64_t seed) {
  const std::uint64_t fanout = dice.between(3, 12);
  const double prims = std::pow(10.0, static_cast<double>(dice.between(6, 12)));
  // The smallest depth whose fanout^depth reaches the target: for 10^6 prims and a fanout of 3,
  // 12.58 rounds up to 13, and 3^13 is about 1.6 million prims from only 39 written references.
  const auto depth = static_cast<std::uint64_t>(std::ceil(std::log(prims) / std::log(double(fanout))));
  const bool instanceable = dice.coin();
  static constexpr std::array<std::string_view, 3> kLeaves = {"mesh", "shape", "empty"};
  const std::string_view leaf = dice.pick(kLeaves);
  const UsdForm form = dice.pick(kUsdForms);

  // The default prim is the top level, L{depth}; L0 holds the leaf and is what every path ends at.
  // With an "empty" leaf there is nothing to draw, only prims to compose.
  std::string text = fmt::format("#usda 1.0\n(\n  defaultPrim = \"L{}\"\n)\n\ndef Xform \"L0\" {{\n", depth);
  if (leaf == "mesh") text += kCubeMesh;
  if (leaf == "shape") text += "def Cube \"Box\" { double size = 0.5 }\n";
  text += "}\n";
  for (std::uint64_t level = 1; level <= depth; ++level) {
    text += fmt::format("def Xform \"L{}\" {{\n", level);
    // The translation by `c` moves siblings apart, so the copies do not all share one transform.
    for (std::uint64_t c = 0; c < fanout; ++c)
      text += fmt::format(
          "  def \"c{}\" ({} prepend references = </L{}>) {{\n"
          "    double3 xformOp:translate = ({}, 0, 0)\n"
          "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n  }}\n",
          c, instanceable ? "instanceable = true" : "", level - 1, c);
    text += "}\n";
  }
  HostileScene scene;
  scene.name = fmt::format("usd_references-{}-{}", extension(form), seed);
  scene.family = "usd";
  // The shift doubles the limit per step: a draw of 2 gives 32 << 2 = 128 MiB.
  scene.memory_limit = std::uint64_t{32} << dice.between(0, 3) << 20;
  scene.kind = "abort";
  scene.note = fmt::format("{}^{} prims of {} through internal references (instanceable={})", fanout, depth,
                           leaf, instanceable);
  scene.files.push_back({fmt::format("a.{}", extension(form)), "", "", usd_layer(text, form)});
  return scene;
}

// The number of paths to the last layer is copies^(layers - 1): 20 layers listed twice each give
// 2^19 = 524288, from 20 small files. Only the last layer holds a mesh.
HostileScene usd_sublayers(Dice& dice, std::uint64_t seed) {
  const std::uint64_t layers = dice.between(20, 45), copies = dice.between(2, 3);
  // No usdz here, because usd_layer packages a single layer and this scene needs one file per
  // layer.
  const UsdForm form = dice.coin() ? UsdForm::usda : UsdForm::usdc;
  HostileScene scene;
  scene.name = fmt::format("usd_sublayers-{}-{}", extension(form), seed);
  scene.family = "usd";
  scene.memory_limit = std::uint64_t{16} << dice.between(0, 4) << 20;
  scene.kind = "abort";
  scene.note = fmt::format("{} layers, each listing the next {} times", layers, copies);
  for (std::uint64_t i = 0; i < layers; ++i) {
    const std::string file = fmt::format("l{}.{}", i, extension(form));
    std::string text = "#usda 1.0\n";
    if (i + 1 < layers) {
      const std::string next = fmt::format("@./l{}.{}@", i + 1, extension(form));
      text += "(\n  subLayers = [";
      for (std::uint64_t c = 0; c < copies; ++c) text += (c == 0 ? "" : ", ") + next;
      text += "]\n)\n";
    } else {
      text += kCubeMesh;
    }
    // Layer 0 is the source and so has no role or reference. For the others the reference repeats
    // the path that the previous layer writes in its subLayers.
    scene.files.push_back({file, i == 0 ? "" : "layer", i == 0 ? "" : "./" + file, usd_layer(text, form)});
  }
  return scene;
}

// Class arcs whose paths multiply while their sites do not: a chain of
// classes, each inheriting (or specializing) the next, or a diamond of two
// classes a level, each with arcs to both of the next; the classes may
// also reference the next level, which multiplies the sites as well. The
// default prim references the first level, from the same layer or from a
// second one, whose classes the first layer then has opinions about.
HostileScene usd_class_arcs(Dice& dice, std::uint64_t seed) {
  // In a diamond each level doubles the paths from A0: 20 levels give 2^20, about a million,
  // through only 42 written prims.
  const std::uint64_t levels = dice.around(20, 200);
  const bool diamond = dice.coin();
  static constexpr std::array<std::string_view, 3> kArcs = {"inherits", "specializes", "both"};
  const std::string_view arcs = dice.pick(kArcs);
  // Must not exceed the number of names, since `targets` indexes `names` with it: at most 1 for a
  // chain and 2 for a diamond.
  const std::uint64_t references = dice.between(0, diamond ? 2 : 1);
  const UsdForm form = dice.pick(kUsdForms);
  const bool external = form != UsdForm::usdz && dice.coin();  // a package is one layer here
  const std::vector<std::string_view> names =
      diamond ? std::vector<std::string_view>{"A", "B"} : std::vector<std::string_view>{"A"};
  // Lists the first `count` prims of a level: targets(5, 2) gives "</A5>, </B5>".
  const auto targets = [&](std::uint64_t level, std::size_t count) {
    std::string out;
    for (std::size_t n = 0; n < count; ++n)
      out += fmt::format("{}</{}{}>", n == 0 ? "" : ", ", names[n], level);
    return out;
  };

  std::string classes = "#usda 1.0\n";
  for (std::uint64_t level = 0; level < levels; ++level) {
    // With "both", even levels inherit and odd ones specialize, so the two kinds of arc alternate
    // along each path.
    const bool inherit = arcs == "inherits" || (arcs == "both" && level % 2 == 0);
    for (std::string_view name : names) {
      classes += fmt::format("class \"{}{}\" (\n  {} = [{}]\n", name, level,
                             inherit ? "inherits" : "specializes", targets(level + 1, names.size()));
      if (references != 0) classes += fmt::format("  references = [{}]\n", targets(level + 1, references));
      classes += ") {}\n";
    }
  }
  // The prims at index `levels` end the arcs, as the last classes point to them. They are Xforms
  // with a mesh, so the chain leads to something to draw.
  for (std::string_view name : names)
    classes += fmt::format("def Xform \"{}{}\" {{\n{}}}\n", name, levels, kCubeMesh);

  HostileScene scene;
  const std::string root_file = fmt::format("a.{}", extension(form));
  const std::string lib_file = fmt::format("lib.{}", extension(form));
  std::string root = "#usda 1.0\n(\n  defaultPrim = \"World\"\n)\n";
  if (external) {
    // The `over` gives the root layer an opinion on a class halfway down, A25 for 50 levels,
    // although that class is defined in the other layer.
    root += fmt::format("def Xform \"World\" ( references = @./{}@</A0> ) {{}}\nover \"A{}\" {{}}\n",
                        lib_file, levels / 2);
  } else {
    // `classes` begins with its own header for use as a separate layer; inlined, that line has to
    // go, because `root` already has one.
    root += classes.substr(std::string_view("#usda 1.0\n").size());
    root += "def Xform \"World\" ( references = </A0> ) {}\n";
  }
  scene.name = fmt::format("usd_class_arcs-{}-{}", extension(form), seed);
  scene.family = "usd";
  scene.memory_limit = std::uint64_t{64} << dice.between(0, 2) << 20;
  scene.kind = "hang";
  scene.note = fmt::format("a {} of {} levels of {}, {} references a class to the next level, {}",
                           diamond ? "diamond" : "chain", levels, arcs, references,
                           external ? "in a second layer" : "in one layer");
  scene.files.push_back({root_file, "", "", usd_layer(root, form)});
  // The library uses the same form as the root, and its reference is the path written in World's
  // arc.
  if (external) scene.files.push_back({lib_file, "layer", "./" + lib_file, usd_layer(classes, form)});
  return scene;
}

HostileScene usd_instancer(Dice& dice, std::uint64_t seed) {
  const std::uint64_t copies = dice.around(1e5, 2e6), prototypes = dice.between(1, 3);
  // Above 400000 copies the layer is always binary, and the coin is then not drawn at all. Smaller
  // scenes use either form.
  const UsdForm form = copies > 400000 || dice.coin() ? UsdForm::usdc : UsdForm::usda;
  // The prototype paths have to match the cubes S0, S1 and so on, written at the end under the
  // scope P inside the instancer.
  std::string text =
      "#usda 1.0\n(\n  defaultPrim = \"I\"\n)\n\ndef PointInstancer \"I\" {\n  rel prototypes = [";
  for (std::uint64_t p = 0; p < prototypes; ++p) text += fmt::format("{}</I/P/S{}>", p == 0 ? "" : ", ", p);
  text += "]\n  int[] protoIndices = [";
  // Prototypes are taken in turn, so the copies are spread evenly: with 3 of them copy 7 uses S1.
  for (std::uint64_t i = 0; i < copies; ++i)
    fmt::format_to(std::back_inserter(text), "{}{}", i == 0 ? "" : ",", i % prototypes);
  text += "]\n  point3f[] positions = [";
  // Lays the copies out in rows of 1000: copy 2345 stands at (345, 2, 0). There must be as many
  // positions as indices.
  for (std::uint64_t i = 0; i < copies; ++i)
    fmt::format_to(std::back_inserter(text), "{}({},{},0)", i == 0 ? "" : ",", i % 1000, i / 1000);
  text += "]\n  def Scope \"P\" {\n";
  for (std::uint64_t p = 0; p < prototypes; ++p)
    text += fmt::format("    def Cube \"S{}\" {{ double size = 0.5 }}\n", p);
  text += "  }\n}\n";
  HostileScene scene;
  scene.name = fmt::format("usd_instancer-{}-{}", extension(form), seed);
  scene.family = "usd";
  scene.memory_limit = std::uint64_t{64} << dice.between(0, 3) << 20;
  scene.kind = "abort";
  scene.note = fmt::format("{} copies of {} prototypes", copies, prototypes);
  scene.files.push_back({fmt::format("a.{}", extension(form)), "", "", usd_layer(text, form)});
  return scene;
}

// ---- images ---------------------------------------------------------------------------------

HostileScene texture_bomb(Dice& dice, std::uint64_t seed) {
  // The edges reach one past 16384. At 16384 x 16384, 16 bits and colour type 6 (RGBA, 8 bytes a
  // pixel), the header declares 2 GiB.
  static constexpr std::array<std::uint32_t, 5> kEdges = {4096, 8192, 12000, 16384, 16385};
  static constexpr std::array<std::uint8_t, 4> kColours = {6, 2, 0, 4};
  const std::uint32_t width = dice.pick(kEdges), height = dice.pick(kEdges);
  const std::uint8_t depth = dice.coin() ? 16 : 8, colour = dice.pick(kColours);
  const bool overruns = dice.coin();
  // Holds pixel data for 64 rows at the most, against the thousands that the header declares.
  const std::string png = png_bomb(width, height, depth, colour, dice.between(1, 64), overruns);
  static constexpr std::array<std::string_view, 3> kCarriers = {"glb", "obj", "usd"};
  const std::string_view carrier = dice.pick(kCarriers);
  HostileScene scene;
  scene.name = fmt::format("texture_bomb-{}-{}", carrier, seed);
  // Even the smallest image, 4096 x 4096 in 8-bit grey, decodes to 16 MiB, which is the whole of
  // the lowest limit.
  scene.memory_limit = std::uint64_t{16} << dice.between(0, 2) << 20;
  scene.kind = "abort";
  scene.note = fmt::format("a {}x{} PNG of {}-bit colour type {}{}", width, height, depth, colour,
                           overruns ? ", its data chunk cut short" : "");
  if (carrier == "glb") {
    scene.family = "gltf";
    scene.files.push_back({"tex.glb", "", "", textured_glb({png}, "image/png")});
  } else if (carrier == "obj") {
    scene.family = "obj";
    scene.files = textured_obj("tex.png", png);
  } else {
    scene.family = "usd";
    // The chain from mesh to image has to be complete for the texture to count: Q binds M, M's
    // surface is S, S takes its colour from T, and T names ./tex.png, the reference of the file
    // added next.
    scene.files.push_back({"a.usda", "", "",
                           "#usda 1.0\n(\n  defaultPrim = \"Q\"\n)\n\ndef Mesh \"Q\" (\n"
                           "  prepend apiSchemas = [\"MaterialBindingAPI\"]\n) {\n"
                           "  int[] faceVertexCounts = [4]\n  int[] faceVertexIndices = [0, 1, 2, 3]\n"
                           "  point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]\n"
                           "  texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1)] "
                           "(interpolation = \"vertex\")\n"
                           "  rel material:binding = </M>\n}\n"
                           "def Material \"M\" {\n"
                           "  token outputs:surface.connect = </M/S.outputs:surface>\n"
                           "  def Shader \"S\" {\n    uniform token info:id = \"UsdPreviewSurface\"\n"
                           "    color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>\n"
                           "    token outputs:surface\n  }\n"
                           "  def Shader \"T\" {\n    uniform token info:id = \"UsdUVTexture\"\n"
                           "    asset inputs:file = @./tex.png@\n    float3 outputs:rgb\n  }\n}\n"});
    scene.files.push_back({"tex.png", "texture", "./tex.png", png});
  }
  return scene;
}

// ---- polygons -------------------------------------------------------------------------------

// Corner k of n on a shape: a circle, a star (every other corner pulled in),
// a spiral, random points, or one point for all.
std::array<double, 2> corner(std::string_view shape, std::uint64_t k, std::uint64_t n, Dice& dice) {
  // The corners go once around; k stays below n, so the first corner is not repeated at the end.
  const double a = 2 * 3.141592653589793 * static_cast<double>(k) / static_cast<double>(n);
  if (shape == "star") {
    const double r = k % 2 == 0 ? 1.0 : 0.5;
    return {r * std::cos(a), r * std::sin(a)};
  }
  if (shape == "spiral") {
    // The radius grows from 0.1 to just under 1.1 over 16 turns, so the edge that closes the face
    // cuts across the windings.
    const double r = 0.1 + static_cast<double>(k) / static_cast<double>(n);
    return {r * std::cos(a * 16), r * std::sin(a * 16)};
  }
  // The only shape that uses the dice, two draws a corner. Braces evaluate from left to right, so
  // x is drawn before y and a seed gives the same points everywhere.
  if (shape == "random")
    return {static_cast<double>(dice.between(0, 1000000)) / 1e6,
            static_cast<double>(dice.between(0, 1000000)) / 1e6};
  if (shape == "point") return {0, 0};
  // The circle, and also the result for a shape name that none of the tests above matched.
  return {std::cos(a), std::sin(a)};
}

HostileScene long_face(Dice& dice, std::uint64_t seed) {
  static constexpr std::array<std::string_view, 5> kShapes = {"circle", "star", "spiral", "random", "point"};
  const std::string_view shape = dice.pick(kShapes);
  // One face of up to a million corners, or many concave faces of a few
  // hundred each.
  const bool many = dice.between(0, 3) == 0;
  // With many faces the size lies in the product: 3000 faces of 1000 corners are 3 million corners
  // over just 1000 points.
  const std::uint64_t corners = many ? dice.between(300, 1000) : dice.around(1e5, 1e6);
  const std::uint64_t faces = many ? dice.between(500, 3000) : 1;
  const bool usd = dice.coin();
  HostileScene scene;
  scene.memory_limit = std::uint64_t{256} << 20;
  scene.kind = "hang";
  scene.note = fmt::format("{} face(s) of {} corners on a {}", faces, corners, shape);
  if (!usd) {
    const bool attributes = dice.coin();
    std::string text;
    // The points are written once and shared, so every face below runs over the same outline.
    for (std::uint64_t k = 0; k < corners; ++k) {
      const auto p = corner(shape, k, corners, dice);
      fmt::format_to(std::back_inserter(text), "v {:.6f} {:.6f} 0\n", p[0], p[1]);
      if (attributes) fmt::format_to(std::back_inserter(text), "vt {:.6f} {:.6f}\nvn 0 0 1\n", p[0], p[1]);
    }
    for (std::uint64_t f = 0; f < faces; ++f) {
      text += "f";
      for (std::uint64_t k = 1; k <= corners; ++k) {
        // OBJ counts from 1, hence the loop from 1 to `corners`. For "point" every corner names
        // vertex 1, so the face repeats one index as well as one position.
        const std::uint64_t i = shape == "point" ? 1 : k;
        if (attributes)
          fmt::format_to(std::back_inserter(text), " {}/{}/{}", i, i, i);
        else
          fmt::format_to(std::back_inserter(text), " {}", i);
      }
      text += '\n';
    }
    scene.name = fmt::format("long_face-obj-{}", seed);
    scene.family = "obj";
    scene.files.push_back({"face.obj", "", "", std::move(text)});
    return scene;
  }
  std::string text =
      "#usda 1.0\n(\n  defaultPrim = \"F\"\n)\n\ndef Mesh \"F\" {\n  int[] faceVertexCounts = [";
  for (std::uint64_t f = 0; f < faces; ++f)
    fmt::format_to(std::back_inserter(text), "{}{}", f == 0 ? "" : ",", corners);
  text += "]\n  int[] faceVertexIndices = [";
  // f + k is zero only for the very first index, so a comma stands before every other one, across
  // faces too.
  for (std::uint64_t f = 0; f < faces; ++f)
    for (std::uint64_t k = 0; k < corners; ++k)
      fmt::format_to(std::back_inserter(text), "{}{}", f + k == 0 ? "" : ",", shape == "point" ? 0 : k);
  text += "]\n  point3f[] points = [";
  for (std::uint64_t k = 0; k < corners; ++k) {
    const auto p = corner(shape, k, corners, dice);
    fmt::format_to(std::back_inserter(text), "{}({:.6f},{:.6f},0)", k == 0 ? "" : ",", p[0], p[1]);
  }
  text += "]\n}\n";
  scene.name = fmt::format("long_face-usdc-{}", seed);
  scene.family = "usd";
  // Always written as binary USD, where the OBJ branch covers the text input.
  scene.files.push_back({"face.usdc", "", "", usd_layer(text, UsdForm::usdc)});
  return scene;
}

using fbx::emit;
using fbx::Record;

// An array property written zlib-compressed, claiming `count` elements.
Record array(Record r, char type, std::uint32_t count, std::string_view plain) {
  // `count` goes into the record as given and is not compared with `plain`, so the caller has to
  // keep the two in step.
  r.packed_array(type, count, deflated(plain));
  return r;
}

// A binary FBX of one mesh: `points` positions and `corners` polygon
// indices, with its normals per corner when given, and a model connected to
// itself when `self_connected`.
std::string fbx_mesh(std::string_view positions, std::uint64_t points, std::string_view polygon,
                     std::uint64_t corners, std::string_view normals, bool self_connected) {
  // The geometry has id 2 and the model id 1; the connections at the end refer to these numbers.
  Record geometry{"Geometry"};
  geometry.i64(2).str(std::string("Face\x00\x01Geometry", 15)).str("Mesh");
  geometry.child(array(Record{"Vertices"}, 'd', static_cast<std::uint32_t>(points * 3), positions));
  geometry.child(array(Record{"PolygonVertexIndex"}, 'i', static_cast<std::uint32_t>(corners), polygon));
  // Normals are mapped by polygon vertex, so there must be three doubles for each corner, not for
  // each point.
  if (!normals.empty()) {
    Record layer{"LayerElementNormal"};
    layer.i32(0);
    layer.child(Record{"MappingInformationType"}.str("ByPolygonVertex"));
    layer.child(Record{"ReferenceInformationType"}.str("Direct"));
    layer.child(array(Record{"Normals"}, 'd', static_cast<std::uint32_t>(corners * 3), normals));
    geometry.child(std::move(layer));
  }
  Record model{"Model"};
  model.i64(1).str(std::string("Face\x00\x01Model", 12)).str("Mesh");
  Record objects{"Objects"};
  objects.child(std::move(model)).child(std::move(geometry));
  Record connections{"Connections"};
  // Each record names the child first and then its parent: model 1 hangs under the root 0,
  // geometry 2 under model 1.
  connections.child(Record{"C"}.str("OO").i64(1).i64(0)).child(Record{"C"}.str("OO").i64(2).i64(1));
  // Makes the model its own parent, a cycle for any reader that walks up the hierarchy.
  if (self_connected) connections.child(Record{"C"}.str("OO").i64(1).i64(1));
  // The signature contains NUL bytes, so its length of 23 is given rather than found by searching
  // for the end.
  std::string out("Kaydara FBX Binary  \x00\x1a\x00", 23);
  put(out, std::uint32_t{7400});
  // `emit` takes end offsets from the size of `out`, which makes them positions in the file. The
  // signature and version therefore have to be in place before the first record.
  emit(out, objects);
  emit(out, connections);
  // The first 13 zero bytes are the empty record that ends a list, the same one `emit` writes
  // after children.
  out.append(13 + 160, '\0');
  return out;
}

HostileScene fbx_polygon(Dice& dice, std::uint64_t seed) {
  const std::uint64_t corners = dice.around(1e5, 2e6);
  static constexpr std::array<std::string_view, 3> kForms = {"ring", "zeros", "open"};
  const std::string_view form = dice.pick(kForms);
  // Only the ring has a point per corner; in the other two forms all corners name the single point
  // 0, at (1, 0, 0).
  const std::uint64_t points = form == "ring" ? corners : 1;
  std::string positions, polygon;
  for (std::uint64_t k = 0; k < points; ++k) {
    const double a = 2 * 3.141592653589793 * static_cast<double>(k) / static_cast<double>(points);
    // Alternating radii turn the ring into a star, so the polygon is concave at every other
    // corner.
    const double r = k % 2 == 0 ? 1.0 : 0.6;
    for (const double v : {r * std::cos(a), r * std::sin(a), 0.0}) put(positions, v);
  }
  for (std::uint64_t k = 0; k < corners; ++k) {
    // FBX marks a polygon's last corner by storing the complement of its index: 99999 becomes
    // -100000, and 0 becomes -1, which is why plain negation would not do.
    std::int32_t index = form == "ring" ? static_cast<std::int32_t>(k) : 0;
    // The last corner closes the polygon, except in the open form.
    if (k + 1 == corners && form != "open") index = ~index;
    put(polygon, index);
  }
  std::string normals;
  // Normals add 24 bytes a corner once unpacked, 48 MB for 2 million corners, yet the repeated
  // values deflate to very little.
  if (dice.coin())
    for (std::uint64_t k = 0; k < corners; ++k)
      for (const double v : {0.0, 0.0, 1.0}) put(normals, v);
  const bool self = dice.coin();
  HostileScene scene;
  scene.name = fmt::format("fbx_polygon-{}-{}", form, seed);
  scene.family = "fbx";
  scene.memory_limit = std::uint64_t{256} << 20;
  scene.kind = "hang";
  scene.note =
      fmt::format("one {} polygon of {} corners{}", form, corners, self ? ", a self-connection" : "");
  scene.files.push_back({"face.fbx", "", "", fbx_mesh(positions, points, polygon, corners, normals, self)});
  return scene;
}

// ---- encoding -------------------------------------------------------------------------------

// A height field of side x side quads, in one group or in many.
std::string grid_obj(std::uint64_t side, std::uint64_t groups) {
  // Writes (side + 1)^2 vertices with as many texture coordinates, then side^2 quads that share
  // them. `groups` must not be 0, as it divides below.
  std::string text;
  for (std::uint64_t y = 0; y <= side; ++y)
    for (std::uint64_t x = 0; x <= side; ++x)
      fmt::format_to(std::back_inserter(text), "v {} {:.4f} {}\nvt {:.5f} {:.5f}\n", x,
                     std::sin(static_cast<double>(x * y) * 0.01), y,
                     static_cast<double>(x) / static_cast<double>(side),
                     static_cast<double>(y) / static_cast<double>(side));
  // At least 1, so that the remainder below is defined when there are more groups than quads.
  // Rounding down can give extra groups: 90000 quads in 20000 groups make 4 each, so 22500 groups
  // are written.
  const std::uint64_t per_group = std::max<std::uint64_t>(1, side * side / groups);
  for (std::uint64_t q = 0; q < side * side; ++q) {
    if (q % per_group == 0) fmt::format_to(std::back_inserter(text), "g part{}\n", q / per_group);
    // `a` is the 1-based index of the quad's first corner, in rows of side + 1 vertices. For side
    // 300, quad 301 is x = 1, y = 1, so a = 303 and its corners are 303, 304, 605 and 604.
    const std::uint64_t x = q % side, y = q / side, a = y * (side + 1) + x + 1;
    fmt::format_to(std::back_inserter(text), "f {0}/{0} {1}/{1} {2}/{2} {3}/{3}\n", a, a + 1, a + side + 2,
                   a + side + 1);
  }
  return text;
}

// `nodes` nodes, each with its own small mesh and accessors.
std::string many_meshes_glb(std::uint64_t nodes) {
  // All accessors read the same 36 bytes (3 corners of 3 floats), so the binary chunk stays fixed
  // while the JSON grows with `nodes`.
  std::string bin;
  for (const float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(bin, f);
  std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[)";
  for (std::uint64_t i = 0; i < nodes; ++i)
    fmt::format_to(std::back_inserter(json), "{}{}", i == 0 ? "" : ",", i);
  json += R"(]}],"nodes":[)";
  // Node i uses mesh i, which uses accessor i, so the three arrays have to keep the same length.
  // The translation by i gives each node a place of its own.
  for (std::uint64_t i = 0; i < nodes; ++i)
    fmt::format_to(std::back_inserter(json), R"({}{{"mesh":{},"translation":[{},0,0]}})", i == 0 ? "" : ",",
                   i, i);
  json += R"(],"meshes":[)";
  for (std::uint64_t i = 0; i < nodes; ++i)
    fmt::format_to(std::back_inserter(json), R"({}{{"primitives":[{{"attributes":{{"POSITION":{}}}}}]}})",
                   i == 0 ? "" : ",", i);
  json += R"(],"accessors":[)";
  for (std::uint64_t i = 0; i < nodes; ++i)
    fmt::format_to(
        std::back_inserter(json),
        R"({}{{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}})",
        i == 0 ? "" : ",");
  json += R"(],"bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36}]})";
  return glb(std::move(json), bin);
}

HostileScene encode_memory(Dice& dice, std::uint64_t seed) {
  HostileScene scene;
  scene.kind = "abort";
  scene.memory_limit = std::uint64_t{48} << dice.between(0, 3) << 20;
  static constexpr std::array<std::string_view, 3> kEmits = {"render", "device", "review"};
  // Replaces the default recipe, so that the seeds cover the writers of all three.
  scene.emit = std::string(dice.pick(kEmits));
  if (dice.coin()) {
    // A single group gives one large mesh, while many groups give thousands of small ones. A side
    // of 1200 makes 1.44 million quads.
    const std::uint64_t side = dice.around(300, 1200), groups = dice.coin() ? 1 : dice.around(10, 20000);
    scene.name = fmt::format("encode_memory-obj-{}", seed);
    scene.family = "obj";
    scene.note = fmt::format("a grid of {} quads in {} groups", side * side, groups);
    scene.files.push_back({"grid.obj", "", "", grid_obj(side, groups)});
  } else {
    const std::uint64_t nodes = dice.around(1e4, 2e5);
    scene.name = fmt::format("encode_memory-glb-{}", seed);
    scene.family = "gltf";
    scene.note = fmt::format("{} nodes of a mesh each", nodes);
    scene.files.push_back({"nodes.glb", "", "", many_meshes_glb(nodes)});
  }
  return scene;
}

constexpr std::array<Generator, 12> kGenerators = {
    Generator::usd_references, Generator::usd_sublayers, Generator::usd_instancer, Generator::texture_bomb,
    Generator::long_face,      Generator::fbx_polygon,   Generator::encode_memory, Generator::usd_class_arcs,
    Generator::texture_damage, Generator::jpeg_scans,    Generator::stream_window, Generator::report_size};
// Indexed by the enum's value, so the order must be that of Generator. A new generator needs an
// entry here, one in kGenerators and a case in generate.
constexpr std::array<std::string_view, 12> kNames = {
    "usd_references", "usd_sublayers",  "usd_instancer",  "texture_bomb", "long_face",     "fbx_polygon",
    "encode_memory",  "usd_class_arcs", "texture_damage", "jpeg_scans",   "stream_window", "report_size"};

}  // namespace

std::span<const Generator> all_generators() {
  return kGenerators;
}

std::string_view name(Generator generator) {
  return kNames[static_cast<std::size_t>(generator)];
}

// Compares whole names, case included; a name that is not in the table gives none.
std::optional<Generator> generator_named(std::string_view text) {
  for (const Generator g : kGenerators)
    if (name(g) == text) return g;
  return std::nullopt;
}

std::vector<HostileScene> small_scenes() {
  const auto scene = [](std::string family, std::string name, std::string bytes) {
    HostileScene out;
    // Has to come before the next line, which moves `family` away.
    out.name = "small-" + family;
    out.family = std::move(family);
    out.memory_limit = std::uint64_t{16} << 20;
    out.note = "one small mesh";
    out.files.push_back({std::move(name), "", "", std::move(bytes)});
    return out;
  };
  std::string positions, polygon;
  for (const double v : {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0}) put(positions, v);
  // ~2 is -3, the closing mark for the triangle's last corner.
  for (const std::int32_t i : {0, 1, ~2}) put(polygon, i);
  // The glTF scene's PNG declares 2 x 2 pixels and is given 2 rows, so here the declared size and
  // the data agree.
  return {
      scene("obj", "t.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"),
      scene("usd", "t.usda",
            "#usda 1.0\n(\n  defaultPrim = \"M\"\n)\ndef Mesh \"M\" {\n"
            "  int[] faceVertexCounts = [3]\n  int[] faceVertexIndices = [0, 1, 2]\n"
            "  point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]\n}\n"),
      scene("fbx", "t.fbx", fbx_mesh(positions, 3, polygon, 3, "", false)),
      scene("gltf", "t.glb", textured_glb({png_bomb(2, 2, 8, 6, 2, false)}, "image/png")),
  };
}

// The generator gets its sizes and variants from this one Dice, so adding, dropping or reordering
// a draw changes the scenes that existing seeds stand for.
HostileScene generate(Generator generator, std::uint64_t seed) {
  Dice dice(seed * 8 + static_cast<std::uint64_t>(generator));
  switch (generator) {
    case Generator::usd_references:
      return usd_references(dice, seed);
    case Generator::usd_sublayers:
      return usd_sublayers(dice, seed);
    case Generator::usd_instancer:
      return usd_instancer(dice, seed);
    case Generator::texture_bomb:
      return texture_bomb(dice, seed);
    case Generator::long_face:
      return long_face(dice, seed);
    case Generator::fbx_polygon:
      return fbx_polygon(dice, seed);
    case Generator::usd_class_arcs:
      return usd_class_arcs(dice, seed);
    case Generator::texture_damage:
      return texture_damage(dice, seed);
    case Generator::jpeg_scans:
      return jpeg_scans(dice, seed);
    case Generator::stream_window:
      return stream_window(dice, seed);
    case Generator::report_size:
      return report_size(dice, seed);
    case Generator::encode_memory:
      // Leaves the switch for the return below, so that the function ends in a return on every
      // path.
      break;
  }
  return encode_memory(dice, seed);
}

}  // namespace rovuvirod::test_support::hostile

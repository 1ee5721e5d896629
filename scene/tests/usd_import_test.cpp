// USD stages written by the tests, imported through the reader thread and
// the job-file resolver: a referenced asset layer in text, binary and
// packaged form, the dependency refusal, subsets with two materials,
// transform animation, framing, the walk's exclusions and notes, a skinned
// arm with joint animation and blend shapes with their weights; every
// converted scene written as a GLB the Khronos validator accepts, and one
// stage converted end to end by the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <tuple>

#include "glb_out/glb_out.h"
#include "glb_validator.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "usd_in/driver.h"
#include "usd_in/reader.h"
#include "usd_text_fixtures.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace fs = std::filesystem;
using job::NoteCode;
using nlohmann::json;

// Makes the owned, shared, read-only buffer that the reader and the fetch callbacks pass around.
// The text is copied, so the string it came from may be destroyed while the buffer is still in
// use.
SharedBytes bytes_of(std::string_view text) {
  ReservedBytes b = ReservedBytes::reserve(text.size());
  // An empty string_view may hold a null pointer, and memcpy must not be given one even for a
  // length of zero, so empty text skips the copy and yields a buffer of size 0.
  if (!text.empty()) std::memcpy(b.data(), text.data(), text.size());
  return std::make_shared<const ReservedBytes>(std::move(b));
}

// A unit cube centred on the origin: six quads, hence 12 triangles. It names a defaultPrim because
// the reference in kRoot gives no prim path, and it authors no normals, so an import has to
// synthesize them. One test cuts this text at "def Mesh", so that spelling must stay.
const char* const kAsset = R"(#usda 1.0
(
    defaultPrim = "Cube"
)
def Mesh "Cube"
{
    int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]
    int[] faceVertexIndices = [0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 2, 3, 7, 6, 1, 2, 6, 5, 0, 4, 7, 3]
    point3f[] points = [(-0.5, -0.5, -0.5), (0.5, -0.5, -0.5), (0.5, 0.5, -0.5), (-0.5, 0.5, -0.5),
                        (-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (0.5, 0.5, 0.5), (-0.5, 0.5, 0.5)]
    uniform token subdivisionScheme = "none"
}
)";

// Metres and Y up leave positions unscaled and unturned, so a vertex lands at its cube corner plus
// (1, 2, 3). "Box" has no type of its own; without the referenced asset it is not a mesh and the
// stage has nothing to draw.
const char* const kRoot = R"(#usda 1.0
(
    defaultPrim = "World"
    metersPerUnit = 1
    upAxis = "Y"
)
def Xform "World"
{
    def "Box" (
        prepend references = @./asset.usda@
    )
    {
        double3 xformOp:translate = (1, 2, 3)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}
)";

// What one import leaves behind: the notes, the result and the names asked of the main thread. The
// result starts as a usage failure, so an instance that was never run reads as failed rather than
// as an empty scene.
struct Imported {
  job::ConversionContext context;
  DecodeResult<Scene> result = std::unexpected(DecodeFailure::usage("not run"));
  std::vector<std::string> requested;

  // Keeps the order in which the notes were recorded and keeps duplicates, so comparing the whole
  // vector also catches a note too many.
  std::vector<NoteCode> codes() const {
    std::vector<NoteCode> out;
    for (const job::Note& n : context.notes) out.push_back(n.code);
    return out;
  }
  // Returns the first note of this code, or null when there is none. The pointer leads into
  // context.notes and lives no longer than this object.
  const job::Note* find(NoteCode code) const {
    for (const job::Note& n : context.notes)
      if (n.code == code) return &n;
    return nullptr;
  }
};

// Imports `source` with the job's other files (their names as dependency
// references).
std::unique_ptr<Imported> import(const std::string& source_name, const std::string& source,
                                 const std::map<std::string, std::string>& files = {},
                                 std::optional<std::string> selection = std::nullopt) {
  // Lives on the heap because the input below takes the address of its context and the fetch
  // callback takes a pointer to the object itself; returning the unique_ptr moves neither.
  auto out = std::make_unique<Imported>();
  UsdReaderInput input;
  input.source_name = source_name;
  input.source_bytes = bytes_of(source);
  // Only the names are declared up front; the bytes can be had through fetch alone. The names must
  // be spelled as the resolver's identifiers, with the leading "./", since fetch looks them up by
  // exact match.
  for (const auto& [name, bytes] : files) input.dependency_names.push_back(name);
  input.scene_selection = std::move(selection);
  input.context = &out->context;
  Imported* raw = out.get();
  // The captures borrow the file map and the result object. Both outlive the import_usd call
  // below, even when the map is the default argument, which lasts until the end of the caller's
  // full expression.
  input.fetch = [&files, raw](std::string_view name) -> DecodeResult<std::optional<SharedBytes>> {
    // Recorded before the lookup, so a request for a file the test lacks shows up too.
    raw->requested.emplace_back(name);
    const auto it = files.find(std::string(name));
    // A success holding an empty optional says that there is no such file; it is not the same
    // answer as a failure to read one.
    if (it == files.end()) return std::optional<SharedBytes>{};
    return std::optional<SharedBytes>(bytes_of(it->second));
  };
  out->result = import_usd(std::move(input));
  return out;
}

// A text stage of `prims` in metres, with further stage metadata lines.
std::string usda(std::string_view prims, std::string_view metadata = "") {
  // The metadata goes inside the stage's parentheses, so each line of it needs its own newline, as
  // in "    timeCodesPerSecond = 24\n". No up axis is written, which leaves USD's default of Y,
  // and metersPerUnit must not be passed a second time.
  std::string out = "#usda 1.0\n(\n    metersPerUnit = 1\n";
  out += metadata;
  out += ")\n";
  out += prims;
  return out;
}

// A "Looks" scope below /World with one preview-surface material per name,
// coloured by the name (Red, Green or Blue).
std::string looks(std::initializer_list<std::string_view> names) {
  // Gives only the scope, indented for the body of a prim that the caller has opened and still has
  // to close: callers append it to the text of /World and then add "}\n". The connection paths
  // below are absolute, so the scope works under /World and nowhere else.
  std::string out = "    def Scope \"Looks\"\n    {\n";
  for (std::string_view name : names) {
    // A name other than Red or Green falls through to blue, so a new colour needs its own case
    // here.
    const std::string_view colour = name == "Red" ? "(1, 0, 0)" : name == "Green" ? "(0, 1, 0)" : "(0, 0, 1)";
    const std::string n(name);
    out += "        def Material \"" + n + "\"\n        {\n";
    out += "            token outputs:surface.connect = </World/Looks/" + n + "/Surface.outputs:surface>\n";
    out += R"(            def Shader "Surface"
            {
                uniform token info:id = "UsdPreviewSurface"
                color3f inputs:diffuseColor = )";
    // Finishes the line that the raw string left open after "inputs:diffuseColor = ", then closes
    // the shader and the material. The colour comes back in the tests as the material's base
    // colour factor with alpha 1, so Red is (1, 0, 0, 1).
    out += std::string(colour) + "\n                token outputs:surface\n            }\n        }\n";
  }
  return out + "    }\n";
}

// World-space box of every mesh position, for scenes without rotations
// below the stage node.
struct Box {
  // Starts inside out, so the first position replaces both corners. A scene without positions
  // keeps the infinities, and a comparison with finite bounds then fails.
  Vec3d min{INFINITY, INFINITY, INFINITY}, max{-INFINITY, -INFINITY, -INFINITY};
};
// Walks the node tree depth first, carrying the translation and scale gathered from the ancestors;
// box collects the corners over the whole walk. Node rotations and instance placements are not
// looked at.
void grow(const Scene& scene, Index node, Vec3d offset, Vec3d scale, Box& box) {
  const Node& n = scene.nodes[node];
  Vec3d o, s;
  for (int i = 0; i < 3; ++i) {
    // The node's translation is scaled by its ancestors but not by its own scale. Under a stage
    // node scaled by 0.01, a translation of 100 moves the node by 1.
    o[i] = offset[i] + scale[i] * n.translation[i];
    s[i] = scale[i] * n.scale[i];
  }
  // Every stored position counts, including one that no index refers to.
  if (n.mesh)
    for (const Primitive& p : scene.meshes[*n.mesh].primitives)
      for (const Vec3f& v : p.positions)
        for (int i = 0; i < 3; ++i) {
          box.min[i] = std::min(box.min[i], o[i] + s[i] * v[i]);
          box.max[i] = std::max(box.max[i], o[i] + s[i] * v[i]);
        }
  // The sums go down by value, so each child starts from its parent's frame and not from the one
  // its sibling ended with.
  for (Index c : n.children) grow(scene, c, o, s, box);
}
// Measures from the first root down, starting with no offset and unit scale. A scene without roots
// makes at() throw, which fails the test instead of returning an empty box.
Box world_box(const Scene& scene) {
  Box box;
  grow(scene, scene.roots.at(0), {0, 0, 0}, {1, 1, 1}, box);
  return box;
}

// Counts what the meshes store, not what is drawn: a mesh that several nodes or instances share is
// counted once. In the instancer test the triangle is placed twice, yet the total is 12 + 1 = 13.
std::size_t triangles(const Scene& scene) {
  std::size_t n = 0;
  for (const Mesh& m : scene.meshes)
    for (const Primitive& p : m.primitives) n += p.indices.size() / 3;
  return n;
}

// A zip of stored entries, the first one the package's layer.
std::string make_usdz(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries grow in out while their directory records grow in central. A zip keeps its directory
  // after the last entry, so the two are joined only at the end.
  std::string out, central;
  // Zip numbers are little-endian, so the bytes are written out one at a time, low byte first,
  // whatever the byte order of the machine.
  const auto u16 = [](std::string& s, std::uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); };
  const auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  };
  for (const auto& [name, data] : entries) {
    // The checksum covers the uncompressed data. The entries are stored without compression, so
    // the same bytes also give both the compressed and the uncompressed size below.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before anything of this entry is written: the directory record has to point at the
    // start of the local header, not at the data.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // Pads the data to 64 bytes with an extra field, as packages align it.
    const std::size_t header = 30 + name.size();
    // The 4 is the extra field's own id and length. For a first entry named "scene.usda" the
    // header takes 40 bytes, 40 + 4 leaves 20 to fill, and the data starts at 64. The outer
    // remainder turns a pad of 64 into 0 when the data is aligned already.
    const std::uint16_t pad = static_cast<std::uint16_t>((64 - (out.size() + header + 4) % 64) % 64);
    u32(out, 0x04034B50);
    // Version needed, flags, compression method, time and date. Method 0 means stored, which a USD
    // package requires so that its layers can be read in place.
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, static_cast<std::uint32_t>(data.size())),
        u32(out, static_cast<std::uint32_t>(data.size()));
    // The extra length counts the field's 4 byte header as well as the padding. A reader adds the
    // name length and this to find the data, so leaving out the 4 would shift the data by four
    // bytes.
    u16(out, static_cast<std::uint16_t>(name.size())), u16(out, static_cast<std::uint16_t>(pad + 4));
    out += name;
    // Inside the extra field the length covers the padding alone, 4 less than the extra length in
    // the header above.
    u16(out, 0x1986), u16(out, pad);
    out.append(pad, '\0');
    out += data;
    // The directory record repeats the entry's sizes and checksum; these must agree with the local
    // header.
    u32(central, 0x02014B50);
    u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, crc), u32(central, static_cast<std::uint32_t>(data.size()));
    u32(central, static_cast<std::uint32_t>(data.size()));
    // Name length, then zero for the extra length, the comment length and the disk number. The
    // padding is declared in the local header only, so the record here is followed by the name and
    // nothing else.
    u16(central, static_cast<std::uint16_t>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0), u32(central, 0), u32(central, offset);
    central += name;
  }
  // Has to be read before the directory is appended, since the end record gives the offset where
  // the directory begins.
  const std::uint32_t central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054B50);
  // Two disk numbers, both 0, then the entry count twice: once for this disk and once for the
  // whole archive. The counts agree because the archive is not split.
  u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint16_t>(entries.size()));
  u16(out, static_cast<std::uint16_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size())), u32(out, central_at), u16(out, 0);
  return out;
}

// Parses the text into a layer and writes that layer as binary, so the binary tests can keep their
// stage as readable text. A failure on either step is reported with the library's own message.
std::string to_usdc(const std::string& text) {
  auto parsed = usd::usda::parse_layer(text);
  EXPECT_TRUE(parsed) << parsed.error().display();
  auto written = usd::usdc::write_to_buffer(*parsed);
  EXPECT_TRUE(written) << written.error().display();
  // The view looks into the buffer that written owns, so the bytes are copied into the returned
  // string before written goes out of scope.
  const auto view = written->bytes.view();
  return {view.begin(), view.end()};
}

// The validator's errors on the GLBs of the scenes.
void expect_valid_glbs(const std::vector<const Scene*>& scenes) {
  // Declared first and so destroyed last: the files must still exist when the validator reads them
  // at the end of the function.
  test_support::TempDir dir;
  std::vector<std::string> files;
  for (const Scene* scene : scenes) {
    // A failed assertion here leaves this helper but not the test that called it.
    const auto glb = glb_out::write_glb_mode(*scene, glb_out::GlbMode::plain, json{{"kind", "usd"}});
    ASSERT_TRUE(glb);
    // The name is formed before the push, so the files are called 0.glb, 1.glb and so on, in the
    // order of the scenes.
    files.push_back((dir.path() / (std::to_string(files.size()) + ".glb")).string());
    // The stream is a temporary that closes at the end of the statement, which flushes the file
    // before the validator opens it.
    std::ofstream(files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(glb->data()), glb->size());
  }
  // Qualified because this helper has the same name as the shared one; the plain name would find
  // the function we are in. All files go in a single call.
  scene::test::expect_valid_glbs(files);
}

// Checks a scene built from kRoot and kAsset whatever container the stage came in. It returns
// void, as the ASSERT macros require.
void expect_translated_cube(const Imported& imported) {
  ASSERT_TRUE(imported.result) << imported.result.error().text;
  const Scene& scene = *imported.result;
  EXPECT_EQ(scene.nodes[0].name, "USD stage");
  // The stage node comes first and is the one root; the converted prims hang below it, where
  // world_box starts.
  EXPECT_EQ(scene.roots, std::vector<Index>{0});
  ASSERT_EQ(scene.meshes.size(), 1u);
  EXPECT_EQ(triangles(scene), 12u);
  const Box box = world_box(scene);
  for (int i = 0; i < 3; ++i) {
    // The cube reaches 0.5 either side of its centre (1, 2, 3), and axis i is centred at i + 1: x
    // runs from 0.5 to 1.5, y from 1.5 to 2.5 and z from 2.5 to 3.5.
    EXPECT_NEAR(box.min[i], i + 0.5, 1e-6) << i;
    EXPECT_NEAR(box.max[i], i + 1.5, 1e-6) << i;
  }
}

TEST(UsdImport, ReferencedAssetConvertsAtItsPlace) {
  const std::map<std::string, std::string> files = {{"./asset.usda", kAsset}};
  const auto text = import("scene.usda", kRoot, files);
  expect_translated_cube(*text);
  // Comparing the whole list shows that the asset was asked for once and the root not at all,
  // since the root's bytes were handed over with the input.
  EXPECT_EQ(text->requested, std::vector<std::string>{"./asset.usda"});
  // Only the synthesized normals of the cube.
  EXPECT_EQ(text->codes(), std::vector<NoteCode>{NoteCode::normals});

  // The same stage with a binary root layer, and as a package.
  const auto binary = import("scene.usdc", to_usdc(kRoot), files);
  expect_translated_cube(*binary);
  // No dependency files are passed. The reference @./asset.usda@ has to be resolved to the
  // package's own entry, and the empty request list below proves that nothing outside the package
  // was consulted.
  const auto packaged = import("scene.usdz", make_usdz({{"scene.usda", kRoot}, {"asset.usda", kAsset}}));
  expect_translated_cube(*packaged);
  EXPECT_TRUE(packaged->requested.empty());

  // The assertions inside expect_translated_cube end only that helper, so the results are checked
  // again here before they are dereferenced.
  ASSERT_TRUE(text->result && binary->result && packaged->result);
  expect_valid_glbs({&*text->result, &*binary->result, &*packaged->result});
}

TEST(UsdImport, MissingAssetIsTheDependencyRefusal) {
  // The same stage as above, but the asset is not among the dependency names, so the resolver
  // refuses it without a request. With nothing drawable left and a layer known to be missing, the
  // refusal asks for the dependency.
  const auto imported = import("scene.usda", kRoot);
  ASSERT_FALSE(imported->result);
  EXPECT_EQ(imported->result.error(),
            DecodeFailure::declined(RefusalReason::dependency_required,
                                    "nothing drawable; layers or packages were not provided"));
  // The refusal is decided before the diagnostics; nothing asked the main thread.
  EXPECT_TRUE(imported->requested.empty());

  // A stage whose only content is a light is refused as empty.
  const auto lit = import("lit.usda", "#usda 1.0\ndef SphereLight \"Lamp\" {}\n");
  ASSERT_FALSE(lit->result);
  // No layer is missing here, so the refusal must not ask for one: the reason is what separates a
  // stage that lacks files from one that simply holds no geometry.
  EXPECT_EQ(lit->result.error(), DecodeFailure::declined(RefusalReason::no_renderable_geometry,
                                                         "nothing drawable after exclusions"));

  // The mesh's brace is not closed, so the parse itself fails. That is corrupt input, not a
  // refusal; only the "usd: " prefix is pinned, as the rest of the message is the parser's
  // wording.
  const auto broken = import("broken.usda", "#usda 1.0\ndef Mesh \"M\" {\n");
  ASSERT_FALSE(broken->result);
  EXPECT_EQ(broken->result.error().kind, DecodeFailure::Kind::corrupt);
  EXPECT_TRUE(broken->result.error().text.starts_with("usd: ")) << broken->result.error().text;
}

TEST(UsdImport, MissingLayerWithDrawableContentIsANote) {
  // Both sublayers are missing, but the triangle in the root layer can still be drawn, so the
  // import succeeds and reports them. The upper-case .MTLX checks that the extension is recognised
  // regardless of case.
  const auto imported = import("scene.usda", R"(#usda 1.0
(
    subLayers = [@./missing.usda@, @./look.MTLX@]
    metersPerUnit = 1
)
def Mesh "Tri"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)");
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const job::Note* layer = imported->find(NoteCode::usd_missing_layer);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->subject, "./missing.usda");
  ASSERT_NE(imported->find(NoteCode::usd_missing_mtlx), nullptr);
  // A missing layer has a note of its own and must not be reported a second time as a composition
  // error.
  EXPECT_EQ(imported->find(NoteCode::usd_composition_error), nullptr);
}

TEST(UsdImport, SubsetsWithTwoMaterialsMakeTwoPrimitives) {
  // Two quads sharing the edge between points 1 and 2. Left takes face 0 and Right face 1, so
  // between them the subsets cover the mesh and no face is left for a material of its own.
  const auto imported = import("subsets.usda", usda(R"(def Xform "World"
{
    def Mesh "Quads"
    {
        int[] faceVertexCounts = [4, 4]
        int[] faceVertexIndices = [0, 1, 2, 3, 1, 4, 5, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)]
        uniform token subsetFamily:materialBind:familyType = "partition"

        def GeomSubset "Left"
        {
            uniform token elementType = "face"
            uniform token familyName = "materialBind"
            int[] indices = [0]
            rel material:binding = </World/Looks/Red>
        }
        def GeomSubset "Right"
        {
            uniform token elementType = "face"
            uniform token familyName = "materialBind"
            int[] indices = [1]
            rel material:binding = </World/Looks/Blue>
        }
    }
)" + looks({"Red", "Blue"}) + "}\n"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  ASSERT_EQ(scene.meshes.size(), 1u);
  const Mesh& mesh = scene.meshes[0];
  // Collected in primitive order, which has to follow the order of the subsets: Left's red first,
  // then Right's blue. Primitives without indices are skipped.
  std::vector<Vec4f> colours;
  for (const Primitive& p : mesh.primitives)
    if (!p.indices.empty()) {
      ASSERT_TRUE(p.material);
      colours.push_back(scene.materials.at(*p.material).base_colour_factor);
      // One quad per subset makes two triangles, so six indices.
      EXPECT_EQ(p.indices.size(), 6u);
    }
  EXPECT_EQ(colours, (std::vector<Vec4f>{{1, 0, 0, 1}, {0, 0, 1, 1}}));
  // Material and scope prims: the scope is a grouping node, the materials are not scene content.
  for (const Node& node : scene.nodes) EXPECT_NE(node.name, "Red");
  expect_valid_glbs({&scene});
}

// A collection bound on an ancestor reaches members without bindings of
// their own, and overrides a member's own binding when bound stronger.
TEST(UsdImport, CollectionBindingsAndStrengthPickTheMaterial) {
  // The meshes are alike and differ only in their bindings. A has none and takes Red from the hero
  // collection; B binds Blue but is in the strong collection, so Green wins; C binds Blue and is
  // in neither collection, so it keeps Blue.
  const auto imported = import(
      "collections.usda",
      usda(
          R"(def Xform "World" (prepend apiSchemas = ["MaterialBindingAPI", "CollectionAPI:hero", "CollectionAPI:strong"])
{
    uniform token collection:hero:expansionRule = "expandPrims"
    rel collection:hero:includes = </World/A>
    uniform token collection:strong:expansionRule = "explicitOnly"
    rel collection:strong:includes = </World/B>
    rel material:binding:collection:hero = [</World.collection:hero>, </World/Looks/Red>]
    rel material:binding:collection:strong = [</World.collection:strong>, </World/Looks/Green>] (
        bindMaterialAs = "strongerThanDescendants"
    )
    def Mesh "A"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    }
    def Mesh "B"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        rel material:binding = </World/Looks/Blue>
    }
    def Mesh "C"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        rel material:binding = </World/Looks/Blue>
    }
)" + looks({"Red", "Green", "Blue"}) +
          "}\n"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  // Keyed by node name because the order of the nodes is not what is being tested. A mesh missing
  // from the scene leaves its key out, and the comparison of the whole map below fails.
  std::map<std::string, Vec4f> colour_of;
  for (const Node& node : scene.nodes) {
    if (!node.mesh) continue;
    for (const Primitive& p : scene.meshes.at(*node.mesh).primitives) {
      if (p.indices.empty()) continue;
      ASSERT_TRUE(p.material) << node.name.value_or("");
      colour_of[std::string(node.name.value_or(""))] = scene.materials.at(*p.material).base_colour_factor;
    }
  }
  EXPECT_EQ(colour_of,
            (std::map<std::string, Vec4f>{{"A", {1, 0, 0, 1}}, {"B", {0, 1, 0, 1}}, {"C", {0, 0, 1, 1}}}));
  expect_valid_glbs({&scene});
}

// Two prototypes placed by protoIndices, one instance hidden by its id; the
// prototypes draw only through the instancer.
TEST(UsdImport, PointInstancerPlacesTwoPrototypesUnderItsMask) {
  // The arrays run in parallel. Entries 0 and 2 are boxes, 1 and 3 triangles; entry 2 has id 9,
  // which invisibleIds hides. That leaves one box at (0, 0, 0) and triangles at (2, 0, 0) and (6,
  // 1, 0).
  const auto imported = import("instancer.usda", usda(R"(def Xform "World"
{
    def PointInstancer "Crowd"
    {
        rel prototypes = [</World/Crowd/Protos/Box>, </World/Crowd/Protos/Tri>]
        int[] protoIndices = [0, 1, 0, 1]
        point3f[] positions = [(0, 0, 0), (2, 0, 0), (4, 0, 0), (6, 1, 0)]
        int64[] ids = [7, 8, 9, 10]
        int64[] invisibleIds = [9]
        def Scope "Protos"
        {
            def Cube "Box"
            {
                double size = 1
            }
            def Mesh "Tri"
            {
                int[] faceVertexCounts = [3]
                int[] faceVertexIndices = [0, 1, 2]
                point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
            }
        }
    }
}
)"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  std::map<std::string, std::vector<Vec3f>> placed;
  for (const Node& node : scene.nodes) {
    // The prototypes sit in the instancer's own subtree, so walking them as ordinary prims would
    // draw each once more at the origin under its own name.
    EXPECT_NE(node.name, "Box");
    EXPECT_NE(node.name, "Tri");
    // Only nodes that carry instances are gathered; the grouping nodes above them have none.
    if (!node.instances()) continue;
    ASSERT_TRUE(node.mesh) << node.name.value_or("");
    placed[std::string(node.name.value_or(""))] = node.instances()->translations;
  }
  // One node per prototype, named after the instancer and the prototype's index, with its visible
  // positions in authored order. The map orders its keys, so the order of the nodes does not
  // matter here.
  EXPECT_EQ(placed, (std::map<std::string, std::vector<Vec3f>>{
                        {"Crowd_prototype_0", {{0, 0, 0}}}, {"Crowd_prototype_1", {{2, 0, 0}, {6, 1, 0}}}}));
  // The cube has 12 triangles, the second prototype one.
  EXPECT_EQ(triangles(scene), 13u);
  expect_valid_glbs({&scene});
}

TEST(UsdImport, TransformAnimationBecomesChannels) {
  // The two ops have different sample times, 0 and 24 against 0 and 48, to show that the channels
  // share one merged set of keys. The sampled points are there for the note checked below.
  const auto imported = import("anim.usda", R"(#usda 1.0
(
    defaultPrim = "Mover"
    metersPerUnit = 1
    timeCodesPerSecond = 24
    startTimeCode = 0
)
def Xform "Mover"
{
    double3 xformOp:translate.timeSamples = {
        0: (0, 0, 0),
        24: (0, 0, 24),
    }
    float xformOp:rotateY.timeSamples = {
        0: 0,
        48: 180,
    }
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateY"]

    def Mesh "Tri"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points.timeSamples = {
            0: [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
            24: [(0, 0, 0), (2, 0, 0), (0, 2, 0)],
        }
    }
}
)");
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  // Sampled points draw their first sample, and say so.
  const job::Note* points = imported->find(NoteCode::usd_points_animation);
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->subject, "/Mover/Tri");
  const Scene& scene = *imported->result;
  ASSERT_EQ(scene.animations.size(), 1u);
  EXPECT_EQ(scene.default_animation, OptIndex{0});
  const Animation& animation = scene.animations[0];
  EXPECT_EQ(animation.name, "Mover");
  EXPECT_EQ(animation.authored_fps, 24.0);
  // Only translate and rotateY are authored, yet there are three channels; the checks below look
  // at the first two.
  ASSERT_EQ(animation.channels.size(), 3u);
  const Channel& translation = animation.channels[0];
  EXPECT_EQ(scene.nodes.at(translation.node).name, "Mover");
  EXPECT_EQ(translation.path, ChannelPath::translation);
  // Time codes 0, 24 and 48 divided by 24 per second.
  EXPECT_EQ(translation.times, (std::vector<float>{0, 1, 2}));
  // The translation has no sample at time code 48, so its last value, (0, 0, 24), is held for the
  // third key.
  EXPECT_EQ(translation.values, (std::vector<float>{0, 0, 0, 0, 0, 24, 0, 0, 24}));
  const Channel& rotation = animation.channels[1];
  // Three keys of four components, stored x, y, z, w. The second key therefore starts at index 4,
  // with its y at 5 and its w at 7.
  ASSERT_EQ(rotation.values.size(), 12u);
  // A quarter turn about y at one second: (0, sin 45°, 0, cos 45°).
  EXPECT_NEAR(rotation.values[5], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(rotation.values[7], std::sqrt(0.5), 1e-6);
  // q and -q are the same rotation, but blending between opposite signs takes the long way round.
  // Neighbouring keys must thus have a dot product of at least 0; here both pairs are 90 degrees
  // apart and give about 0.707.
  for (std::size_t k = 1; k < 3; ++k) {
    float dot = 0;
    for (std::size_t c = 0; c < 4; ++c) dot += rotation.values[4 * (k - 1) + c] * rotation.values[4 * k + c];
    EXPECT_GE(dot, 0) << k;
  }
  expect_valid_glbs({&scene});
}

TEST(UsdImport, FramingAndTheWalksExclusions) {
  // Each child of World tries one reason to leave a prim out or to note it. The meshes named
  // "Inside" lie below pruned prims: if the walk went into them they would add nodes or notes and
  // break the exact lists below.
  const auto imported = import("walk.usda", R"(#usda 1.0
(
    defaultPrim = "World"
    upAxis = "Z"
)
def Xform "World" (
    variants = {
        string look = "plain"
    }
    prepend variantSets = "look"
)
{
    def Mesh "Shown"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    }
    def Xform "Hidden"
    {
        token visibility = "invisible"
        def Mesh "Inside" {}
    }
    def Xform "Off" (
        active = false
    )
    {
        def Mesh "Inside" {}
    }
    def Mesh "Stand" { uniform token purpose = "proxy" }
    def Xform "Guides"
    {
        uniform token purpose = "guide"
        def Mesh "Line" { uniform token purpose = "render" }
    }
    def SphereLight "Lamp" {}
    def BasisCurves "Hair" {}
    def Material "Look" { def Mesh "NotContent" {} }
    def RenderSettings "Settings" {}
    class "Template" {}
    over "Overridden" {}
    variantSet "look" = {
        "plain" {
        }
    }
}
def Xform "Other" {}
)");
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  const job::ConversionContext& context = imported->context;

  // Z up without units: the stage node turns +Z onto +Y and scales centimetres.
  const Node& stage = scene.nodes[0];
  // A turn of -90 degrees about x, (-sin 45°, 0, 0, cos 45°), which takes (0, 0, 1) to (0, 1, 0).
  EXPECT_EQ(stage.rotation, (Quatd{-0.7071067811865476, 0, 0, 0.7071067811865476}));
  EXPECT_EQ(stage.scale, (Vec3d{0.01, 0.01, 0.01}));
  EXPECT_EQ(scene.up_axis, Axis::pos_z);
  EXPECT_EQ(scene.up_axis_provenance, Provenance::authored);
  // The up axis is authored but the unit is not, so the scale of 0.01 is USD's default and is
  // recorded as such.
  EXPECT_EQ(scene.unit_provenance, Provenance::container_default);
  // The same turn as a matrix: read by rows, it takes (x, y, z) to (x, z, -y). The unit scale is
  // not part of it.
  EXPECT_EQ(scene.basis, (Mat3d{1, 0, 0, 0, 0, 1, 0, -1, 0}));

  std::vector<std::string> names;
  for (const Node& node : scene.nodes) names.emplace_back(node.name.value_or("-"));
  // Lamp and Hair keep a node although they draw nothing, while the invisible, inactive, proxy and
  // guide prims leave none. The material, the render settings, the class and the over leave
  // neither a node nor a note.
  EXPECT_EQ(names, (std::vector<std::string>{"USD stage", "World", "Shown", "Lamp", "Hair"}));

  // Notes about the stage as a whole come first, then the prims' notes in walk order. Guides is
  // noted once: the mesh below it is pruned with it, even though that mesh asks for render
  // purpose. The comparison is exact, so an unexpected note fails too.
  const std::vector<std::pair<NoteCode, std::optional<std::string>>> expected = {
      {NoteCode::usd_units_assumed, std::nullopt},
      {NoteCode::non_default_scene, "Other"},
      {NoteCode::subdivision, "/World/Shown"},
      {NoteCode::normals, "/World/Shown"},
      {NoteCode::invisible_prim, "/World/Hidden"},
      {NoteCode::inactive_prim, "/World/Off"},
      {NoteCode::usd_purpose_proxy, "/World/Stand"},
      {NoteCode::usd_purpose_guide, "/World/Guides"},
      {NoteCode::light, "/World/Lamp"},
      {NoteCode::curves, "/World/Hair"},
  };
  std::vector<std::pair<NoteCode, std::optional<std::string>>> got;
  for (const job::Note& n : context.notes) got.emplace_back(n.code, n.subject);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(context.selected_scene, "World");
  ASSERT_EQ(context.variants.size(), 1u);
  EXPECT_EQ(context.variants[0].set, "look");
  EXPECT_EQ(context.variants[0].choice, "plain");
}

TEST(UsdImport, ShapesCamerasAndTheRenderCamera) {
  // Two cameras compete. The stage metadata names the render settings, and their camera
  // relationship names Eye. A point instancer with no prototypes relationship checks that the mesh
  // inside it is still not walked as a plain prim.
  const auto imported = import("shapes.usda", usda(R"(def Xform "World"
{
    def Cube "Box" { double size = 2 }
    def Points "Dots" { point3f[] points = [(0, 0, 0), (1, 1, 1)] }
    def Camera "Eye" { float focalLength = 35 }
    def Camera "Other" {}
    def PointInstancer "Scatter" { def Mesh "Prototype" {} }
}
def Scope "Render"
{
    def RenderSettings "Settings" { rel camera = </World/Eye> }
}
)",
                                                   "    renderSettingsPrimPath = \"/Render/Settings\"\n"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  std::map<std::string, Index> nodes;
  for (Index i = 0; i < scene.nodes.size(); ++i) nodes[std::string(scene.nodes[i].name.value_or("-"))] = i;
  EXPECT_FALSE(nodes.contains("Prototype"));
  EXPECT_FALSE(nodes.contains("Settings"));
  ASSERT_TRUE(scene.nodes[nodes.at("Box")].mesh);
  // A cube of size 2 spans -1 to 1. The dots lie between 0 and 1, inside that range, so the box's
  // corners are the cube's.
  const Box box = world_box(scene);
  EXPECT_EQ(box.min[0], -1);
  EXPECT_EQ(box.max[1], 1);
  EXPECT_TRUE(scene.nodes[nodes.at("Dots")].mesh);
  EXPECT_TRUE(scene.nodes[nodes.at("Eye")].camera);
  // Eye is chosen because the render settings point at it; both cameras are ordinary children of
  // World.
  EXPECT_EQ(scene.camera_node, nodes.at("Eye"));
  expect_valid_glbs({&scene});
}

// Only defined, non-class roots are drawn or noted as left out; every root
// counts towards the choice of a scene.
TEST(UsdImport, RootsChosenAmongTheDefinedOnes) {
  // One triangle shared by every root, so the triangle count tells how many roots were drawn.
  const std::string tri = R"(
    def Mesh "Tri"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    }
)";
  // One root of each kind: a class, an over and two defined prims. Each holds the same mesh, so
  // drawing the class or the over by mistake would raise the count.
  const std::string stage =
      usda("class \"Template\" {" + tri + "}\nover \"Patch\" {" + tri + "}\ndef Xform \"World\" {" + tri +
               "}\ndef Xform \"Other\" {" + tri + "}\n",
           "    defaultPrim = \"World\"\n");
  // The selection passed in, the roots expected in notes as left out, and the scene expected to be
  // recorded. Without a selection the stage's defaultPrim decides; with one, the selection wins
  // over it.
  struct Case {
    std::optional<std::string> selection;
    std::vector<std::string> left_out;
    std::optional<std::string> selected;
  } cases[] = {
      {std::nullopt, {"Other"}, "World"},
      {"Other", {"World"}, "Other"},
  };
  for (const Case& c : cases) {
    const auto imported = import("roots.usda", stage, {}, c.selection);
    ASSERT_TRUE(imported->result) << imported->result.error().text;
    std::vector<std::string> left_out;
    for (const job::Note& n : imported->context.notes)
      if (n.code == NoteCode::non_default_scene) left_out.push_back(n.subject.value_or("-"));
    // Template and Patch must not appear here, as they are not scenes one could have chosen.
    EXPECT_EQ(left_out, c.left_out);
    EXPECT_EQ(imported->context.selected_scene, c.selected);
    EXPECT_EQ(triangles(*imported->result), 1u);
  }
}

TEST(UsdImport, GuideContentIsDrawnWhenNothingElseIs) {
  // The same purpose that is pruned elsewhere is here the only content, so the import falls back
  // to drawing it and says so, instead of refusing the stage as empty.
  const auto imported = import("guide.usda", usda(R"(def Xform "Guides"
{
    uniform token purpose = "guide"
    def Mesh "Tri"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    }
}
)"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const job::Note* fallback = imported->find(NoteCode::usd_purpose_fallback);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->detail, "nothing has default or render purpose; Guide purpose drawn");
  EXPECT_EQ(triangles(*imported->result), 1u);
}

// Purpose is read from its default alone (the schema's "default" where
// only samples are authored). An instance records no variant selections of
// its own; those met inside it, on instance proxies, are recorded.
TEST(UsdImport, PurposeDefaultsAndInstanceSelections) {
  // Sampled would be pruned as a guide if its time sample were read. Inst selects "look" on the
  // instance itself, and the class it references holds Inner, which selects "lod"; only the latter
  // may be recorded.
  const auto imported = import("instanced.usda", usda(R"(def Xform "World"
{
    def Mesh "Sampled"
    {
        uniform token purpose.timeSamples = { 0: "guide" }
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    }
    def Xform "Inst" (
        instanceable = true
        references = </Proto>
        variants = {
            string look = "red"
        }
        prepend variantSets = "look"
    )
    {
        variantSet "look" = {
            "red" {
            }
        }
    }
}
class Xform "Proto"
{
    def Xform "Inner" (
        variants = {
            string lod = "high"
        }
        prepend variantSets = "lod"
    )
    {
        variantSet "lod" = {
            "high" {
            }
        }
    }
}
)"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  for (const job::Note& n : imported->context.notes)
    EXPECT_NE(n.code, NoteCode::usd_purpose_guide) << *n.subject;
  // The triangle belongs to Sampled, so this confirms that it was drawn and not just left without
  // a note.
  EXPECT_EQ(triangles(*imported->result), 1u);
  const auto& variants = imported->context.variants;
  ASSERT_EQ(variants.size(), 1u);
  EXPECT_EQ(variants[0].set, "lod");
  EXPECT_EQ(variants[0].choice, "high");
}

// The mesh a node draws, found by the names of the nodes above it; a mesh
// hung on the prim's recentring child counts as the prim's.
std::optional<Index> mesh_at(const Scene& scene, std::initializer_list<std::string_view> names) {
  // Starts at the stage node and matches names from its children down, so the list begins with a
  // root prim such as "World".
  Index at = scene.roots.at(0);
  for (std::string_view name : names) {
    const auto& children = scene.nodes[at].children;
    const auto it = std::find_if(children.begin(), children.end(),
                                 [&](Index c) { return scene.nodes[c].name == std::string(name); });
    // A wrong path gives nullopt rather than a wrong mesh; the callers assert on the result before
    // using it.
    if (it == children.end()) return std::nullopt;
    at = *it;
  }
  // The node's own mesh comes first. Otherwise the first direct child with a mesh is taken without
  // checking its name, so a path should name the mesh prim itself and not a group above it.
  if (scene.nodes[at].mesh) return scene.nodes[at].mesh;
  for (Index c : scene.nodes[at].children)
    if (scene.nodes[c].mesh) return scene.nodes[c].mesh;
  return std::nullopt;
}

// The prims below a mesh beside its subsets are walked as any prim's
// children are, from the listing the mesh's read made of them; a mesh with
// no children ends the walk there.
TEST(UsdImport, PrimsBelowAMeshAreWalkedBesideItsSubsets) {
  // The subset covers face 0 only, so face 1 is left to the mesh. Holder stands beside the subset
  // in the same list of children and leads to a second mesh one level further down.
  const auto imported = import("below_mesh.usda", usda(R"(def Xform "World"
{
    def Mesh "Outer"
    {
        int[] faceVertexCounts = [3, 3]
        int[] faceVertexIndices = [0, 1, 2, 0, 2, 3]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]

        def GeomSubset "Left"
        {
            uniform token elementType = "face"
            uniform token familyName = "materialBind"
            int[] indices = [0]
        }
        def Xform "Holder"
        {
            def Mesh "Inner"
            {
                int[] faceVertexCounts = [3]
                int[] faceVertexIndices = [0, 1, 2]
                point3f[] points = [(0, 0, 0), (2, 0, 0), (0, 2, 0)]
            }
        }
    }
}
)"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  // Outer and Inner make one mesh each; the subset adds none.
  EXPECT_EQ(scene.meshes.size(), 2u);
  const auto outer = mesh_at(scene, {"World", "Outer"});
  const auto inner = mesh_at(scene, {"World", "Outer", "Holder", "Inner"});
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(*outer, *inner);
}

// Instances draw their prototype's meshes once: the meshes inside
// instances of one kit share one scene mesh unless a binding from outside
// the kit changes their material; instanceable meshes of one prototype
// share one unless the instance's own opinions change the geometry.
TEST(UsdImport, InstancesShareTheirPrototypesMeshes) {
  // Drops the header and the layer metadata, since kit.usda writes its own and a layer can have
  // them only at the top.
  const std::string cube = std::string(kAsset).substr(std::string(kAsset).find("def Mesh"));
  const std::map<std::string, std::string> files = {
      {"./box.usda", kAsset},
      {"./kit.usda", "#usda 1.0\n(\n    defaultPrim = \"Kit\"\n)\ndef Xform \"Kit\"\n{\n" + cube + "}\n"},
  };
  // Two families of instances. In the kits the mesh lies below the instance root; in the boxes the
  // instance is the mesh. KitRed changes only the material from outside, and BoxWide overrides the
  // points on the instance itself.
  const auto imported = import("set.usda", usda(R"(def Xform "World"
{
    def "KitA" (instanceable = true
        prepend references = @./kit.usda@) {}
    def "KitB" (instanceable = true
        prepend references = @./kit.usda@) {}
    def "KitRed" (instanceable = true
        prepend apiSchemas = ["MaterialBindingAPI"]
        prepend references = @./kit.usda@)
    {
        rel material:binding = </World/Looks/Red>
    }
    def "BoxA" (instanceable = true
        prepend references = @./box.usda@) {}
    def "BoxB" (instanceable = true
        prepend references = @./box.usda@) {}
    def "BoxWide" (instanceable = true
        prepend references = @./box.usda@)
    {
        point3f[] points = [(-2, -0.5, -0.5), (2, -0.5, -0.5), (2, 0.5, -0.5), (-2, 0.5, -0.5),
                            (-2, -0.5, 0.5), (2, -0.5, 0.5), (2, 0.5, 0.5), (-2, 0.5, 0.5)]
    }
)" + looks({"Red"}) + "}\n"),
                               files);
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  const auto kit_a = mesh_at(scene, {"World", "KitA", "Cube"});
  const auto kit_b = mesh_at(scene, {"World", "KitB", "Cube"});
  const auto kit_red = mesh_at(scene, {"World", "KitRed", "Cube"});
  const auto box_a = mesh_at(scene, {"World", "BoxA"});
  const auto box_b = mesh_at(scene, {"World", "BoxB"});
  const auto box_wide = mesh_at(scene, {"World", "BoxWide"});
  ASSERT_TRUE(kit_a && kit_b && kit_red && box_a && box_b && box_wide);
  EXPECT_EQ(*kit_a, *kit_b);
  EXPECT_NE(*kit_a, *kit_red);
  EXPECT_EQ(*box_a, *box_b);
  EXPECT_NE(*box_a, *box_wide);
  // Six cubes are placed but four meshes are stored: one shared by KitA and KitB, one for KitRed,
  // one shared by BoxA and BoxB and one for BoxWide.
  EXPECT_EQ(scene.meshes.size(), 4u);
  EXPECT_EQ(triangles(scene), 4 * 12u);
  // A shared mesh records its notes once, for the prim that made it.
  std::vector<std::string> normals;
  for (const job::Note& n : imported->context.notes)
    if (n.code == NoteCode::normals) normals.push_back(n.subject.value_or(""));
  // KitB and BoxB are missing because they reuse a mesh made before them; the instance that comes
  // first in the stage gives the note its path.
  EXPECT_EQ(normals, (std::vector<std::string>{"/World/KitA/Cube", "/World/KitRed/Cube", "/World/BoxA",
                                               "/World/BoxWide"}));
}

TEST(UsdImport, PrimCapAndDepthLimitRefuse) {
  std::string deep = "#usda 1.0\n";
  // Each level opens one brace, so 1026 levels go well past the 512 that the bracket screen lets
  // through.
  for (int i = 0; i < 1026; ++i) deep += "def Xform \"P\" {\n";
  deep += std::string(1026, '}');
  // As text the root layer fails the bracket screen before it is parsed.
  const auto text = import("deep.usda", deep);
  ASSERT_FALSE(text->result);
  EXPECT_EQ(text->result.error(),
            DecodeFailure::corrupt("usd: ./deep.usda: bracket nesting deeper than 512"));
  // The walk's own limit, entered one level above and at it.
  ReservedBytes bytes = ReservedBytes::reserve(20);
  // The text is exactly 20 bytes, 10 for the header line and 10 for the prim, so the literal's
  // closing zero is not copied into the layer.
  std::memcpy(bytes.data(), "#usda 1.0\ndef \"P\" {}", 20);
  // The sender is empty, so nobody serves requests. The stage opens all the same, because the
  // root's bytes are handed over and the layer refers to no other file.
  auto slots = std::make_shared<SlotsState>(ByteRequestSender{}, "./p.usda",
                                            std::make_shared<const ReservedBytes>(std::move(bytes)),
                                            std::unordered_set<std::string>{});
  auto stage = open_stage(slots);
  ASSERT_TRUE(stage) << stage.error().message;
  job::ConversionContext walk_context;
  // The walk is set up by hand and entered at a chosen depth, because a text layer nested that
  // deep would be stopped by the bracket screen first.
  StageImport walk(walk_context, *stage, slots);
  // import_usd is not involved here, so the cap and the first node must be put in place before the
  // walk; walk_prim is given node index 0.
  walk.state.prim_cap = 10;
  walk.state.scene.nodes.emplace_back();
  const usdo::Prim p{*stage, usd::sdf::Path::from_text_unchecked("/P")};
  // A depth of 1024 is still allowed and 1025 is refused, so the limit is inclusive.
  EXPECT_TRUE(walk_prim(walk, p, 0, kIdentity4, 1024, kPurposeDefault));
  EXPECT_EQ(walk_prim(walk, p, 0, kIdentity4, 1025, kPurposeDefault).error(),
            DecodeFailure::declined(RefusalReason::oversized, "prim hierarchy deeper than 1024"));

  // A refused stage that is left for the exit (the converter's way) ends
  // the import alike: the reader still lets go of the companion channel.
  job::ConversionContext context;
  for (const bool kept : {false, true}) {
    UsdReaderInput input;
    input.source_name = "wide.usda";
    input.source_bytes =
        bytes_of("#usda 1.0\ndef Xform \"A\" {\n def Xform \"B\" {}\n def Xform \"C\" {}\n}\n");
    // The stage has three prims, A, B and C, one more than this limit.
    input.limits.prims = 2;
    input.context = &context;
    // A default result is a success with an empty optional, so any request would be answered with
    // "no such file". The stage refers to no other file.
    input.fetch = [](std::string_view) { return DecodeResult<std::optional<SharedBytes>>{}; };
    input.keep_failed_stage = kept;
    const auto wide = import_usd(std::move(input));
    ASSERT_FALSE(wide) << kept;
    EXPECT_EQ(wide.error(),
              DecodeFailure::declined(RefusalReason::oversized, "stage composes more than 2 prims"));
  }

  UsdReaderInput copies;
  copies.source_name = "copies.usda";
  // Three instances of one cube against a limit of two. The stage itself is tiny, so the refusal
  // comes from the number of instances and not from the prims.
  copies.source_bytes = bytes_of(
      "#usda 1.0\ndef PointInstancer \"I\" {\n rel prototypes = [</I/P>]\n int[] protoIndices = [0, 0, 0]\n"
      " point3f[] positions = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]\n def Cube \"P\" {}\n}\n");
  copies.limits.instances = 2;
  copies.context = &context;
  copies.fetch = [](std::string_view) { return DecodeResult<std::optional<SharedBytes>>{}; };
  const auto placed = import_usd(std::move(copies));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), DecodeFailure::declined(RefusalReason::oversized, "more than 2 point instances"));
}

// An instance proxy counts once for each level below the root it sits at:
// the prototype's three prims count 1 + 1 + 1, the instance 1, and its
// proxies A/Q and A/Q/R 2 and 3, nine in all. Below a plain prim G the
// instance's proxies sit a level deeper (3 and 4) and G counts 1: twelve.
TEST(UsdImport, InstanceProxiesCountByTheirDepth) {
  const std::string prototype =
      "#usda 1.0\ndef Xform \"P\" {\n def Xform \"Q\" {\n  def Cube \"R\" {}\n }\n}\n";
  const std::string instance = "def Xform \"A\" (instanceable = true\n prepend references = </P>) {}\n";
  const struct {
    std::string text;
    std::uint64_t prims;
  } cases[] = {
      {prototype + instance, 9},
      {prototype + "def Xform \"G\" {\n" + instance + "}\n", 12},
  };
  for (const auto& c : cases) {
    // Tries the cap one below the count and then the count itself: 8 must refuse and 9 pass for
    // the first stage, 11 and 12 for the second. Together they pin the count exactly.
    for (const std::uint64_t cap : {c.prims - 1, c.prims}) {
      job::ConversionContext context;
      UsdReaderInput input;
      input.source_name = "nested.usda";
      input.source_bytes = bytes_of(c.text);
      input.limits.prims = cap;
      input.context = &context;
      input.fetch = [](std::string_view) { return DecodeResult<std::optional<SharedBytes>>{}; };
      const auto scene = import_usd(std::move(input));
      if (cap < c.prims) {
        ASSERT_FALSE(scene) << c.text;
        // The message names the cap that was in force, not the count that the stage reached.
        EXPECT_EQ(scene.error(),
                  DecodeFailure::declined(RefusalReason::oversized,
                                          "stage composes more than " + std::to_string(cap) + " prims"));
      } else {
        EXPECT_TRUE(scene) << c.text;
      }
    }
  }
}

// The caps follow the job's memory limit up to their own; the default
// limit holds all 400,000 prims.
TEST(UsdImportLimits, FollowTheMemoryLimitUpToTheFixedCaps) {
  // The rows fit one prim per 5120 bytes and one instance per 512, rounded down: 256 MiB gives
  // 268435456 / 5120 = 52428 prims and 524288 instances. The third row stops one byte short of the
  // full prim cap, and the last shows both counts held at their fixed caps.
  const struct {
    std::uint64_t memory, prims, instances;
  } cases[] = {
      {std::uint64_t{256} << 20, 52428, 524288},
      {std::uint64_t{1} << 30, 209715, 2097152},
      {2'047'999'999, 399999, 3999999},
      {std::uint64_t{2} << 30, kImportPrimCap, 4194304},
      {std::uint64_t{16} << 30, kImportPrimCap, 16000000},
  };
  for (const auto& c : cases) {
    const ImportLimits limits = import_limits_for(c.memory);
    EXPECT_EQ(limits.prims, c.prims) << c.memory;
    EXPECT_EQ(limits.instances, c.instances) << c.memory;
  }
}

// The node of each name (the last of a repeated name).
std::map<std::string, Index> nodes_by_name(const Scene& scene) {
  std::map<std::string, Index> out;
  // Later nodes overwrite earlier ones of the same name, and unnamed nodes share the key "-". Use
  // it only for names that occur once in the stage.
  for (Index i = 0; i < scene.nodes.size(); ++i) out[std::string(scene.nodes[i].name.value_or("-"))] = i;
  return out;
}

// (x, y, z, w) of a turn about z.
std::array<float, 4> z_turn(double degrees) {
  // Half the angle in radians, hence 360 and not 180. For 90 degrees it gives (0, 0, 0.7071,
  // 0.7071), for -60 degrees (0, 0, -0.5, 0.8660).
  const double h = degrees * std::numbers::pi / 360;
  return {0, 0, static_cast<float>(std::sin(h)), static_cast<float>(std::cos(h))};
}

// A three-joint arm whose mesh comes before its skeleton. The animation
// lists elbow then shoulder (the wrist keeps its rest pose), stretches the
// elbow by time code 12 and turns both joints by time code 24; scales
// have no samples.
const char* const kArm = R"(def SkelRoot "Arm"
{
    def Mesh "Strip" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        rel skel:skeleton = </Arm/Skel>
        int[] faceVertexCounts = [4, 4]
        int[] faceVertexIndices = [0, 1, 3, 2, 2, 3, 5, 4]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0), (0, 4, 0), (1, 4, 0)]
        uniform token subdivisionScheme = "none"
        int[] primvars:skel:jointIndices = [0, 1, 0, 1, 0, 1, 0, 1, 1, 2, 1, 2] (
            elementSize = 2
            interpolation = "vertex"
        )
        float[] primvars:skel:jointWeights = [1, 0, 1, 0, 0.5, 0.5, 0.5, 0.5, 0.25, 0.75, 1, 3] (
            elementSize = 2
            interpolation = "vertex"
        )
        matrix4d primvars:skel:geomBindTransform = ((2, 0, 0, 0), (0, 2, 0, 0), (0, 0, 2, 0), (0.5, 0, 0, 1))
    }
    def Skeleton "Skel" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        uniform token[] joints = ["shoulder", "shoulder/elbow", "shoulder/elbow/wrist"]
        uniform matrix4d[] bindTransforms = [((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)), ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 2, 0, 1)), ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 4, 0, 1))]
        uniform matrix4d[] restTransforms = [((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)), ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 2, 0, 1)), ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 2, 0, 1))]
        rel skel:animationSource = </Arm/Skel/Wave>
        def SkelAnimation "Wave"
        {
            uniform token[] joints = ["shoulder/elbow", "shoulder"]
            float3[] translations.timeSamples = {
                0: [(0, 2, 0), (0, 0, 0)],
                12: [(0, 3, 0), (0, 0, 0)],
            }
            quatf[] rotations.timeSamples = {
                0: [(1, 0, 0, 0), (1, 0, 0, 0)],
                24: [(0.70710677, 0, 0, 0.70710677), (0.8660254, 0, 0, -0.5)],
            }
            half3[] scales = [(1, 1, 1), (1, 1, 1)]
        }
    }
}
)";

TEST(UsdImport, SkinnedArmBindsItsJointsAndPlaysItsAnimation) {
  const auto imported = import("arm.usda", usda(kArm, "    timeCodesPerSecond = 24\n"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  for (const job::Note& n : imported->context.notes)
    EXPECT_TRUE(n.code != NoteCode::usd_skel_invalid && n.code != NoteCode::usd_skel_unbound)
        << n.subject.value_or("");
  const auto nodes = nodes_by_name(scene);
  // Joint nodes are named by the last part of the joint's path, so "shoulder/elbow/wrist" is
  // looked up as "wrist".
  const Index skel = nodes.at("Skel"), shoulder = nodes.at("shoulder"), elbow = nodes.at("elbow"),
              wrist = nodes.at("wrist"), strip = nodes.at("Strip");

  // Joint nodes by the joint paths, posed at t0: the animation's elbow, the
  // rest pose's wrist.
  EXPECT_EQ(scene.nodes[skel].children, std::vector<Index>{shoulder});
  EXPECT_EQ(scene.nodes[shoulder].children, std::vector<Index>{elbow});
  EXPECT_EQ(scene.nodes[elbow].children, std::vector<Index>{wrist});
  EXPECT_EQ(scene.nodes[elbow].translation, (Vec3d{0, 2, 0}));
  // The animation does not list the wrist, so its place is the rest transform, which is relative
  // to the elbow: 2 up, although its bind transform says 4.
  EXPECT_EQ(scene.nodes[wrist].translation, (Vec3d{0, 2, 0}));

  // One skin named after the mesh, over the joints in skeleton order; each
  // inverse bind is geomBindTransform x inverse(bindTransform).
  ASSERT_EQ(scene.skins.size(), 1u);
  const Skin& skin = scene.skins[0];
  EXPECT_EQ(skin.name, "/Arm/Strip");
  EXPECT_EQ(skin.joints, (std::vector<Index>{shoulder, elbow, wrist}));
  EXPECT_EQ(scene.nodes[strip].skin, OptIndex{0});
  // The joints' bind heights in the skeleton's space; the bind transforms are pure translations
  // along y.
  const double bind_y[] = {0, 2, 4};
  ASSERT_EQ(skin.inverse_binds.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    // The geometry is scaled by 2 and moved by 0.5 in x, then moved down by the joint's bind
    // height. For the wrist the last row is (0.5, -4, 0, 1).
    const Mat4d expected = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0.5, -bind_y[j], 0, 1};
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_NEAR(skin.inverse_binds[j][i], expected[i], 1e-12) << j << " " << i;
  }

  // Influences per point as authored, zero weights dropped and the last
  // point's (1, 3) normalised.
  const std::vector<Vec3f> points = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 2, 0}, {0, 4, 0}, {1, 4, 0}};
  // Indexed by authored point: a map from joint to weight, so the order of the influence slots
  // does not matter. The last point's weights 1 and 3 become 1/4 and 3/4.
  const std::vector<std::map<std::uint16_t, float>> influences = {{{0, 1.0f}},
                                                                  {{0, 1.0f}},
                                                                  {{0, 0.5f}, {1, 0.5f}},
                                                                  {{0, 0.5f}, {1, 0.5f}},
                                                                  {{1, 0.25f}, {2, 0.75f}},
                                                                  {{1, 0.25f}, {2, 0.75f}}};
  ASSERT_TRUE(scene.nodes[strip].mesh);
  std::size_t checked = 0;
  for (const Primitive& p : scene.meshes[*scene.nodes[strip].mesh].primitives) {
    ASSERT_TRUE(p.joints && p.weights);
    for (std::size_t v = 0; v < p.positions.size(); ++v) {
      // Vertices may be split or reordered on import, so each one is traced back to its authored
      // point by position. This works because the six points differ and the positions are kept
      // exactly.
      const auto k = std::find(points.begin(), points.end(), p.positions[v]) - points.begin();
      ASSERT_LT(static_cast<std::size_t>(k), points.size());
      std::map<std::uint16_t, float> got;
      for (std::size_t c = 0; c < 4; ++c)
        if ((*p.weights)[v][c] > 0) got[(*p.joints)[v][c]] += (*p.weights)[v][c];
      // Compared before the loop below, because got[joint] inserts a zero for a joint that is
      // missing; an extra joint would go unnoticed without this check.
      ASSERT_EQ(got.size(), influences[k].size()) << k;
      for (const auto& [joint, weight] : influences[k]) EXPECT_NEAR(got[joint], weight, 1e-6) << k;
      ++checked;
    }
  }
  // Split vertices can push the count above six. A count below it means that the loop did not see
  // enough vertices to have covered the arm.
  EXPECT_GE(checked, points.size());

  // Keys at the union of the sample times (0, 12, 24 at 24 per second);
  // translation and rotation channels per animated joint in animation
  // order, none for the unsampled scales.
  ASSERT_EQ(scene.animations.size(), 1u);
  const std::vector<Channel>& channels = scene.animations[0].channels;
  ASSERT_EQ(channels.size(), 4u);
  // The animation lists the elbow before the shoulder, so its channels come first, against the
  // skeleton's order. The elbow's translation has no sample at time code 24 and holds the 3 from
  // time code 12. The empty rotation lists are worked out below.
  const std::vector<std::tuple<Index, ChannelPath, std::vector<float>>> expected = {
      {elbow, ChannelPath::translation, {0, 2, 0, 0, 3, 0, 0, 3, 0}},
      {elbow, ChannelPath::rotation, {}},
      {shoulder, ChannelPath::translation, std::vector<float>(9, 0.0f)},
      {shoulder, ChannelPath::rotation, {}},
  };
  // USD writes quaternions with w first: (0.7071, 0, 0, 0.7071) is 90 degrees about z and (0.8660,
  // 0, 0, -0.5) is -60. Rotations are channels 1 and 3, so c / 2 picks 0 for the elbow and 1 for
  // the shoulder.
  const double turn[] = {90, -60};  // elbow, shoulder at time code 24
  for (std::size_t c = 0; c < 4; ++c) {
    const auto& [node, path, values] = expected[c];
    EXPECT_EQ(channels[c].node, node) << c;
    EXPECT_EQ(channels[c].path, path) << c;
    EXPECT_EQ(channels[c].interpolation, Interpolation::linear);
    EXPECT_EQ(channels[c].times, (std::vector<float>{0, 0.5f, 1}));
    if (path == ChannelPath::translation) {
      EXPECT_EQ(channels[c].values, values) << c;
      continue;
    }
    // Slerped halfway at time code 12.
    const double degrees = turn[c / 2];
    std::vector<float> want;
    // Rotations are sampled at time codes 0 and 24 only, but the merged key at 12 needs a value
    // too. For the elbow the three keys are 0, 45 and 90 degrees.
    for (const double d : {0.0, degrees / 2, degrees})
      for (const float x : z_turn(d)) want.push_back(x);
    ASSERT_EQ(channels[c].values.size(), want.size()) << c;
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(channels[c].values[i], want[i], 1e-6) << c << " " << i;
  }
  expect_valid_glbs({&scene});
}

// Two blend shapes, one sparse with an in-between, driven by an animation
// that lists them in another order beside a name the mesh lacks.
TEST(UsdImport, BlendShapesBecomeMorphTargetsWithAWeightsChannel) {
  // The mesh lists smile then open, the animation open, smile and unused. The weights thus have to
  // be reordered by name, and the third column dropped.
  const auto imported = import("face.usda", usda(R"(def SkelRoot "Face"
{
    def Skeleton "Skel" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        uniform token[] joints = ["head"]
        uniform matrix4d[] bindTransforms = [((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))]
        uniform matrix4d[] restTransforms = [((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))]
        rel skel:animationSource = </Face/Skel/Talk>
        def SkelAnimation "Talk"
        {
            uniform token[] joints = ["head"]
            uniform token[] blendShapes = ["open", "smile", "unused"]
            float[] blendShapeWeights.timeSamples = {
                0: [0, 0.5, 1],
                12: [1, 0, 1],
                36: [0.5, 1, 1],
            }
        }
    }
    def Mesh "Mouth" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        rel skel:skeleton = </Face/Skel>
        uniform token[] skel:blendShapes = ["smile", "open"]
        rel skel:blendShapeTargets = [</Face/Mouth/Smile>, </Face/Mouth/Open>]
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points = [(0, 0, 0), (2, 0, 0), (2, 1, 0), (0, 1, 0)]
        uniform token subdivisionScheme = "none"
        int[] primvars:skel:jointIndices = [0] (
            elementSize = 1
            interpolation = "constant"
        )
        float[] primvars:skel:jointWeights = [1] (
            elementSize = 1
            interpolation = "constant"
        )
        def BlendShape "Smile"
        {
            uniform vector3f[] offsets = [(0, 0.5, 0), (0, 0.25, 0)]
            uniform int[] pointIndices = [2, 3]
            uniform vector3f[] inbetweens:half = [(0, 0.2, 0), (0, 0.1, 0)]
        }
        def BlendShape "Open"
        {
            uniform vector3f[] offsets = [(0, -1, 0), (0, -1, 0), (0, 1, 0), (0, 1, 0)]
        }
    }
}
)",
                                                 "    timeCodesPerSecond = 24\n"));
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  // The in-between is noted and collapsed to the full-weight shape.
  const job::Note* inbetween = imported->find(NoteCode::blend_shape_inbetween);
  ASSERT_NE(inbetween, nullptr);
  EXPECT_EQ(inbetween->subject, "/Face/Mouth/Smile");

  const Index mouth = nodes_by_name(scene).at("Mouth");
  // The constant influence binds every point to the one joint, so this mesh has to come out both
  // skinned and morphed.
  ASSERT_TRUE(scene.nodes[mouth].mesh && scene.nodes[mouth].skin);
  const Mesh& mesh = scene.meshes[*scene.nodes[mouth].mesh];
  EXPECT_EQ(mesh.target_names, (std::vector<std::string>{"smile", "open"}));
  // The animation's weights at t0 in the mesh's order: smile 0.5, open 0.
  EXPECT_EQ(mesh.weights, (std::vector<float>{0.5f, 0}));

  // Smile moves points 2 and 3 only; open moves every point.
  const std::vector<Vec3f> points = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
  // Smile names only points 2 and 3, so its two offsets are spread over a full array with zeros
  // elsewhere. The values are those of the full shape, 0.5 and 0.25, not the in-between's 0.2 and
  // 0.1.
  const std::vector<std::vector<Vec3f>> offsets = {{{0, 0, 0}, {0, 0, 0}, {0, 0.5f, 0}, {0, 0.25f, 0}},
                                                   {{0, -1, 0}, {0, -1, 0}, {0, 1, 0}, {0, 1, 0}}};
  for (const Primitive& p : mesh.primitives) {
    ASSERT_EQ(p.morph_targets.size(), 2u);
    for (std::size_t v = 0; v < p.positions.size(); ++v) {
      // Looks up the authored point by position, because the primitive's vertices need not keep
      // the authored order.
      const auto k = std::find(points.begin(), points.end(), p.positions[v]) - points.begin();
      ASSERT_LT(static_cast<std::size_t>(k), points.size());
      for (std::size_t t = 0; t < 2; ++t)
        EXPECT_EQ((*p.morph_targets[t].positions)[v], offsets[t][k]) << t << " " << k;
    }
  }

  // One weights channel: per key a row in the mesh's target order.
  ASSERT_EQ(scene.animations.size(), 1u);
  // The joint "head" is listed by the animation but has no samples of its own, so it adds no
  // channel.
  ASSERT_EQ(scene.animations[0].channels.size(), 1u);
  const Channel& weights = scene.animations[0].channels[0];
  // The weights drive the node that draws the mesh, not the skeleton that the animation is
  // attached to.
  EXPECT_EQ(weights.node, mouth);
  EXPECT_EQ(weights.path, ChannelPath::weights);
  EXPECT_EQ(weights.times, (std::vector<float>{0, 0.5f, 1.5f}));
  // Each row is smile then open. At time code 12 the animation says open 1 and smile 0, which
  // gives (0, 1); at 36 it says open 0.5 and smile 1, which gives (1, 0.5).
  EXPECT_EQ(weights.values, (std::vector<float>{0.5f, 0, 0, 1, 1, 0.5f}));
  expect_valid_glbs({&scene});
}

// Influences expanded through their ":indices"; a skeleton is converted
// whatever its own visibility and purpose, but a mesh whose skeleton the
// walk passes over (under an invisible prim) is drawn unskinned with a
// note; indices past the values fail the import.
TEST(UsdImport, IndexedInfluencesAndSkeletonsTheWalkPassesOver) {
  // Orphan's skeleton lies under an invisible parent, while Indexed uses one that is itself
  // invisible and a guide. Indexed's joint values [0, 1] are read through [1, 1, 0], and its
  // single weight is repeated for all three points by [0, 0, 0].
  const std::string stage = usda(R"(def SkelRoot "Root"
{
    def Xform "Hidden"
    {
        token visibility = "invisible"
        def Skeleton "Skel"
        {
            uniform token[] joints = ["a"]
        }
    }
    def Skeleton "Guide"
    {
        token visibility = "invisible"
        uniform token purpose = "guide"
        uniform token[] joints = ["a", "a/b"]
    }
    def Mesh "Orphan" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        rel skel:skeleton = </Root/Hidden/Skel>
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] primvars:skel:jointIndices = [0] (interpolation = "constant")
        float[] primvars:skel:jointWeights = [1] (interpolation = "constant")
    }
    def Mesh "Indexed" (prepend apiSchemas = ["SkelBindingAPI"])
    {
        rel skel:skeleton = </Root/Guide>
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] primvars:skel:jointIndices = [0, 1] (interpolation = "vertex")
        int[] primvars:skel:jointIndices:indices = [1, 1, 0]
        float[] primvars:skel:jointWeights = [1] (interpolation = "vertex")
        int[] primvars:skel:jointWeights:indices = [0, 0, 0]
    }
}
)");
  const auto imported = import("indexed.usda", stage);
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  const Scene& scene = *imported->result;
  const auto nodes = nodes_by_name(scene);

  const job::Note* unbound = imported->find(NoteCode::usd_skel_unbound);
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(unbound->subject, "/Root/Orphan");
  EXPECT_EQ(unbound->detail, "its skeleton is not drawn; drawn unskinned");
  const Node& orphan = scene.nodes[nodes.at("Orphan")];
  EXPECT_FALSE(orphan.skin);
  // The influences have to go along with the skin: joint numbers mean nothing on a node that has
  // no skin.
  for (const Primitive& p : scene.meshes.at(*orphan.mesh).primitives) EXPECT_FALSE(p.joints || p.weights);

  // The invisible guide skeleton is not noted. Points 0 and 1 follow joint
  // 1, point 2 joint 0.
  for (const job::Note& n : imported->context.notes) EXPECT_NE(n.subject, "/Root/Guide");
  const Node& indexed = scene.nodes[nodes.at("Indexed")];
  // One skin only, made for Indexed. Orphan must not leave an unused one behind.
  ASSERT_EQ(scene.skins.size(), 1u);
  EXPECT_EQ(indexed.skin, OptIndex{0});
  EXPECT_EQ(scene.skins[0].joints, (std::vector<Index>{nodes.at("a"), nodes.at("b")}));
  const std::vector<Vec3f> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::uint16_t joint_of[] = {1, 1, 0};
  for (const Primitive& p : scene.meshes.at(*indexed.mesh).primitives) {
    ASSERT_TRUE(p.joints && p.weights);
    for (std::size_t v = 0; v < p.positions.size(); ++v) {
      const auto k = std::find(points.begin(), points.end(), p.positions[v]) - points.begin();
      ASSERT_LT(static_cast<std::size_t>(k), points.size());
      // A point with one influence has the other three slots filled with zero weight; only the
      // first slot's joint is compared, since the rest have no effect.
      EXPECT_EQ((*p.weights)[v], (Vec4f{1, 0, 0, 0}));
      EXPECT_EQ((*p.joints)[v][0], joint_of[k]) << k;
    }
  }
  expect_valid_glbs({&scene});

  std::string broken = stage;
  // Points the second index at value 5 of a list of two. The first place where "[1, 1, 0]" occurs
  // is the joint index list, so the message below has to name that primvar, with one index out of
  // range.
  broken.replace(broken.find("[1, 1, 0]"), 9, "[1, 5, 0]");
  const auto failed = import("broken.usda", broken);
  ASSERT_FALSE(failed->result);
  EXPECT_EQ(failed->result.error().kind, DecodeFailure::Kind::corrupt);
  EXPECT_TRUE(failed->result.error().text.starts_with(
      "usd: primvar /Root/Indexed.primvars:skel:jointIndices has 1 indices outside 2 values"))
      << failed->result.error().text;
}

// The parse frees the root's text; a texture naming the root reads it again.
TEST(UsdImport, ATextureNamingTheRootReadsItsTextAgain) {
  // The same text serves as the root layer and as a listed file of the same name, so the texture's
  // path leads back to the root.
  const std::string root = usda(test::textured_triangle_prims("./scene.usda"));
  const auto imported = import("scene.usda", root, {{"./scene.usda", root}});
  ASSERT_TRUE(imported->result) << imported->result.error().text;
  ASSERT_EQ(imported->result->images.size(), 1u);
  const Bytes* bytes = imported->result->images[0].source.encoded();
  ASSERT_NE(bytes, nullptr);
  // The image holds the file's bytes as they came. The text is no picture, so equality with the
  // root shows that they were passed on without being decoded.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), root);
  // One request in all: the parse used the bytes given with the input, and only the texture had to
  // ask.
  EXPECT_EQ(imported->requested, std::vector<std::string>{"./scene.usda"});
}

// The whole program on a stage with its asset as a layer dependency.
TEST(UsdImport, ProgramConvertsAStageEndToEnd) {
  test_support::TempDir dir;
  const fs::path source = dir.path() / "scene.usda", asset = dir.path() / "asset.usda",
                 glb = dir.path() / "scene.glb";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before they are opened again below.
  std::ofstream(source) << kRoot;
  std::ofstream(asset) << kAsset;
  // The program is given slot numbers instead of paths: 3 for the source, 4 for the output and 5
  // for the asset. The reference must be spelled as the resolver's identifier, "./asset.usda", or
  // the layer counts as not provided.
  const json job = {
      {"recipe", 1},
      {"emit", "render"},
      {"family", "usd"},
      {"source", {{"slot", 3}, {"name", "scene.usda"}}},
      {"dependencies", json::array({{{"slot", 5}, {"role", "layer"}, {"reference", "./asset.usda"}}})},
      {"output", {{"slot", 4}}},
      {"selection", json::object()},
      {"budgets",
       {{"triangles", 100000},
        {"vertices", 100000},
        {"textures", {{"count", 8}, {"maxEdgePx", 2048}, {"gpuBytes", 100000000}}},
        {"splats", 0},
        {"points", 100000},
        {"animation", "bake_t0"}}},
      {"memoryLimitBytes", 1073741824}};
  test_support::ProcessOptions options;
  options.stdin_bytes = job.dump();
  // Close-on-exec keeps these descriptors from reaching the child under their own numbers; it gets
  // them at the slots listed in options.fds.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(glb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int dep = ::open(asset.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(in >= 0 && out >= 0 && dep >= 0);
  // Pairs each open descriptor with the slot that the job names for it, so a change of slots has
  // to be made in both places.
  options.fds = {{in, 3}, {out, 4}, {dep, 5}};
  const auto run = test_support::run_process({ROVUVIROD_BINARY_ROOT "/scene/rovuvirod-scene"}, options);
  // Closed before the result is asserted, so a failed run does not leave the descriptors open for
  // the tests that follow.
  for (const auto& [fd, slot] : options.fds) ::close(fd);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err << run->out;
  // Parsing with exceptions turned off yields a discarded value for bad output, so the test can
  // fail with the program's output instead of throwing.
  const json report = json::parse(run->out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run->out;
  EXPECT_EQ(report.value("outcome", ""), "ok") << run->out;
  // The cube's six quads as 12 triangles, which also proves that the asset was read through its
  // slot, as the root layer has no geometry.
  EXPECT_EQ(report["counts"]["after"]["triangles"], 12);
  EXPECT_GT(fs::file_size(glb), 0u);

  const auto node = test_support::find_node_oracle("gltf-validator");
  // Where no validator is installed the test ends here and passes on the checks above.
  if (node.node.empty()) return;
  const auto validated =
      test_support::run_process({node.node, ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts/validate_glb.cjs",
                                 node.node_modules, glb.string()},
                                "");
  ASSERT_TRUE(validated && validated->ok()) << (validated ? validated->err : validated.error().message);
  // The script's report is keyed by the path it was given. The errors have to be an empty array; a
  // missing entry would compare as null and fail.
  EXPECT_EQ(json::parse(validated->out)[glb.string()]["errors"], json::array());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

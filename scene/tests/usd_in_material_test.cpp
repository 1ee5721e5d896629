// Material conversion over hand-built shading networks: preview surfaces with
// constants and textures, packed and direct metallic-roughness maps, the
// fallback and MaterialX materials, texture records, images and their files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc/ceiling_allocator.h"
#include "usd_in_material_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::NoteCode;
using namespace test;

using NoteList = std::vector<std::pair<NoteCode, std::optional<std::string>>>;

// A stream that claims a size it cannot hold and reads nothing.
class ClaimingStream final : public usd::ar::AssetStream {
 public:
  // The size is taken as a plain number and nothing is allocated for it, so a test can claim a
  // petabyte at no cost.
  explicit ClaimingStream(std::uint64_t size) : size_(size) {}
  // Zero bytes read means end of data, so a reader that loops until the claimed size is reached
  // would get no progress from here.
  common::Result<size_t> read(std::span<uint8_t>) override { return size_t{0}; }
  common::Status read_exact(std::span<uint8_t>) override { return {}; }
  common::Result<uint64_t> seek(Whence, int64_t) override { return uint64_t{0}; }
  common::Result<uint64_t> stream_position() override { return uint64_t{0}; }
  // This is the one answer that matters. A caller that checks the size before it reserves memory
  // can decline the file without reading it.
  common::Result<uint64_t> size() override { return size_; }
  common::Result<std::vector<uint8_t>> read_all() override { return std::vector<uint8_t>{}; }
  common::Result<usd::ar::AssetBytes> into_bytes() && override { return usd::ar::AssetBytes{}; }

 private:
  std::uint64_t size_;
};

}  // namespace

namespace test {

std::unique_ptr<usd::ar::AssetStream> MemoryFiles::open_asset(std::string_view resolved_path) {
  // Counted before any outcome is decided, so failed and unknown paths count as opens too. The
  // tests compare this number to show that a path is not opened again.
  ++opens;
  // An injected failure is used up by the next open, whatever path that asks for. It comes first,
  // so it wins over both claimed_size and a file that exists in the map.
  if (fail_next) {
    pending_ = std::move(fail_next);
    // A moved-from optional still holds a value. Without the reset, later opens would take this
    // branch again with a moved-from failure.
    fail_next.reset();
    // Null is also the answer for an unknown path below; the failure kept in pending_ is what sets
    // the two cases apart.
    return nullptr;
  }
  // The path is not looked up here, so a test that sets claimed_size need not add an entry to
  // files.
  if (claimed_size) return std::make_unique<ClaimingStream>(*claimed_size);
  const auto it = files.find(std::string(resolved_path));
  if (it == files.end()) return nullptr;
  return std::make_unique<usd::ar::BytesAsset>(usd::ar::AssetBytes(it->second));
}

Bytes tiny_png() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
          0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
          0x1f, 0x08, 0x1b, 0x18, 0x80, 0x34, 0x08, 0x30, 0x00, 0x00, 0x43, 0xd3, 0x08, 0x79, 0xc9, 0x15,
          0x1c, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

}  // namespace test

namespace {

// ---------------------------------------------------------------------------
// Preview surfaces.

TEST(UsdMaterial, PreviewSurfaceWithTexturesAndTransform) {
  // One network covers the textured path from end to end. Six inputs are fed by three files, so
  // the expectations below check sharing (textures, images, opens, UV sets) as well as the single
  // values.
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  const Bytes wood = tiny_png();
  f.files.files = {{"/job/tex/wood.png", wood}, {"/job/tex/orm.png", {1, 2}}, {"/job/tex/normal.png", {3}}};

  // Base colour (rgb) and opacity (a) of one file, through a transform and
  // a primvar reader of "uv1" given as a token.
  const auto woodtex = b.texture("WoodTex", "tex/wood.png", "/job/tex/wood.png");
  // The scale of the texture becomes the constant factor of the material: rgb gives the base
  // colour factor and the fourth component gives alpha, so (0.5, 0.25, 1, 0.8) is expected
  // unchanged below.
  b.set(woodtex, "inputs:scale", vec4(0.5f, 0.25f, 1, 0.8f));
  b.set(woodtex, "inputs:wrapS", token("clamp"));
  b.set(woodtex, "inputs:wrapT", token("mirror"));
  b.feed("diffuseColor", woodtex, "rgb");
  b.feed("opacity", woodtex, "a");
  const std::string xf = b.material + "/Place";
  b.prim(xf, "Shader", "UsdTransform2d");
  b.set(xf, "inputs:rotation", number(90));
  b.set(xf, "inputs:scale", vec2(2, 1));
  // The UV chain is texture, then transform, then reader. The name "uv1" therefore has to be found
  // through the transform's "in" input, not directly at the texture's "st".
  b.connect(woodtex, "inputs:st", xf, "outputs:result");
  b.prim(xf + "Reader", "Shader", "UsdPrimvarReader_float2");
  b.set(xf + "Reader", "inputs:varname", token("uv1"));
  b.connect(xf, "inputs:in", xf + "Reader", "outputs:result");

  // Roughness, metallic and occlusion in the glTF layout of one file.
  const auto orm = b.texture("Orm", "tex/orm.png", "/job/tex/orm.png");
  // Green for roughness, blue for metallic and red for occlusion is the channel layout glTF
  // expects, so the file can be used as it is and no packed image or orm_packed note results.
  b.feed("roughness", orm, "g");
  b.feed("metallic", orm, "b");
  b.feed("occlusion", orm, "r");
  // The reader name is a string here and a token on the base colour chain; both types have to be
  // accepted as a primvar name.
  b.uv_reader(orm, string("st"));
  // No UV reader is attached to this node. It still ends up on set 1 below, because a texture that
  // names no primvar uses "st", which the metallic-roughness map has already registered.
  const auto normal = b.texture("Normal", "tex/normal.png", "/job/tex/normal.png");
  // Scale 2 with bias -1 maps stored values from 0..1 to -1..1, the standard decoding of a normal
  // map, so the normal scale stays 1 and no note is made.
  b.set(normal, "inputs:scale", vec4(2, 2, 2, 1));
  b.set(normal, "inputs:bias", vec4(-1, -1, -1, 0));
  b.set(normal, "inputs:sourceColorSpace", token("raw"));
  b.feed("normal", normal, "rgb");
  // glTF limits the emissive factor to 1 per channel. The largest channel, 4, becomes the strength
  // and the colour is divided by it: (4, 2, 1) / 4 = (1, 0.5, 0.25).
  b.input("emissiveColor", colour(4, 2, 1));

  const auto converted = convert_material(f.state, b.net, b.material, true);
  ASSERT_TRUE(converted) << converted.error().text;
  // The position in this list is the tex_coord of the texture references: "uv1" is met first and
  // gets 0, "st" gets 1. Visiting the inputs in another order would renumber the sets.
  EXPECT_EQ(converted->uv_names, (std::vector<std::string>{"uv1", "st"}));
  ASSERT_EQ(f.state.scene.materials.size(), 1u);
  const Material& m = f.state.scene.materials[converted->material];
  EXPECT_EQ(m.name, "Wood");
  EXPECT_TRUE(m.double_sided);
  EXPECT_EQ(m.base_colour_factor, (Vec4f{0.5f, 0.25f, 1, 0.8f}));
  // Opacity comes from a texture and no threshold is authored, so the surface has to blend.
  EXPECT_EQ(m.alpha_mode, AlphaMode::blend);
  EXPECT_EQ(m.emissive_factor, (Vec3f{1, 0.5f, 0.25f}));
  EXPECT_EQ(m.emissive_strength, 4);
  // Metallic and roughness factors multiply the map in glTF. They must be 1 here, since the
  // defaults of 0 and 0.5 would darken or cancel the texture.
  EXPECT_EQ(m.metallic_factor, 1);
  EXPECT_EQ(m.roughness_factor, 1);
  EXPECT_EQ(m.normal_scale, 1);
  EXPECT_FALSE(m.ior);
  EXPECT_FALSE(m.clearcoat);
  EXPECT_FALSE(m.specular);

  ASSERT_TRUE(m.base_colour_texture);
  EXPECT_EQ(m.base_colour_texture->tex_coord, 0u);
  ASSERT_TRUE(m.base_colour_texture->transform);
  const UvTransform& t = *m.base_colour_texture->transform;
  EXPECT_FLOAT_EQ(t.rotation, 1.5707963f);
  EXPECT_EQ(t.scale, (Vec2f{2, 1}));
  // USD and glTF count v in opposite directions. With v = 1 - v', rotating by 90 degrees after
  // scaling by (2, 1) gives u = v' - 1 and v' = 1 - 2u, hence the offset (-1, 1). The tolerance
  // covers the cosine of 90 degrees, which is not exactly 0 in floating point.
  EXPECT_NEAR(t.offset[0], -1, 1e-6);
  EXPECT_NEAR(t.offset[1], 1, 1e-6);
  // The set is given by the tex_coord of the reference itself, so the transform must not override
  // it.
  EXPECT_FALSE(t.tex_coord);

  // One texture serves both metallic-roughness and occlusion.
  ASSERT_TRUE(m.metallic_roughness_texture && m.occlusion_texture);
  EXPECT_EQ(m.metallic_roughness_texture->texture, m.occlusion_texture->texture);
  EXPECT_EQ(m.metallic_roughness_texture->tex_coord, 1u);
  ASSERT_TRUE(m.normal_texture);
  EXPECT_EQ(m.normal_texture->tex_coord, 1u);

  const Scene& s = f.state.scene;
  ASSERT_EQ(s.textures.size(), 3u);
  ASSERT_EQ(s.images.size(), 3u);
  // The wood and orm files each feed several inputs, yet each file is opened once.
  EXPECT_EQ(f.files.opens, 3);
  const Texture& base = s.textures[m.base_colour_texture->texture];
  EXPECT_EQ(base.wrap_s, kWrapClampToEdge);
  EXPECT_EQ(base.wrap_t, kWrapMirroredRepeat);
  EXPECT_FALSE(base.mag_filter || base.min_filter);
  const Image& image = s.images[base.image];
  EXPECT_EQ(image.name, "wood.png");
  EXPECT_EQ(image.uri, "tex/wood.png");
  EXPECT_EQ(image.origin, "resolved");
  ASSERT_TRUE(image.source.encoded());
  EXPECT_EQ(*image.source.encoded(), wood);
  // The image table is keyed by resolved path; later textures that resolve to the same path find
  // their image there.
  EXPECT_EQ(f.state.image_table.at("/job/tex/wood.png"), base.image);
  EXPECT_TRUE(f.notes().empty());
}

struct ConstantCase {
  const char* name;
  std::vector<std::pair<std::string, vt::Value>> inputs;
  Vec4f base;
  AlphaMode mode;
  float cutoff;
  Vec3f emissive;
  float strength;
  std::optional<float> ior;
  // When this is empty, the material must have no clearcoat at all, which is not the same as a
  // clearcoat with factor 0.
  std::optional<std::pair<float, float>> clearcoat;  // factor, roughness
};

TEST(UsdMaterial, ConstantInputs) {
  // The default diffuse colour of UsdPreviewSurface with full opacity. Rows that expect it after
  // authoring a colour show that the authored value was ignored.
  const Vec4f grey{0.18f, 0.18f, 0.18f, 1};
  // Opacity below 1 blends unless a threshold above 0 turns it into a mask; with opacity 1 the
  // threshold has no effect and the cutoff stays 0. Out-of-range values are clamped (threshold 3
  // to 1, opacity -2 to 0, clearcoat 2.5 to 1), while NaN, values of a wrong type and an ior below
  // 1 are ignored. An ior within 0.00005 of 1.5 counts as the default and is not written.
  const std::vector<ConstantCase> cases = {
      {"defaults", {}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, {}, {}},
      {"translucent red",
       {{"diffuseColor", colour(0.8f, 0.1f, 0.1f)}, {"opacity", number(0.4f)}},
       {0.8f, 0.1f, 0.1f, 0.4f},
       AlphaMode::blend,
       0,
       {0, 0, 0},
       1,
       {},
       {}},
      {"mask",
       {{"opacity", number(0.4f)}, {"opacityThreshold", number(0.5f)}},
       {0.18f, 0.18f, 0.18f, 0.4f},
       AlphaMode::mask,
       0.5f,
       {0, 0, 0},
       1,
       {},
       {}},
      {"mask capped",
       {{"opacity", number(0.4f)}, {"opacityThreshold", number(3)}},
       {0.18f, 0.18f, 0.18f, 0.4f},
       AlphaMode::mask,
       1,
       {0, 0, 0},
       1,
       {},
       {}},
      {"opaque with threshold",
       {{"opacity", number(1)}, {"opacityThreshold", number(0.5f)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       {}},
      {"opacity clamped",
       {{"opacity", number(-2)}},
       {0.18f, 0.18f, 0.18f, 0},
       AlphaMode::blend,
       0,
       {0, 0, 0},
       1,
       {},
       {}},
      {"emissive in range",
       {{"emissiveColor", colour(0.5f, 0.5f, 0.5f)}},
       grey,
       AlphaMode::opaque,
       0,
       {0.5f, 0.5f, 0.5f},
       1,
       {},
       {}},
      {"emissive negative",
       {{"emissiveColor", colour(-1, 2, 0)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 1, 0},
       2,
       {},
       {}},
      {"non-finite colour ignored",
       {{"diffuseColor", colour(NAN, 1, 1)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       {}},
      {"colour of another type ignored",
       {{"diffuseColor", number(1)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       {}},
      {"ior default", {{"ior", number(1.5f)}}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, {}, {}},
      {"ior near default", {{"ior", number(1.50005f)}}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, {}, {}},
      {"ior", {{"ior", number(1.45f)}}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, 1.45f, {}},
      {"ior below one", {{"ior", number(0.9f)}}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, {}, {}},
      {"no clearcoat", {{"clearcoat", number(0)}}, grey, AlphaMode::opaque, 0, {0, 0, 0}, 1, {}, {}},
      {"clearcoat clamped",
       {{"clearcoat", number(2.5f)}, {"clearcoatRoughness", number(-0.3f)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       std::pair{1.0f, 0.0f}},
      {"clearcoat with NaN roughness",
       {{"clearcoat", number(1)}, {"clearcoatRoughness", number(NAN)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       std::pair{1.0f, 0.01f}},
      {"clearcoat default roughness",
       {{"clearcoat", number(0.5f)}},
       grey,
       AlphaMode::opaque,
       0,
       {0, 0, 0},
       1,
       {},
       std::pair{0.5f, 0.01f}},
  };
  for (const ConstantCase& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    // Names are given without the "inputs:" prefix that the set and connect calls in the other
    // tests spell out.
    for (const auto& [name, value] : c.inputs) b.input(name, value);
    const auto converted = convert_material(f.state, b.net, b.material, false);
    ASSERT_TRUE(converted);
    const Material& m = f.state.scene.materials.at(converted->material);
    EXPECT_EQ(m.base_colour_factor, c.base);
    EXPECT_EQ(m.alpha_mode, c.mode);
    EXPECT_EQ(m.alpha_cutoff, c.cutoff);
    // For (-1, 2, 0) the negative channel is raised to 0 and the rest divided by the largest, 2,
    // giving (0, 1, 0) at strength 2. A colour already within range, such as 0.5 grey, keeps
    // strength 1 and is not scaled up.
    EXPECT_EQ(m.emissive_factor, c.emissive);
    EXPECT_EQ(m.emissive_strength, c.strength);
    EXPECT_EQ(m.ior, c.ior);
    EXPECT_EQ(m.clearcoat.has_value(), c.clearcoat.has_value());
    // The check above does not end the test when it fails, so both optionals are tested again
    // before they are dereferenced.
    if (m.clearcoat && c.clearcoat) {
      EXPECT_EQ(m.clearcoat->factor, c.clearcoat->first);
      EXPECT_EQ(m.clearcoat->roughness_factor, c.clearcoat->second);
    }
    // No row authors metallic or roughness, so the preview surface defaults of 0 and 0.5 hold for
    // all of them.
    EXPECT_EQ(m.metallic_factor, 0);
    EXPECT_EQ(m.roughness_factor, 0.5f);
    EXPECT_TRUE(converted->uv_names.empty());
    // Clamped and ignored values leave no note; they are corrected silently.
    EXPECT_TRUE(f.notes().empty());
  }
}

TEST(UsdMaterial, InputValuesThroughInterfacesAndDrivingShaders) {
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  // diffuseColor from a NodeGraph input that reads the material's input.
  const std::string graph = b.material + "/Graph";
  b.prim(graph, "NodeGraph");
  // The value sits two connections away: shader input, graph input, material input. Connections on
  // NodeGraphs and materials are followed to a value.
  b.connect(b.shader, "inputs:diffuseColor", graph, "inputs:tint");
  b.connect(graph, "inputs:tint", b.material, "inputs:tint");
  b.set(b.material, "inputs:tint", colour(0.2f, 0.4f, 0.6f));
  // metallic driven by a primvar reader: its own value is not used.
  b.prim(b.material + "/Reader", "Shader", "UsdPrimvarReader_float");
  // A connection takes precedence over the value authored on the same input. The reader yields no
  // constant, so the result is the default 0 and not the 0.9 set next.
  b.connect(b.shader, "inputs:metallic", b.material + "/Reader", "outputs:result");
  b.input("metallic", number(0.9f));
  // roughness connected to a prim path: no value.
  b.connect(b.shader, "inputs:roughness", graph, std::nullopt);
  b.input("roughness", number(0.9f));

  const auto converted = convert_material(f.state, b.net, b.material, false);
  ASSERT_TRUE(converted);
  const Material& m = f.state.scene.materials[0];
  EXPECT_EQ(m.base_colour_factor, (Vec4f{0.2f, 0.4f, 0.6f, 1}));
  // Both inputs fall back to their defaults; 0.9 in either place would mean that the value behind
  // a connection had been used.
  EXPECT_EQ(m.metallic_factor, 0);
  EXPECT_EQ(m.roughness_factor, 0.5f);
}

// ---------------------------------------------------------------------------
// Fallback materials.

TEST(UsdMaterial, FallbackAndMaterialX) {
  const std::string unmapped = "no UsdPreviewSurface; base color drawn";
  const std::string mtlx = "MaterialX surface not evaluated; base color drawn";
  struct Case {
    const char* name;
    std::function<void(NetBuilder&)> build;
    // Decides between the two fallback reasons: the material has a MaterialX surface or a failed
    // MaterialX layer above it, or it has nothing that can be mapped.
    NoteCode code;
    // Points to one of the two strings above, which must outlive the table.
    const std::string* detail;
  };
  // A failed layer counts as MaterialX when its extension is .mtlx in any letter case and its prim
  // path is the material's path or an ancestor. "/Looks" and "/" are ancestors of /Looks/Wood.
  // "/Looks/Wo" is not, though it is a prefix of the text, so paths must be compared by whole
  // components.
  const std::vector<Case> cases = {
      {"no surface", [](NetBuilder&) {}, NoteCode::usd_material_unmapped, &unmapped},
      {"another surface id",
       [](NetBuilder& b) {
         b.surface();
         // The id has to match as a whole; a longer id that merely starts with the known name is a
         // different shader.
         b.net.prims[b.shader].shader_id = "UsdPreviewSurfaceX";
       },
       NoteCode::usd_material_unmapped, &unmapped},
      {"surface without an id",
       [](NetBuilder& b) {
         b.surface();
         b.net.prims[b.shader].shader_id.reset();
       },
       NoteCode::usd_material_unmapped, &unmapped},
      {"connected MaterialX output",
       [](NetBuilder& b) {
         b.prim("/Looks/Wood/mx", "Shader", "ND_standard_surface_surfaceshader");
         b.connect(b.material, "outputs:mtlx:surface", "/Looks/Wood/mx", "outputs:out");
       },
       NoteCode::materialx, &mtlx},
      {"animated MaterialX output",
       [](NetBuilder& b) { b.at(b.material, "outputs:mtlx:surface").time_varying = true; },
       NoteCode::materialx, &mtlx},
      {"unresolved .MTLX layer at an ancestor",
       [](NetBuilder& b) {
         b.net.layer_failures.push_back({"looks/Wood.MTLX", "/Looks"});
       },
       NoteCode::materialx, &mtlx},
      {"malformed .mtlx layer at the root",
       [](NetBuilder& b) {
         b.net.layer_failures.push_back({"a.mtlx", "/"});
       },
       NoteCode::materialx, &mtlx},
      {"mtlx layer elsewhere",
       [](NetBuilder& b) {
         b.net.layer_failures.push_back({"a.mtlx", "/Other"});
       },
       NoteCode::usd_material_unmapped, &unmapped},
      {"mtlx layer at a sibling with a common prefix",
       [](NetBuilder& b) {
         b.net.layer_failures.push_back({"a.mtlx", "/Looks/Wo"});
       },
       NoteCode::usd_material_unmapped, &unmapped},
      {"other layer failure",
       [](NetBuilder& b) {
         b.net.layer_failures.push_back({"a.usda", "/Looks"});
       },
       NoteCode::usd_material_unmapped, &unmapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialFixture f;
    NetBuilder b;
    // The surface is not added here for all rows, since several of them need a material with no
    // preview surface at all.
    c.build(b);
    const auto converted = convert_material(f.state, b.net, b.material, true);
    ASSERT_TRUE(converted);
    EXPECT_TRUE(converted->uv_names.empty());
    const Material& m = f.state.scene.materials.at(converted->material);
    EXPECT_EQ(m.name, "Wood");
    // The fallback still yields a usable material with the preview surface defaults and the name
    // and sidedness of the original, so meshes bound to it can be drawn.
    EXPECT_EQ(m.base_colour_factor, (Vec4f{0.18f, 0.18f, 0.18f, 1}));
    EXPECT_EQ(m.metallic_factor, 0);
    EXPECT_EQ(m.roughness_factor, 0.5f);
    EXPECT_TRUE(m.double_sided);
    // Exactly one note is expected. A material that falls back for MaterialX must not be reported
    // as unmapped as well.
    EXPECT_EQ(f.notes(), (NoteList{{c.code, *c.detail}}));
    ASSERT_EQ(f.context.notes.size(), 1u);
    EXPECT_EQ(f.context.notes[0].category, job::FeatureCategory::unsupported);
    EXPECT_EQ(f.context.notes[0].subject, "Wood");
  }
}

TEST(UsdMaterial, SurfaceFoundThroughUsdOutputAndNodeGraph) {
  MaterialFixture f;
  NetBuilder b;
  b.prim(b.shader, "Shader", "UsdPreviewSurface");
  b.input("diffuseColor", colour(1, 0, 0));
  // outputs:surface unconnected; outputs:usd:surface through a NodeGraph.
  b.at(b.material, "outputs:surface");
  b.prim("/Looks/Wood/Graph", "NodeGraph");
  b.connect(b.material, "outputs:usd:surface", "/Looks/Wood/Graph", "outputs:surface");
  b.connect("/Looks/Wood/Graph", "outputs:surface", b.shader, "outputs:surface");
  // A MaterialX output too: the preview surface wins, without a note.
  b.connect(b.material, "outputs:mtlx:surface", "/Looks/Wood/mx", "outputs:out");

  const auto converted = convert_material(f.state, b.net, b.material, false);
  ASSERT_TRUE(converted);
  EXPECT_EQ(f.state.scene.materials[0].base_colour_factor, (Vec4f{1, 0, 0, 1}));
  EXPECT_TRUE(f.notes().empty());
}

// ---------------------------------------------------------------------------
// Opacity, normal maps, packed maps and the specular workflow.

TEST(UsdMaterial, SeparateOpacityMapIsNoted) {
  for (const bool same_file : {true, false}) {
    SCOPED_TRACE(same_file);
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    const auto base = b.texture("Base", "base.png", "/job/base.png");
    const auto other = b.texture("Alpha", "alpha.png", "/job/alpha.png");
    b.feed("diffuseColor", base, "rgb");
    // The red channel of the same file, or the alpha of another file.
    b.feed("opacity", same_file ? base : other, same_file ? "r" : "a");
    b.input("opacityThreshold", number(0.3f));
    ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
    const Material& m = f.state.scene.materials[0];
    // The map is dropped and a textured opacity has no constant, so alpha stays 1. The threshold
    // of 0.3 still selects mask mode, as the opacity input is textured.
    EXPECT_EQ(m.base_colour_factor[3], 1);
    EXPECT_EQ(m.alpha_mode, AlphaMode::mask);
    EXPECT_EQ(m.alpha_cutoff, 0.3f);
    EXPECT_EQ(f.notes(), (NoteList{{NoteCode::opacity_map, "a separate opacity map is not packed"}}));
    EXPECT_EQ(f.context.notes[0].category, job::FeatureCategory::approximated);
  }
}

TEST(UsdMaterial, NormalMapScaleAndBias) {
  struct Case {
    vt::Value scale, bias;
    float normal_scale;
    std::optional<std::string> note;
  };
  // A bias of minus half the scale is accepted, and half the scale becomes the normal scale: (2,
  // -1) gives 1 and (4, -2) gives 2. Other pairs are noted and read with scale 1. The note quotes
  // the first component of each value, and its fixed "(2, −1)" uses the Unicode minus sign while
  // measured numbers use a plain hyphen.
  const std::vector<Case> cases = {
      {vec4(2, 2, 2, 1), vec4(-1, -1, -1, 0), 1, {}},
      {vec4(4, 4, 4, 1), vec4(-2, -2, -2, 0), 2, {}},
      {vec4(1, 1, 1, 1), vec4(0, 0, 0, 0), 1,
       "normal map scale 1 bias 0 is not (2, \u22121); read as a standard map"},
      {vec4(0.5f, 1, 1, 1), vec4(-0.1f, 0, 0, 0), 1,
       "normal map scale 0.5 bias -0.1 is not (2, \u22121); read as a standard map"},
  };
  for (const Case& c : cases) {
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    const auto n = b.texture("N", "n.png", std::nullopt);
    b.set(n, "inputs:scale", c.scale);
    b.set(n, "inputs:bias", c.bias);
    b.feed("normal", n, "rgb");
    ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
    EXPECT_EQ(f.state.scene.materials[0].normal_scale, c.normal_scale);
    if (c.note)
      EXPECT_EQ(f.notes(), (NoteList{{NoteCode::usd_normal_scale_bias, *c.note}}));
    else
      EXPECT_TRUE(f.notes().empty());
  }
}

TEST(UsdMaterial, SeparateScalarMapsArePacked) {
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  // One byte is enough to stand for an image, because packing here only keeps the source bytes
  // together with the channel choices and does not decode them.
  f.files.files = {{"/job/rough.png", {1}}, {"/job/metal.png", {2}}};
  const auto rough = b.texture("Rough", "rough.png", "/job/rough.png");
  const auto metal = b.texture("Metal", "metal.png", "/job/metal.png");
  // "black" has no glTF counterpart and becomes clamp to edge. The packed texture is expected to
  // carry this wrap mode although the metallic map does not set one.
  b.set(rough, "inputs:wrapS", token("black"));
  b.feed("roughness", rough, "r");
  // A scalar input fed by "rgb" names no single channel. Red is read and a note says so.
  b.feed("metallic", metal, "rgb");

  const auto converted = convert_material(f.state, b.net, b.material, false);
  ASSERT_TRUE(converted);
  const Material& m = f.state.scene.materials[0];
  ASSERT_TRUE(m.metallic_roughness_texture);
  // The packed image is not used for occlusion, since no occlusion map is connected.
  EXPECT_FALSE(m.occlusion_texture);
  EXPECT_EQ(m.metallic_factor, 1);
  EXPECT_EQ(m.roughness_factor, 1);
  const Texture& t = f.state.scene.textures.at(m.metallic_roughness_texture->texture);
  EXPECT_EQ(t.wrap_s, kWrapClampToEdge);
  const Image& image = f.state.scene.images.at(t.image);
  EXPECT_EQ(image.name, "Wood_ORM");
  // There is no file behind a packed image, so its name, built from the material name and "_ORM",
  // serves as the URI too.
  EXPECT_EQ(image.uri, "Wood_ORM");
  EXPECT_EQ(image.origin, "embedded");
  const auto* packed = std::get_if<ImageSource::Packed>(&image.source.value);
  ASSERT_TRUE(packed);
  // Sources are in channel order: red for occlusion, green for roughness, blue for metallic.
  // Occlusion has no map here, so its slot stays empty.
  EXPECT_FALSE(packed->sources[0]);
  EXPECT_EQ(packed->sources[1], (Bytes{1}));
  EXPECT_EQ(packed->sources[2], (Bytes{2}));
  // These are the channels read from each source, with 0 for red. They say where a value comes
  // from; the position in the array says where it goes.
  EXPECT_EQ(packed->selectors, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_FALSE(packed->invert_green);
  // The order is part of the expectation: the channel note is made while the sources are
  // collected, before the packing itself is noted.
  EXPECT_EQ(f.notes(), (NoteList{{NoteCode::usd_texture_channel, "channel rgb of a scalar map read as red"},
                                 {NoteCode::orm_packed, std::nullopt}}));
  // Only the packed image: the maps' own files get no images.
  EXPECT_EQ(f.state.scene.images.size(), 1u);
}

TEST(UsdMaterial, UnreadableScalarMapsLeaveTheFactors) {
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  b.input("metallic", number(0.25f));
  b.input("roughness", number(0.75f));
  // Neither map has a resolved path, so there are no bytes to pack. Green is also the wrong
  // channel for occlusion in glTF, so this map cannot be used directly either.
  const auto occ = b.texture("Occ", "occ.png", std::nullopt);
  const auto rough = b.texture("Rough", "rough.png", std::nullopt);
  b.feed("occlusion", occ, "g");
  b.feed("roughness", rough, "r");
  ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
  const Material& m = f.state.scene.materials[0];
  EXPECT_FALSE(m.metallic_roughness_texture || m.occlusion_texture);
  // Metallic is not connected, so its authored constant survives. For roughness the connection
  // hides the authored 0.75, and the default 0.5 is left once the map is gone.
  EXPECT_EQ(m.metallic_factor, 0.25f);
  EXPECT_EQ(m.roughness_factor, 0.5f);  // a textured input has no constant
  EXPECT_TRUE(f.state.scene.images.empty());
  EXPECT_TRUE(f.notes().empty());
}

TEST(UsdMaterial, OcclusionAloneIsUsedDirectly) {
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  b.input("roughness", number(0.3f));
  const auto occ = b.texture("Occ", "occ.png", std::nullopt);
  // Red is where glTF reads occlusion, so no packing is needed. The reference is therefore kept
  // even though the file is unresolved, and the image is recorded as missing.
  b.feed("occlusion", occ, "r");
  ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
  const Material& m = f.state.scene.materials[0];
  ASSERT_TRUE(m.occlusion_texture);
  EXPECT_FALSE(m.metallic_roughness_texture);
  EXPECT_EQ(m.roughness_factor, 0.3f);
  EXPECT_EQ(f.state.scene.images.at(0).origin, "missing");
}

TEST(UsdMaterial, SpecularWorkflow) {
  for (const bool roughness_map : {true, false}) {
    SCOPED_TRACE(roughness_map);
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    b.input("useSpecularWorkflow", integer(1));
    b.input("specularColor", colour(0.5f, 0.5f, 0.5f));
    const auto map = b.texture("Map", "map.png", std::nullopt);
    // Each map uses its glTF channel, so packing plays no part and the two passes differ only in
    // which input is textured.
    b.feed(roughness_map ? "roughness" : "metallic", map, roughness_map ? "g" : "b");
    ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
    const Material& m = f.state.scene.materials[0];
    // The specular workflow has no metalness, so metallic is forced to 0. A metallic map would
    // then have no effect and is dropped, whereas a roughness map is still kept.
    EXPECT_EQ(m.metallic_factor, 0);
    EXPECT_EQ(m.metallic_roughness_texture.has_value(), roughness_map);
    ASSERT_TRUE(m.specular);
    EXPECT_EQ(m.specular->factor, 1);
    EXPECT_EQ(m.specular->colour_factor, (Vec3f{0.5f, 0.5f, 0.5f}));
    EXPECT_FALSE(m.specular->texture || m.specular->colour_texture);
    EXPECT_EQ(f.notes(),
              (NoteList{{NoteCode::usd_specular_workflow,
                         "specular workflow mapped to metallic-roughness with KHR_materials_specular"}}));
  }
}

TEST(UsdMaterial, DisplacementIsNotedNotRead) {
  MaterialFixture f;
  NetBuilder b;
  b.surface();
  b.prim("/Looks/Wood/Height", "Shader", "UsdUVTexture");
  b.connect(b.shader, "inputs:displacement", "/Looks/Wood/Height", "outputs:r");
  // Makes a read of this input fail. If the conversion tried to evaluate displacement it would end
  // with an error, so success proves that the connection alone triggers the note.
  b.at(b.shader, "inputs:displacement").value_failure = "not read";
  ASSERT_TRUE(convert_material(f.state, b.net, b.material, false));
  ASSERT_EQ(f.notes(), (NoteList{{NoteCode::displacement_map, std::nullopt}}));
  EXPECT_EQ(f.context.notes[0].category, job::FeatureCategory::unsupported);
}

TEST(UsdMaterial, ReadFailuresEndTheConversion) {
  struct Case {
    const char* name;
    std::function<void(NetBuilder&)> build;
  };
  // The failures are placed at different depths: on the surface, on a texture node, on a reader
  // behind a texture, and on inputs of other types. An unreadable value must never be taken for an
  // absent one, which would silently give a default.
  const std::vector<Case> cases = {
      {"diffuse value", [](NetBuilder& b) { b.at(b.shader, "inputs:diffuseColor").value_failure = "boom"; }},
      {"texture scale",
       [](NetBuilder& b) {
         const auto t = b.texture("T", "t.png", std::nullopt);
         b.at(t, "inputs:scale").value_failure = "boom";
         b.feed("emissiveColor", t, "rgb");
       }},
      {"uv reader name",
       [](NetBuilder& b) {
         const auto t = b.texture("T", "t.png", std::nullopt);
         b.uv_reader(t, string("st"));
         // The texture helper chain appends "Reader" to the node path, and the tests rely on that
         // name to reach the reader prim.
         b.at(t + "Reader", "inputs:varname").value_failure = "boom";
         b.feed("normal", t, "rgb");
       }},
      {"integer input",
       [](NetBuilder& b) { b.at(b.shader, "inputs:useSpecularWorkflow").value_failure = "boom"; }},
      {"specular colour",
       [](NetBuilder& b) {
         // With the workflow switched on, the conversion has to read specularColor and so meets
         // the failure.
         b.input("useSpecularWorkflow", integer(1));
         b.at(b.shader, "inputs:specularColor").value_failure = "boom";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    c.build(b);
    const auto converted = convert_material(f.state, b.net, b.material, false);
    ASSERT_FALSE(converted);
    // The text of the failure is passed on with "usd: " in front, whichever input it came from.
    EXPECT_EQ(converted.error(), DecodeFailure::corrupt("usd: boom"));
    // The material is added only once the conversion has succeeded, so no half-built entry is left
    // behind.
    EXPECT_TRUE(f.state.scene.materials.empty());
  }
}

// ---------------------------------------------------------------------------
// Texture records.

TEST(UsdTextureRecord, FileValuesAndNodeInputs) {
  // Each case builds a texture node "T" feeding diffuseColor and names the
  // record it expects: none for absent.
  struct Case {
    const char* name;
    std::function<void(NetBuilder&, const std::string&)> build;
    // Receives an empty optional when the node gives no usable texture. That is a normal result
    // and not a read failure.
    std::function<void(const std::optional<TextureRecord>&)> check;
  };
  // Shared by the rows where the node must be treated as no texture at all.
  const auto absent = [](const std::optional<TextureRecord>& r) { EXPECT_FALSE(r); };
  // The rows change a plain node one property at a time. A value of an unsuitable type or with a
  // non-finite component falls back to the default as a whole: bias (0.5, NaN, 0, 0) becomes all
  // zeros and does not keep the 0.5. An unsuitable file value, by contrast, makes the entire
  // record absent.
  const std::vector<Case> cases = {
      {"plain", [](NetBuilder&, const std::string&) {},
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->authored_path, "t.png");
         EXPECT_EQ(r->resolved_path, "/job/t.png");
         EXPECT_EQ(r->output_name, "rgb");
         EXPECT_EQ(r->scale, (std::array<float, 4>{1, 1, 1, 1}));
         EXPECT_EQ(r->bias, (std::array<float, 4>{0, 0, 0, 0}));
         EXPECT_EQ(r->wrap_s, kWrapRepeat);
         EXPECT_EQ(r->wrap_t, kWrapRepeat);
         EXPECT_FALSE(r->source_color_space || r->uv_primvar || r->transform);
       }},
      {"longer id", [](NetBuilder& b, const std::string& t) { b.net.prims[t].shader_id = "UsdUVTexture2"; },
       absent},
      {"empty authored path",
       [](NetBuilder& b, const std::string& t) { b.set(t, "inputs:file", asset("", "/job/x.png")); }, absent},
      {"string file", [](NetBuilder& b, const std::string& t) { b.set(t, "inputs:file", string("t.png")); },
       absent},
      {"file from a shader",
       [](NetBuilder& b, const std::string& t) {
         b.prim("/Looks/Wood/Gen", "Shader", "Generator");
         // The node already has a file path of its own, but the connection takes precedence and a
         // shader output gives no constant path.
         b.connect(t, "inputs:file", "/Looks/Wood/Gen", "outputs:out");
       },
       absent},
      {"file from the material's interface",
       [](NetBuilder& b, const std::string& t) {
         b.connect(t, "inputs:file", b.material, "inputs:tex");
         // The interface value replaces the node's own file completely. Its missing resolved path
         // is expected too, so "/job/t.png" must not be left over from the node.
         b.set(b.material, "inputs:tex", asset("iface.png", std::nullopt));
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->authored_path, "iface.png");
         EXPECT_FALSE(r->resolved_path);
       }},
      {"float3 scale and NaN bias",
       [](NetBuilder& b, const std::string& t) {
         b.set(t, "inputs:scale", colour(2, 2, 2));
         b.set(t, "inputs:bias", vec4(0.5f, NAN, 0, 0));
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->scale, (std::array<float, 4>{1, 1, 1, 1}));
         EXPECT_EQ(r->bias, (std::array<float, 4>{0, 0, 0, 0}));
       }},
      {"quaternion scale, string wraps and colour space",
       [](NetBuilder& b, const std::string& t) {
         // A quaternion also holds four floats, so it is accepted as a scale with its components
         // in stored order.
         b.set(t, "inputs:scale", vt::Value::make<VT::Quatf>(gf::Quatf{{0.5f, 1, 1, 1}}));
         b.set(t, "inputs:wrapS", string("black"));
         b.set(t, "inputs:wrapT", token("repeat"));
         b.set(t, "inputs:sourceColorSpace", string("sRGB"));
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->scale, (std::array<float, 4>{0.5f, 1, 1, 1}));
         EXPECT_EQ(r->wrap_s, kWrapClampToEdge);
         EXPECT_EQ(r->wrap_t, kWrapRepeat);
         EXPECT_EQ(r->source_color_space, "sRGB");
       }},
      {"transform without inputs",
       [](NetBuilder& b, const std::string& t) {
         b.prim("/Looks/Wood/Xf", "Shader", "UsdTransform2d");
         b.connect(t, "inputs:st", "/Looks/Wood/Xf", "outputs:result");
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r && r->transform);
         EXPECT_EQ(r->transform->rotation, 0);
         // An empty transform is still recorded, as the identity. The v flip cancels out here: the
         // offset is 1 - 1 - 0 = 0.
         EXPECT_EQ(r->transform->scale, (Vec2f{1, 1}));
         EXPECT_EQ(r->transform->offset, (Vec2f{0, 0}));
         EXPECT_FALSE(r->uv_primvar);
       }},
      {"transform with a translation",
       [](NetBuilder& b, const std::string& t) {
         b.prim("/Looks/Wood/Xf", "Shader", "UsdTransform2d");
         b.set("/Looks/Wood/Xf", "inputs:translation", vec2(0.25f, 0.5f));
         // A four-component value is accepted for a two-component input, and its first two
         // components are used.
         b.set("/Looks/Wood/Xf", "inputs:scale", vec4(3, 2, 0, 0));
         b.connect(t, "inputs:st", "/Looks/Wood/Xf", "outputs:result");
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r && r->transform);
         EXPECT_EQ(r->transform->scale, (Vec2f{3, 2}));
         // The v offset combines flip, scale and translation: 1 - scale 2 - translation 0.5 =
         // -1.5. The u offset is the translation itself, since u is not flipped.
         EXPECT_EQ(r->transform->offset, (Vec2f{0.25f, -1.5f}));
       }},
      {"varname through the material's interface",
       [](NetBuilder& b, const std::string& t) {
         // Set on the reader first so that the connection added next has a value to override.
         b.uv_reader(t, string("unused"));
         b.connect(t + "Reader", "inputs:varname", b.material, "inputs:uv");
         b.set(b.material, "inputs:uv", token("st1"));
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->uv_primvar, "st1");
         EXPECT_FALSE(r->transform);
       }},
      {"st fed by another shader",
       [](NetBuilder& b, const std::string& t) {
         b.prim("/Looks/Wood/Other", "Shader", "Noise");
         // Having an input called varname is not enough; the shader id must be that of a primvar
         // reader.
         b.set("/Looks/Wood/Other", "inputs:varname", string("uv9"));
         b.connect(t, "inputs:st", "/Looks/Wood/Other", "outputs:result");
       },
       [](const std::optional<TextureRecord>& r) {
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->uv_primvar);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuilder b;
    b.surface();
    const auto t = b.texture("T", "t.png", "/job/t.png");
    b.feed("diffuseColor", t, "rgb");
    c.build(b, t);
    // Reads the record directly, without converting the material, so rows can check fields that
    // conversion would merge or replace.
    const auto read = read_texture(b.net, shader_input(b.shader, "diffuseColor"));
    // Absent textures pass this check as well: the outer result reports read failures, the inner
    // optional reports absence.
    ASSERT_TRUE(read);
    c.check(*read);
  }
}

// A chain of n NodeGraph interface inputs between the texture's file input
// and the value, or between the material output and the surface.
TEST(UsdTextureRecord, ConnectionChainLimits) {
  // A chain may take 32 attribute reads. The texture's own input is read 1 and the graphs follow,
  // so with 31 hops the value is found at read 32, and with 32 hops it would need read 33. The
  // limit also ends a search through connections that form a loop.
  for (const int hops : {31, 32}) {
    SCOPED_TRACE(hops);
    NetBuilder b;
    b.surface();
    const auto t = b.texture("T", "t.png", std::nullopt);
    // Removes the path that the helper authored on the node, so a record can come only from the
    // far end of the chain.
    b.net.prims[t].attributes.erase("inputs:file");
    b.feed("diffuseColor", t, "rgb");
    std::string from = t;
    std::string name = "inputs:file";
    for (int i = 0; i < hops; ++i) {
      const std::string graph = "/Looks/Wood/G" + std::to_string(i);
      b.prim(graph, "NodeGraph");
      b.connect(from, name, graph, "inputs:file");
      from = graph;
    }
    b.set(from, "inputs:file", asset("deep.png", std::nullopt));
    const auto read = read_texture(b.net, shader_input(b.shader, "diffuseColor"));
    ASSERT_TRUE(read);
    // Running into the limit gives an absent record and not an error.
    EXPECT_EQ(read->has_value(), hops == 31);
  }
  // The same limit applies to outputs. The material's output is read 1 and the last of 31 graphs
  // is read 32, whose connection leads to the shader.
  for (const int graphs : {31, 32}) {
    SCOPED_TRACE(graphs);
    NetBuilder b;
    b.prim(b.shader, "Shader", "UsdPreviewSurface");
    std::string from = b.material;
    std::string name = "outputs:surface";
    for (int i = 0; i < graphs; ++i) {
      const std::string graph = "/Looks/Wood/G" + std::to_string(i);
      b.prim(graph, "NodeGraph");
      b.connect(from, name, graph, "outputs:surface");
      from = graph;
      name = "outputs:surface";
    }
    b.connect(from, name, b.shader, "outputs:surface");
    // The shader is reached by read number graphs + 1.
    const auto found = find_shader_output(b.net, {b.material, "outputs:surface"});
    EXPECT_EQ(found.has_value(), graphs == 31);
  }
}

TEST(UsdShaderConnections, OutputNamesAndFirstTargets) {
  NetBuilder b;
  b.prim("/Looks/Wood/A", "Shader", "X");
  b.prim("/Looks/Wood/B", "Shader", "Y");
  b.connect(b.material, "outputs:surface", "/Looks/Wood/A", "outputs:rgb");
  // A second connection on the same output. The first target is used and this one is ignored.
  b.connect(b.material, "outputs:surface", "/Looks/Wood/B", "outputs:r");
  // The target name has no "outputs:" prefix. It is kept as it stands, while "outputs:rgb" above
  // is reported as "rgb".
  b.connect(b.material, "outputs:other", "/Looks/Wood/B", "result");
  // Leads to a property with no connection of its own, so the search ends without a shader.
  b.connect(b.material, "outputs:dead", "/Looks/Wood", "inputs:unconnected");

  const auto first = find_shader_output(b.net, {b.material, "outputs:surface"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->shader, "/Looks/Wood/A");
  EXPECT_EQ(first->output, "rgb");
  const auto other = find_shader_output(b.net, {b.material, "outputs:other"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->output, "result");
  EXPECT_FALSE(find_shader_output(b.net, {b.material, "outputs:dead"}));
  // An empty prim path is accepted as input and finds nothing.
  EXPECT_FALSE(find_shader_output(b.net, {"", "outputs:surface"}));
  EXPECT_EQ(read_shader_id(b.net, "/Looks/Wood/A"), "X");
  EXPECT_FALSE(read_shader_id(b.net, "/Nowhere"));
  EXPECT_TRUE(is_primvar_reader_id("UsdPrimvarReader_float2"));
  // One letter short of the reader prefix; the text must contain the whole prefix to count.
  EXPECT_FALSE(is_primvar_reader_id("UsdPrimvarReade"));
}

// ---------------------------------------------------------------------------
// Texture images.

TextureRecord record(std::string authored, std::optional<std::string> resolved) {
  TextureRecord r;
  r.authored_path = std::move(authored);
  r.resolved_path = std::move(resolved);
  return r;
}

TEST(UsdTextureImages, ImagesSharedByKeyWithTheirOrigins) {
  MaterialFixture f;
  // A path that ends in a bracketed part, as in a.usdz[tex/wood.png], names a file inside a
  // package and gets the origin "embedded". Brackets elsewhere, as in x[1].png, belong to an
  // ordinary file name.
  f.files.files = {{"/job/a.usdz[tex/wood.png]", {7}}, {"/job/x[1].png", {8}}};
  struct Case {
    TextureRecord record;
    // Expected position in the scene's image list. Repeated numbers mark rows that must share an
    // image.
    Index image;
    const char* name;
    const char* origin;
  };
  // Resolved records share an image by resolved path, unresolved ones by authored path. The two
  // gone.png rows differ in authored path but resolve alike, so they share image 4, which keeps
  // the name it was given first. A path ending in a slash has no file name and gives an empty one.
  const std::vector<Case> cases = {
      {record("a.jpg", std::nullopt), 0, "a.jpg", "missing"},
      {record("dir/b.jpg", std::nullopt), 1, "b.jpg", "missing"},
      {record("a.jpg", std::nullopt), 0, "a.jpg", "missing"},
      {record("tex/wood.png", "/job/a.usdz[tex/wood.png]"), 2, "wood.png", "embedded"},
      {record("x[1].png", "/job/x[1].png"), 3, "x[1].png", "resolved"},
      {record("textures\\gone.png", "/job/gone.png"), 4, "gone.png", "missing"},
      {record("again.png", "/job/gone.png"), 4, "gone.png", "missing"},
      {record("dir/", std::nullopt), 5, "", "missing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto ref = add_texture(f.state, cases[i].record, 2, "Wood", true);
    ASSERT_TRUE(ref);
    // Each call adds a texture of its own, even when the image is shared: 8 textures refer to 6
    // images.
    EXPECT_EQ(ref->texture, i);
    EXPECT_EQ(ref->tex_coord, 2u);
    EXPECT_EQ(f.state.scene.textures[i].image, cases[i].image);
    const Image& image = f.state.scene.images.at(cases[i].image);
    EXPECT_EQ(image.name, cases[i].name);
    EXPECT_EQ(image.origin, cases[i].origin);
    EXPECT_EQ(image.source.is_missing(), std::string_view(cases[i].origin) == "missing");
  }
  EXPECT_EQ(f.state.scene.images.size(), 6u);
  // The prefix keeps authored paths of unresolved files apart from resolved paths in the same
  // table.
  EXPECT_EQ(f.state.image_table.at("missing:a.jpg"), 0u);
  // Unresolved records ask for nothing; each resolved path is opened once.
  EXPECT_EQ(f.files.opens, 3);
  EXPECT_TRUE(f.notes().empty());
}

TEST(UsdTextureImages, SlotNotes) {
  struct Case {
    std::optional<std::string> space;
    std::array<float, 4> bias;
    // True for a slot that holds colour, such as base colour, and false for one that holds data,
    // such as roughness or normals.
    bool colour;
    NoteList notes;
  };
  const std::string raw = "sourceColorSpace raw on a color slot; the slot's color space is used";
  const std::string srgb = "sourceColorSpace sRGB on a data slot; the slot's color space is used";
  // A note is made when the authored colour space contradicts the slot: raw on colour, or sRGB on
  // data. Names are matched by exact case, so "RAW" is not recognised. Bias is noted for colour
  // slots only and only in its first three components; a bias on alpha or on a data slot gives no
  // note.
  const std::vector<Case> cases = {
      {"raw", {0, 0, 0, 0}, true, {{NoteCode::usd_texture_colour_space, raw}}},
      {"raw", {0, 0, 0, 0}, false, {}},
      {"sRGB", {0, 0, 0, 0}, false, {{NoteCode::usd_texture_colour_space, srgb}}},
      {"sRGB", {0, 0, 0, 0}, true, {}},
      {"auto", {0, 0, 0, 0}, false, {}},
      {"RAW", {0, 0, 0, 0}, true, {}},
      {std::nullopt,
       {0.5f, 0, 0, 0},
       true,
       {{NoteCode::usd_texture_scale_bias, "texture bias is not carried"}}},
      {std::nullopt, {0, 0, 0, 0.5f}, true, {}},
      {std::nullopt, {-1, -1, -1, 0}, false, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    MaterialFixture f;
    TextureRecord r = record("t.png", std::nullopt);
    r.source_color_space = cases[i].space;
    r.bias = cases[i].bias;
    ASSERT_TRUE(add_texture(f.state, r, 0, "Wood", cases[i].colour));
    EXPECT_EQ(f.notes(), cases[i].notes);
    // The subject is the name passed to add_texture, so a reader of the notes can tell which
    // material is meant.
    for (const job::Note& n : f.context.notes) EXPECT_EQ(n.subject, "Wood");
  }
}

TEST(UsdTextureImages, ReadFailures) {
  {
    MaterialFixture f;
    f.files.fail_next = DecodeFailure::corrupt("job file: cannot read");
    const auto ref = add_texture(f.state, record("a.png", "/job/a.png"), 0, "Wood", true);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error(), DecodeFailure::corrupt("job file: cannot read"));
    // Nothing may be registered before the read has succeeded. An entry left in the table would
    // make the next texture with this path use a broken image.
    EXPECT_TRUE(f.state.scene.images.empty() && f.state.scene.textures.empty() &&
                f.state.image_table.empty());
  }
  {
    // Under a soft ceiling of 1 TiB.
    struct Ceiling {
      // Member initialisers run before the constructor body, so this saves the old limit before it
      // is replaced.
      std::uint64_t before = CeilingAllocator::soft_ceiling();
      Ceiling() { CeilingAllocator::set_soft_ceiling(std::uint64_t{1} << 40); }
      // A failed ASSERT returns from the test early. Restoring in the destructor keeps the changed
      // limit from leaking into later tests in that case too.
      ~Ceiling() { CeilingAllocator::set_soft_ceiling(before); }
    } ceiling;
    MaterialFixture f;
    // 2 to the power of 50 is 1125899906842624, the number quoted in the error, and lies well
    // above the ceiling of 2 to the power of 40. The file must be refused on its claimed size
    // alone.
    f.files.claimed_size = std::uint64_t{1} << 50;
    const auto ref = add_texture(f.state, record("a.png", "/job/a.png"), 0, "Wood", true);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error(),
              DecodeFailure::declined(RefusalReason::oversized,
                                      "USD texture: 1125899906842624 elements exceed the memory limit"));
  }
  {
    // A failed texture read fails the material; the images before it stay.
    MaterialFixture f;
    NetBuilder b;
    b.surface();
    f.files.files = {{"/job/base.png", {1}}};
    b.feed("diffuseColor", b.texture("Base", "base.png", "/job/base.png"), "rgb");
    b.feed("emissiveColor", b.texture("Glow", "glow.png", "/job/glow.png"), "rgb");
    // Puts base.png into the image table in advance. The conversion then does not open it again,
    // so the injected failure below is met by glow.png, the second texture.
    ASSERT_TRUE(add_texture(f.state, record("base.png", "/job/base.png"), 0, {}, true));
    f.files.fail_next = DecodeFailure::corrupt("job file: cannot read");
    const auto converted = convert_material(f.state, b.net, b.material, false);
    ASSERT_FALSE(converted);
    EXPECT_TRUE(f.state.scene.materials.empty());
    EXPECT_EQ(f.state.scene.images.size(), 1u);
    // One texture comes from the direct call and one from the base colour, added before the
    // emissive read failed. Textures and images are not rolled back; only the material is
    // withheld.
    EXPECT_EQ(f.state.scene.textures.size(), 2u);
  }
}

TEST(UsdTextureImages, UvSetsChannelsAndAlphaTest) {
  std::vector<std::string> sets;
  TextureRecord plain = record("a.png", std::nullopt);
  TextureRecord st = plain;
  st.uv_primvar = "st";
  TextureRecord other = plain;
  other.uv_primvar = "uv2";
  // A texture without a primvar name registers the default "st". The record that names "st"
  // explicitly must get the same index and must not add a second entry.
  EXPECT_EQ(uv_set_index(plain, sets), 0u);
  EXPECT_EQ(uv_set_index(other, sets), 1u);
  EXPECT_EQ(uv_set_index(st, sets), 0u);
  EXPECT_EQ(sets, (std::vector<std::string>{"st", "uv2"}));

  job::ConversionContext context;
  // Names are matched by exact case. Unknown ones such as "G" and "rgb" fall back to red with a
  // note, while an empty name means red without one.
  const std::vector<std::pair<std::string, std::uint8_t>> outputs = {{"", 0},  {"r", 0}, {"g", 1},  {"b", 2},
                                                                     {"a", 3}, {"G", 0}, {"rgb", 0}};
  for (const auto& [output, channel] : outputs) {
    // The value 9 is no valid channel, so any element that is written by mistake shows up.
    std::array<std::uint8_t, 3> channels{9, 9, 9};
    TextureRecord r = plain;
    r.output_name = output;
    ASSERT_TRUE(read_channel_source(channels, "Wood", nullptr, context, &r, 1));
    EXPECT_EQ(channels, (std::array<std::uint8_t, 3>{9, channel, 9})) << output;
    std::array<std::uint8_t, 3> untouched{9, 9, 9};
    // A null record stands for an input without a texture: the call succeeds and leaves the
    // channel as it was.
    ASSERT_TRUE(read_channel_source(untouched, "Wood", nullptr, context, nullptr, 1));
    EXPECT_EQ(untouched, (std::array<std::uint8_t, 3>{9, 9, 9}));
  }
  // "G" and "rgb" account for the two notes; the loop shares one context, so they add up across
  // its passes.
  ASSERT_EQ(context.notes.size(), 2u);
  EXPECT_EQ(context.notes[1].detail, "channel rgb of a scalar map read as red");

  TextureRecord alpha = plain;
  alpha.output_name = "a";
  EXPECT_TRUE(is_alpha_of_same_image(alpha, plain));
  TextureRecord resolved = alpha;
  resolved.resolved_path = "/job/a.png";
  // Both records have the same authored path, but one is resolved and the other is not, so they do
  // not count as the same image.
  EXPECT_FALSE(is_alpha_of_same_image(resolved, plain));
  TextureRecord red = plain;
  red.output_name = "r";
  EXPECT_FALSE(is_alpha_of_same_image(red, plain));
}

TEST(UsdMaterial, ShortestFloatText) {
  // The digits are the fewest that identify the float, always written without an exponent: 1.5e-7
  // becomes 0.00000015 and 1e20 is filled up with zeros. 0.1f must give "0.1" and not the longer
  // digits it would show after widening to double. Negative zero keeps its sign.
  const std::vector<std::pair<float, std::string>> cases = {{2.0f, "2"},
                                                            {-1.0f, "-1"},
                                                            {0.1f, "0.1"},
                                                            {0.5f, "0.5"},
                                                            {1e20f, "100000000000000000000"},
                                                            {1.5e-7f, "0.00000015"},
                                                            {0.0f, "0"},
                                                            {-0.0f, "-0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_float_text(value), text);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

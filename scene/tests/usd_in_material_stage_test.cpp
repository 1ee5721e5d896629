// Materials read from composed stages: a text layer with textures among the
// job's files, the same material inside a .usdz package whose textures come
// from the package, and the converted meshes through the texture phase and
// the GLB writer, checked by the Khronos validator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "glb_out/glb_out.h"
#include "glb_test_util.h"
#include "glb_validator.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/scene/validate.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/ar/package.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/stage/loading.h"
#include "rovuvirod/usd/stage/stage.h"
#include "rovuvirod/usd/usd/file_formats.h"
#include "textures/textures.h"
#include "usd_in_material_util.h"
#include "usd_in_test_util.h"

namespace rovuvirod::scene::usd_in {
namespace {

using nlohmann::json;
using namespace test;
namespace u = ::rovuvirod::usd::usd;
namespace fs = std::filesystem;

// Wood exercises a full texture chain: Surface takes rgb and a from Tex, whose st comes from
// Place, fed by Reader, whose varname is itself connected to the material's uvName input. Normal
// names a file that no test writes. Referenced points at a MaterialX document that is absent as
// well, and Mx has a surface output for MaterialX alone. The asset paths are relative, so the
// textures must lie in tex/ beside the layer.
constexpr std::string_view kLooks = R"(#usda 1.0
def Scope "Looks"
{
    def Material "Wood"
    {
        token outputs:surface.connect = </Looks/Wood/Surface.outputs:surface>

        def Shader "Surface"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = </Looks/Wood/Tex.outputs:rgb>
            float inputs:opacity.connect = </Looks/Wood/Tex.outputs:a>
            float inputs:roughness = 0.25
            float inputs:metallic.timeSamples = {
                0: 0.2,
                10: 0.8,
            }
            normal3f inputs:normal.connect = </Looks/Wood/Normal.outputs:rgb>
            token outputs:surface
        }

        def Shader "Tex"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @tex/wood.png@
            float2 inputs:st.connect = </Looks/Wood/Place.outputs:result>
            token inputs:wrapS = "clamp"
            float3 outputs:rgb
            float outputs:a
        }

        def Shader "Place"
        {
            uniform token info:id = "UsdTransform2d"
            float2 inputs:in.connect = </Looks/Wood/Reader.outputs:result>
            float inputs:rotation = 90
            float2 inputs:scale = (2, 1)
            float2 outputs:result
        }

        def Shader "Reader"
        {
            uniform token info:id = "UsdPrimvarReader_float2"
            string inputs:varname.connect = </Looks/Wood.inputs:uvName>
            float2 outputs:result
        }

        string inputs:uvName = "st"

        def Shader "Normal"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @tex/missing.png@
            float4 inputs:scale = (2, 2, 2, 1)
            float4 inputs:bias = (-1, -1, -1, 0)
            float3 outputs:rgb
        }
    }

    def Material "Referenced" (
        references = @looks/Referenced.MTLX@</Wood>
    )
    {
    }

    def Material "Mx"
    {
        token outputs:mtlx:surface.connect = </Looks/Mx/Standard.outputs:out>

        def Shader "Standard"
        {
            uniform token info:id = "ND_standard_surface_surfaceshader"
            token outputs:out
        }
    }
}
)";

void write_file(const fs::path& path, std::string_view bytes) {
  // Creates tex/ or pack/ on the way, so callers can write nested paths into an empty directory.
  fs::create_directories(path.parent_path());
  // Binary mode keeps the PNG bytes as they are. The stream is a temporary that closes at the end
  // of the statement, so the file is complete before a stage or a zip reads it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string png_text() {
  const Bytes b = tiny_png();
  // Built from an iterator pair, which keeps the zero bytes inside a PNG; a C string would end at
  // the first one.
  return {b.begin(), b.end()};
}

// The job's files by absolute path, and the entries of packages among them.
class JobFiles final : public usd::ar::Resolver {
 public:
  std::string make_identifier(std::string_view asset_path, std::optional<std::string_view> anchor) override {
    // Empty paths, absolute paths and paths without an anchor are returned unchanged.
    if (asset_path.empty() || asset_path.front() == '/' || !anchor) return std::string(asset_path);
    std::string_view base = *anchor;
    // For an anchor inside a package the package file itself serves as the base, so a relative
    // path is joined to the directory that holds the package.
    if (const auto split = usd::ar::split_package_relative_path(base)) base = split->package;
    // Cuts the anchor after its last slash: "/job/looks.usda" with "tex/wood.png" gives
    // "/job/tex/wood.png". Without a slash rfind returns npos, npos + 1 wraps to 0, and the asset
    // path stays bare.
    return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(asset_path);
  }
  // An identifier is already a file path here, so resolving is an existence check that returns its
  // input or nullopt.
  std::optional<std::string> resolve(std::string_view identifier) override {
    if (const auto split = usd::ar::split_package_relative_path(identifier)) {
      // The package file is checked first; the entry is looked up just when that file exists. Both
      // must hold, or the identifier does not resolve.
      if (!fs::is_regular_file(split->package) ||
          !usd::ar::package_contains(*this, split->package, split->entry))
        return std::nullopt;
      return std::string(identifier);
    }
    if (!fs::is_regular_file(identifier)) return std::nullopt;
    return std::string(identifier);
  }
  std::optional<std::string> locate_new_asset(std::string_view identifier) override {
    return std::string(identifier);
  }
  common::Expected<std::unique_ptr<usd::ar::AssetStream>, usd::ar::OpenError> open_asset(
      std::string_view resolved) override {
    // Takes the same split as resolve(), so whatever resolved there opens by the matching route: a
    // package entry as bytes in memory, a plain file through FileAsset.
    if (const auto split = usd::ar::split_package_relative_path(resolved)) {
      auto bytes = usd::ar::open_packaged_asset(*this, split->package, split->entry);
      // Failures inside a package are reported as not_found with a fixed text, while a plain file
      // below passes on its own error.
      if (!bytes)
        return std::unexpected(usd::ar::OpenError{{common::ErrorKind::not_found, "no entry"}, nullptr});
      return std::make_unique<usd::ar::BytesAsset>(std::move(*bytes));
    }
    auto file = usd::ar::FileAsset::open(fs::path(resolved));
    if (!file) return std::unexpected(usd::ar::OpenError{file.error(), nullptr});
    return std::move(*file);
  }
  std::string extension(std::string_view path) override { return usd::ar::get_extension(path); }
  std::vector<std::string> uri_schemes() override { return {}; }
  bool is_search_dependent(std::string_view) override { return false; }
  std::string normalize_identifier(std::string_view identifier) override { return std::string(identifier); }
  usd::ar::ResolverContext new_context() override { return {}; }
  // A constant time makes files look unchanged for as long as the test runs.
  std::optional<int64_t> modification_time(std::string_view, std::string_view) override { return 1; }
  std::string description() override { return "job files"; }
  std::optional<uint64_t> cache_identity() override { return std::nullopt; }
};

// A stage opened on a job file.
struct OpenedStage {
  // Must stay declared before stage: members are initialised in this order, and open() already
  // uses the resolver while stage is being built.
  std::shared_ptr<JobFiles> resolver = std::make_shared<JobFiles>();
  u::Stage stage;

  explicit OpenedStage(const fs::path& root) : stage(open(root)) {}

  // Loads the root layer, then its variables, then the layer tree, and composes the stage from
  // them. Failures are thrown because gtest's ASSERT macros cannot be used in a function that
  // returns a value; gtest reports the exception as a failed test.
  u::Stage open(const fs::path& root) {
    // The resolver handle and the context get the same holder, so both work on one layer store.
    auto holder = std::make_shared<usd::sdf::LayerStoreHolder>();
    u::StageOpenContext c;
    c.resolver = std::make_shared<usd::ar::ResolverHandle>(resolver, holder);
    c.store_cell = holder;
    c.formats = &u::file_formats();
    // Taken after resolver, store and formats are set, since it is derived from them, and used up
    // before c is moved into the stage below.
    const usd::sdf::LoadingContext env = c.loading_context();
    auto layer = u::open_layer(env, root.string());
    if (!layer) throw std::runtime_error(layer.error().display());
    auto variables = u::layer_expression_variables(*layer);
    if (!variables) throw std::runtime_error(variables.error().display());
    auto tree = u::load_layer_tree(env, *layer, *variables, c.muted_layers);
    if (!tree) throw std::runtime_error(tree.error().display());
    std::vector<usd::sdf::LayerRef> layers;
    u::append_refs(layers, std::move(tree->layers));
    // Problems collected in tree->errors go on to the stage instead of being thrown, in contrast
    // to a tree that fails as a whole. The layers, errors and records are separate members, so
    // moving each out of the tree in turn is fine.
    return u::Stage::open(std::move(c), std::move(layers), 0, std::move(tree->errors),
                          std::move(tree->records));
  }
};

// An import state converting materials from the stage at time 10, with the
// resolver's files as texture files.
struct StageImport {
  OpenedStage opened;
  // Refers to the resolver owned by opened, and state below refers to context, so the order of
  // these members is also the order they need to be built in.
  ResolverTextureFiles files{*opened.resolver};
  job::ConversionContext context{};
  UsdImportState state{context};

  explicit StageImport(const fs::path& root) : opened(root) {
    // Time 10 falls on the second metallic sample, which is why the tests expect 0.8 and not 0.2.
    state.convert_material = stage_material_converter(opened.stage, 10.0);
    // Points at a member of this same object, so a StageImport must stay where it was constructed
    // and not be copied or moved.
    state.texture_files = &files;
  }
};

TEST(UsdMaterialStage, MaterialWithTexturesFromTheJobFiles) {
  test_support::TempDir dir;
  write_file(dir / "looks.usda", kLooks);
  // Just the colour texture is written; tex/missing.png stays absent and sends the normal map down
  // the missing-image path.
  write_file(dir / "tex/wood.png", png_text());
  StageImport import(dir / "looks.usda");
  UsdImportState& state = import.state;

  // Through the mesh side's material lookup: converted once per sidedness.
  const auto first = material_for_prim(state, MaterialBinding{"/Looks/Wood", {}}, false);
  const auto again = material_for_prim(state, MaterialBinding{"/Looks/Wood", {}}, false);
  // Sidedness is part of the lookup key, so the same path with true yields a second material while
  // the repeated false finds the first.
  const auto two_sided = material_for_prim(state, MaterialBinding{"/Looks/Wood", {}}, true);
  ASSERT_TRUE(first && again && two_sided) << first.error().text;
  // There are two layers to unwrap: the outer result says the lookup did not fail, the inner one
  // that there is a material.
  ASSERT_TRUE(*first && *again && *two_sided);
  EXPECT_EQ((*first)->material, (*again)->material);
  EXPECT_NE((*first)->material, (*two_sided)->material);
  ASSERT_EQ(state.scene.materials.size(), 2u);
  // The name reached the material through Reader's connection to uvName, not through a literal on
  // the reader.
  EXPECT_EQ((*first)->uv_names, (std::vector<std::string>{"st"}));

  // A reference into scene.materials, like base and wood below into their own lists. The
  // conversions further down add materials, which can move the storage, so do not use it past that
  // point.
  const Material& m = state.scene.materials[(*first)->material];
  EXPECT_EQ(m.name, "Wood");
  EXPECT_FALSE(m.double_sided);
  EXPECT_TRUE(state.scene.materials[(*two_sided)->material].double_sided);
  EXPECT_EQ(m.roughness_factor, 0.25f);
  EXPECT_FLOAT_EQ(m.metallic_factor, 0.8f);  // the sample at time 10
  // Opacity is fed by the texture's alpha and no threshold is authored, so the material blends
  // instead of cutting out.
  EXPECT_EQ(m.alpha_mode, AlphaMode::blend);
  ASSERT_TRUE(m.base_colour_texture && m.base_colour_texture->transform);
  EXPECT_EQ(m.base_colour_texture->transform->scale, (Vec2f{2, 1}));
  // The network gives degrees and the scene stores radians: 90 degrees become half of pi.
  EXPECT_FLOAT_EQ(m.base_colour_texture->transform->rotation, 1.5707963f);
  ASSERT_TRUE(m.normal_texture);
  // The authored scale 2 and bias -1 map a texel from 0..1 to -1..1, the usual decoding of a
  // normal map, so no extra strength remains: the factor is 1, not 2.
  EXPECT_EQ(m.normal_scale, 1);

  const Texture& base = state.scene.textures.at(m.base_colour_texture->texture);
  EXPECT_EQ(base.wrap_s, kWrapClampToEdge);
  const Image& wood = state.scene.images.at(base.image);
  EXPECT_EQ(wood.origin, "resolved");
  // The uri keeps the path as authored, not the absolute path it resolved to, so the temporary
  // directory does not show up in the scene.
  EXPECT_EQ(wood.uri, "tex/wood.png");
  ASSERT_TRUE(wood.source.encoded());
  // The PNG is carried over still encoded and byte for byte the same; nothing is decoded at this
  // stage.
  EXPECT_EQ(*wood.source.encoded(), tiny_png());
  const Image& missing = state.scene.images.at(state.scene.textures.at(m.normal_texture->texture).image);
  // A file that cannot be found does not fail the material: it still gets a texture and an image,
  // marked as missing.
  EXPECT_EQ(missing.origin, "missing");
  EXPECT_TRUE(missing.source.is_missing());
  // A missing image is keyed by a prefix and its authored path, so the two-sided material finds
  // the same entry instead of adding another.
  EXPECT_EQ(state.image_table.count("missing:tex/missing.png"), 1u);
  // Two materials share the two images.
  EXPECT_EQ(state.scene.images.size(), 2u);

  // Mx has no surface that can be read, yet it still yields a material, with a note that carries
  // the prim's name.
  const auto mx = material_for_prim(state, MaterialBinding{"/Looks/Mx", {}}, false);
  ASSERT_TRUE(mx && *mx);
  // Guards the back() calls below, which are undefined on an empty list.
  ASSERT_FALSE(import.context.notes.empty());
  EXPECT_EQ(import.context.notes.back().code, job::NoteCode::materialx);
  EXPECT_EQ(import.context.notes.back().subject, "Mx");

  // A MaterialX document that did not load, referenced by the material.
  ASSERT_TRUE(state.convert_material(state, "/Looks/Referenced", false));
  // This note has the same code as the one for Mx, so the subject on the next line is what shows
  // that a new note was added.
  EXPECT_EQ(import.context.notes.back().code, job::NoteCode::materialx);
  EXPECT_EQ(import.context.notes.back().subject, "Referenced");

  // A path that does not parse fails; one that names nothing gives the
  // fallback material.
  const auto bad = state.convert_material(state, "/Looks/W ood", false);
  // The space makes the path invalid syntax, which is an error of the request; a well-formed path
  // to nothing is handled more gently below.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("invalid path")) << bad.error().text;
  const auto nothing = state.convert_material(state, "/Looks/Nothing", false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(import.context.notes.back().code, job::NoteCode::usd_material_unmapped);
}

TEST(UsdMaterialStage, MaterialInsideAPackageReadsItsTextures) {
  test_support::TempDir dir;
  // The files are laid out in pack/ exactly as they will sit in the archive, so the relative path
  // tex/wood.png also fits inside the package.
  write_file(dir / "pack/chair.usda", kLooks);
  write_file(dir / "pack/tex/wood.png", png_text());
  const std::string python = test_support::find_python3();
  // Without Python the test fails instead of being skipped, because the package cannot be built.
  ASSERT_FALSE(python.empty());
  // ZIP_STORED matters because a .usdz holds its entries uncompressed, and chair.usda is written
  // first because the first entry is the layer a package opens with.
  const auto zipped =
      test_support::run_process({python, "-c",
                                 "import sys, zipfile\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                                 "    z.write(sys.argv[2] + '/chair.usda', 'chair.usda')\n"
                                 "    z.write(sys.argv[2] + '/tex/wood.png', 'tex/wood.png')\n",
                                 (dir / "chair.usdz").string(), (dir / "pack").string()},
                                "");
  // Two failures are told apart in the message: the process could not be run, which leaves an
  // error, or it ran and failed, which leaves its stderr.
  ASSERT_TRUE(zipped && zipped->ok()) << (zipped ? zipped->err : zipped.error().message);
  // With the loose files gone, the layer and the texture can come from nowhere but the package.
  fs::remove_all(dir / "pack");

  StageImport import(dir / "chair.usdz");
  const auto converted = import.state.convert_material(import.state, "/Looks/Wood", false);
  ASSERT_TRUE(converted) << converted.error().text;
  const Material& m = import.state.scene.materials.at(converted->material);
  ASSERT_TRUE(m.base_colour_texture);
  const Image& wood =
      import.state.scene.images.at(import.state.scene.textures.at(m.base_colour_texture->texture).image);
  // An image read out of a package is marked "embedded", where the same texture beside a plain
  // layer is "resolved".
  EXPECT_EQ(wood.origin, "embedded");
  ASSERT_TRUE(wood.source.encoded());
  EXPECT_EQ(*wood.source.encoded(), tiny_png());
}

// A quad with UVs bound to each material of the network, through the
// texture phase into GLBs the validator accepts.
TEST(UsdMaterialStage, ConvertedMaterialsWriteValidGlbs) {
  test_support::TempDir dir;
  write_file(dir / "looks.usda", kLooks);
  write_file(dir / "tex/wood.png", png_text());
  StageImport import(dir / "looks.usda");
  UsdImportState& state = import.state;

  // A record-built material with packed scalar maps, specular and clearcoat.
  MemoryFiles packed_files;
  // Keyed by the resolved paths that the two texture nodes below name.
  packed_files.files = {{"/job/rough.png", tiny_png()}, {"/job/metal.png", tiny_png()}};
  {
    NetBuilder b;
    b.material = "/Looks/Packed";
    b.shader = "/Looks/Packed/Surface";
    b.prim(b.material, "Material");
    b.surface();
    // Roughness reads channel r of one image and metallic channel a of another, whereas glTF wants
    // them in the green and blue channels of a single image, so the texture phase has to pack
    // them.
    b.feed("roughness", b.texture("Rough", "rough.png", "/job/rough.png"), "r");
    b.feed("metallic", b.texture("Metal", "metal.png", "/job/metal.png"), "a");
    b.input("clearcoat", number(0.5f));
    // Differs from glTF's default of 1.5; an ior equal to the default would need no extension.
    b.input("ior", number(1.3f));
    // A component above 1 does not fit glTF's emissive factor, which ends at 1, so the writer
    // needs the emissive strength extension that is checked below.
    b.input("emissiveColor", colour(3, 1, 0));
    // Swapped in for this one conversion, because the record-built textures live in memory and the
    // stage's resolver does not know them. It is put back at the end of the block, before the
    // quads convert the stage's materials.
    state.texture_files = &packed_files;
    const auto converted = convert_material(state, b.net, b.material, false);
    ASSERT_TRUE(converted);
    // Files the result under its path and sidedness, so attach_mesh finds it for the third quad.
    // The stage has no prim at /Looks/Packed, so converting it from there would not give this
    // material.
    insert_material_table(state, {b.material, false}, *converted);
    state.texture_files = &import.files;
  }

  Node root;
  root.name = "USD stage";
  // The first node pushed gets index 0, which the loop relies on when it appends children to
  // nodes[0].
  state.scene.roots.push_back(push_node(state, std::move(root)));
  int k = 0;
  for (const std::string material : {"/Looks/Wood", "/Looks/Mx", "/Looks/Packed"}) {
    // Each quad is raised by k along z, so the three do not lie on top of each other.
    MeshInput quad = test::mesh("/World/quad" + std::to_string(k),
                                {{0, 0, float(k)}, {1, 0, float(k)}, {1, 1, float(k)}, {0, 1, float(k)}}, {4},
                                {0, 1, 2, 3});
    // The primvar has to be called "st", the UV name the Wood material asks for, or its textures
    // would have no coordinates.
    quad.primvars = {primvar("st", std::vector<Vec2f>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, "vertex")};
    quad.binding.full = material;
    Node node;
    node.name = "quad" + std::to_string(k);
    const Index index = push_node(state, std::move(node));
    state.scene.nodes[0].children.push_back(index);
    // Attaching the mesh is also what looks up the bound material, so Wood and Mx are converted
    // here, while Packed comes from the table.
    ASSERT_TRUE(attach_mesh(state, quad, index));
    ++k;
  }
  // The scene is moved out of the state, so from here on everything works on this local one.
  Scene scene = std::move(state.scene);
  job::Job job;
  // The ull suffix makes the shift 64 bits wide; shifting a 32-bit int by 40 would be undefined.
  job.budgets.textures = {8, 64, 1ull << 40};
  // Must run before the writer: it packs the scalar maps into the image that the checks below look
  // for.
  ASSERT_TRUE(textures::texture_phase(import.context, scene, job, 0));
  ASSERT_TRUE(validate(scene));

  std::vector<std::string> files;
  for (const auto& [name, mode] :
       {std::pair{"plain", glb_out::GlbMode::plain}, {"compressed", glb_out::GlbMode::compressed}}) {
    const auto glb = glb_out::write_glb_mode(scene, mode, json{{"kind", "usd"}});
    ASSERT_TRUE(glb) << name;
    // The document is inspected for the plain file; the compressed one is covered by the validator
    // run at the end.
    if (mode == glb_out::GlbMode::plain) {
      // Three materials; the wood and packed images reach the file.
      const json doc = scene::test::parse_glb(*glb).document;
      ASSERT_EQ(doc["materials"].size(), 3u);
      // One image for wood and one packed from the roughness and metallic maps. The missing normal
      // map does not reach the file.
      EXPECT_EQ(doc["images"].size(), 2u);
      // Searches by name so that the checks do not depend on the order of the materials, and
      // returns an empty object when the name is not found.
      const auto named = [&](std::string_view name) {
        for (const json& m : doc["materials"])
          if (m["name"] == name) return m;
        return json::object();
      };
      const json packed = named("Packed");
      EXPECT_TRUE(packed["pbrMetallicRoughness"].contains("metallicRoughnessTexture")) << packed.dump();
      EXPECT_TRUE(packed["extensions"].contains("KHR_materials_clearcoat")) << packed.dump();
      EXPECT_TRUE(packed["extensions"].contains("KHR_materials_ior")) << packed.dump();
      EXPECT_TRUE(packed["extensions"].contains("KHR_materials_emissive_strength")) << packed.dump();
      EXPECT_TRUE(named("Wood")["pbrMetallicRoughness"].contains("baseColorTexture"));
    }
    // The mode's name goes into the file name, so the second GLB does not overwrite the first.
    const std::string path = (dir.path() / (std::string(name) + ".glb")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(glb->data()), glb->size());
    files.push_back(path);
  }
  // Both files are handed over in one call after the loop, when each stream has been closed and
  // its data written out.
  scene::test::expect_valid_glbs(files);
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in

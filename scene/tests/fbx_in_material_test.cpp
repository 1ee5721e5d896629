// Materials, texture references and texture files, on scenes built in code.
#include <gtest/gtest.h>

#include <string>

#include "fbx_in_test_util.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;
using test::notes_of;
using test::text_of;

// Only the number is set here. The texture fields keep their defaults, and the fourth component
// stays 0 even for colours, so a test that wants alpha has to give it through opacity. One
// argument is enough for scalar inputs such as roughness.
fbx::MaterialMap value(double x, double y = 0, double z = 0) {
  fbx::MaterialMap m;
  m.value_vec4 = {x, y, z, 0};
  m.has_value = true;
  return m;
}

// The argument is an index into loaded.textures. has_value is left alone, so a test that needs
// both a map and a number adds the other half by hand.
fbx::MaterialMap textured(std::uint32_t texture, bool enabled = true) {
  fbx::MaterialMap m;
  m.texture = texture;
  m.texture_enabled = enabled;
  return m;
}

// Loaded textures and materials, the job's files, and the scene being made.
class Materials : public ::testing::Test {
 protected:
  // Both name fields get the same text, so a lookup through either one asks for the same file. Ids
  // are taken after the insert, which makes the first texture 501. Finish with the returned
  // reference before adding another texture, as the tests do, because the list may grow and move
  // its elements.
  fbx::Texture& texture(std::string_view relative, std::string_view name = "Tex") {
    fbx::Texture& t = loaded.textures.emplace_back();
    t.name = name;
    t.relative_filename = relative;
    t.filename = relative;
    t.element_id = 500 + static_cast<std::uint32_t>(loaded.textures.size());
    return t;
  }
  fbx::Material& material(fbx::ShaderType type = fbx::ShaderType::gltf_material) {
    fbx::Material& m = loaded.materials.emplace_back();
    m.name = "Mat";
    m.shader_type = type;
    return m;
  }
  // A function that returns a value cannot use ASSERT, so a failed conversion is recorded with
  // EXPECT and the caller gets an empty material to go on with. On success the reference points
  // into scene.materials; read it fully, or copy what is needed, before converting the next
  // material.
  const Material& convert(std::size_t i) {
    auto index = convert_material(rc, scene, loaded.materials.at(i));
    EXPECT_TRUE(index) << index.error().text;
    static const Material kNone;
    return index ? scene.materials.at(*index) : kNone;
  }
  // Follows material reference to scene texture to image. value() and at() throw on a missing
  // reference or a bad index, so a broken link fails the test instead of reading out of bounds.
  const Image& image_of(const std::optional<TextureRef>& ref) {
    return scene.images.at(scene.textures.at(ref.value().texture).image);
  }

  fbx::Scene loaded;
  test::MemoryFiles files;
  job::ConversionContext ctx;
  // Has to stay below loaded, files and ctx, since members are initialised in declaration order.
  // The dependency test assigns fresh values to loaded and files and keeps using this context,
  // which relies on it referring to them and not holding copies.
  FbxReadContext rc{loaded, files, ctx};
  Scene scene;
};

TEST_F(Materials, ValuesOfAPlainMaterial) {
  fbx::Material& m = material(fbx::ShaderType::wavefront_mtl);
  m.pbr.base_color = value(0.8, 0.2, 0.1);
  const Material& out = convert(0);
  EXPECT_EQ(out.name, "Mat");
  // Alpha is 1 although value() left the fourth component at 0: the base colour's own w is not
  // read as opacity.
  EXPECT_EQ(out.base_colour_factor, (Vec4f{0.8f, 0.2f, 0.1f, 1}));
  EXPECT_EQ(out.alpha_mode, AlphaMode::opaque);
  EXPECT_EQ(out.metallic_factor, 0);
  EXPECT_EQ(out.roughness_factor, 0.5f);
  EXPECT_EQ(out.emissive_factor, (Vec3f{0, 0, 0}));
  EXPECT_FALSE(out.metallic_roughness_texture);
  EXPECT_TRUE(ctx.notes.empty());
}

TEST_F(Materials, FactorsEmissionAndAlpha) {
  texture("base.png");
  files.add("base.png", "PNG");
  {
    fbx::Material& m = material(fbx::ShaderType::fbx_phong);
    m.pbr.base_color = value(0.2, 0.4, 0.6);
    // This map now has a number and an enabled texture. The texture wins: the factor is expected
    // as white, so that 0.2, 0.4, 0.6 do not tint the image a second time.
    m.pbr.base_color.texture = 0;
    m.pbr.base_color.texture_enabled = true;
    // Emission above 1 is split into a strength and a factor in range. The largest component, 2,
    // becomes the strength, and dividing by it gives 1, 0.5, 0.
    m.pbr.emission_color = value(2, 1, 0);
    m.pbr.opacity = value(0.5);
    m.pbr.roughness = value(0.3);
    // With this flag the number means gloss, so 0.3 turns into a roughness of 1 - 0.3 = 0.7.
    m.features.roughness_as_glossiness = true;
    m.features.double_sided = true;
  }
  {
    fbx::Material& m = material(fbx::ShaderType::arnold_standard_surface);
    m.pbr.base_factor = value(0.5);
    m.pbr.base_color = value(1, 1, 1);
    // Transmission has no counterpart in the result and lowers alpha instead. The expected 0.7 is
    // deliberately not 1 - 0.4 = 0.6, so a change to that mapping shows up here.
    m.pbr.transmission_factor = value(0.4);
    m.features.transmission = true;
    m.features.unlit = true;
  }
  const Material& phong = convert(0);
  EXPECT_EQ(phong.base_colour_factor, (Vec4f{1, 1, 1, 0.5f}));
  EXPECT_EQ(phong.alpha_mode, AlphaMode::blend);
  EXPECT_EQ(phong.emissive_factor, (Vec3f{1, 0.5f, 0}));
  EXPECT_EQ(phong.emissive_strength, 2);
  EXPECT_FLOAT_EQ(phong.roughness_factor, 0.7f);
  EXPECT_TRUE(phong.double_sided);
  ASSERT_TRUE(phong.base_colour_texture);
  EXPECT_EQ(phong.base_colour_texture->tex_coord, 0u);
  EXPECT_FALSE(phong.base_colour_texture->transform);
  const auto legacy = notes_of(ctx, NoteCode::legacy_shading_model);
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].detail, "FbxPhong parameters mapped to metallic-roughness");

  const Material& arnold = convert(1);
  EXPECT_FLOAT_EQ(arnold.base_colour_factor[0], 0.5f);
  EXPECT_FLOAT_EQ(arnold.base_colour_factor[3], 0.7f);
  EXPECT_EQ(arnold.alpha_mode, AlphaMode::blend);
  EXPECT_TRUE(arnold.unlit);
  EXPECT_EQ(notes_of(ctx, NoteCode::transmission).at(0).detail, "transmission 0.40 drawn as alpha blend");
}

// Blending follows from an enabled opacity map alone; none of the image files exist here. If the
// map is the base colour's own texture, its alpha already does the work and no note is due. The
// notes pile up in one ctx, so the check for none must come before the second material is
// converted.
TEST_F(Materials, OpacityMaps) {
  texture("base.png");
  texture("alpha.png");
  fbx::Material& same = material();
  same.pbr.base_color = textured(0);
  same.pbr.opacity = textured(0);
  fbx::Material& separate = material();
  separate.pbr.base_color = textured(0);
  separate.pbr.opacity = textured(1);
  fbx::Material& disabled = material();
  disabled.pbr.opacity = textured(1, false);
  EXPECT_EQ(convert(0).alpha_mode, AlphaMode::blend);
  EXPECT_TRUE(notes_of(ctx, NoteCode::opacity_map).empty());
  EXPECT_EQ(convert(1).alpha_mode, AlphaMode::blend);
  EXPECT_EQ(notes_of(ctx, NoteCode::opacity_map).at(0).detail,
            "a separate opacity map is not packed; base color alpha is used");
  EXPECT_EQ(convert(2).alpha_mode, AlphaMode::opaque);
}

TEST_F(Materials, OcclusionRoughnessMetalnessArePacked) {
  texture("rough.png");
  texture("gone.png");
  files.add("rough.png", "ROUGH");
  fbx::Material& rough_only = material();
  rough_only.name = "Stone";
  // Roughness comes from a texture and metalness from a number, so the two factors differ:
  // roughness becomes 1 to let the image speak, while metalness keeps 0.25 as its factor.
  rough_only.pbr.roughness = textured(0);
  rough_only.pbr.metalness = value(0.25);
  rough_only.features.roughness_as_glossiness = true;
  fbx::Material& missing = material();
  missing.pbr.roughness = textured(1);
  // The number is the fallback. Since gone.png is not among the files, the material must end up
  // with 0.8 and no texture.
  missing.pbr.roughness.value_vec4.x = 0.8;
  missing.pbr.roughness.has_value = true;

  const Material& stone = convert(0);
  ASSERT_TRUE(stone.metallic_roughness_texture);
  EXPECT_FALSE(stone.occlusion_texture);
  EXPECT_EQ(stone.roughness_factor, 1);
  EXPECT_EQ(stone.metallic_factor, 0.25f);
  const Image& packed = image_of(stone.metallic_roughness_texture);
  // The image is named after the material, which is why this one was renamed from the default
  // "Mat".
  EXPECT_EQ(packed.name, "Stone_ORM");
  EXPECT_EQ(packed.uri, "Stone_ORM");
  EXPECT_EQ(packed.origin, "embedded");
  const auto& pack = std::get<ImageSource::Packed>(packed.source.value);
  // Only the middle slot is filled, as roughness was the one map given. Gloss is not inverted in
  // the bytes, which stay "ROUGH"; it travels as the invert_green flag for whoever does the
  // packing.
  EXPECT_FALSE(pack.sources[0]);
  EXPECT_EQ(text_of(pack.sources[1].value()), "ROUGH");
  EXPECT_FALSE(pack.sources[2]);
  EXPECT_TRUE(pack.invert_green);
  EXPECT_EQ(scene.textures.at(stone.metallic_roughness_texture->texture).wrap_s, kWrapRepeat);
  EXPECT_EQ(notes_of(ctx, NoteCode::orm_packed).size(), 1u);

  const Material& plain = convert(1);
  EXPECT_FALSE(plain.metallic_roughness_texture);
  EXPECT_FLOAT_EQ(plain.roughness_factor, 0.8f);
  // Still one note and one image, both from the first material: a map whose file is missing must
  // not leave an empty pack behind.
  EXPECT_EQ(notes_of(ctx, NoteCode::orm_packed).size(), 1u);
  EXPECT_EQ(scene.images.size(), 1u);
}

TEST_F(Materials, NotesOnWhatIsNotCarried) {
  const struct {
    fbx::ShaderType type;
    // A plain function pointer is enough because the lambdas capture nothing; the helpers they
    // call are free functions.
    void (*set)(fbx::Material&);
    NoteCode code;
    FeatureCategory category;
  } cases[] = {
      {fbx::ShaderType::shaderfx_graph, [](fbx::Material&) {}, NoteCode::shaderfx_graph,
       FeatureCategory::unsupported},
      {fbx::ShaderType::unknown, [](fbx::Material&) {}, NoteCode::legacy_shading_model,
       FeatureCategory::approximated},
      {fbx::ShaderType::osl_standard_surface,
       [](fbx::Material& m) {
         // One property with this prefix is enough to select the note expected for this row.
         fbx::Prop p;
         p.name = "Maya|base";
         m.props.props.push_back(p);
       },
       NoteCode::stingray_pbs, FeatureCategory::approximated},
      {fbx::ShaderType::openpbr_material, [](fbx::Material& m) { m.features.sheen = true; },
       NoteCode::layered_material, FeatureCategory::approximated},
      {fbx::ShaderType::openpbr_material,
       [](fbx::Material& m) { m.pbr.displacement_map = textured(0, false); }, NoteCode::displacement_map,
       FeatureCategory::unsupported},
      {fbx::ShaderType::openpbr_material,
       [](fbx::Material& m) {
         m.pbr.subsurface_factor = value(0.2);
         m.features.pbr = true;
       },
       NoteCode::subsurface, FeatureCategory::unsupported},
  };
  // Stands at index 0 for the displacement row. That row's map is disabled and is still reported,
  // unlike a disabled opacity map, which is ignored.
  texture("displace.png");
  for (const auto& c : cases) {
    fbx::Material& m = material(c.type);
    c.set(m);
    // Notes from earlier rows stay in ctx, so each row is judged by the growth. Exactly one new
    // note also proves that a row sets off no second one.
    const std::size_t before = ctx.notes.size();
    convert(loaded.materials.size() - 1);
    ASSERT_EQ(ctx.notes.size(), before + 1) << static_cast<int>(c.code);
    EXPECT_EQ(ctx.notes.back().code, c.code);
    EXPECT_EQ(ctx.notes.back().category, c.category);
    EXPECT_EQ(ctx.notes.back().subject, "Mat");
  }
}

TEST_F(Materials, TexturesAreMadeOncePerLoadedTexture) {
  fbx::Texture& t = texture("maps/paint.png", "Paint");
  t.has_uv_transform = true;
  t.wrap_v = fbx::WrapMode::clamp;
  files.add("maps/paint.png", "PAINT");
  for (int i = 0; i < 2; ++i) material().pbr.base_color = textured(0);
  // The reference is copied, not bound, because the next conversion adds to scene.materials.
  const auto a = convert(0).base_colour_texture;
  const auto b = convert(1).base_colour_texture;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->texture, b->texture);
  ASSERT_EQ(scene.textures.size(), 1u);
  ASSERT_EQ(scene.images.size(), 1u);
  EXPECT_EQ(scene.textures[0].wrap_s, kWrapRepeat);
  // Wrapping is carried per axis: the clamp set on V arrives here, while U, left alone, repeats.
  EXPECT_EQ(scene.textures[0].wrap_t, 33071u);
  EXPECT_FALSE(scene.textures[0].mag_filter);
  const Image& image = scene.images[0];
  // The image takes its name from the last part of the path, not from the texture's own name,
  // which appears as the subject of the note below.
  EXPECT_EQ(image.name, "paint.png");
  EXPECT_EQ(image.uri, "maps/paint.png");
  EXPECT_EQ(image.origin, "resolved");
  EXPECT_EQ(text_of(*image.source.encoded()), "PAINT");
  const auto notes = notes_of(ctx, NoteCode::fbx_uv_transform);
  // Two materials share the texture, yet the note appears once, because it is tied to making the
  // texture and not to using it.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].subject, "Paint");
  EXPECT_EQ(notes[0].detail, "texture UV transform not carried");
}

TEST_F(Materials, MissingAndEmbeddedTextures) {
  // A Windows path checks that backslashes also separate folders. Only the name is cut down to
  // "Wood.png"; the uri keeps the path as written, and a missing file still yields an image.
  texture("C:\\art\\Wood.png");
  fbx::Texture& embedded = texture("", "Inline");
  static const std::uint8_t kBytes[] = {'I', 'M', 'G'};
  embedded.content = kBytes;
  fbx::Texture& both = texture("given.png");
  both.content = kBytes;
  files.add("given.png", "FILE");
  for (std::uint32_t i = 0; i < 3; ++i) material().pbr.base_color = textured(i);

  const Image& missing = image_of(convert(0).base_colour_texture);
  EXPECT_EQ(missing.name, "Wood.png");
  EXPECT_EQ(missing.uri, "C:\\art\\Wood.png");
  EXPECT_EQ(missing.origin, "missing");
  EXPECT_TRUE(missing.source.is_missing());
  EXPECT_FALSE(missing.udim);

  const Image& inline_image = image_of(convert(1).base_colour_texture);
  EXPECT_EQ(inline_image.name, "Inline");
  EXPECT_EQ(inline_image.uri, std::optional<std::string>(""));
  EXPECT_EQ(inline_image.origin, "embedded");
  EXPECT_EQ(text_of(*inline_image.source.encoded()), "IMG");

  EXPECT_EQ(text_of(*image_of(convert(2).base_colour_texture).source.encoded()), "IMG");
  // Embedded bytes win over a file of the same name, and the file must not even be asked for.
  EXPECT_TRUE(std::find(files.lookups.begin(), files.lookups.end(), "given.png") == files.lookups.end());
}

TEST_F(Materials, TextureFilesAmongTheDependencies) {
  // Matching goes by file name, ignoring folders and letter case, so "maps\\Wood.PNG" finds
  // textures/wood.png. A tile pattern counts only numbered tiles: 1001 to 1003 give 3, and 100x is
  // left out. The bytes are those of 1001, so a set holding just 1002 is not found. Of two equal
  // names the one under a/ wins although it was added second.
  const struct {
    std::vector<std::pair<std::string, std::string>> deps;  // reference, bytes
    std::string relative;
    std::optional<std::string> found;  // bytes
    bool udim;
    std::uint32_t tiles;
  } cases[] = {
      {{{"textures/wood.png", "WOOD"}}, "maps\\Wood.PNG", "WOOD", false, 0},
      {{{"body.1001.png", "T1"}, {"body.1002.png", "T2"}, {"body.1003.png", "T3"}, {"body.100x.png", ""}},
       "body.<UDIM>.png",
       "T1",
       true,
       3},
      {{{"body_1001.png", "T1"}}, "body_1001.png", "T1", true, 1},
      {{{"Body.1002.png", "T2"}}, "body.<UDIM>.png", std::nullopt, false, 0},
      {{{"b/WOOD.png", "B"}, {"a/Wood.png", "A"}}, "wood.png", "A", false, 0},
      {{{"wood.png", "ROLE"}}, "x/wood.png", std::nullopt, false, 0},  // not a texture dependency
  };
  for (const auto& c : cases) {
    loaded = fbx::Scene{};
    files = test::MemoryFiles{};
    // Drops what the context remembers of the previous row's dependencies; otherwise this row
    // could be matched against files that are gone.
    rc.texture_references.reset();
    for (const auto& [reference, bytes] : c.deps)
      files.add(reference, bytes,
                bytes == "ROLE" ? job::DependencyRole::material_library : job::DependencyRole::texture);
    const fbx::Texture& t = texture(c.relative);
    auto r = resolve_texture(rc, t);
    ASSERT_TRUE(r) << c.relative;
    // There are two levels: an error, ruled out above, and an empty optional for a texture that
    // was not found. This must be an ASSERT, as the lines below dereference the inner value.
    ASSERT_EQ(r->has_value(), c.found.has_value()) << c.relative;
    if (!c.found) continue;
    EXPECT_EQ(text_of((*r)->bytes), *c.found) << c.relative;
    EXPECT_EQ((*r)->origin, "resolved");
    EXPECT_EQ((*r)->udim, c.udim) << c.relative;
    EXPECT_EQ((*r)->tiles, c.tiles) << c.relative;
  }
}

TEST_F(Materials, UnreadableTextureFiles) {
  texture("broken.png");
  files.add_unreadable("broken.png");
  fbx::Material& m = material();
  m.pbr.base_color = textured(0);
  // Called directly because the fixture's convert() reports a failure as a test error. A file that
  // exists but cannot be read fails the whole material, while a missing one is tolerated.
  auto failed = convert_material(rc, scene, m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DecodeFailure::corrupt("dependency: read: broken.png is unreadable"));
  EXPECT_TRUE(scene.materials.empty());
  // Packed channels read a failure as no bytes.
  EXPECT_FALSE(texture_bytes(rc, &loaded.textures[0]));
  EXPECT_FALSE(texture_bytes(rc, nullptr));

  // Raw names that are not UTF-8 are not tried; the text forms are.
  fbx::Texture& raw = texture("");
  // The byte 0xFF cannot occur in valid UTF-8, so this raw name has no text form.
  static const std::uint8_t kRaw[] = {'a', 0xFF, '.', 'p', 'n', 'g'};
  raw.raw_relative_filename = kRaw;
  raw.filename = "a\xEF\xBF\xBD.png";
  files.add("a\xEF\xBF\xBD.png", "OK");
  // Forgets the lookups for broken.png, so that the list compared below holds just those made for
  // this texture.
  files.lookups.clear();
  auto found = resolve_texture(rc, raw);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(files.lookups, std::vector<std::string>{"a\xEF\xBF\xBD.png"});
}

}  // namespace
}  // namespace rovuvirod::scene::fbx_in

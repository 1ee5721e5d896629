/*
 * Checks how adapt_materials rewrites a scene's materials in place and how
 * complete_render_geometry fills in the vertex data that materials need. Each test builds a small
 * scene, runs one of the two passes with a fresh context, then compares the changed scene and the
 * notes left in the context. Notes are part of the expected result, down to their wording and the
 * cases that must leave none.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render_profile.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::render_profile {
namespace {

using job::NoteCode;

TextureRef ref(Index texture, std::uint32_t uv = 0, std::optional<UvTransform> t = std::nullopt) {
  return TextureRef{.texture = texture, .tex_coord = uv, .transform = t};
}

// The material sits at index 0 and the box refers to it, so tests read their result from
// s.materials[0]. The colours are plain white: their presence is what makes the material
// vertex-coloured.
Scene one_material(Material m, bool coloured = false) {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  s.meshes[0].primitives[0].material = 0;
  if (coloured) s.meshes[0].primitives[0].colours = std::vector<Vec4f>(8, Vec4f{1, 1, 1, 1});
  s.materials.push_back(std::move(m));
  for (int i = 0; i < 4; ++i)
    s.textures.push_back(
        {.image = 0, .mag_filter = 9728, .min_filter = {}, .wrap_s = 33071, .wrap_t = 10497});
  s.images.push_back({});
  return s;
}

std::vector<std::string> details(const job::ConversionContext& ctx) {
  std::vector<std::string> out;
  for (const auto& n : ctx.notes) out.push_back(n.detail.value_or(""));
  return out;
}

TEST(RenderProfile, IorFoldsIntoSpecular) {
  struct Case {
    std::optional<float> ior;
    std::optional<Specular> specular;
    std::optional<Vec3f> colour;  // none: no specular group afterwards
  };
  const float f0 = 1.0f / 9.0f;  // ((2 - 1) / (2 + 1))^2
  // An IOR scales the specular colour by f0 / 0.04, where 0.04 = ((1.5 - 1) / (1.5 + 1))^2. At 2
  // that is 0.1111 / 0.04 = 2.78 per channel. At or very near 1.5, and for NaN or infinity, no
  // specular group appears. For 0.5 the bare formula would square the sign away and give 1/9
  // again, but the expected colour is 0.
  const Case cases[] = {{1.5f, std::nullopt, std::nullopt},
                        {1.5000005f, std::nullopt, std::nullopt},
                        {NAN, std::nullopt, std::nullopt},
                        {INFINITY, std::nullopt, std::nullopt},
                        {2.0f, std::nullopt, Vec3f{f0 / 0.04f, f0 / 0.04f, f0 / 0.04f}},
                        {0.5f, std::nullopt, Vec3f{0, 0, 0}},
                        {2.0f, Specular{.factor = 0.5f, .colour_factor = {0.04f, 0.04f, 0.04f}},
                         Vec3f{0.04f * f0 / 0.04f, 0.04f * f0 / 0.04f, 0.04f * f0 / 0.04f}}};
  for (const Case& c : cases) {
    Scene s = one_material({.ior = c.ior, .specular = c.specular});
    job::ConversionContext ctx;
    adapt_materials(ctx, s);
    const Material& m = s.materials[0];
    EXPECT_FALSE(m.ior.has_value());
    ASSERT_EQ(m.specular.has_value(), c.colour.has_value()) << c.ior.value_or(0);
    if (c.colour) {
      for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(m.specular->colour_factor[i], (*c.colour)[i]);
      // An existing factor survives the fold; a group created by it starts at 1.
      EXPECT_EQ(m.specular->factor, c.specular ? 0.5f : 1.0f);
    }
    EXPECT_TRUE(ctx.notes.empty());  // grey results: no tint text
  }
}

TEST(RenderProfile, PropertyTextsInRuleOrder) {
  Material m;
  m.name = "skin";
  m.specular = Specular{.colour_factor = {1, 0.5f, 0}, .colour_texture = ref(3)};
  m.sheen = Sheen{.roughness_factor = NAN};
  m.occlusion_texture = ref(0);
  m.occlusion_strength = 0.5f;
  m.normal_texture = ref(0);
  m.normal_scale = 2;
  m.emissive_texture = ref(0);
  m.emissive_factor = {0.2f, NAN, 0.7f};
  Scene s = one_material(m);
  job::ConversionContext ctx;
  adapt_materials(ctx, s);
  const Material& out = s.materials[0];
  // The tint turns into a grey of 0.5, the mean of 1, 0.5 and 0.
  EXPECT_EQ(out.specular->colour_factor, (Vec3f{0.5f, 0.5f, 0.5f}));
  EXPECT_FALSE(out.specular->colour_texture.has_value());
  EXPECT_EQ(out.sheen->roughness_factor, 0);
  // The emissive colour goes to its largest channel, 0.7, instead of the mean, and the NaN does
  // not spread.
  EXPECT_EQ(out.emissive_factor, (Vec3f{0.7f, 0.7f, 0.7f}));
  // All six changes to the material share one note, so the order of the texts inside it matters.
  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, NoteCode::material_property_baked);
  EXPECT_EQ(ctx.notes[0].subject, "skin");
  EXPECT_EQ(ctx.notes[0].detail,
            "specular color tint, specular color texture, sheen roughness, occlusion strength, normal scale, "
            "tinted emissive factor with a texture");
}

TEST(RenderProfile, LeadTextureUnifiesUvSetsAndTransforms) {
  const UvTransform turned{.offset = {0.5f, 0}, .rotation = 1, .scale = {2, 2}, .tex_coord = {}};
  struct Case {
    const char* name;
    Material material;
    bool coloured;
    std::uint32_t set;
    std::optional<UvTransform> transform;
    std::vector<std::string> notes;
  };
  const std::string set_note = "every texture reads the lead texture's UV set (0 or 1)";
  const std::string transform_note = "every texture takes the lead texture's UV transform";
  UvTransform unrotated = turned;
  unrotated.rotation = 0;
  // The base colour texture leads in each case that has textures. Set 3 is not allowed and becomes
  // 0, which also moves the normal map from 1 to 0. In override_wins the transform's own tex_coord
  // beats the reference's 0, and the normal map already reads set 1, so no note is due. An
  // identity transform counts as none: it removes the normal map's transform with a note, but is
  // dropped silently when nothing else changes. On a vertex-coloured material the rotation becomes
  // 0.
  const Case cases[] = {
      {"lead_set_3",
       {.base_colour_texture = ref(0, 3), .normal_texture = ref(1, 1)},
       false,
       0,
       std::nullopt,
       {set_note}},
      {"override_wins",
       {.base_colour_texture = ref(0, 0, UvTransform{.tex_coord = 1}), .normal_texture = ref(1, 1)},
       false,
       1,
       std::nullopt,
       {}},
      {"identity_lead_drops_others",
       {.base_colour_texture = ref(0, 0, UvTransform{}), .normal_texture = ref(1, 0, turned)},
       false,
       0,
       std::nullopt,
       {transform_note}},
      {"identity_everywhere",
       {.base_colour_texture = ref(0, 0, UvTransform{}), .normal_texture = ref(1)},
       false,
       0,
       std::nullopt,
       {}},
      {"lead_transform_spreads",
       {.base_colour_texture = ref(0, 0, turned), .normal_texture = ref(1)},
       false,
       0,
       turned,
       {transform_note}},
      {"coloured_lead_rotation_zero",
       {.base_colour_texture = ref(0, 0, turned)},
       true,
       0,
       unrotated,
       {transform_note}},
      {"no_textures", {}, false, 0, std::nullopt, {}}};
  for (const Case& c : cases) {
    Scene s = one_material(c.material, c.coloured);
    job::ConversionContext ctx;
    adapt_materials(ctx, s);
    std::vector<std::string> notes;
    // Notes on baked properties are left out, so a case lists just its UV-set and transform notes.
    for (const auto& n : ctx.notes)
      if (n.code != NoteCode::material_property_baked) notes.push_back(n.detail.value_or(""));
    EXPECT_EQ(notes, c.notes) << c.name;
    for (const MaterialTextureUse& use : material_texture_refs(s.materials[0])) {
      EXPECT_EQ(use.ref.tex_coord, c.set) << c.name;
      ASSERT_EQ(use.ref.transform.has_value(), c.transform.has_value()) << c.name;
      if (c.transform) {
        EXPECT_EQ(use.ref.transform->offset, c.transform->offset);
        EXPECT_EQ(use.ref.transform->rotation, c.transform->rotation);
        // The chosen set is stored in the reference itself, so no override may remain to
        // contradict it.
        EXPECT_FALSE(use.ref.transform->tex_coord.has_value());
      }
    }
  }
}

TEST(RenderProfile, VertexColouredMaterialsShedExtrasAndResetSamplers) {
  // Texture 2 is used twice: after the emissive use is dropped, the clearcoat texture still refers
  // to it. Texture 3 is used only by parts that get removed.
  Material m{.base_colour_texture = ref(1), .emissive_texture = ref(2)};
  m.sheen = Sheen{.colour_texture = ref(3)};
  m.clearcoat = Clearcoat{.texture = ref(2), .normal_texture = ref(3)};
  Scene s = one_material(m, true);
  // The same material on an uncoloured primitive still counts as coloured.
  s.meshes[0].primitives.push_back(test::box_primitive({0, 0, 0}, {1, 1, 1}));
  s.meshes[0].primitives[1].material = 0;
  job::ConversionContext ctx;
  adapt_materials(ctx, s);
  const Material& out = s.materials[0];
  EXPECT_FALSE(out.sheen.has_value());
  EXPECT_FALSE(out.clearcoat->normal_texture.has_value());
  EXPECT_FALSE(out.emissive_texture.has_value());
  // Textures 1 and 2 are gathered and reset; 0 and 3 keep their samplers.
  for (Index t : {1u, 2u}) {
    EXPECT_EQ(s.textures[t].wrap_s, kWrapRepeat);
    EXPECT_FALSE(s.textures[t].mag_filter.has_value());
  }
  // Both uses of texture 3 are gone by the time samplers are gathered, so shedding has to come
  // first.
  EXPECT_EQ(s.textures[3].wrap_s, 33071u);
  EXPECT_THAT(details(ctx),
              ::testing::ElementsAre(
                  "sheen with vertex colors, clearcoat normal with vertex colors, emissive texture "
                  "with vertex colors",
                  "samplers of vertex-colored materials reset to repeat and trilinear"));
}

TEST(RenderProfile, RenderGeometryCompletion) {
  Scene s;
  // 0: no material: flat normals only. 1: normal map read through UV set 1:
  // normals, two zero UV sets, tangents. 2: unlit without normal map: left
  // alone. 3: unlit with a normal map: normals and tangents. 4: points, which
  // keep only positions and colours.
  s.materials.push_back({.normal_texture = ref(0, 1)});
  s.materials.push_back({.unlit = true});
  s.materials.push_back({.normal_texture = ref(0), .unlit = true});
  s.textures.push_back({});
  s.images.push_back({});
  Mesh mesh;
  // A triangle in the yz plane (normal along +x) and a degenerate one.
  Primitive p = test::triangle_primitive({0, 0, 0}, {0, 1, 0}, {0, 0, 1});
  p.positions.push_back({0, 0, 0});
  p.positions.push_back({1, 1, 1});
  // Flat shading needs a vertex for each corner, so the 5 positions become 6 where normals are
  // added. The repeated index 4 makes the second triangle degenerate.
  p.indices = {0, 1, 2, 3, 4, 4};
  for (int i = 0; i < 4; ++i) {
    mesh.primitives.push_back(p);
    if (i > 0) mesh.primitives.back().material = i - 1;
  }
  Primitive points = test::points_primitive({{0, 0, 0}});
  points.material = 0;
  // The points start with normals, tangents and UVs, so their absence afterwards shows that the
  // pass removed them.
  points.normals = {{0, 1, 0}};
  points.tangents = {{1, 0, 0, 1}};
  points.uv_sets = {{{0.5f, 0.5f}}};
  points.colours = {{1, 0, 0, 1}};
  mesh.primitives.push_back(points);
  s.meshes.push_back(mesh);
  job::ConversionContext ctx;
  complete_render_geometry(ctx, s);
  const auto& prims = s.meshes[0].primitives;

  const Primitive& plain = prims[0];
  ASSERT_TRUE(plain.normals.has_value());
  EXPECT_EQ(plain.positions.size(), 6u);
  EXPECT_EQ(plain.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // The edges (0, 1, 0) and (0, 0, 1) have the cross product (1, 0, 0); a triangle without area
  // falls back to +y.
  EXPECT_EQ((*plain.normals)[0], (Vec3f{1, 0, 0}));
  EXPECT_EQ((*plain.normals)[5], (Vec3f{0, 1, 0}));  // degenerate
  EXPECT_TRUE(plain.uv_sets.empty());
  EXPECT_FALSE(plain.tangents.has_value());

  const Primitive& mapped = prims[1];
  ASSERT_EQ(mapped.uv_sets.size(), 2u);
  // The map reads set 1, so set 0 must exist as well. The zeros cover the 6 expanded vertices, and
  // since equal UVs give no direction, the tangents come from the normals.
  EXPECT_EQ(mapped.uv_sets[1], std::vector<Vec2f>(6, Vec2f{0, 0}));
  ASSERT_TRUE(mapped.tangents.has_value());
  EXPECT_EQ((*mapped.tangents)[0], (Vec4f{0, 1, 0, 1}));  // |n.x| >= 0.9: from the y axis
  EXPECT_EQ((*mapped.tangents)[5], (Vec4f{1, 0, 0, 1}));  // n = (0, 1, 0): from the x axis

  EXPECT_FALSE(prims[2].normals.has_value());
  EXPECT_EQ(prims[2].positions.size(), 5u);
  EXPECT_TRUE(prims[3].normals.has_value());
  EXPECT_TRUE(prims[3].tangents.has_value());
  EXPECT_FALSE(prims[4].normals.has_value());
  EXPECT_FALSE(prims[4].tangents.has_value());
  EXPECT_TRUE(prims[4].uv_sets.empty());
  EXPECT_EQ(prims[4].colours, points.colours);
  // Without texture coordinates no texture of its material can be read: the
  // points draw an untextured copy of it.
  ASSERT_EQ(s.materials.size(), 4u);
  EXPECT_EQ(prims[4].material, 3u);
  EXPECT_TRUE(material_texture_refs(s.materials[3]).empty());
  // Primitive 1 still draws with material 0, so the original keeps its normal map and the stripped
  // copy goes to index 3, behind the three existing materials.
  EXPECT_TRUE(s.materials[0].normal_texture.has_value());

  ASSERT_EQ(ctx.notes.size(), 1u);
  EXPECT_EQ(ctx.notes[0].code, NoteCode::render_flat_normals);
  // The single note stands for primitives 0, 1 and 3, which were given flat normals; the tally
  // holds the count.
  EXPECT_EQ(ctx.tallies.at({job::FeatureCategory::synthesized, NoteCode::render_flat_normals}), 3u);
}

}  // namespace
}  // namespace rovuvirod::scene::render_profile

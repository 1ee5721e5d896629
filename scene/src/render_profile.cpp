/*
 * Rewrites a scene in place to fit the render helper and records notes on the context for parts it
 * approximates or synthesizes. adapt_materials folds IOR into specular, flattens factors, drops
 * some textures of vertex-coloured materials and only then unifies UVs over the textures that are
 * left. complete_render_geometry strips point primitives down and gives the others the normals, UV
 * sets and tangents their material calls for. Both use a primitive's material index directly, so
 * it must lie inside scene.materials.
 */
#include "render_profile.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "reduce/reduce.h"

namespace rovuvirod::scene::render_profile {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// The profile's own order for choosing a material's lead texture.
std::vector<TextureRef*> profile_refs(Material& m) {
  // The pointers lead into the material's own slots, so unify_uvs edits the material through them.
  // The first filled slot is the lead.
  std::vector<TextureRef*> refs;
  for (std::optional<TextureRef>* slot : texture_slots(m))
    if (*slot) refs.push_back(&**slot);
  return refs;
}

// Turns IOR into a scale on the specular colour: reflectance at normal incidence is ((i - 1) / (i
// + 1)) squared, and 1.5 gives 0.04, the neutral value. IOR 2 gives 0.111, a factor of about 2.78.
// Values below 1 count as 1 and give 0. The IOR is cleared even when it is NaN or infinite and
// nothing is folded.
void fold_ior(Material& m) {
  const std::optional<float> ior = m.ior;
  m.ior.reset();
  if (!ior || !std::isfinite(*ior) || std::fabs(*ior - 1.5f) < 1e-6f) return;
  const float i = std::max(*ior, 1.0f);
  const float f0 = ((i - 1) / (i + 1)) * ((i - 1) / (i + 1));
  if (!m.specular) {
    m.specular = Specular{.factor = 1.0f, .colour_factor = {f0 / 0.04f, f0 / 0.04f, f0 / 0.04f}};
  } else {
    for (float& c : m.specular->colour_factor) c = c * f0 / 0.04f;
  }
}

// The texts of one material are joined into a single note, while each UV flag raises a note of its
// own.
struct MaterialChanges {
  std::vector<std::string> texts;
  bool uv_set = false;
  bool uv_transform = false;
};

void unify_uvs(Material& m, bool vertex_coloured, MaterialChanges& changes) {
  const std::vector<TextureRef*> refs = profile_refs(m);
  if (refs.empty()) return;
  const TextureRef lead = *refs.front();
  std::uint32_t set = lead.effective_uv_set();
  // A lead on set 3 moves to set 0. The loop below compares the lead too, so this move alone
  // raises the uv_set flag.
  if (set >= 2) set = 0;
  const bool lead_has = lead.transform && !lead.transform->is_identity();
  UvTransform unified;
  if (lead_has) {
    unified.offset = lead.transform->offset;
    // Vertex-coloured materials lose the rotation. The lead's own rotation then differs from the
    // unified one, so the loss is flagged as a transform change.
    unified.rotation = vertex_coloured ? 0.0f : lead.transform->rotation;
    unified.scale = lead.transform->scale;
  }
  for (TextureRef* ref : refs) {
    if (ref->effective_uv_set() != set) changes.uv_set = true;
    const auto& t = ref->transform;
    if (lead_has) {
      if (!t || t->is_identity() || t->offset != unified.offset || t->rotation != unified.rotation ||
          t->scale != unified.scale)
        changes.uv_transform = true;
    } else if (t && !t->is_identity()) {
      changes.uv_transform = true;
    }
    // Both writes come after the comparisons, since they overwrite what was compared. When the
    // lead has no transform or an identity one, every ref loses its transform.
    ref->tex_coord = set;
    ref->transform = lead_has ? std::optional<UvTransform>(unified) : std::nullopt;
  }
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace

void adapt_materials(job::ConversionContext& ctx, Scene& scene) {
  // One coloured primitive marks the whole material, so uncoloured primitives that share it get
  // the same restrictions.
  std::vector<std::uint8_t> vertex_coloured(scene.materials.size(), 0);
  for (const Mesh& mesh : scene.meshes)
    for (const Primitive& p : mesh.primitives)
      if (p.colours && p.material) vertex_coloured[*p.material] = 1;

  std::vector<Index> gathered;
  for (std::size_t i = 0; i < scene.materials.size(); ++i) {
    Material& m = scene.materials[i];
    MaterialChanges changes;
    auto& texts = changes.texts;
    fold_ior(m);
    if (m.specular) {
      Vec3f& c = m.specular->colour_factor;
      // The mean replaces a tint: (1, 0.5, 0) becomes 0.5 in each channel. fold_ior has already
      // run, so its scale is part of the mean.
      const float mean = (c[0] + c[1] + c[2]) / 3;
      if (std::any_of(c.begin(), c.end(), [&](float v) { return std::fabs(v - mean) > 1e-6f; })) {
        c = {mean, mean, mean};
        texts.push_back("specular color tint");
      }
      if (m.specular->colour_texture) {
        m.specular->colour_texture.reset();
        texts.push_back("specular color texture");
      }
    }
    if (m.sheen && (m.sheen->roughness_factor != 0 || m.sheen->roughness_texture)) {
      m.sheen->roughness_factor = 0;
      m.sheen->roughness_texture.reset();
      texts.push_back("sheen roughness");
    }
    if (m.occlusion_texture && m.occlusion_strength != 1.0f) {
      m.occlusion_strength = 1.0f;
      texts.push_back("occlusion strength");
    }
    if (m.normal_texture && m.normal_scale != 1.0f) {
      m.normal_scale = 1.0f;
      texts.push_back("normal scale");
    }
    if (m.emissive_texture) {
      // The largest component becomes the grey level: (0.2, 0.8, 0.1) gives 0.8. A NaN or negative
      // component never equals g, which is at least 0, so it forces the rewrite as well.
      float g = 0;
      for (const float c : m.emissive_factor)
        if (c > g) g = c;  // NaN never compares greater
      if (!std::all_of(m.emissive_factor.begin(), m.emissive_factor.end(), [&](float c) { return c == g; })) {
        m.emissive_factor = {g, g, g};
        texts.push_back("tinted emissive factor with a texture");
      }
    }
    if (vertex_coloured[i]) {
      if (m.sheen) {
        m.sheen.reset();
        texts.push_back("sheen with vertex colors");
      }
      if (m.clearcoat && m.clearcoat->normal_texture) {
        m.clearcoat->normal_texture.reset();
        texts.push_back("clearcoat normal with vertex colors");
      }
      if (m.emissive_texture) {
        m.emissive_texture.reset();
        texts.push_back("emissive texture with vertex colors");
      }
      // Gathered after the removals above, so a texture used only by a dropped slot keeps its
      // sampler. Wrap and filter settings sit on the texture, so other materials that use a
      // gathered one see the reset too.
      for (const MaterialTextureUse& use : material_texture_refs(m)) gathered.push_back(use.ref.texture);
    }
    // Has to follow the removals, or a texture about to be dropped could become the lead and set
    // the UVs of the others.
    unify_uvs(m, vertex_coloured[i] != 0, changes);

    const std::optional<std::string_view> subject =
        m.name ? std::optional<std::string_view>(*m.name) : std::nullopt;
    if (changes.uv_set)
      ctx.add_note(FeatureCategory::approximated, NoteCode::texcoord_unified, subject,
                   "every texture reads the lead texture's UV set (0 or 1)");
    if (changes.uv_transform)
      ctx.add_note(FeatureCategory::approximated, NoteCode::uv_transform_unified, subject,
                   "every texture takes the lead texture's UV transform");
    if (!texts.empty())
      ctx.add_note(FeatureCategory::approximated, NoteCode::material_property_baked, subject, joined(texts));
  }

  bool reset = false;
  for (const Index t : gathered) {
    if (t >= scene.textures.size()) continue;
    Texture& tex = scene.textures[t];
    // A texture gathered twice is already at these settings the second time and is passed over.
    if (tex.wrap_s == kWrapRepeat && tex.wrap_t == kWrapRepeat && !tex.mag_filter && !tex.min_filter)
      continue;
    tex.wrap_s = tex.wrap_t = kWrapRepeat;
    tex.mag_filter.reset();
    tex.min_filter.reset();
    reset = true;
  }
  if (reset)
    ctx.add_note(FeatureCategory::approximated, NoteCode::material_property_baked, std::nullopt,
                 "samplers of vertex-colored materials reset to repeat and trilinear");
}

namespace {

// A copy of the material without its textures.
Material untextured(Material m) {
  // The parameter is a copy, so clearing its slots leaves the scene's material untouched.
  for (std::optional<TextureRef>* slot : texture_slots(m)) slot->reset();
  return m;
}

}  // namespace

void complete_render_geometry(job::ConversionContext& ctx, Scene& scene) {
  std::uint64_t flat = 0;
  // Per material, the untextured copy its points use.
  std::vector<OptIndex> for_points(scene.materials.size());
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives) {
      if (p.points) {
        // The helper draws points from positions and colours alone, so no
        // texture of theirs can be read.
        p.normals.reset();
        p.tangents.reset();
        p.uv_sets.clear();
        if (p.material && !material_texture_refs(scene.materials[*p.material]).empty()) {
          OptIndex& copy = for_points[*p.material];
          if (!copy) {
            // The size before the push is the index of the new copy: with four materials the copy
            // is number 4. Later point primitives of the same material reuse it, while triangles
            // keep the textured one.
            copy = scene.materials.size();
            scene.materials.push_back(untextured(scene.materials[*p.material]));
          }
          p.material = copy;
        }
        continue;
      }
      bool tangents = false, unlit = false;
      std::uint32_t uv_needed = 0;
      if (p.material) {
        const Material& m = scene.materials[*p.material];
        tangents = m.normal_texture || (m.clearcoat && m.clearcoat->normal_texture);
        unlit = m.unlit;
        for (const MaterialTextureUse& use : material_texture_refs(m))
          uv_needed = std::max(uv_needed, use.ref.effective_uv_set() + 1);
        // A texture on set 1 needs two sets, and a higher one still asks for two. Sets missing up
        // to this count are filled with (0, 0).
        uv_needed = std::min<std::uint32_t>(uv_needed, 2);
      }
      // Only an unlit primitive without a normal map may stay without normals; a normal map needs
      // them for its tangents.
      if (!(unlit && !tangents) && !p.normals) {
        const std::vector<std::uint32_t> corners = std::move(p.indices);
        p.indices.clear();
        reduce::expand_by_indices(p, corners);
        p.normals = reduce::flat_normals(p.positions);
        // Each corner now has its own vertex, so the indices simply count up from 0.
        p.indices.resize(p.positions.size());
        std::iota(p.indices.begin(), p.indices.end(), 0u);
        ++flat;
      }
      while (p.uv_sets.size() < uv_needed) p.uv_sets.emplace_back(p.positions.size(), Vec2f{0, 0});
      // Normals exist here whenever tangents is true, because the branch above made any that were
      // missing. These tangents follow from the normal alone and take no account of the UV
      // direction.
      if (tangents && !p.tangents && p.normals) {
        std::vector<Vec4f> out;
        out.reserve(p.normals->size());
        for (const Vec3f& nf : *p.normals) out.push_back(reduce::tangent_from_normal(nf));
        p.tangents = std::move(out);
      }
    }
  if (flat > 0)
    ctx.add_note(FeatureCategory::synthesized, NoteCode::render_flat_normals, std::nullopt,
                 "flat normals for the render helper, as glTF draws a primitive without them", flat);
}

}  // namespace rovuvirod::scene::render_profile

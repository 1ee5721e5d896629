// The render helper's profile: material and geometry rules that make a scene
// fit what the render helper draws (one UV set and transform per material,
// no IOR, grey specular, untinted emissive textures, repeat samplers for
// vertex-coloured materials; normals, UV sets and tangents for "render").
#pragma once

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::render_profile {

// The material rules and the sampler reset, for every recipe.
void adapt_materials(job::ConversionContext& ctx, Scene& scene);
// Flat normals, missing UV sets and tangents, for the "render" recipe.
void complete_render_geometry(job::ConversionContext& ctx, Scene& scene);

}  // namespace rovuvirod::scene::render_profile

/*
 * Maps note codes, features and categories to their text, and note codes to the feature they count
 * towards. All of it is lookup in constant tables indexed by the enum's number, so the tables and
 * the enums must keep the same order. A code goes through feature_of to a feature and from there
 * through name to the feature's text; feature_from_name goes the other way by searching the same
 * table. There is no mutable state and no order of calls to keep.
 */
#include "rovuvirod/scene/notes.h"

#include <array>

namespace rovuvirod::scene::job {
namespace {

// Marks a code without a feature. It shares the uint8_t range with real feature numbers, so it
// works as long as no feature reaches 255; the highest number in the name table below is 46.
inline constexpr uint8_t kLogOnly = 0xFF;

// Generated once from the vocabulary tables; keep the order: codes travel as numbers.
inline constexpr std::array<std::string_view, kNoteCodeCount> kNoteCodeNames = {
    "animation_path",
    "animation_resampled",
    "blend_shape_inbetween",
    "clip_dropped",
    "collision_helper",
    "curves",
    "degenerate_face",
    "displacement_map",
    "exclusions_skipped",
    "carried_report_ignored",
    "splat_placements_baked",
    "draw_call_budget_unmet",
    "extra_skin_deformer",
    "fbx_uv_transform",
    "file_budget_textures",
    "frame_rate",
    "hidden_node",
    "inactive_prim",
    "instance_custom_attribute",
    "instances_expanded",
    "invisible_prim",
    "khr_lights_punctual",
    "khr_materials_anisotropy",
    "khr_materials_diffuse_transmission",
    "khr_materials_dispersion",
    "khr_materials_iridescence",
    "khr_materials_pbrspecularglossiness",
    "khr_materials_transmission",
    "khr_materials_variants",
    "khr_materials_volume",
    "khr_texture_basisu",
    "layered_material",
    "legacy_shading_model",
    "light",
    "line_primitive",
    "locator",
    "lod_level",
    "material_extension",
    "material_property_baked",
    "materialx",
    "morph_normals_dropped",
    "morph_targets_dropped",
    "non_default_scene",
    "non_finite_dropped",
    "normals",
    "nurbs_surface",
    "opacity_map",
    "orm_packed",
    "outside_default_scene",
    "point_budget_unmet",
    "point_or_line_faces",
    "points_decimated",
    "posed_at_t0",
    "render_flat_normals",
    "shaderfx_graph",
    "skeleton_bones",
    "skin_influences",
    "socket_helper",
    "splat_non_finite_dropped",
    "splat_rotation_normalized",
    "splat_sh_degree",
    "splat_sh_non_finite",
    "splat_value_clamped",
    "splats_decimated",
    "splats_pruned",
    "spz_extensions",
    "stingray_pbs",
    "stl_colour_ignored",
    "stl_count_recomputed",
    "stl_truncated",
    "subdivision",
    "subsurface",
    "tet_mesh",
    "texcoord_unified",
    "transmission",
    "triangle_budget_unmet",
    "triangles_simplified",
    "usd_camera_fstop",
    "usd_composition_cycle",
    "usd_composition_error",
    "usd_degenerate_faces",
    "usd_implicit_gprim",
    "usd_instanced_skin",
    "usd_instancer_depth",
    "usd_instancer_invalid",
    "usd_invalid_topology",
    "usd_material_unmapped",
    "usd_missing_layer",
    "usd_missing_mtlx",
    "usd_normal_scale_bias",
    "usd_point_widths",
    "usd_points_animation",
    "usd_polygon_fan",
    "usd_primvar_invalid",
    "usd_purpose_fallback",
    "usd_purpose_guide",
    "usd_purpose_proxy",
    "usd_refused_path",
    "usd_shear",
    "usd_skel_invalid",
    "usd_skel_unbound",
    "usd_specular_workflow",
    "usd_text_nesting",
    "usd_texture_channel",
    "usd_texture_colour_space",
    "usd_texture_scale_bias",
    "usd_units_assumed",
    "usd_up_axis_invalid",
    "usd_uv_missing",
    "usd_volume",
    "uv_set",
    "uv_transform_unified",
    "vertex_colour_unlit",
    "obj_missing_mtl",
    "obj_unreadable_faces",
};
// The position of a name is its feature number, which kFeatureOfCode writes as a plain integer, so
// inserting or moving a name here silently shifts what those integers mean. A new name belongs at
// the end, with the enum and kFeatureCount changed to match. If the count grows without a name,
// the array still compiles and the last entry is an empty string. Numbers 13, 14, 40 and 46 are
// used by no note code; downscaled and dropped textures and generated tangents are counted in
// ConversionContext::feature_tallies instead.
inline constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "lod_sibling",
    "collision_helper",
    "socket_helper",
    "usd_purpose_guide",
    "usd_purpose_proxy",
    "inactive_prim",
    "invisible_prim",
    "hidden_node",
    "non_default_scene",
    "triangles_simplified",
    "points_decimated",
    "splats_decimated",
    "sh_degree_reduced",
    "texture_downscaled",
    "texture_dropped",
    "animation_resampled",
    "skin_influences_reduced",
    "morph_targets_dropped",
    "morph_normals_dropped",
    "animation_clip_dropped",
    "transmission",
    "material_variants",
    "legacy_shading",
    "material_unmapped",
    "opacity_map_dropped",
    "uv_transform_dropped",
    "uv_set_dropped",
    "vertex_colour_unlit",
    "shear_dropped",
    "invalid_data",
    "skinning_dropped",
    "animation_channel_dropped",
    "iridescence",
    "dispersion",
    "subsurface",
    "displacement",
    "texture_basisu",
    "volume",
    "nurbs_surface",
    "subdivision_surface",
    "procedural",
    "unsupported_geometry",
    "missing_dependency",
    "light",
    "bones",
    "normals",
    "tangents",
};
// Feature number of each note code, kLogOnly for the codes that count in no list.
inline constexpr std::array<uint8_t, kNoteCodeCount> kFeatureOfCode = {
    31,        // animation_path
    15,        // animation_resampled
    17,        // blend_shape_inbetween
    19,        // clip_dropped
    1,         // collision_helper
    41,        // curves
    kLogOnly,  // degenerate_face
    35,        // displacement_map
    kLogOnly,  // exclusions_skipped
    kLogOnly,  // carried_report_ignored
    kLogOnly,  // splat_placements_baked
    kLogOnly,  // draw_call_budget_unmet
    30,        // extra_skin_deformer
    25,        // fbx_uv_transform
    kLogOnly,  // file_budget_textures
    15,        // frame_rate
    7,         // hidden_node
    5,         // inactive_prim
    kLogOnly,  // instance_custom_attribute
    kLogOnly,  // instances_expanded
    6,         // invisible_prim
    43,        // khr_lights_punctual
    23,        // khr_materials_anisotropy
    23,        // khr_materials_diffuse_transmission
    33,        // khr_materials_dispersion
    32,        // khr_materials_iridescence
    22,        // khr_materials_pbrspecularglossiness
    20,        // khr_materials_transmission
    21,        // khr_materials_variants
    37,        // khr_materials_volume
    36,        // khr_texture_basisu
    23,        // layered_material
    22,        // legacy_shading_model
    43,        // light
    41,        // line_primitive
    kLogOnly,  // locator
    0,         // lod_level
    23,        // material_extension
    23,        // material_property_baked
    23,        // materialx
    18,        // morph_normals_dropped
    17,        // morph_targets_dropped
    8,         // non_default_scene
    29,        // non_finite_dropped
    45,        // normals
    38,        // nurbs_surface
    24,        // opacity_map
    kLogOnly,  // orm_packed
    8,         // outside_default_scene
    kLogOnly,  // point_budget_unmet
    41,        // point_or_line_faces
    10,        // points_decimated
    kLogOnly,  // posed_at_t0
    kLogOnly,  // render_flat_normals
    23,        // shaderfx_graph
    44,        // skeleton_bones
    16,        // skin_influences
    2,         // socket_helper
    29,        // splat_non_finite_dropped
    29,        // splat_rotation_normalized
    12,        // splat_sh_degree
    29,        // splat_sh_non_finite
    29,        // splat_value_clamped
    11,        // splats_decimated
    11,        // splats_pruned
    29,        // spz_extensions
    23,        // stingray_pbs
    23,        // stl_colour_ignored
    kLogOnly,  // stl_count_recomputed
    29,        // stl_truncated
    39,        // subdivision
    34,        // subsurface
    41,        // tet_mesh
    26,        // texcoord_unified
    20,        // transmission
    kLogOnly,  // triangle_budget_unmet
    9,         // triangles_simplified
    kLogOnly,  // usd_camera_fstop
    29,        // usd_composition_cycle
    29,        // usd_composition_error
    kLogOnly,  // usd_degenerate_faces
    kLogOnly,  // usd_implicit_gprim
    30,        // usd_instanced_skin
    29,        // usd_instancer_depth
    29,        // usd_instancer_invalid
    29,        // usd_invalid_topology
    23,        // usd_material_unmapped
    42,        // usd_missing_layer
    42,        // usd_missing_mtlx
    23,        // usd_normal_scale_bias
    41,        // usd_point_widths
    31,        // usd_points_animation
    29,        // usd_polygon_fan
    29,        // usd_primvar_invalid
    4,         // usd_purpose_fallback
    3,         // usd_purpose_guide
    4,         // usd_purpose_proxy
    42,        // usd_refused_path
    28,        // usd_shear
    30,        // usd_skel_invalid
    30,        // usd_skel_unbound
    22,        // usd_specular_workflow
    29,        // usd_text_nesting
    23,        // usd_texture_channel
    23,        // usd_texture_colour_space
    23,        // usd_texture_scale_bias
    kLogOnly,  // usd_units_assumed
    kLogOnly,  // usd_up_axis_invalid
    29,        // usd_uv_missing
    37,        // usd_volume
    26,        // uv_set
    25,        // uv_transform_unified
    27,        // vertex_colour_unlit
    42,        // obj_missing_mtl
    29,        // obj_unreadable_faces
};

// Indexed by the number of FeatureCategory, so the order must follow the enum. These words also
// open each note line that ConversionContext::notes_text writes, right after "note".
constexpr std::array<std::string_view, kFeatureCategoryCount> kCategoryNames = {"excluded", "approximated",
                                                                                "unsupported", "synthesized"};

}  // namespace

// The three overloads index their table without a range check, so the argument must be a real
// enumerator; a number cast from outside has to be checked against the count first. The returned
// view points to a string literal and stays valid for the whole run, so callers may keep it.
std::string_view name(FeatureCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category)];
}
// Gives the code's own name, which can differ from that of its feature: lod_level is named
// "lod_level" here, while its feature, number 0, is "lod_sibling".
std::string_view name(NoteCode code) {
  return kNoteCodeNames[static_cast<std::size_t>(code)];
}
// Together with feature_from_name this makes a round trip: the text returned for a feature leads
// back to that feature, because the names in the table are all different.
std::string_view name(Feature feature) {
  return kFeatureNames[static_cast<std::size_t>(feature)];
}

// Many codes can lead to one feature, so the mapping can't be reversed: splats_decimated and
// splats_pruned both give 11. An empty result means that the code appears in the notes but in no
// feature list; notes_text marks such lines "(log only)". For example, blend_shape_inbetween has
// code 2, entry 2 holds 17, and feature 17 is morph_targets_dropped.
std::optional<Feature> feature_of(NoteCode code) {
  // A table entry left out at the end would be zero, not kLogOnly, and would count its code as
  // feature 0, so every new code needs its own entry here.
  uint8_t feature = kFeatureOfCode[static_cast<std::size_t>(code)];
  // The marker must be caught before the cast: turned into a Feature, 255 would index far past the
  // end of the name table in name().
  if (feature == kLogOnly) return std::nullopt;
  return static_cast<Feature>(feature);
}

// Expects a feature's name, not a note code's, though some texts serve as both: "collision_helper"
// is found at 1, while "lod_level" is a code only and gives nothing.
std::optional<Feature> feature_from_name(std::string_view text) {
  // A linear search is enough for a table of 47 short names. The comparison is exact, so case and
  // surrounding spaces count, and the index of the match is the feature number.
  for (std::size_t i = 0; i < kFeatureNames.size(); ++i)
    if (kFeatureNames[i] == text) return static_cast<Feature>(i);
  // An unknown or empty text ends here and is reported as no feature rather than as an error, so
  // the caller decides what it means.
  return std::nullopt;
}

}  // namespace rovuvirod::scene::job

// Skeletons, joints, skinning and blend shapes of the USD import: skel roots
// register their bindings, skeleton prims become joint nodes, skinned meshes
// get four influences per point, inverse bind matrices and morph targets,
// the driver binds the skins after the walk and samples skeletal and
// blend-shape animation into channels.
//
// Everything reads the plain records of skel_input.h and the tables the
// import state keeps (`UsdImportState::skel`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/usd/vt/value.h"
#include "usd_in/skel_input.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {

// ---------------------------------------------------------------------------
// Skel roots and skeletons.

// Records the skel root's skeletons, skinned prims and bindings in the state.
// Schema errors of the bindings become a note; a failed skeleton query fails.
DecodeStatus register_skel_root(UsdImportState& state, SkelRootInput root);

// Makes the joint nodes of a registered skeleton under its prim's node, posed
// at the import's time code; once per skeleton.
DecodeStatus convert_skeleton_joints(UsdImportState& state, std::string_view skeleton_path,
                                     Index skeleton_node);

// The joints' parent-relative matrices at the import's time code: the bound
// animation's pose when it covers the skeleton, else the rest pose, else
// identities.
DecodeResult<std::vector<Mat4d>> skeleton_pose(const SkeletonQueryInput& query);

// ---------------------------------------------------------------------------
// Skinning and blend shapes of one mesh.

// None when the mesh is not skinned or is drawn unskinned (with a note).
DecodeResult<std::optional<MeshSkinning>> read_mesh_skinning(UsdImportState& state,
                                                             std::string_view mesh_path,
                                                             std::uint64_t point_count);

// G x inverse(B) for each bind transform B; the identity stands in for the
// inverse of a matrix with |det| <= 1e-12.
std::vector<Mat4d> inverse_bind_matrices(std::span<const Mat4d> binds, const Mat4d& geom_bind);

// A geomBindTransform value: a Matrix4d as it stands, anything else (or none)
// the identity.
Mat4d geom_bind_transform_of(const std::optional<usd::vt::Value>& value);

// A blendShapeWeights value as floats: float, half and double arrays, or one
// float2, float3 or float4; none for every other type.
std::optional<std::vector<float>> blend_shape_weights_of(const usd::vt::Value& value);

// The position of the first name equal to `name`, byte for byte.
std::optional<std::size_t> position_of_name(std::span<const std::string> names, std::string_view name);

// Whether a property path among them names an "inbetweens:" property.
bool has_inbetweens(std::span<const std::string> property_paths);

// An empty list with room for n four-lane entries, or the declined
// `oversized` failure "{label}: {n} elements exceed the memory limit".
DecodeResult<std::vector<Vec4f>> try_reserve_list(std::uint64_t n, std::string_view label);

// A schema error's display text as the import's failure: corrupt, "usd: " and
// the text cut by `job::cap_text`.
DecodeFailure schema_error_text(std::string_view display_text);

// The display text of a skinning primvar that its indices could not expand.
std::string primvar_flatten_error(std::string_view primvar_path, std::string_view failure);

// ---------------------------------------------------------------------------
// After the walk.

// Binds every skinned mesh to a new `Skin` over its skeleton's joint nodes,
// or strips its joints and weights with a note when it cannot be bound. The
// state's skinned-mesh list is left empty.
void assemble_skins(UsdImportState& state);

// Timing of the animation pass.
struct AnimationClock {
  double start = 0;              // t0, the import's time code
  double codes_per_second = 24;  // time codes per second
};

// Appends translation, rotation and scale channels for the joints of every
// skeleton with a bound, sampled animation.
DecodeStatus sample_skeletal_channels(UsdImportState& state, const AnimationClock& clock,
                                      std::vector<Channel>& channels);

// Appends one weights channel per skinned mesh node whose morph targets its
// skeleton's animation drives.
DecodeStatus sample_blend_shape_channels(UsdImportState& state, const AnimationClock& clock,
                                         std::vector<Channel>& channels);

}  // namespace rovuvirod::scene::usd_in

// The USD importer's points, implicit shapes, cameras and point instancers,
// with the surface generators and point-colour helpers they share.
//
// Like the mesh conversion (usd_in.h), every operation reads plain records
// (shapes_input.h) and writes into the `UsdImportState` it is lent for the
// call. Failures are `DecodeFailure`s; notes carry the prim's path as their
// subject.
//
// The prim-type dispatch, after making the prim's node: "Points" ->
// `convert_points`; the implicit shape types (`is_implicit_shape`) ->
// `convert_implicit_shape`, whose mesh it sets on the node; "Camera" ->
// `convert_camera`; "PointInstancer" -> `convert_point_instancer`, whose
// prototypes are reached only through the source, so the walk does not
// descend into an instancer's children itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usd_in/shapes_input.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {

// ---------------------------------------------------------------------------
// Surface generators and point helpers.

// A generated surface: one normal and one UV per position, triangles
// counter-clockwise seen from outside.
struct ShapeMesh {
  std::vector<Vec3f> positions{};
  std::vector<Vec3f> normals{};
  std::vector<Vec2f> uvs{};
  std::vector<std::uint32_t> indices{};
};

// A frustum along +z centred at the origin: 32 segments (the seam column
// repeated), and with `caps` a fan for each end whose radius is positive.
ShapeMesh frustum_mesh(double bottom_radius, double top_radius, double height, bool caps);
// The frustum's side closed by a hemisphere at each end (8 bands each).
ShapeMesh capsule_mesh(double bottom_radius, double top_radius, double height);

// Keeps a colour primvar that fits `count` points: constant, or one value per
// point.
std::optional<PrimvarData<Vec3f>> keep_point_colours(std::optional<PrimvarData<Vec3f>> colours,
                                                     std::uint64_t count);
// One RGBA colour (alpha 1) per point; white where the primvar has nothing
// usable for a point.
std::vector<Vec4f> expand_point_colours(std::uint64_t count, PrimvarData<Vec3f> colours);

bool any_non_finite(std::span<const Vec3f> values);

// ---------------------------------------------------------------------------
// Points.

inline constexpr std::uint64_t kPointLimit = 500'000'000;

// A point cloud on the prim's node; nothing for a prim without points.
DecodeStatus convert_points(UsdImportState& state, PointsInput input, Index node);

// ---------------------------------------------------------------------------
// Implicit shapes.

bool is_implicit_shape(std::string_view type_name);

// The tessellated shape appended to the scene's meshes: its index, or
// nothing when it cannot be drawn. The caller hangs it on the prim's node.
DecodeResult<std::optional<Index>> convert_implicit_shape(UsdImportState& state, const ShapeInput& input,
                                                          std::string_view type_name);

// ---------------------------------------------------------------------------
// Cameras.

DecodeStatus convert_camera(UsdImportState& state, const CameraInput& input, Index node);

// ---------------------------------------------------------------------------
// Point instancers.

inline constexpr std::uint32_t kInstancerNestingLimit = 8;
inline constexpr std::uint32_t kPrototypeDepthLimit = 1024;
inline constexpr std::uint64_t kInstanceLimit = ImportLimits{}.instances;

// One drawable mesh of a prototype and its placements in the instancer's
// space (row-vector matrices).
struct InstanceRecord {
  Index mesh = 0;
  std::vector<Mat4d> matrices{};
};

// Declined `oversized` "more than {instance cap} point instances".
DecodeFailure instance_cap_failure(const UsdImportState& state);

// Hangs one instanced node per prototype mesh under the instancer's node.
DecodeStatus convert_point_instancer(UsdImportState& state, PrototypeSource& source, std::string_view path,
                                     Index node);

DecodeResult<std::vector<InstanceRecord>> collect_instancer_records(UsdImportState& state,
                                                                    PrototypeSource& source,
                                                                    std::string_view path,
                                                                    std::uint32_t depth);

DecodeResult<std::vector<InstanceRecord>> collect_prototype_meshes(UsdImportState& state,
                                                                   PrototypeSource& source,
                                                                   std::string_view path, const Mat4d& parent,
                                                                   std::uint32_t depth,
                                                                   std::uint32_t subtree_depth);

}  // namespace rovuvirod::scene::usd_in

// Skinning and blend shapes of one mesh: the joint influences of its skinning
// query reduced to four per point, its inverse bind matrices, and its blend
// shapes with their offsets and default weights. Unusable data draws the
// mesh unskinned with a note; only library read errors fail it.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd/gf/half.h"
#include "rovuvirod/usd/gf/math.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;
namespace vt = usd::vt;
using VT = vt::ValueType;

// Builds the skinning data of one mesh from the import state's skeleton tables, which have to be
// filled before `read_mesh_skinning` runs. That function looks up the mesh's entry, its skeleton
// and its query, has `read_influences` check the influence lists, remaps and reduces them point by
// point, and then adds inverse binds, blend shapes and default weights. Throughout, an empty
// result means "leave it out", while a failure ends the mesh. The helpers at the end hold
// conversions and texts that the stage-side reader also uses.
constexpr std::string_view kUnreadable = "joint influences unreadable; drawn unskinned";

// Views of the query's lists.
struct Influences {
  // The spans own nothing: the query record they were taken from has to stay in place and
  // unchanged while they are in use.
  std::span<const std::int32_t> indices;
  std::span<const float> weights;
};

// The influence lists when they are usable; none after the note that says why
// not.
DecodeResult<std::optional<Influences>> read_influences(const SkinningQueryInput& query,
                                                        std::uint64_t point_count,
                                                        job::ConversionContext& ctx,
                                                        std::string_view subject) {
  const auto unreadable = [&](std::string_view detail) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_skel_invalid, subject, std::string(detail));
    return std::optional<Influences>{};
  };
  if (query.interpolation == InfluenceInterpolation::unusable) return unreadable(kUnreadable);
  // A primvar without a value is taken for a missing one, which is noted
  // before the other is read.
  if ((query.joint_indices && !*query.joint_indices) || (query.joint_weights && !*query.joint_weights))
    return unreadable(kUnreadable);
  // Errors are looked at only after the test for missing values. If the indices failed to read and
  // the weights have no value, the mesh therefore gets the note and is drawn unskinned instead of
  // failing.
  if (!query.joint_indices) return std::unexpected(schema_error_text(query.joint_indices.error().message));
  if (!query.joint_weights) return std::unexpected(schema_error_text(query.joint_weights.error().message));
  const auto& indices = *query.joint_indices;
  const auto& weights = *query.joint_weights;
  const std::uint64_t n = query.influences_per_point;
  const bool constant = query.interpolation == InfluenceInterpolation::constant;
  // `n == 0` is tested before the remainder is taken, which would otherwise divide by zero. With n
  // = 3, a list of 10 is refused because one entry is left over; constant interpolation needs
  // exactly one group of n.
  if (indices->size() != weights->size() || n == 0 || indices->size() % n != 0 ||
      (constant && indices->size() != n))
    return unreadable(kUnreadable);
  std::uint64_t required = n;
  // The product is capped instead of being allowed to wrap: a wrapped, small number would let
  // short lists pass, and the loop over the points would read beyond their end. With 5 points and
  // n = 2, 10 entries are required; longer lists pass and the rest is ignored.
  if (!constant)
    required = point_count > std::numeric_limits<std::uint64_t>::max() / n
                   ? std::numeric_limits<std::uint64_t>::max()
                   : point_count * n;
  if (indices->size() < required) return unreadable("joint influence arrays are shorter than the points");
  return Influences{*indices, *weights};
}

// One blend shape's per-point offsets, or none when it is dropped (with its
// note).
DecodeResult<std::optional<std::vector<Vec3f>>> blend_shape_offsets(const BlendShapeTargetInput& target,
                                                                    std::uint64_t point_count,
                                                                    job::ConversionContext& ctx) {
  if (!target.offsets) return std::unexpected(error_to_string(target.offsets.error().message));
  if (!target.point_indices) return std::unexpected(error_to_string(target.point_indices.error().message));
  static const std::vector<Vec3f> kNone;
  const std::vector<Vec3f>& offsets = *target.offsets ? **target.offsets : kNone;
  // Absent and empty point indices are treated alike: the offsets then have to cover every point
  // in order.
  const std::vector<std::int32_t>* points = *target.point_indices ? &**target.point_indices : nullptr;

  std::vector<Vec3f> out;
  if (points && !points->empty()) {
    // Sparse shape: points that no index names keep a zero offset.
    out = ROVU_TRY(try_filled(point_count, Vec3f{0, 0, 0}, "USD blend shape"));
    const std::size_t m = std::min(points->size(), offsets.size());
    for (std::size_t i = 0; i < m; ++i) {
      const std::int32_t q = (*points)[i];
      // Indices outside the mesh are skipped and a repeated index keeps its last offset. With 4
      // points, indices 2, 7 and offsets a, b, the result is 0, 0, a, 0.
      if (q >= 0 && static_cast<std::uint64_t>(q) < point_count) out[q] = offsets[i];
    }
  } else if (offsets.size() == point_count) {
    out = offsets;
  } else {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_skel_invalid, target.path,
                 "blend shape offsets do not match the points");
    return std::nullopt;
  }
  // These notes come after the mismatch return, so a dropped shape gets its mismatch note alone.
  if (has_inbetweens(target.property_paths))
    ctx.add_note(FeatureCategory::approximated, NoteCode::blend_shape_inbetween, target.path,
                 "in-between shapes collapsed to the full-weight shape");
  if (target.normal_offsets_authored)
    ctx.add_note(FeatureCategory::approximated, NoteCode::morph_normals_dropped, target.path, std::nullopt);
  return out;
}

}  // namespace

// None means that the mesh is drawn unskinned. A mesh that is not in the table gives none without
// a note, as it was never bound; the other ways to none leave a note that says why.
DecodeResult<std::optional<MeshSkinning>> read_mesh_skinning(UsdImportState& state,
                                                             std::string_view mesh_path,
                                                             std::uint64_t point_count) {
  job::ConversionContext& ctx = *state.context;
  const auto entry_it = state.skel.skinned_prims.find(std::string(mesh_path));
  if (entry_it == state.skel.skinned_prims.end()) return std::nullopt;
  const SkinnedPrimEntry& entry = entry_it->second;
  const auto skeleton_it = state.skel.skeletons.find(entry.skeleton);
  if (skeleton_it == state.skel.skeletons.end()) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_skel_unbound, mesh_path,
                 "its skeleton is not drawn; drawn unskinned");
    return std::nullopt;
  }
  const SkeletonQueryInput& skeleton = skeleton_it->second.query;
  // The entry holds positions, not keys, so the binding list and the query lists must keep their
  // order once entries point into them. `at` throws on a position that does not exist.
  const SkinningQueryInput& query = state.skel.bindings.at(entry.binding).skinning_queries.at(entry.target);

  const auto influences = ROVU_TRY(read_influences(query, point_count, ctx, mesh_path));
  if (!influences) return std::nullopt;

  // Joint order: skeleton joints by path (a later duplicate wins), and the
  // prim's own order mapped onto them.
  std::optional<std::vector<std::optional<std::uint16_t>>> own_order;
  if (query.joint_order) {
    // The keys are views into `skeleton.joints`, which has to stay unchanged while the map is in
    // use.
    std::unordered_map<std::string_view, std::uint16_t> by_name;
    for (std::size_t i = 0; i < skeleton.joints.size(); ++i)
      by_name.insert_or_assign(skeleton.joints[i], static_cast<std::uint16_t>(i));
    own_order.emplace();
    own_order->reserve(query.joint_order->size());
    // Example: for skeleton joints A, A/B, A/C and the prim's order A/C, A, this gives 2, 0, so an
    // authored index 0 means skeleton joint 2. A name that the skeleton lacks keeps its place as
    // none, so the positions after it do not shift.
    for (const std::string& name : *query.joint_order) {
      const auto it = by_name.find(name);
      own_order->push_back(it == by_name.end() ? std::nullopt : std::optional{it->second});
    }
  }

  MeshSkinning out;
  out.skeleton_path = entry.skeleton;
  // Room for all points is requested up front, so a failed reservation ends the mesh here with its
  // label and not in the middle of the loop.
  ROVU_TRY(try_reserve(out.joints, point_count, "USD joints"));
  out.weights = ROVU_TRY(try_reserve_list(point_count, "USD weights"));
  const std::uint64_t n = query.influences_per_point;
  const bool constant = query.interpolation == InfluenceInterpolation::constant;
  std::uint64_t over_four = 0;
  std::vector<Influence> point;
  for (std::uint64_t p = 0; p < point_count; ++p) {
    // With constant interpolation every point reads the first group. Otherwise point 2 with n = 3
    // starts at 6 and reads entries 6 to 8; the length check in `read_influences` keeps `base + j`
    // within both lists.
    const std::uint64_t base = constant ? 0 : p * n;
    point.clear();
    for (std::uint64_t j = 0; j < n; ++j) {
      std::int32_t i = influences->indices[base + j];
      // Negative indices must go before the casts to `size_t` below, which would make them huge.
      if (i < 0) continue;
      if (own_order) {
        if (static_cast<std::size_t>(i) >= own_order->size() || !(*own_order)[i]) continue;
        i = *(*own_order)[i];
      } else if (static_cast<std::size_t>(i) >= skeleton.joints.size()) {
        continue;
      }
      // Only influences with a valid joint get here, so a bad index cannot take one of the four
      // places from a good one.
      point.push_back(Influence{static_cast<std::uint16_t>(i), influences->weights[base + j]});
    }
    // This also runs for a point with no influences left, so that joints and weights keep exactly
    // one entry per point.
    const FourInfluences four = keep_four_influences(point);
    out.joints.push_back(four.joints);
    out.weights.push_back(four.weights);
    if (four.more_than_four) ++over_four;
  }
  if (over_four > 0)
    ctx.add_note(FeatureCategory::approximated, NoteCode::skin_influences, mesh_path,
                 fmt::format("{} vertices had more than 4 influences; the 4 strongest kept", over_four));

  const Mat4d geom_bind = query.geom_bind_transform.value_or(kIdentity4);
  if (skeleton.bind_transforms) {
    out.inverse_binds = inverse_bind_matrices(*skeleton.bind_transforms, geom_bind);
  } else {
    // Without bind transforms each joint is bound at the identity, so every inverse bind comes out
    // as `geom_bind`, still one per joint.
    const std::vector<Mat4d> binds = identity_matrices(skeleton.joints.size());
    out.inverse_binds = inverse_bind_matrices(binds, geom_bind);
  }

  // True for a failed read as well as for a list, false only when there is no relationship. This
  // way the error still reaches the return below, but only for a prim that names blend shapes.
  const bool has_targets = !query.blend_shape_targets || query.blend_shape_targets->has_value();
  if (query.blend_shape_names && has_targets) {
    if (!query.blend_shape_targets)
      return std::unexpected(error_to_string(query.blend_shape_targets.error().message));
    const std::vector<std::string>& names = *query.blend_shape_names;
    const std::vector<BlendShapeTargetInput>& targets = **query.blend_shape_targets;
    // Names and targets pair up by position as far as the shorter list goes: with 3 names and 2
    // targets the third name is ignored.
    for (std::size_t k = 0; k < std::min(names.size(), targets.size()); ++k) {
      auto offsets = ROVU_TRY(blend_shape_offsets(targets[k], point_count, ctx));
      // A dropped shape loses its name too, which keeps the name and offset lists parallel.
      if (!offsets) continue;
      out.blend_shape_names.push_back(names[k]);
      out.blend_shape_offsets.push_back(std::move(*offsets));
    }
  }

  // Sized after the drops above, so there is one weight per kept shape, zero unless the animation
  // sets it.
  out.blend_shape_weights.assign(out.blend_shape_names.size(), 0.0f);
  if (skeleton.animation && skeleton.animation->blend_shape_weights) {
    const std::vector<std::string>& anim_names = skeleton.animation->blend_shapes;
    const std::vector<float>& weights = *skeleton.animation->blend_shape_weights;
    // Weights are matched by name because the animation has its own order. With mesh shapes smile,
    // blink and animation shapes blink, smile weighted 0.2, 0.7, the result is 0.7, 0.2. Animation
    // names without a kept shape are ignored.
    for (std::size_t k = 0; k < std::min(anim_names.size(), weights.size()); ++k)
      if (const auto at = position_of_name(out.blend_shape_names, anim_names[k]))
        out.blend_shape_weights[*at] = weights[k];
  }
  return out;
}

// Gives one matrix per bind, in joint order, with `geom_bind` as the left factor; swapping the
// factors would change the result.
std::vector<Mat4d> inverse_bind_matrices(std::span<const Mat4d> binds, const Mat4d& geom_bind) {
  std::vector<Mat4d> out;
  out.reserve(binds.size());
  for (const Mat4d& b : binds) {
    usd::gf::Matrix4d m;
    m.m = b;
    const auto inverse = usd::gf::inverse(m, 1e-12);
    // A bind that cannot be inverted counts as the identity, so its joint still gets an entry and
    // the later ones keep their positions.
    out.push_back(multiply(geom_bind, inverse ? inverse->m : kIdentity4));
  }
  return out;
}

// Having no value and having a value of another type give the same result, the identity, so the
// caller needs no separate case.
Mat4d geom_bind_transform_of(const std::optional<vt::Value>& value) {
  if (value)
    if (const auto* m = value->get<VT::Matrix4d>()) return m->m;
  return kIdentity4;
}

// Serves both the default weights and the authored samples, so both accept the same types. Doubles
// are narrowed to float, and a single 2-, 3- or 4-vector counts as a short list: (0.1, 0.5, 1)
// gives three weights. Everything else gives none.
std::optional<std::vector<float>> blend_shape_weights_of(const vt::Value& value) {
  if (const auto* v = value.get<VT::FloatVec>()) return *v;
  if (const auto* v = value.get<VT::HalfVec>()) {
    std::vector<float> out;
    out.reserve(v->size());
    for (usd::gf::Half h : *v) out.push_back(usd::gf::half_to_float(h));
    return out;
  }
  if (const auto* v = value.get<VT::DoubleVec>()) return std::vector<float>(v->begin(), v->end());
  if (const auto* v = value.get<VT::Vec2f>()) return std::vector<float>(v->c.begin(), v->c.end());
  if (const auto* v = value.get<VT::Vec3f>()) return std::vector<float>(v->c.begin(), v->c.end());
  if (const auto* v = value.get<VT::Vec4f>()) return std::vector<float>(v->c.begin(), v->c.end());
  return std::nullopt;
}

// The first match wins. If a mesh has two shapes of the same name, only the first gets the
// animation's weight and the second stays at zero.
std::optional<std::size_t> position_of_name(std::span<const std::string> names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

bool has_inbetweens(std::span<const std::string> property_paths) {
  constexpr std::string_view kPrefix = "inbetweens:";
  return std::any_of(property_paths.begin(), property_paths.end(), [&](const std::string& path) {
    // The name starts after the last dot: "/Face/Smile.inbetweens:half" gives "inbetweens:half",
    // which counts, while "/Face/Smile.offsets" does not. The bare prefix with nothing behind it
    // does not count either.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view name = std::string_view(path).substr(dot + 1);
    return name.size() > kPrefix.size() && name.starts_with(kPrefix);
  });
}

// The returned list is empty, with room for `n` entries at most prepared; the caller has to push
// them.
DecodeResult<std::vector<Vec4f>> try_reserve_list(std::uint64_t n, std::string_view label) {
  std::vector<Vec4f> out;
  if (n == 0) return out;
  ROVU_TRY(try_reserve(out, n, label));
  return out;
}

DecodeFailure schema_error_text(std::string_view display_text) {
  // The text is capped before "usd: " is put in front, so the prefix is not affected by the cap.
  return DecodeFailure::corrupt(fmt::format("usd: {}", job::cap_text(display_text)));
}

// `failure` has to read on after "has": the path /M.primvars:w and the text "2 bad indices" give
// "primvar /M.primvars:w has 2 bad indices".
std::string primvar_flatten_error(std::string_view primvar_path, std::string_view failure) {
  return fmt::format("primvar {} has {}", primvar_path, failure);
}

}  // namespace rovuvirod::scene::usd_in

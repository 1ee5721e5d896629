// Point instancers: each drawable mesh of each used prototype becomes one
// child node of the instancer's node carrying the per-copy transforms as GPU
// instances; copies are never expanded into nodes or meshes.
//
// Matrices are USD's row-vector matrices (translation in the last row,
// applying A then B is A x B); element for element they are the scene
// model's column-major matrices.
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

std::string_view path_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The rotation of a quaternion (real, i, j, k) taken as stored, unnormalised.
Mat4d rotation_matrix(const Vec4d& q) {
  const auto [r, a, b, c] = q;
  return {1 - 2 * (b * b + c * c),
          2 * (a * b + r * c),
          2 * (a * c - r * b),
          0,
          2 * (a * b - r * c),
          1 - 2 * (a * a + c * c),
          2 * (b * c + r * a),
          0,
          2 * (a * c + r * b),
          2 * (b * c - r * a),
          1 - 2 * (a * a + b * b),
          0,
          0,
          0,
          0,
          1};
}

// The rotation an angular velocity (degrees per second about its direction)
// makes in `delta` seconds.
Mat4d angular_rotation(const Vec3f& w, double delta) {
  const double speed = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);  // f32, then widened
  const double angle = speed * delta;
  Vec3d axis{w[0], w[1], w[2]};
  const double v = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  if (std::abs(v - 1) >= 1e-10) {
    const double s = 1 / std::max(std::sqrt(v), 1e-10);
    for (double& x : axis) x *= s;
  }
  const double h = angle * 0.017453292519943295 * 0.5;
  Vec4d q{std::cos(h), std::sin(h) * axis[0], std::sin(h) * axis[1], std::sin(h) * axis[2]};
  const double m = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (m < 1e-10) {
    q = {1, 0, 0, 0};
  } else {
    q[0] /= m;
    for (int k = 1; k < 4; ++k) q[k] *= 1 / m;
  }
  return rotation_matrix(q);
}

Mat4d translation_matrix(const Vec3d& t) {
  Mat4d m = kIdentity4;
  m[12] = t[0], m[13] = t[1], m[14] = t[2];
  return m;
}

}  // namespace

std::expected<std::vector<Mat4d>, std::string> instancer_transforms_at(const InstancerInput& input) {
  const InstanceArrays& a = input.arrays;
  if (a.error) return std::unexpected(*a.error);
  if (!input.proto_indices)
    return std::unexpected(fmt::format("{}.protoIndices holds no value to compute from", input.path));
  if (!a.positions)
    return std::unexpected(fmt::format("{}.positions holds no value to compute from", input.path));
  const std::size_t n = input.proto_indices->size();
  if (n == 0) return std::vector<Mat4d>{};
  const std::vector<Vec3f>& positions = *a.positions;
  if (positions.size() != n)
    return std::unexpected(
        fmt::format("{}.positions holds {} elements for {} instances", input.path, positions.size(), n));

  const auto usable = [n](const auto& list) { return list.size() == n; };
  const bool velocities = usable(a.velocities);
  const bool accelerations = velocities && usable(a.accelerations);
  const bool scales = usable(a.scales);
  const bool orientations = usable(a.orientations);
  const bool angular = orientations && usable(a.angular_velocities);

  std::vector<Mat4d> out;
  if (!try_make_room(out, n))
    return std::unexpected(fmt::format("{} instance matrices exceed the memory limit", n));
  for (std::size_t i = 0; i < n; ++i) {
    Mat4d m = kIdentity4;
    if (scales) m[0] = a.scales[i][0], m[5] = a.scales[i][1], m[10] = a.scales[i][2];
    if (orientations) m = multiply(m, rotation_matrix(a.orientations[i]));
    if (angular) m = multiply(m, angular_rotation(a.angular_velocities[i], a.angular_velocity_delta));
    Vec3f p = positions[i];
    if (velocities) {
      Vec3f v = a.velocities[i];
      const double dv = a.velocity_delta;
      for (int c = 0; c < 3; ++c) {
        if (accelerations) v[c] = v[c] + static_cast<float>(double{a.accelerations[i][c]} * dv) * 0.5f;
        p[c] = p[c] + static_cast<float>(double{v[c]} * dv);
      }
    }
    m[12] = p[0], m[13] = p[1], m[14] = p[2], m[15] = 1;
    out.push_back(m);
  }
  return out;
}

std::vector<bool> instance_mask(const InstanceMaskInput& input, std::size_t proto_index_count) {
  if (input.unreadable) return {};
  std::unordered_set<std::int64_t> hidden(input.inactive_ids.begin(), input.inactive_ids.end());
  hidden.insert(input.invisible_ids.begin(), input.invisible_ids.end());
  if (hidden.empty()) return {};
  std::vector<bool> mask;
  if (input.ids) {
    mask.reserve(input.ids->size());
    for (std::int64_t id : *input.ids) mask.push_back(!hidden.contains(id));
  } else {
    mask.assign(proto_index_count, true);
    for (std::int64_t id : hidden)
      if (id >= 0 && static_cast<std::uint64_t>(id) < proto_index_count)
        mask[static_cast<std::size_t>(id)] = false;
  }
  for (bool kept : mask)
    if (!kept) return mask;
  return {};
}

std::vector<Mat4d> transforms_of_prototype(std::span<const std::int32_t> proto_indices,
                                           std::uint64_t prototype, const std::vector<bool>& mask,
                                           std::span<const Mat4d> matrices) {
  std::vector<Mat4d> out;
  for (std::size_t i = 0; i < proto_indices.size() && i < matrices.size(); ++i) {
    if (proto_indices[i] < 0 || static_cast<std::uint64_t>(proto_indices[i]) != prototype) continue;
    if (i < mask.size() && !mask[i]) continue;
    out.push_back(matrices[i]);
  }
  return out;
}

DecodeResult<std::vector<InstanceRecord>> collect_instancer_records(UsdImportState& state,
                                                                    PrototypeSource& source,
                                                                    std::string_view path,
                                                                    std::uint32_t depth) {
  job::ConversionContext& ctx = *state.context;
  if (depth >= kInstancerNestingLimit) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_instancer_depth, path,
                 fmt::format("instancers nested past {}", kInstancerNestingLimit));
    return std::vector<InstanceRecord>{};
  }
  const InstancerInput input = ROVU_TRY(source.instancer(path));
  if (!input.is_point_instancer) return std::vector<InstanceRecord>{};
  static const std::vector<std::int32_t> kNone;
  const std::vector<std::int32_t>& proto_indices = input.proto_indices ? *input.proto_indices : kNone;

  auto matrices = instancer_transforms_at(input);
  if (!matrices) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_instancer_invalid, path,
                 job::cap_text(matrices.error()));
    return std::vector<InstanceRecord>{};
  }
  const std::vector<bool> mask = instance_mask(input.mask, proto_indices.size());

  std::vector<InstanceRecord> out;
  for (std::uint64_t p = 0; p < input.prototypes.size(); ++p) {
    const std::vector<Mat4d> selected = transforms_of_prototype(proto_indices, p, mask, *matrices);
    if (selected.empty()) continue;
    std::vector<InstanceRecord> records =
        ROVU_TRY(collect_prototype_meshes(state, source, input.prototypes[p], kIdentity4, depth, 0));
    for (InstanceRecord& record : records) {
      const std::uint64_t count = saturating_mul(record.matrices.size(), selected.size());
      state.instance_total = saturating_add(state.instance_total, count);
      if (state.instance_total > kInstanceLimit)
        return std::unexpected(DecodeFailure::declined(
            RefusalReason::oversized, fmt::format("more than {} point instances", kInstanceLimit)));
      std::vector<Mat4d> placed;
      ROVU_TRY(try_reserve(placed, count, "USD instances"));
      for (const Mat4d& instance : selected)
        for (const Mat4d& local : record.matrices) placed.push_back(multiply(local, instance));
      out.push_back(InstanceRecord{record.mesh, std::move(placed)});
    }
  }
  return out;
}

DecodeResult<std::vector<InstanceRecord>> collect_prototype_meshes(UsdImportState& state,
                                                                   PrototypeSource& source,
                                                                   std::string_view path, const Mat4d& parent,
                                                                   std::uint32_t depth,
                                                                   std::uint32_t subtree_depth) {
  job::ConversionContext& ctx = *state.context;
  state.prim_count = saturating_add(state.prim_count, 1);
  if (state.prim_count > state.prim_cap)
    return std::unexpected(DecodeFailure::declined(
        RefusalReason::oversized, fmt::format("stage composes more than {} prims", state.prim_cap)));
  std::vector<InstanceRecord> out;
  if (subtree_depth > kPrototypeDepthLimit) return out;

  const PrototypePrim prim = ROVU_TRY(source.prim(path));
  if (!prim.active || prim.invisible) return out;
  if (prim.purpose && std::find(state.drawn_purposes.begin(), state.drawn_purposes.end(), *prim.purpose) ==
                          state.drawn_purposes.end())
    return out;

  const LocalTransform local = ROVU_TRY(local_transform(prim.xform));
  const Mat4d m = local.resets_xform_stack ? local.matrix : multiply(local.matrix, parent);

  if (prim.type_name == "Mesh") {
    MeshInput mesh = ROVU_TRY(source.mesh(path));
    if (mesh.skinning) {
      // Instances share one mesh and have no skeleton of their own; joints
      // without a skin would make an invalid glTF, so the mesh is converted
      // without its skinning.
      ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_instanced_skin, prim.path,
                   "a skinned prototype is drawn unskinned");
      mesh.skinning.reset();
    }
    if (const MeshConversion converted = ROVU_TRY(convert_mesh(state, mesh))) {
      const Mat4d t = converted->offset.present ? translation_matrix(converted->offset.centre) : kIdentity4;
      out.push_back(InstanceRecord{converted->mesh, {multiply(t, m)}});
    }
  } else if (is_implicit_shape(prim.type_name)) {
    const ShapeInput shape = ROVU_TRY(source.shape(path, prim.type_name));
    if (const std::optional<Index> mesh = ROVU_TRY(convert_implicit_shape(state, shape, prim.type_name)))
      out.push_back(InstanceRecord{*mesh, {m}});
  } else if (prim.type_name == "PointInstancer") {
    out = ROVU_TRY(collect_instancer_records(state, source, path, depth + 1));
    for (InstanceRecord& record : out)
      for (Mat4d& x : record.matrices) x = multiply(x, m);
    return out;
  }

  const std::vector<std::string> children = ROVU_TRY(source.children(path));
  for (const std::string& child : children) {
    std::vector<InstanceRecord> records =
        ROVU_TRY(collect_prototype_meshes(state, source, child, m, depth, subtree_depth + 1));
    for (InstanceRecord& record : records) out.push_back(std::move(record));
  }
  return out;
}

DecodeStatus convert_point_instancer(UsdImportState& state, PrototypeSource& source, std::string_view path,
                                     Index node) {
  const std::vector<InstanceRecord> records = ROVU_TRY(collect_instancer_records(state, source, path, 0));
  const std::string_view name = path_name(path);
  const std::string_view base = name.empty() ? std::string_view("instancer") : name;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const InstanceRecord& record = records[k];
    const std::uint64_t n = record.matrices.size();
    if (n == 0) continue;
    Instances instances;
    ROVU_TRY(try_reserve(instances.translations, n, "USD instances"));
    ROVU_TRY(try_reserve(instances.rotations, n, "USD instances"));
    ROVU_TRY(try_reserve(instances.scales, n, "USD instances"));
    for (const Mat4d& matrix : record.matrices) {
      const NodeTransform trs = decompose_affine(matrix);
      const auto f = [](double x) { return static_cast<float>(x); };
      instances.translations.push_back({f(trs.translation[0]), f(trs.translation[1]), f(trs.translation[2])});
      instances.rotations.push_back(
          {f(trs.rotation[0]), f(trs.rotation[1]), f(trs.rotation[2]), f(trs.rotation[3])});
      instances.scales.push_back({f(trs.scale[0]), f(trs.scale[1]), f(trs.scale[2])});
    }
    Node child;
    child.name = fmt::format("{}_prototype_{}", base, k);
    child.mesh = record.mesh;
    child.instances = std::move(instances);
    const Index index = push_node(state, std::move(child));
    state.scene.nodes[node].children.push_back(index);
  }
  return {};
}

}  // namespace rovuvirod::scene::usd_in

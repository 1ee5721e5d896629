// Point instancers: each drawable mesh of each used prototype becomes one
// child node of the instancer's node carrying the per-copy transforms as GPU
// instances; copies are never expanded into nodes or meshes.
//
// Matrices are USD's row-vector matrices (translation in the last row,
// applying A then B is A x B); element for element they are the scene
// model's column-major matrices.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd_schemas/geom/point_instancer.h"
#include "usd_in/shapes.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace geom = usd_schemas::geom;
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

Mat4d translation_matrix(const Vec3d& t) {
  Mat4d m = kIdentity4;
  m[12] = t[0], m[13] = t[1], m[14] = t[2];
  return m;
}

}  // namespace

DecodeFailure instance_cap_failure(const UsdImportState& state) {
  return DecodeFailure::declined(RefusalReason::oversized,
                                 fmt::format("more than {} point instances", state.instance_cap));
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

  const auto& matrices = input.instance_matrices;
  if (!matrices) {
    ctx.add_note(FeatureCategory::unsupported, NoteCode::usd_instancer_invalid, path,
                 job::cap_text(matrices.error().message));
    return std::vector<InstanceRecord>{};
  }

  std::vector<InstanceRecord> out;
  // No protoIndices entry can name a prototype past the int range.
  const std::size_t prototypes = std::min<std::size_t>(
      input.prototypes.size(), std::size_t{std::numeric_limits<std::int32_t>::max()} + 1);
  for (std::size_t p = 0; p < prototypes; ++p) {
    const std::vector<usd::gf::Matrix4d> selected = geom::PointInstancer::transforms_of_prototype(
        proto_indices, static_cast<std::int32_t>(p), input.mask, *matrices);
    if (selected.empty()) continue;
    std::vector<InstanceRecord> records =
        ROVU_TRY(collect_prototype_meshes(state, source, input.prototypes[p], kIdentity4, depth, 0));
    for (InstanceRecord& record : records) {
      const std::uint64_t count = saturating_mul(record.matrices.size(), selected.size());
      state.instance_total = saturating_add(state.instance_total, count);
      if (state.instance_total > state.instance_cap) return std::unexpected(instance_cap_failure(state));
      std::vector<Mat4d> placed;
      ROVU_TRY(try_reserve(placed, count, "USD instances"));
      for (const usd::gf::Matrix4d& instance : selected)
        for (const Mat4d& local : record.matrices) placed.push_back(multiply(local, instance.m));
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
    child.set_instances(std::move(instances));
    const Index index = push_node(state, std::move(child));
    state.scene.nodes[node].children.push_back(index);
  }
  return {};
}

}  // namespace rovuvirod::scene::usd_in

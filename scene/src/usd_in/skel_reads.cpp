// Skeleton, animation and skinning queries of the skeleton cache as plain
// records.
#include "usd_in/skel_reads.h"

#include <type_traits>
#include <utility>

#include "rovuvirod/usd/vt/getters.h"
#include "rovuvirod/usd_schemas/geom/primvar.h"
#include "rovuvirod/usd_schemas/skel/joint_transforms.h"
#include "usd_in/reads.h"
#include "usd_in/samples.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace skel = ::rovuvirod::usd_schemas::skel;
namespace geom = ::rovuvirod::usd_schemas::geom;
using SchemaError = ::rovuvirod::usd_schemas::lib::SchemaError;
using VT = vt::ValueType;

// Copies what the skeleton cache knows about one skel root into plain records, all read at a
// single time code. Control enters at `read_skel_root_input`, which populates the cache, then
// computes the bindings, then fills one record per binding through `read_skeleton_query` and
// `read_skinning_query`. The small readers above those two keep three outcomes apart: a library
// error, turned by `failed` into a corrupt error with its display text, no usable value, and the
// value. Whether an error fails the import is left to the code that consumes the records.
template <class T>
std::unexpected<common::Error> failed(const T& error) {
  return common::fail(common::ErrorKind::corrupt, error.display());
}

// An absent list stays absent instead of becoming an empty one. `read_mesh_skinning` puts in one
// identity per joint only when the bind list is absent; an empty list would give it no inverse
// binds at all.
std::optional<std::vector<Mat4d>> matrices_of(const std::optional<skel::Matrices>& list) {
  if (!list) return std::nullopt;
  std::vector<Mat4d> out;
  out.reserve(list->size());
  for (const usd::gf::Matrix4d& m : *list) out.push_back(m.m);
  return out;
}

// A 3-vector array at the time code, any precision.
Read<std::vector<usd::gf::Vec3f>> vec3_array(const usdo::Attribute& attribute, double time) {
  auto value = skel::read_vec3f_array_at(attribute, time);
  if (!value) return failed(value.error());
  return std::move(*value);
}

// Only a failed read is an error here. A value that does not convert to a 3-vector array arrives
// as none, which `blend_shape_offsets` then handles like an empty list.
Read<std::vector<Vec3f>> offsets_at(const usdo::Attribute& attribute, double time) {
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any);
  if (!value) return failed(value.error());
  if (!*value) return std::optional<std::vector<Vec3f>>{};
  auto list = vt::into_vec3f_array(std::move(**value));
  if (!list) return std::optional<std::vector<Vec3f>>{};
  std::vector<Vec3f> out;
  out.reserve(list->size());
  // The record uses the scene's own vector type, so the elements are copied one by one instead of
  // moving the list.
  for (const usd::gf::Vec3f& v : *list) out.push_back({v.c[0], v.c[1], v.c[2]});
  return out;
}

// Every authored sample of the attribute.
common::Result<vt::TimeSamples> samples_of(const usdo::Attribute& attribute) {
  auto samples = usdo::sample_times(attribute);
  if (!samples) return failed(samples.error());
  // An attribute without samples gives an empty list, so callers have only success and error to
  // tell apart.
  return std::move(*samples).value_or(vt::TimeSamples{});
}

Samples<VectorSample> vector_samples(const usdo::Attribute& attribute, SampleConversion conversion) {
  auto samples = samples_of(attribute);
  if (!samples) return std::unexpected(std::move(samples.error()));
  return convert_samples(std::move(*samples), conversion);
}

// Samples whose value does not convert are skipped, so the result can be shorter than the authored
// list. Each kept sample carries its own time: with samples at 1, 2 and 3, of which the second
// holds a string, the result has the times 1 and 3.
Samples<WeightSample> weight_samples(const usdo::Attribute& attribute) {
  auto samples = samples_of(attribute);
  if (!samples) return std::unexpected(std::move(samples.error()));
  std::vector<WeightSample> out;
  out.reserve(samples->size());
  for (const vt::TimeSample& s : *samples)
    if (auto weights = blend_shape_weights_of(s.value)) out.push_back({s.time, std::move(*weights)});
  return out;
}

// Each of the four attributes is read twice: once at `time` for the default pose and weights, and
// once as its full sample list. The two reads fail independently, each into its own field.
SkelAnimationInput read_animation(const skel::SkeletonQuery::Animation& bound, double time) {
  const skel::AnimQuery& query = bound.query;
  SkelAnimationInput out;
  out.prim_path = std::string(query.prim.path.str());
  out.joints = query.joint_order;
  out.blend_shapes = *query.blend_shape_order;
  out.mapping = bound.anim_to_skel;

  const usdo::Attribute translations = attribute_handle(query.prim, "translations");
  const usdo::Attribute rotations = attribute_handle(query.prim, "rotations");
  const usdo::Attribute scales = attribute_handle(query.prim, "scales");
  const usdo::Attribute weights = attribute_handle(query.prim, "blendShapeWeights");

  out.translations = vec3_array(translations, time);
  if (auto value = read_attribute_value(rotations, ReadMode::at_time, time, OpinionFilter::any); !value) {
    out.rotations = failed(value.error());
  } else if (*value) {
    // An array that does not convert to quaternions leaves the field at none, the same as no
    // value; only a failed read above becomes an error.
    auto quats = vt::into_quatf_array(std::move(**value));
    if (quats) out.rotations = std::optional{std::move(*quats)};
  }
  out.scales = vec3_array(scales, time);
  // A weights read that fails leaves the defaults at zero.
  if (auto value = read_attribute_value(weights, ReadMode::at_time, time, OpinionFilter::any);
      value && *value)
    out.blend_shape_weights = blend_shape_weights_of(**value);

  out.translation_samples = vector_samples(translations, SampleConversion::vec3);
  out.rotation_samples = vector_samples(rotations, SampleConversion::quaternion);
  out.scale_samples = vector_samples(scales, SampleConversion::vec3);
  out.weight_samples = weight_samples(weights);
  return out;
}

// A skinning primvar at the time code, expanded through its authored
// ":indices"; none for no value or a value of another type than `kType`
// (or, for floats, half and double arrays).
template <class T>
Read<std::vector<T>> flattened(const usdo::Attribute& attribute, double time) {
  const geom::Primvar primvar(attribute);
  auto read = primvar.value_at(time);
  if (!read) return failed(read.error());
  if (!*read) return std::optional<std::vector<T>>{};
  vt::Value value = std::move(**read);

  const usdo::Attribute indices_attribute = primvar.indices_attribute();
  if (!indices_attribute.path.is_empty()) {
    // The indices count only when they are authored; otherwise the value goes on unexpanded to the
    // type test below.
    auto authored = usdo::has_authored_value(indices_attribute);
    if (!authored) return failed(authored.error());
    if (*authored) {
      auto indices = read_int_array_at(indices_attribute, time);
      if (!indices) return failed(indices.error());
      // Authored indices that give no int array at this time are an error, not a reason to use the
      // value unexpanded: its order would then not follow the points.
      if (!*indices)
        return failed(SchemaError::make(SchemaError::Code::IndicesNotIntArray, {attribute.path}));
      auto size = primvar.element_size();
      if (!size) return failed(size.error());
      // This has to come before the cast to unsigned below, where -1 would turn into
      // 18446744073709551615.
      if (*size < 1)
        return failed(SchemaError::make(SchemaError::Code::ElementSizeTooSmall, {attribute.path, *size}));
      // The indices pick whole groups of `size` elements. With size 2, values a b c d and indices
      // 1, 0, the flat list is c d a b.
      auto flat = geom::flatten_indexed_value(std::move(value), **indices, static_cast<std::uint64_t>(*size));
      if (!flat) {
        std::string report;
        usd_schemas::lib::fmt_index_report(flat.error(), report);
        return common::fail(common::ErrorKind::corrupt, primvar_flatten_error(attribute.path.str(), report));
      }
      value = std::move(*flat);
    }
  }
  // The type is tested before the conversion so that just these three array types count as
  // weights. Another type falls through to none, which `read_influences` reports as unreadable
  // influences.
  if constexpr (std::is_same_v<T, float>) {
    if (value.is<VT::FloatVec>() || value.is<VT::HalfVec>() || value.is<VT::DoubleVec>())
      if (auto list = vt::into_float_array(std::move(value))) return std::optional{std::move(*list)};
  } else {
    if (value.is<VT::IntVec>()) return std::optional{std::move(value).take<VT::IntVec>()};
  }
  return std::optional<std::vector<T>>{};
}

// Only the errors of `offsets` and `pointIndices` are kept, as `blend_shape_offsets` fails the
// mesh on them. The property list and the normal offsets merely decide which notes are added, so
// their errors are dropped.
BlendShapeTargetInput read_blend_shape_target(const usdo::Stage& stage, const usd::sdf::Path& path,
                                              double time) {
  const usdo::Prim target = usdo::object_at(stage, path);
  BlendShapeTargetInput out;
  out.path = std::string(path.str());
  out.offsets = offsets_at(attribute_handle(target, "offsets"), time);
  if (auto indices = read_int_array_at(attribute_handle(target, "pointIndices"), time))
    out.point_indices = std::move(*indices);
  else
    out.point_indices = failed(indices.error());
  // Full paths are stored because `has_inbetweens` looks for the property name behind the last
  // dot.
  if (auto attributes = usdo::attributes_in_namespace(target, ""))
    for (const usdo::Attribute& a : *attributes) out.property_paths.emplace_back(a.path.str());
  const auto normals = usdo::has_authored_value(attribute_handle(target, "normalOffsets"));
  out.normal_offsets_authored = normals && *normals;
  return out;
}

SkinningQueryInput read_skinning_query(const skel::SkinningQuery& query, double time) {
  SkinningQueryInput out;
  out.prim_path = std::string(query.prim.path.str());
  // Without a mapping `joint_order` stays none, and `read_mesh_skinning` then takes the joint
  // indices as positions in the skeleton's own joint list.
  if (query.joint_mapping) out.joint_order = query.joint_mapping->order;
  if (query.blend_shape_mapping) out.blend_shape_names = query.blend_shape_mapping->order;
  switch (query.influence_interpolation) {
    case skel::SkinningQuery::kConstant:
      out.interpolation = InfluenceInterpolation::constant;
      break;
    case skel::SkinningQuery::kVertex:
      out.interpolation = InfluenceInterpolation::vertex;
      break;
    default:
      out.interpolation = InfluenceInterpolation::unusable;
  }
  out.influences_per_point = query.influences_per_component;
  // A missing primvar leaves its field at none, so it ends in the same note as a primvar without a
  // value.
  if (query.joint_indices) out.joint_indices = flattened<std::int32_t>(*query.joint_indices, time);
  if (query.joint_weights) out.joint_weights = flattened<float>(*query.joint_weights, time);
  // An unreadable bind transform is the identity.
  if (query.geom_bind_transform)
    if (auto value = read_attribute_value(*query.geom_bind_transform, ReadMode::at_time, time,
                                          OpinionFilter::matrix4d);
        value && *value && (*value)->is<VT::Matrix4d>())
      out.geom_bind_transform = geom_bind_transform_of(*value);

  // Targets are read only where there are names to pair them with.
  if (out.blend_shape_names && query.blend_shape_targets) {
    auto targets = usdo::composition::read_relationship_targets(*query.blend_shape_targets);
    if (!targets) {
      out.blend_shape_targets = failed(targets.error());
    } else {
      std::vector<BlendShapeTargetInput> list;
      // The list keeps the order of the relationship and has an entry for every target, because
      // `read_mesh_skinning` pairs targets with `blend_shape_names` by position. Leaving one out
      // would shift the names of those after it.
      list.reserve(targets->size());
      for (const usd::sdf::Path& path : *targets)
        list.push_back(read_blend_shape_target(query.prim.stage, path, time));
      out.blend_shape_targets = std::optional{std::move(list)};
    }
  }
  return out;
}

}  // namespace

Read<SkeletonQueryInput> read_skeleton_query(skel::Cache& cache, const usdo::Prim& skeleton, double time) {
  auto query = cache.find_or_create_skel_query(skeleton);
  if (!query) return failed(query.error());
  // A null query means that the cache makes none for this prim. That is none, not an error.
  if (*query == nullptr) return std::optional<SkeletonQueryInput>{};
  const skel::SkelDefinition& definition = *(*query)->definition;
  SkeletonQueryInput out;
  out.joints = *definition.joint_order;
  out.topology = definition.parent_indices;
  out.rest_transforms = matrices_of(definition.rest_transforms);
  out.bind_transforms = matrices_of(definition.bind_transforms);
  if ((*query)->animation) out.animation = read_animation(*(*query)->animation, time);
  return std::optional{std::move(out)};
}

SkelRootInput read_skel_root_input(skel::Cache& cache, const usdo::Prim& root, double time,
                                   const SkelTables& known) {
  SkelRootInput out;
  out.path = std::string(root.path.str());
  usdo::PrimFlagsPredicate predicate = kSkelPredicate;
  if (auto populated = cache.populate(root, predicate); !populated) {
    out.bindings = failed(populated.error());
    return out;
  }
  // Set again so that both cache calls start from the same predicate, whatever the first one did
  // to the copy.
  predicate = kSkelPredicate;
  auto bindings = cache.compute_skel_bindings(root, predicate);
  if (!bindings) {
    out.bindings = failed(bindings.error());
    return out;
  }
  std::vector<SkelBindingInput> list;
  list.reserve(bindings->size());
  for (const skel::SkelBinding& binding : *bindings) {
    SkelBindingInput input;
    input.skeleton_path = std::string(binding.skeleton.path.str());
    // For a known skeleton the field stays at none, which then means "not read" and not "no
    // query". `known` does not change during this loop, so two bindings to the same new skeleton
    // both carry its record.
    if (!known.skeletons.contains(input.skeleton_path))
      input.skeleton = read_skeleton_query(cache, binding.skeleton, time);
    input.skinning_queries.reserve(binding.queries.size());
    for (const skel::SkinningQuery& query : binding.queries)
      input.skinning_queries.push_back(read_skinning_query(query, time));
    list.push_back(std::move(input));
  }
  out.bindings = std::move(list);
  return out;
}

}  // namespace rovuvirod::scene::usd_in

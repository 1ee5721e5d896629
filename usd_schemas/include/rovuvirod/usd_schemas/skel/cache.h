// Skeletons of a stage as one import sees them: skeleton definitions (joint
// hierarchy, bind and rest matrices), animation queries of SkelAnimation
// prims, skeleton queries tying a skeleton to its animation, and the
// skinning queries of the skinned prims beneath a SkelRoot, grouped by the
// skeleton bound to them.
//
// Ownership and lifetime: the import creates one Cache, fills it per
// SkelRoot (populate, then compute_skel_bindings) and drops it with the
// import. Every entry is computed on first request and never invalidated:
// the first answer for a prim, a "none" included, is final. Definitions and
// name orders are shared (immutable) by every query that uses them.
//
// Single-threaded: the cache, like the stage handles it holds, belongs to
// the thread that reads the stage.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd_schemas/errors.h"
#include "rovuvirod/usd_schemas/skel/anim_mapper.h"

namespace rovuvirod::usd_schemas::skel {

using Prim = usd::usd::Prim;
using Attribute = usd::usd::Attribute;
using Relationship = usd::usd::Relationship;
using SchemaError = lib::SchemaError;
using StringList = std::vector<std::string>;
using Matrices = std::vector<usd::gf::Matrix4d>;

template <class T>
using Result = common::Expected<T, SchemaError>;

// A skeleton's joint hierarchy and matrices, one entry per joint.
struct SkelDefinition {
  std::vector<int32_t> parent_indices;  // -1 for a root joint
  std::optional<Matrices> bind_transforms;
  std::optional<Matrices> inverse_bind_transforms;  // present exactly when bind_transforms is
  std::optional<Matrices> rest_transforms;
  std::shared_ptr<const StringList> joint_order;  // the skeleton's "joints"; never null
};

// What a SkelAnimation prim animates.
struct AnimQuery {
  StringList joint_order;
  Prim prim;  // the animation prim (its prototype counterpart inside instances)
  std::shared_ptr<const StringList> blend_shape_order;  // never null
};

struct SkeletonQuery {
  struct Animation {
    AnimQuery query;
    AnimMapper anim_to_skel;  // animation joint order -> skeleton joint order
  };
  std::optional<Animation> animation;
  Prim skeleton;  // the prim the query was asked for
  std::shared_ptr<const SkelDefinition> definition;
};

// The binding properties in effect at a prim, inherited from its parent.
struct SkinningKey {
  std::optional<Prim> skeleton;
  std::optional<Attribute> joint_indices;           // "primvars:skel:jointIndices"
  std::optional<Attribute> joint_weights;           // "primvars:skel:jointWeights"
  std::optional<Attribute> skinning_method;         // "primvars:skel:skinningMethod"
  std::optional<Attribute> geom_bind_transform;     // "primvars:skel:geomBindTransform"
  std::optional<Attribute> joints;                  // "skel:joints"
  std::optional<Attribute> blend_shapes;            // "skel:blendShapes"
  std::optional<Relationship> blend_shape_targets;  // "skel:blendShapeTargets"
};

// How a skinned prim is driven: its joint influences, its joint and
// blend-shape mappings and the properties its skinning reads.
struct SkinningQuery {
  struct Mapping {
    StringList order;   // the prim's own order ("skel:joints" / "skel:blendShapes")
    AnimMapper mapper;  // skeleton (animation) order -> the prim's order
  };
  static constexpr uint8_t kConstant = 0;
  static constexpr uint8_t kVertex = 1;
  static constexpr uint8_t kNoInfluences = 2;

  std::optional<Mapping> joint_mapping;
  std::optional<Mapping> blend_shape_mapping;
  uint8_t influence_interpolation = kNoInfluences;
  // The element size of the influences (per point or for the whole prim);
  // 0 without usable influences.
  uint32_t influences_per_component = 0;
  Prim prim;
  std::shared_ptr<const StringList> skel_joint_order;        // empty without a skeleton query; never null
  std::shared_ptr<const StringList> anim_blend_shape_order;  // empty without animation; never null
  std::optional<Attribute> joint_indices;
  std::optional<Attribute> joint_weights;
  std::optional<Attribute> skinning_method;
  std::optional<Attribute> geom_bind_transform;
  std::optional<Attribute> blend_shapes;
  std::optional<Relationship> blend_shape_targets;
};

// The skinned prims driven by one skeleton, in traversal order.
struct SkelBinding {
  Prim skeleton;
  std::vector<SkinningQuery> queries;
};

// Prim handles as table keys: the same stage object and equal paths.
struct PrimKeyHash {
  size_t operator()(const Prim& prim) const noexcept;
};
struct PrimKeyEq {
  bool operator()(const Prim& a, const Prim& b) const noexcept;
};

class Cache {
 public:
  // The skeleton query of a prim: nullptr when it has none (inactive, or
  // no valid definition). The pointer stays valid while the cache lives.
  Result<const SkeletonQuery*> find_or_create_skel_query(const Prim& prim);
  // A copy of the stored query (lists copied, definition and blend-shape
  // order shared).
  Result<std::optional<SkeletonQuery>> get_skel_query(const Prim& prim);
  // The animation query of a SkelAnimation prim; none when it is inactive.
  Result<std::optional<AnimQuery>> find_or_create_anim_query(const Prim& prim);

  // Walks the subtree of a SkelRoot and stores a skinning query for every
  // skinnable prim reached that has none yet. The predicate's
  // instance-proxies flag is turned on when the root is an instance.
  Result<void> populate(const Prim& root, usd::usd::PrimFlagsPredicate& predicate,
                        const SkinningKey& initial = {});
  // The stored skinning queries beneath the root grouped by the active
  // skeleton bound to them, in ascending order of the skeleton path text.
  Result<std::vector<SkelBinding>> compute_skel_bindings(const Prim& root,
                                                         usd::usd::PrimFlagsPredicate& predicate);

  // The skinning query stored for a prim, or nullptr.
  const SkinningQuery* skinning_query(const Prim& prim) const;

 private:
  template <class T>
  using Table = std::unordered_map<Prim, T, PrimKeyHash, PrimKeyEq>;

  Result<SkinningQuery> build_skinning_query(const Prim& prim, const SkinningKey& key);

  Table<AnimQuery> anim_queries_;
  Table<std::shared_ptr<const SkelDefinition>> definitions_;  // null: no valid definition
  Table<std::optional<SkeletonQuery>> skel_queries_;
  Table<SkinningQuery> skinning_queries_;
};

// Parent index per joint from the joint paths ("a/b/c" is a child of the
// nearest listed prefix); -1 for none. A repeated path resolves to its
// last index.
std::vector<int32_t> compute_parent_indices(std::span<const std::string> joints);

// An attribute's default value as strings: string[], token[] and asset[]
// (authored paths) are taken; none without a value; another type is a
// cast error.
Result<std::optional<StringList>> read_string_array(const Attribute& attribute);
// The strongest matrix4d[] opinion of the attribute; none otherwise.
Result<std::optional<Matrices>> read_matrix4d_array(const Attribute& attribute);

// The prim when "SkelBindingAPI" is applied to it, else none.
Result<std::optional<Prim>> has_binding_api(const Prim& prim);
// The prim when it is a SkelAnimation (or derives from one), else none.
Result<std::optional<Prim>> as_skel_animation(const Prim& prim);
// The prim when it is a Skeleton (or derives from one), else none.
Result<std::optional<Prim>> as_skeleton(const Prim& prim);

// The type names the traversals classify by, made once per traversal.
struct ClassifyNames {
  usd::tf::Token imageable, boundable, skeleton, skel_root;
  static ClassifyNames make();
};
inline constexpr uint8_t kClassOther = 0;      // Imageable, not skinnable
inline constexpr uint8_t kClassSkinnable = 1;  // Boundable, neither Skeleton nor SkelRoot
inline constexpr uint8_t kClassNotImageable = 2;
Result<uint8_t> classify_prim(const Prim& prim, const ClassifyNames& names);

// The skeleton in effect at a prim: the inherited one unless the binding
// prim authors "skel:skeleton", whose first target then decides (no
// target, a missing prim or a non-Skeleton give none).
Result<std::optional<Prim>> resolve_bound_skeleton(const std::optional<Prim>& binding,
                                                   std::optional<Prim> inherited);

}  // namespace rovuvirod::usd_schemas::skel

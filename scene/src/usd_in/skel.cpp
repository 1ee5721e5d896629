// Skel roots and skeletons: the skel root registers which skeleton drives
// which skinnable prims; a registered skeleton prim becomes a tree of joint
// nodes posed at the import's time code.
#include <cmath>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd_schemas/skel/joint_transforms.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Records the skeletons that skel roots bind and later turns each into a tree of joint nodes.
// register_skel_root must run first: it fills the tables in state.skel, and
// convert_skeleton_joints does nothing for a path it cannot find there. The conversion takes one
// matrix per joint from skeleton_pose, which tries the animation before the rest pose. The
// record's joint_nodes then both marks the skeleton as done and tells later passes which nodes
// stand for its joints.
std::string_view last_path_element(std::string_view joint) {
  const std::size_t slash = joint.rfind('/');
  return slash == std::string_view::npos ? joint : joint.substr(slash + 1);
}

// The animation's joint matrices in skeleton order, or none when the
// animation cannot pose the skeleton.
DecodeResult<std::optional<std::vector<Mat4d>>> animated_pose(const SkeletonQueryInput& query) {
  if (!query.animation) return std::nullopt;
  const SkelAnimationInput& anim = *query.animation;
  const JointMapping& map = anim.mapping;
  if (map.source_size == 0 || map.index_map.empty()) return std::nullopt;
  // A partial map leaves some joints without an animated matrix, and only the rest pose can supply
  // those. Past this line, base is therefore null only when every joint is mapped.
  if (!query.rest_transforms && !map.all_targets_mapped) return std::nullopt;
  const std::vector<Mat4d>* base = map.all_targets_mapped ? nullptr : &*query.rest_transforms;

  // Read errors end the conversion even when another read has no value.
  for (const common::Error* error :
       {anim.translations ? nullptr : &anim.translations.error(),
        anim.rotations ? nullptr : &anim.rotations.error(), anim.scales ? nullptr : &anim.scales.error()})
    if (error) return std::unexpected(error_to_string(error->message));
  // The outer layer holds a read error, already dealt with above; the inner one is empty when the
  // attribute has no value. A missing component sets the animation aside without failing the
  // import.
  if (!*anim.translations || !*anim.rotations || !*anim.scales) return std::nullopt;
  if ((*anim.translations)->size() != anim.joints.size()) return std::nullopt;
  const auto gf_matrices =
      usd_schemas::skel::make_joint_transforms(**anim.translations, **anim.rotations, **anim.scales);
  if (!gf_matrices) return std::nullopt;
  std::vector<Mat4d> matrices;
  matrices.reserve(gf_matrices->size());
  for (const usd::gf::Matrix4d& m : *gf_matrices) matrices.push_back(m.m);
  // An identity map means the matrices are already in skeleton order.
  if (map.is_identity) return matrices;

  std::vector<Mat4d> pose = base ? *base : identity_matrices(query.joints.size());
  if (matrices.size() != map.source_size || pose.size() != map.index_map.size()) return std::nullopt;
  for (std::size_t j = 0; j < pose.size(); ++j) {
    const std::int32_t s = map.index_map[j];
    // index_map[j] is the animation's slot for skeleton joint j. With {1, -1, 0}, joint 0 takes
    // matrix 1, joint 1 keeps its base matrix and joint 2 takes matrix 0.
    if (s >= 0 && static_cast<std::size_t>(s) < matrices.size()) pose[j] = matrices[s];
  }
  return pose;
}

}  // namespace

DecodeStatus register_skel_root(UsdImportState& state, SkelRootInput root) {
  SkelTables& tables = state.skel;
  if (!root.bindings) {
    state.context->add_note(FeatureCategory::unsupported, NoteCode::usd_skel_invalid, root.path,
                            job::cap_text(root.bindings.error().message));
    return {};
  }
  for (SkelBindingInput& binding : *root.bindings) {
    // The position this binding will have once it is appended at the end of the loop body; the
    // skinned-prim entries refer to it by this number.
    const std::size_t k = tables.bindings.size();
    const std::string& skeleton = binding.skeleton_path;
    // A skeleton shared by several bindings is stored once, from the first usable query; later
    // queries for it are not examined, not even for errors.
    if (!tables.skeletons.contains(skeleton)) {
      if (!binding.skeleton) return std::unexpected(error_to_string(binding.skeleton.error().message));
      if (!*binding.skeleton) continue;
      // Skipping before the insertion leaves the skeleton unregistered, so it gets no joint nodes
      // and this binding's prims are not marked as skinned.
      if ((*binding.skeleton)->joints.size() > kMaxSkinJoints) {
        state.context->add_note(FeatureCategory::unsupported, NoteCode::usd_skel_invalid, skeleton,
                                "more than 65535 joints");
        continue;
      }
      tables.skeletons.emplace(skeleton, SkeletonRecord{std::move(**binding.skeleton), std::nullopt});
    }
    for (std::size_t j = 0; j < binding.skinning_queries.size(); ++j) {
      const std::string& prim = binding.skinning_queries[j].prim_path;
      // A prim named by more than one binding ends up with the last one.
      tables.skinned_prims.insert_or_assign(prim, SkinnedPrimEntry{skeleton, k, j});
      state.skinned_prims.insert(prim);
    }
    // The moves come last because skeleton and prim above are references into this binding.
    tables.bindings.push_back(
        SkelBinding{std::move(binding.skeleton_path), std::move(binding.skinning_queries)});
  }
  return {};
}

DecodeResult<std::vector<Mat4d>> skeleton_pose(const SkeletonQueryInput& query) {
  auto animated = ROVU_TRY(animated_pose(query));
  if (animated) return std::move(*animated);
  if (query.rest_transforms) return *query.rest_transforms;
  return identity_matrices(query.joints.size());
}

DecodeStatus convert_skeleton_joints(UsdImportState& state, std::string_view skeleton_path,
                                     Index skeleton_node) {
  const auto it = state.skel.skeletons.find(std::string(skeleton_path));
  // The second test makes repeated calls harmless: joints are not created twice.
  if (it == state.skel.skeletons.end() || it->second.joint_nodes) return {};
  SkeletonRecord& record = it->second;
  const std::vector<Mat4d> pose = ROVU_TRY(skeleton_pose(record.query));

  const std::vector<std::string>& joints = record.query.joints;
  const std::vector<std::int32_t>& topology = record.query.topology;
  std::vector<Index> nodes;
  nodes.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    Node node;
    node.name = job::cap_text(last_path_element(joints[i]));
    // A pose shorter than the joint list leaves the remaining joints at the identity.
    node.set_transform(reduce_to_trs(i < pose.size() ? pose[i] : kIdentity4, *state.context, skeleton_path));
    nodes.push_back(push_node(state, std::move(node)));
  }
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    const std::int32_t p = j < topology.size() ? topology[j] : -1;
    // Accepting only earlier joints as parents rules out cycles. With topology {-1, 0, 0, 5},
    // joints 1 and 2 hang under joint 0, while joints 0 and 3 go directly under the skeleton's
    // node.
    const bool under_joint = p >= 0 && static_cast<std::size_t>(p) < j;
    state.scene.nodes[under_joint ? nodes[p] : skeleton_node].children.push_back(nodes[j]);
  }
  // Stored only after everything succeeded, so a failed pose does not mark the skeleton as
  // converted.
  record.joint_nodes = std::move(nodes);
  return {};
}

}  // namespace rovuvirod::scene::usd_in

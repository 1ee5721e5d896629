// After the walk: skinned meshes bound to skins over their skeletons' joint
// nodes, then the skeletons' animations and the blend-shape weights sampled
// into LINEAR channels of the default animation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/allocation.h"
#include "rovuvirod/scene/animation.h"
#include "usd_in/samples.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Binds skinned meshes to their skeletons' joint nodes, then turns skeletal and blend-shape
// animation into channels. assemble_skins has to run before sample_blend_shape_channels, which
// considers only nodes that already have a skin. From such a skin, the skeleton is found again by
// comparing first joint nodes, or by both lists being empty. Both samplers pool the authored
// sample times into one key list per animation, evaluate at each key and append to the caller's
// channels.
const SkeletonRecord* skeleton_of_skin(const SkelTables& tables, const Skin& skin) {
  for (const auto& [path, record] : tables.skeletons) {
    if (!record.joint_nodes) continue;
    if (skin.joints.empty()
            ? record.joint_nodes->empty()
            : !record.joint_nodes->empty() && record.joint_nodes->front() == skin.joints.front())
      return &record;
  }
  return nullptr;
}

}  // namespace

void assemble_skins(UsdImportState& state) {
  Scene& scene = state.scene;
  // Taking the list out leaves the state's copy empty, so a second call would bind nothing twice.
  std::vector<SkinnedMeshRecord> records = std::exchange(state.skinned_meshes, {});
  for (SkinnedMeshRecord& r : records) {
    if (r.node >= scene.nodes.size()) throw job::InternalFault("skinned mesh record names no node");
    const auto it = state.skel.skeletons.find(r.skeleton_path);
    // A skin needs exactly one inverse bind matrix per joint node, and joint_nodes is set only for
    // skeletons that were converted.
    const bool bound = it != state.skel.skeletons.end() && it->second.joint_nodes &&
                       it->second.joint_nodes->size() == r.inverse_binds.size();
    if (bound) {
      // Each mesh gets its own skin, even over a shared skeleton, because the inverse binds belong
      // to the mesh. The joint list is copied since other meshes may still need it.
      scene.skins.push_back(Skin{job::cap_text(r.mesh_path), std::nullopt, *it->second.joint_nodes,
                                 std::move(r.inverse_binds)});
      scene.nodes[r.node].skin = scene.skins.size() - 1;
      continue;
    }
    if (const OptIndex mesh = scene.nodes[r.node].mesh) {
      if (*mesh >= scene.meshes.size()) throw job::InternalFault("skinned mesh record names no mesh");
      // Joints and weights would refer to a skin that does not exist, so they go and the mesh
      // keeps its plain geometry.
      for (Primitive& p : scene.meshes[*mesh].primitives) {
        p.joints.reset();
        p.weights.reset();
      }
    }
    state.context->add_note(FeatureCategory::unsupported, NoteCode::usd_skel_unbound, r.mesh_path,
                            "its skeleton is not drawn; drawn unskinned");
  }
}

DecodeStatus sample_skeletal_channels(UsdImportState& state, const AnimationClock& clock,
                                      std::vector<Channel>& channels) {
  for (const auto& [path, record] : state.skel.skeletons) {
    if (!record.joint_nodes || !record.query.animation) continue;
    const SkelAnimationInput& anim = *record.query.animation;
    const Samples<VectorSample>* kinds[3] = {&anim.translation_samples, &anim.rotation_samples,
                                             &anim.scale_samples};
    // All three reads are checked before the first is dereferenced; one error ends the whole pass.
    for (const Samples<VectorSample>* k : kinds)
      if (!*k) return std::unexpected(error_to_string(k->error().message));
    if (std::all_of(std::begin(kinds), std::end(kinds), [](const auto* k) { return (*k)->empty(); }))
      continue;

    std::vector<double> times;
    for (const Samples<VectorSample>* k : kinds)
      for (const VectorSample& s : **k) times.push_back(s.time);
    // The times of all three kinds go in together, duplicates included, so that translation,
    // rotation and scale of every joint share the same keys.
    const std::vector<double> keys = animation_sample_times(clock.start, times, *state.context, path);
    const std::vector<float> seconds = key_times_in_seconds(keys, clock.start, clock.codes_per_second);

    // Ten floats per joint and key (3 + 4 + 3), saturating.
    const std::uint64_t joints = anim.joints.size();
    std::uint64_t c = std::numeric_limits<std::uint64_t>::max();
    // Dividing first shows whether the product fits; if not, c stays at the maximum instead of
    // wrapping to a small number. 200 keys and 50 joints need 100000 floats. Zero joints are
    // tested first to avoid dividing by zero.
    if (joints == 0 || keys.size() <= c / joints / 10) c = keys.size() * joints * 10;
    if (c > 0 && !has_room_for<float>(c))
      return std::unexpected(memory_limit_failure("USD skeletal animation", c));

    for (std::size_t a = 0; a < anim.joints.size(); ++a) {
      const auto& skeleton_joints = record.query.joints;
      // The animation may list its joints in another order than the skeleton, so they are matched
      // by name; a joint the skeleton lacks is skipped.
      const auto m = std::find(skeleton_joints.begin(), skeleton_joints.end(), anim.joints[a]);
      if (m == skeleton_joints.end()) continue;
      const std::size_t joint = m - skeleton_joints.begin();
      if (joint >= record.joint_nodes->size()) continue;
      const Index node = (*record.joint_nodes)[joint];
      constexpr ChannelPath kPaths[3] = {ChannelPath::translation, ChannelPath::rotation, ChannelPath::scale};
      for (std::size_t kind = 0; kind < 3; ++kind) {
        const std::vector<VectorSample>& samples = **kinds[kind];
        // A kind without samples gets no channel, and the node keeps that part of the transform it
        // was given when it was created.
        if (samples.empty()) continue;
        const bool rotation = kPaths[kind] == ChannelPath::rotation;
        Channel channel{node, kPaths[kind], Interpolation::linear, seconds, {}};
        channel.values.reserve(keys.size() * (rotation ? 4 : 3));
        std::optional<Vec4d> previous;
        bool complete = true;
        for (double t : keys) {
          auto v = sample_vec4_at(samples, t, a, rotation);
          // A channel needs a value for every key, so one missing sample discards this kind for
          // this joint; the other kinds are still tried.
          if (!v) {
            complete = false;
            break;
          }
          if (rotation) {
            Vec4d& q = *v;
            const double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            // A quaternion of zero or non-finite length cannot be normalised and is replaced by
            // the identity rotation.
            if (l > 0 && std::isfinite(l)) {
              for (double& x : q) x /= l;
            } else {
              q = {0, 0, 0, 1};
            }
            // q and -q are the same rotation, but interpolating between opposite signs takes the
            // long way round. After (0, 0, 0, 1), a sample (0, 0, 0, -1) has dot product -1 and is
            // negated.
            if (previous && (*previous)[0] * q[0] + (*previous)[1] * q[1] + (*previous)[2] * q[2] +
                                    (*previous)[3] * q[3] <
                                0)
              for (double& x : q) x = -x;
            // Keeps the value after any sign change, so the next key is compared with what was
            // actually written.
            previous = q;
          }
          for (std::size_t i = 0; i < (rotation ? 4u : 3u); ++i)
            channel.values.push_back(static_cast<float>((*v)[i]));
        }
        if (!complete) continue;
        // Checked after narrowing, because a finite double can become infinite as a float.
        if (std::all_of(channel.values.begin(), channel.values.end(),
                        [](float x) { return std::isfinite(x); }))
          channels.push_back(std::move(channel));
      }
    }
  }
  return {};
}

DecodeStatus sample_blend_shape_channels(UsdImportState& state, const AnimationClock& clock,
                                         std::vector<Channel>& channels) {
  const Scene& scene = state.scene;
  for (Index n = 0; n < scene.nodes.size(); ++n) {
    const Node& node = scene.nodes[n];
    if (!node.mesh || !node.skin) continue;
    const std::vector<std::string>& targets = scene.meshes.at(*node.mesh).target_names;
    if (targets.empty()) continue;
    const SkeletonRecord* record = skeleton_of_skin(state.skel, scene.skins.at(*node.skin));
    if (!record || !record->query.animation) continue;
    const SkelAnimationInput& anim = *record->query.animation;
    if (!anim.weight_samples) return std::unexpected(error_to_string(anim.weight_samples.error().message));
    const std::vector<WeightSample>& samples = *anim.weight_samples;
    // A single sample cannot vary over time, so it yields no channel.
    if (samples.size() < 2) continue;

    std::vector<std::optional<std::size_t>> target_of;
    // Maps the animation's blend shape i to the mesh's morph target of the same name, or to none
    // when the mesh lacks it.
    for (const std::string& name : anim.blend_shapes) target_of.push_back(position_of_name(targets, name));

    std::vector<double> times;
    for (const WeightSample& s : samples) times.push_back(s.time);
    const std::vector<double> keys =
        animation_sample_times(clock.start, times, *state.context, "blendShapeWeights");

    Channel channel{n,
                    ChannelPath::weights,
                    Interpolation::linear,
                    key_times_in_seconds(keys, clock.start, clock.codes_per_second),
                    {}};
    channel.values.reserve(keys.size() * targets.size());
    for (double t : keys) {
      // Targets the animation does not drive stay at weight 0.
      std::vector<float> row(targets.size(), 0.0f);
      // p is the first sample later than t, which relies on the samples being sorted by time. With
      // times 0, 10, 20 and t = 15, p is 2, lo 1, hi 2 and s 0.5. At t = 20, p is 3, so hi falls
      // back to lo and the last sample is held; before the first sample, the clamp holds the first
      // one.
      const std::size_t p = std::upper_bound(samples.begin(), samples.end(), t,
                                             [](double v, const WeightSample& s) { return v < s.time; }) -
                            samples.begin();
      const std::size_t lo = p == 0 ? 0 : p - 1;
      const std::size_t h = p == 0 ? 1 : p;
      const std::size_t hi = h < samples.size() ? h : lo;
      const double span = samples[hi].time - samples[lo].time;
      double s = 0;
      if (span > 0) s = std::clamp((t - samples[lo].time) / span, 0.0, 1.0);
      for (std::size_t i = 0; i < target_of.size(); ++i) {
        if (!target_of[i]) continue;
        const std::vector<float>& wa = samples[lo].weights;
        const std::vector<float>& wb = samples[hi].weights;
        const float a = i < wa.size() ? wa[i] : 0.0f;
        // A weight missing from the later sample holds the earlier value, while one missing from
        // the earlier sample counts as 0.
        const float b = i < wb.size() ? wb[i] : a;
        float w = (b - a) * static_cast<float>(s) + a;
        // A non-finite weight becomes 0 and the channel is kept, unlike the joint channels, which
        // are dropped whole.
        if (!std::isfinite(w)) w = 0;
        row[*target_of[i]] = w;
      }
      // Values are laid out key by key, with one weight per morph target in the mesh's own order.
      channel.values.insert(channel.values.end(), row.begin(), row.end());
    }
    channels.push_back(std::move(channel));
  }
  return {};
}

}  // namespace rovuvirod::scene::usd_in

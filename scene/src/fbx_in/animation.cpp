// Animation: every stack baked by the loader at the file's frame rate (30
// when it states none) into linear channels: translation, rotation and scale
// of the nodes kept, and the morph weights of the meshes whose blend
// channels are animated.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/fbx/bake.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Stands in when the file's rate is zero, negative or not finite. The note at the end of
// convert_animations spells out "30 fps" as text, so the two have to change together.
constexpr double kDefaultRate = 30;

// Bytes left below the soft ceiling, clamped at zero. Charges made past the ceiling can lift the
// total above it, and the unsigned subtraction would then wrap to a huge limit: ceiling 100 with
// 120 allocated gives 0.
std::uint64_t headroom() {
  const std::uint64_t ceiling = CeilingAllocator::soft_ceiling(), allocated = CeilingAllocator::allocated();
  return ceiling > allocated ? ceiling - allocated : 0;
}

// The three memory errors become a declined `oversized`; every other loader error is reported as
// corrupt input.
DecodeFailure bake_failure(const fbx::LoadError& error) {
  std::string detail = "loader bake: " + job::cap_text(error.text());
  switch (error.type) {
    case fbx::ErrorType::out_of_memory:
    case fbx::ErrorType::memory_limit:
    case fbx::ErrorType::allocation_limit:
      return DecodeFailure::declined(RefusalReason::oversized, std::move(detail));
    default:
      return DecodeFailure::corrupt(std::move(detail));
  }
}

// One float time per key, in key order, for both vector and quaternion keys. The callers append a
// fixed number of values per key, so times and values stay in step.
template <class Key>
DecodeResult<std::vector<float>> key_times(std::span<const Key> keys) {
  std::vector<float> times;
  ROVU_TRY(try_reserve(times, keys.size(), "FBX animation keys"));
  for (const Key& k : keys) times.push_back(static_cast<float>(k.time));
  return times;
}

// One translation or scale channel; nothing for no keys.
DecodeStatus channel_from_baked_vec3(Index node, std::span<const fbx::BakedVec3> keys, ChannelPath path,
                                     std::vector<Channel>& channels) {
  if (keys.empty()) return {};
  Channel ch;
  ch.node = node;
  ch.path = path;
  ch.interpolation = Interpolation::linear;
  ch.times = ROVU_TRY(key_times(keys));
  // Three floats per key, so 2 keys reserve 6; the inserts below then never have to grow the list.
  ROVU_TRY(try_reserve(ch.values, 3 * keys.size(), "FBX animation keys"));
  for (const fbx::BakedVec3& k : keys)
    ch.values.insert(ch.values.end(), {static_cast<float>(k.value.x), static_cast<float>(k.value.y),
                                       static_cast<float>(k.value.z)});
  ROVU_TRY(try_grow(channels, "FBX animation channels"));
  channels.push_back(std::move(ch));
  return {};
}

// Writes each key as a unit quaternion in x, y, z, w order. No keys, no channel.
DecodeStatus rotation_channel(Index node, std::span<const fbx::BakedQuat> keys,
                              std::vector<Channel>& channels) {
  if (keys.empty()) return {};
  Channel ch;
  ch.node = node;
  ch.path = ChannelPath::rotation;
  ch.interpolation = Interpolation::linear;
  ch.times = ROVU_TRY(key_times(keys));
  ROVU_TRY(try_reserve(ch.values, 4 * keys.size(), "FBX animation keys"));
  for (const fbx::BakedQuat& k : keys) {
    const fbx::Quat& q = k.value;
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A zero, NaN or infinite length cannot be divided by, so the key becomes the identity
    // rotation. Skipping it instead would leave fewer than four values per time. A usable key such
    // as (0, 0, 0, 2) becomes (0, 0, 0, 1).
    if (length * length == 0 || !std::isfinite(length))
      ch.values.insert(ch.values.end(), {0.0f, 0.0f, 0.0f, 1.0f});
    else
      ch.values.insert(ch.values.end(), {static_cast<float>(q.x / length), static_cast<float>(q.y / length),
                                         static_cast<float>(q.z / length), static_cast<float>(q.w / length)});
  }
  ROVU_TRY(try_grow(channels, "FBX animation channels"));
  channels.push_back(std::move(ch));
  return {};
}

// The animated weight of one morph target. The keys are a view into the bake result, so an entry
// must not outlive the loop pass that baked its stack.
struct MorphKeys {
  std::uint32_t target = 0;
  std::span<const fbx::BakedVec3> keys;
};

// The weights of one mesh over the union of its channels' key times.
DecodeStatus weights_channels(const Scene& scene, Index mesh, std::span<const MorphKeys> entries,
                              std::span<const Index> carriers, std::vector<Channel>& channels) {
  std::vector<double> timeline;
  std::uint64_t total = 0;
  // The sum over all entries counts shared times repeatedly, so it is an upper bound for the
  // merged timeline.
  for (const MorphKeys& e : entries) total += e.keys.size();
  ROVU_TRY(try_reserve(timeline, total, "FBX animation keys"));
  for (const MorphKeys& e : entries)
    for (const fbx::BakedVec3& k : e.keys) timeline.push_back(k.time);
  if (timeline.empty()) return {};
  if (timeline.size() >= 2) {
    std::sort(timeline.begin(), timeline.end());
    std::size_t kept = 1;
    // Compacts in place, comparing each time with the last one kept rather than with its
    // neighbour. Sorted times 0, 0, 0.5, 1 leave 0, 0.5, 1 with kept at 3.
    for (std::size_t i = 1; i < timeline.size(); ++i)
      if (!(std::abs(timeline[i] - timeline[kept - 1]) <= 1e-9)) timeline[kept++] = timeline[i];
    timeline.resize(kept);
  }
  // The number of default weights is the row width: every time gets one value per morph target of
  // the mesh.
  const std::vector<float>& defaults = scene.meshes[mesh].weights;
  Channel ch;
  ch.path = ChannelPath::weights;
  ch.interpolation = Interpolation::linear;
  ROVU_TRY(try_reserve(ch.times, timeline.size(), "FBX animation keys"));
  ROVU_TRY(try_reserve(ch.values, std::uint64_t{timeline.size()} * defaults.size(), "FBX animation keys"));
  for (double t : timeline) {
    ch.times.push_back(static_cast<float>(t));
    const std::size_t at = ch.values.size();
    // Each row starts from the defaults, so targets that no entry drives keep their resting
    // weight.
    ch.values.insert(ch.values.end(), defaults.begin(), defaults.end());
    for (const MorphKeys& e : entries) {
      if (e.target >= defaults.size()) throw job::InternalFault("morph target outside the mesh's weights");
      // Percent to fraction, 50 becoming 0.5. The entry is evaluated at t because the time may
      // come from another channel's key. With three targets, the third row starts at 6, and target
      // 1 lands in values[7].
      ch.values[at + e.target] = static_cast<float>(fbx::evaluate_baked_vec3(e.keys, t).x / 100);
    }
  }
  // Channels address nodes, not meshes, so every node carrying the mesh gets its own copy. The
  // copies reserve first, so that a refusal comes back as a failure and the assignments reuse that
  // room.
  for (Index node : carriers) {
    ROVU_TRY(try_grow(channels, "FBX animation channels"));
    Channel copy;
    copy.node = node;
    copy.path = ch.path;
    copy.interpolation = ch.interpolation;
    ROVU_TRY(try_reserve(copy.times, ch.times.size(), "FBX animation keys"));
    ROVU_TRY(try_reserve(copy.values, ch.values.size(), "FBX animation keys"));
    copy.times = ch.times;
    copy.values = ch.values;
    channels.push_back(std::move(copy));
  }
  return {};
}

}  // namespace

// Needs the meshes already placed: the carriers come from scene.nodes, the resting weights from
// scene.meshes and the targets from `morphs`. A failure in one stack returns at once, with the
// clips of earlier stacks still in the scene.
DecodeStatus convert_animations(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                std::span<const OptIndex> scene_index, const ChannelMap& morphs,
                                Scene& scene) {
  if (loaded.anim_stacks.empty()) return {};
  const double fps = loaded.settings.frames_per_second;
  const bool authored = fps > 0 && std::isfinite(fps);

  // The nodes that carry each mesh, geometry children included.
  std::vector<std::vector<Index>> carriers(scene.meshes.size());
  // A mesh may hang on several nodes; they are collected in ascending node index.
  for (Index i = 0; i < scene.nodes.size(); ++i)
    if (scene.nodes[i].mesh) carriers[*scene.nodes[i].mesh].push_back(i);
  // The first node of each typed id.
  std::unordered_map<std::uint32_t, std::uint32_t> by_typed_id;
  for (std::uint32_t i = 0; i < loaded.nodes.size(); ++i) by_typed_id.emplace(loaded.nodes[i].typed_id, i);

  for (std::uint32_t s = 0; s < loaded.anim_stacks.size(); ++s) {
    fbx::BakeOptions options;
    // Measured anew for each stack, since the clips already made use up part of the room.
    options.memory_limit = headroom();
    options.resample_rate = authored ? fps : kDefaultRate;
    options.trim_start_time = true;
    auto baked = fbx::bake_anim(loaded, s, options);
    if (!baked) return std::unexpected(bake_failure(baked.error()));

    Animation animation;
    animation.name = job::cap_text(loaded.anim_stacks[s].name);
    if (authored) animation.authored_fps = fps;
    std::vector<Channel>& channels = animation.channels;
    for (const fbx::BakedNode& node : baked->nodes) {
      // Baked nodes with no counterpart in the scene are skipped, as they have nothing to animate.
      const auto found = by_typed_id.find(node.typed_id);
      if (found == by_typed_id.end() || found->second >= scene_index.size() || !scene_index[found->second])
        continue;
      const Index at = *scene_index[found->second];
      if (!node.constant_translation)
        ROVU_TRY(channel_from_baked_vec3(at, node.translation_keys, ChannelPath::translation, channels));
      if (!node.constant_scale)
        ROVU_TRY(channel_from_baked_vec3(at, node.scale_keys, ChannelPath::scale, channels));
      if (!node.constant_rotation) ROVU_TRY(rotation_channel(at, node.rotation_keys, channels));
    }

    // Gathers all driven targets of a mesh, because one weights channel holds them together. The
    // ordered map makes the channels come out by ascending mesh index.
    std::map<Index, std::vector<MorphKeys>> groups;
    for (const fbx::BakedElement& element : baked->elements) {
      const auto slot = morphs.find(element.element_id);
      if (slot == morphs.end()) continue;
      for (const fbx::BakedProp& prop : element.props)
        if (prop.name == "DeformPercent") {
          // Only the first property of that name counts for an element.
          groups[slot->second.mesh].push_back({slot->second.target, prop.keys});
          break;
        }
    }
    for (const auto& [mesh, entries] : groups)
      ROVU_TRY(weights_channels(scene, mesh, entries, carriers[mesh], channels));

    // A stack that yields no channels is dropped, so clip indices can differ from stack indices.
    // If stack 1 of three is empty, stack 2 becomes animation 1, which is why the default is taken
    // from the list's size.
    if (!channels.empty()) {
      ROVU_TRY(try_grow(scene.animations, "FBX animations"));
      scene.animations.push_back(std::move(animation));
      if (s == loaded.default_anim_stack) scene.default_animation = scene.animations.size() - 1;
    }
  }

  if (!authored && !scene.animations.empty())
    ctx.add_note(FeatureCategory::approximated, NoteCode::frame_rate, std::nullopt,
                 "no authored frame rate; clips baked at 30 fps");
  // The first clip is the default when the loader's default stack was dropped or matched none.
  if (!scene.animations.empty() && !scene.default_animation) scene.default_animation = 0;
  return {};
}

}  // namespace rovuvirod::scene::fbx_in

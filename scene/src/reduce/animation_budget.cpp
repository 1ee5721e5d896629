// The animation budgets: morph-target bytes, then clip bytes, within their
// budgets.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "reduce/internal.h"
#include "reduce/reduce.h"
#include "rovuvirod/scene/animation.h"

namespace rovuvirod::scene::reduce {
namespace {

constexpr auto kApproximated = job::FeatureCategory::approximated;
// Tried from high to low, and the search stops at the first rate that fits. Each pass works on the
// channels the previous pass left, so precision lost at 30 is not regained at 15.
constexpr double kRates[] = {30, 24, 15, 10, 5};

// Counts 12 bytes, three floats, per vertex for each delta list present, going by the primitive's
// vertex count and not by the list's own length. A target with positions and normals on 1000
// vertices counts 24,000 bytes.
std::uint64_t morph_bytes(const Scene& scene) {
  std::uint64_t bytes = 0;
  for (const Mesh& mesh : scene.meshes)
    for (const Primitive& p : mesh.primitives)
      for (const MorphTarget& t : p.morph_targets) {
        const std::uint64_t lists = t.positions.has_value() + t.normals.has_value() + t.tangents.has_value();
        bytes += lists * p.positions.size() * 12;
      }
  return bytes;
}

// The mesh of a channel's target node, if any.
const Mesh* target_mesh(const Scene& scene, const Channel& channel) {
  const Node& node = scene.nodes[channel.node];
  return node.mesh ? &scene.meshes[*node.mesh] : nullptr;
}

// Floats in one value of the channel. For weights this is the length of the target mesh's weight
// list, or 0 without a mesh, so that list must be in step with the targets before clips are
// resampled.
std::size_t components(const Scene& scene, const Channel& channel) {
  switch (channel.path) {
    case ChannelPath::rotation:
      return 4;
    case ChannelPath::translation:
    case ChannelPath::scale:
      return 3;
    case ChannelPath::weights:
      break;
  }
  const Mesh* mesh = target_mesh(scene, channel);
  return mesh ? mesh->weights.size() : 0;
}

// One morph target of one mesh, ranked by the largest squared length among its position deltas
// over the mesh's primitives. The square orders targets as the length would, without a root.
struct Displacement {
  std::size_t mesh;
  float squared;
  std::size_t target;
};

// Keys per channel at rate r: ceil((last - first) x r) + 1, at least 2.
std::uint64_t resampled_keys(const Channel& channel, double rate) {
  // The channel must have at least one key, as front and back need one. A span of 2 s at 30 gives
  // 60 + 1 = 61 keys.
  const float span = channel.times.back() - channel.times.front();
  const double keys = std::ceil(double(span) * rate) + 1;
  // The bound is 2 to the 64th. The negated comparison also catches NaN, which would pass a plain
  // test for too large a count.
  if (!(keys < 18446744073709551616.0)) return 2;
  return std::max<std::uint64_t>(detail::saturate_u64(keys), 2);
}

// Samples are read from the old keys throughout, so the new lists replace them only after the
// loop.
void resample(Channel& channel, std::size_t comps, double rate, std::uint64_t n) {
  const float first = channel.times.front(), last = channel.times.back();
  std::vector<float> times;
  std::vector<float> values;
  times.reserve(n);
  values.reserve(n * comps);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The last key is pinned to the old end so that the channel keeps its duration. A span of 1.05
    // s at 10 gives 12 keys: 0 to 1.0 in steps of 0.1, then 1.05.
    const float t = i + 1 == n ? last : first + static_cast<float>(double(i) / rate);
    times.push_back(t);
    const std::vector<float> sample = sample_channel(channel, comps, t);
    values.insert(values.end(), sample.begin(), sample.end());
  }
  channel.times = std::move(times);
  channel.values = std::move(values);
  // The new values hold one sample per key and no tangents, so a cubic channel has to become
  // linear. Other modes stay as they are.
  if (channel.interpolation == Interpolation::cubic_spline) channel.interpolation = Interpolation::linear;
}

}  // namespace

// A list whose length is not n does not match the mask and is left unchanged, an empty one
// included.
void keep_masked(std::size_t n, std::span<const std::uint8_t> mask, std::vector<float>& list) {
  if (list.size() != n) return;
  std::vector<float> out;
  const std::size_t limit = std::min(mask.size(), n);
  for (std::size_t j = 0; j < limit; ++j)
    if (mask[j] == 1) out.push_back(list[j]);
  list = std::move(out);
}

std::vector<float> keep_masked_per_record(std::span<const float> values, std::size_t s,
                                          std::span<const std::uint8_t> mask) {
  std::vector<float> out;
  // A record length of 0 would never advance the loop below.
  if (s == 0) return out;
  const std::size_t limit = std::min(mask.size(), s);
  // A trailing partial record is dropped. With s = 3 and mask 1, 0, 1, the values a b c d e f
  // become a c d f. Cubic keys work too, being three records of s values each.
  for (std::size_t r = 0; r + s <= values.size(); r += s)
    for (std::size_t j = 0; j < limit; ++j)
      if (mask[j] == 1) out.push_back(values[r + j]);
  return out;
}

// Returns false when the channel should be removed, which happens when its mesh has no target left
// to weight. Channels of other paths or of other nodes pass untouched.
bool trim_weight_channel(std::span<const std::uint8_t> affected_nodes, std::size_t kept, std::size_t n,
                         std::span<const std::uint8_t> mask, Channel& channel) {
  if (channel.path != ChannelPath::weights || !affected_nodes[channel.node]) return true;
  if (kept == 0) return false;
  channel.values = keep_masked_per_record(channel.values, n, mask);
  return true;
}

// Gives up detail in stages, stopping once the bytes fit: tangent deltas, then normal deltas, then
// whole targets from the least displacement up.
void fit_morph_budget(Scene& scene, std::uint64_t budget, job::ConversionContext& ctx) {
  std::uint64_t bytes = morph_bytes(scene);
  if (bytes <= budget) return;
  for (Mesh& mesh : scene.meshes)
    for (Primitive& p : mesh.primitives)
      for (MorphTarget& t : p.morph_targets) t.tangents.reset();
  bytes = morph_bytes(scene);
  if (bytes > budget) {
    for (Mesh& mesh : scene.meshes)
      for (Primitive& p : mesh.primitives)
        for (MorphTarget& t : p.morph_targets) t.normals.reset();
    ctx.add_note(kApproximated, job::NoteCode::morph_normals_dropped, std::nullopt,
                 "morph normal and tangent deltas dropped to meet the morph budget");
  }

  std::vector<Displacement> records;
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    const auto& prims = scene.meshes[m].primitives;
    if (prims.empty()) continue;
    // The first primitive's target count sets which targets are candidates for removal.
    for (std::size_t k = 0; k < prims[0].morph_targets.size(); ++k) {
      float largest = 0;
      for (const Primitive& p : prims) {
        if (k >= p.morph_targets.size() || !p.morph_targets[k].positions) continue;
        for (const Vec3f& d : *p.morph_targets[k].positions) {
          const float sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
          if (sq > largest) largest = sq;  // NaN never compares greater
        }
      }
      records.push_back({m, largest, k});
    }
  }
  // Stable, so equal displacements go in mesh order, then target order.
  std::stable_sort(records.begin(), records.end(), [](const Displacement& a, const Displacement& b) {
    return detail::total_order_key(a.squared) < detail::total_order_key(b.squared);
  });

  bytes = morph_bytes(scene);
  std::vector<std::vector<std::uint8_t>> marked(scene.meshes.size());
  std::uint64_t removed = 0;
  for (const Displacement& r : records) {
    if (bytes <= budget) break;
    std::uint64_t vertices = 0;
    for (const Primitive& p : scene.meshes[r.mesh].primitives) vertices += p.positions.size();
    // Twelve bytes a vertex suffices because targets are only removed after normals and tangents
    // are gone. Primitives of 500 and 300 vertices give a credit of 9600.
    const std::uint64_t credit = 12 * vertices;
    bytes = bytes > credit ? bytes - credit : 0;
    auto& marks = marked[r.mesh];
    // Marks are made on a mesh's first removal, so an empty list later means that the mesh is
    // unchanged.
    if (marks.empty()) marks.assign(scene.meshes[r.mesh].primitives[0].morph_targets.size(), 0);
    marks[r.target] = 1;
    ++removed;
  }

  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    if (marked[m].empty()) continue;
    Mesh& mesh = scene.meshes[m];
    const std::size_t n = marked[m].size();
    std::vector<std::uint8_t> mask(n);
    std::size_t kept = 0;
    // The mask is the inverse of the marks: 1 keeps a target. The assignment inside the sum fills
    // it and counts the kept ones together.
    for (std::size_t k = 0; k < n; ++k) kept += (mask[k] = marked[m][k] ? 0 : 1);
    for (Primitive& p : mesh.primitives)
      for (std::size_t k = n; k-- > 0;)
        if (!mask[k] && k < p.morph_targets.size()) p.morph_targets.erase(p.morph_targets.begin() + k);
    keep_masked(n, mask, mesh.weights);
    if (mesh.target_names.size() == n) {
      std::vector<std::string> names;
      for (std::size_t k = 0; k < n; ++k)
        if (mask[k]) names.push_back(std::move(mesh.target_names[k]));
      mesh.target_names = std::move(names);
    }
    std::vector<std::uint8_t> affected(scene.nodes.size(), 0);
    for (std::size_t i = 0; i < scene.nodes.size(); ++i)
      if (scene.nodes[i].mesh == m) {
        affected[i] = 1;
        // Node weights override per instance, so they are cut by the same mask to stay aligned
        // with the mesh's targets.
        const std::span<const float> w = scene.nodes[i].weights();
        std::vector<float> weights(w.begin(), w.end());
        keep_masked(n, mask, weights);
        scene.nodes[i].set_weights(std::move(weights));
      }
    for (Animation& animation : scene.animations)
      std::erase_if(animation.channels,
                    [&](Channel& ch) { return !trim_weight_channel(affected, kept, n, mask, ch); });
  }
  if (removed > 0)
    ctx.add_note(kApproximated, job::NoteCode::morph_targets_dropped, std::nullopt,
                 fmt::format("{} morph targets with the least displacement dropped to meet the morph budget",
                             removed));
}

// Estimated from key counts: 4 bytes for the time plus the value, tripled for cubic keys. A
// rotation value counts 8 bytes, so 61 linear rotation keys come to 61 x 12 = 732, and a cubic one
// costs 28 a key.
std::uint64_t clip_bytes(const Scene& scene, const Animation& animation) {
  std::uint64_t bytes = 0;
  for (const Channel& ch : animation.channels) {
    std::uint64_t element = 12;
    if (ch.path == ChannelPath::rotation) {
      element = 8;
    } else if (ch.path == ChannelPath::weights) {
      const Mesh* mesh = target_mesh(scene, ch);
      element = mesh ? 4 * std::max<std::uint64_t>(mesh->weights.size(), 1) : 4;
    }
    const std::uint64_t per_key =
        (ch.interpolation == Interpolation::cubic_spline ? 3 * element : element) + 4;
    bytes += per_key * ch.times.size();
  }
  return bytes;
}

std::uint64_t animation_bytes(const Scene& scene) {
  std::uint64_t bytes = 0;
  for (const Animation& a : scene.animations) bytes += clip_bytes(scene, a);
  return bytes;
}

void fit_clip_budget(Scene& scene, std::uint64_t budget, job::ConversionContext& ctx) {
  if (animation_bytes(scene) <= budget) return;
  // Holds the component counts by clip and channel index. No clip or channel is removed while the
  // rates are tried, so the indices stay valid.
  std::vector<std::vector<std::size_t>> comps(scene.animations.size());
  for (std::size_t a = 0; a < scene.animations.size(); ++a)
    for (const Channel& ch : scene.animations[a].channels) comps[a].push_back(components(scene, ch));

  for (double rate : kRates) {
    for (std::size_t a = 0; a < scene.animations.size(); ++a) {
      Animation& animation = scene.animations[a];
      for (std::size_t c = 0; c < animation.channels.size(); ++c) {
        Channel& ch = animation.channels[c];
        if (ch.times.empty()) continue;  // no key to resample from
        const std::uint64_t n = resampled_keys(ch, rate);
        // Only a smaller key count is taken. A sparse channel of 12 keys over 10 s would need 51
        // even at 5, so it keeps its own keys.
        if (n < ch.times.size()) resample(ch, comps[a][c], rate, n);
      }
      // The recorded rate never rises: a clip already at 12 stays so through 15 and changes at 10.
      if (!animation.resampled_fps || !(*animation.resampled_fps < rate)) animation.resampled_fps = rate;
    }
    ctx.resampled_fps = rate;
    if (animation_bytes(scene) <= budget) return;
  }

  // Still over at 5 fps: the largest clips go, the default one last.
  std::vector<std::size_t> candidates;
  for (std::size_t a = 0; a < scene.animations.size(); ++a)
    if (scene.default_animation != a) candidates.push_back(a);
  std::vector<std::uint64_t> sizes(scene.animations.size());
  for (std::size_t a = 0; a < scene.animations.size(); ++a) sizes[a] = clip_bytes(scene, scene.animations[a]);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  const std::uint64_t total = animation_bytes(scene);
  std::uint64_t dropped = 0;
  std::vector<std::uint8_t> selected(scene.animations.size(), 0);
  // With sizes 50, 30 and 20 and a budget of 45, the first two go, leaving 20.
  for (std::size_t a : candidates) {
    if (total - dropped <= budget) break;
    selected[a] = 1;
    dropped += sizes[a];
  }
  // Holds only if every other clip has been selected and the rest is still too large.
  if (scene.default_animation && total - dropped > budget) selected[*scene.default_animation] = 1;

  // Back to front, so an erase does not shift the clips still to be visited. The default index
  // moves down when an earlier clip goes.
  for (std::size_t a = scene.animations.size(); a-- > 0;) {
    if (!selected[a]) continue;
    const std::optional<std::string> name = std::move(scene.animations[a].name);
    scene.animations.erase(scene.animations.begin() + a);
    ctx.add_note(kApproximated, job::NoteCode::clip_dropped, name, "over the animation budget at 5 fps");
    if (scene.default_animation == a)
      scene.default_animation.reset();
    else if (scene.default_animation && a < *scene.default_animation)
      --*scene.default_animation;
  }
  // Reached with clips left only if the scene had no default to begin with, since the default clip
  // is dropped only along with all others.
  if (!scene.default_animation && !scene.animations.empty()) scene.default_animation = 0;
}

}  // namespace rovuvirod::scene::reduce

// Animations: one per array entry, each with the channels that target nodes
// of the converted scene.
#include <cmath>

#include <fmt/format.h>

#include "gltf_in/internal.h"

namespace rovuvirod::scene::gltf_in {
namespace {

// The match is exact and case-sensitive. None is not a failure: read_channel drops such a channel
// with a note and the import goes on.
std::optional<ChannelPath> parse_path(std::string_view path) {
  if (path == "translation") return ChannelPath::translation;
  if (path == "rotation") return ChannelPath::rotation;
  if (path == "scale") return ChannelPath::scale;
  if (path == "weights") return ChannelPath::weights;
  return std::nullopt;
}

// Reads the accessor that the sampler names under key as floats. The text in missing becomes the
// failure when there is no such index, and width is written only on success.
DecodeResult<std::vector<float>> read_sampler_values(GltfImport& import, const Json& sampler,
                                                     std::string_view key, std::string_view missing,
                                                     std::uint32_t* width) {
  const auto index = ROVU_TRY(index_member(sampler, key));
  if (!index) return std::unexpected(corrupt(std::string(missing)));
  FloatAccessor values = ROVU_TRY(read_float_accessor(import, *index));
  *width = values.width;
  // The explicit move is needed because a member of a local is returned, which would otherwise be
  // copied.
  return std::move(values.values);
}

// The channel, or none when it is left out.
DecodeResult<std::optional<Channel>> read_channel(GltfImport& import, const Scene& scene,
                                                  std::span<const std::uint64_t> node_map,
                                                  std::span<const Json> samplers, const Json& channel,
                                                  const std::optional<std::string>& animation_name) {
  // The checks come in a fixed order: a channel left out for its path or node returns before its
  // sampler is looked at, so a broken sampler there does not fail the import.
  const Json& target = member(channel, "target");
  const Json& path_value = member(target, "path");
  if (!path_value.is_string()) return std::unexpected(corrupt("channel target has no path"));
  const std::string_view path_text = path_value.string();
  const auto path = parse_path(path_text);
  if (!path) {
    import.ctx.add_note(job::FeatureCategory::unsupported, job::NoteCode::animation_path, animation_name,
                        "path " + common::debug_quoted(path_text) + " dropped");
    return std::optional<Channel>{};
  }
  const auto node = ROVU_TRY(index_member(target, "node"));
  if (!node) return std::optional<Channel>{};
  if (*node >= node_map.size()) return std::unexpected(corrupt("channel node out of range"));
  // Translates the document's node index to the scene's. With a map of 0, kNotInScene, 1, a
  // channel on node 2 moves scene node 1 and a channel on node 1 is left out.
  const std::uint64_t scene_node = node_map[*node];
  if (scene_node == kNotInScene) return std::optional<Channel>{};

  const auto sampler_index = ROVU_TRY(index_member(channel, "sampler"));
  if (!sampler_index) return std::unexpected(corrupt("channel sampler"));
  if (*sampler_index >= samplers.size()) return std::unexpected(out_of_range("sampler"));
  const Json& sampler = samplers[*sampler_index];

  Channel c;
  c.node = scene_node;
  c.path = *path;
  // An interpolation that is absent or not a string leaves the Channel's default in place, while
  // an unknown name is a failure.
  if (const Json& interpolation = member(sampler, "interpolation"); interpolation.is_string()) {
    const std::string_view text = interpolation.string();
    if (text == "STEP")
      c.interpolation = Interpolation::step;
    else if (text == "LINEAR")
      c.interpolation = Interpolation::linear;
    else if (text == "CUBICSPLINE")
      c.interpolation = Interpolation::cubic_spline;
    else
      return std::unexpected(corrupt("interpolation " + job::cap_text(text)));
  }
  std::uint32_t input_width = 0, output_width = 0;
  c.times = ROVU_TRY(read_sampler_values(import, sampler, "input", "sampler input", &input_width));
  c.values = ROVU_TRY(read_sampler_values(import, sampler, "output", "sampler output", &output_width));
  // One flag gathers both conditions: times must be scalars, and all times and values must be
  // finite. That is why the failure text names both.
  bool finite = input_width == 1;
  for (float t : c.times) finite = finite && std::isfinite(t);
  for (float v : c.values) finite = finite && std::isfinite(v);
  if (!finite) return std::unexpected(corrupt("animation sampler holds a non-finite or non-scalar time"));
  // Tested after the sampler has been read, so a faulty sampler fails the import even where the
  // channel would be dropped for want of a mesh. The entries of node_map must be valid indices
  // into scene.nodes.
  if (c.path == ChannelPath::weights && !scene.nodes[scene_node].mesh) return std::optional<Channel>{};
  return std::optional(std::move(c));
}

}  // namespace

// Appends one animation per document entry in document order, even when all its channels were left
// out, so indices into the array carry over. On a failure the animations read before it remain in
// the scene.
DecodeStatus read_animations(GltfImport& import, Scene& scene, std::span<const std::uint64_t> node_map) {
  for (const Json& object : ROVU_TRY(array_member(import.root, "animations"))) {
    Animation animation;
    animation.name = read_name(object);
    const Json& extras = member(object, "extras");
    animation.authored_fps = positive_number(member(extras, "authoredFps"));
    animation.resampled_fps = positive_number(member(extras, "resampledFps"));
    const auto samplers = ROVU_TRY(array_member(object, "samplers"));
    const auto channels = ROVU_TRY(array_member(object, "channels"));
    // An empty result means the channel was left out and is skipped; a failure ends the whole
    // read.
    for (const Json& channel : channels)
      if (auto c = ROVU_TRY(read_channel(import, scene, node_map, samplers, channel, animation.name)))
        animation.channels.push_back(std::move(*c));
    scene.animations.push_back(std::move(animation));
  }
  return {};
}

}  // namespace rovuvirod::scene::gltf_in

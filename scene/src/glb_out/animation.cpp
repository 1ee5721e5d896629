// The "skins" and "animations" arrays.
#include <algorithm>

#include "glb_out/sections.h"

namespace rovuvirod::scene::glb_out {
namespace {

std::string_view path_text(ChannelPath path) {
  switch (path) {
    // Values outside the enumerators fall past the switch and get "translation", so the function
    // returns a text for any input; interpolation_text does the same with "LINEAR".
    case ChannelPath::translation:
      return "translation";
    case ChannelPath::rotation:
      return "rotation";
    case ChannelPath::scale:
      return "scale";
    case ChannelPath::weights:
      return "weights";
  }
  return "translation";
}

std::string_view interpolation_text(Interpolation interpolation) {
  switch (interpolation) {
    case Interpolation::step:
      return "STEP";
    case Interpolation::linear:
      return "LINEAR";
    case Interpolation::cubic_spline:
      return "CUBICSPLINE";
  }
  return "LINEAR";
}

// The output accessor: the values' floats grouped by the path.
Index write_key_values(const Channel& channel, GlbBuilder& b) {
  // The counts come from the values, not from the keys, because a cubic-spline key holds an
  // in-tangent, a value and an out-tangent. Two such translation keys are 18 floats and give 18 /
  // 3 = 6 elements. The division drops an incomplete last element.
  const std::span<const float> v = channel.values;
  switch (channel.path) {
    case ChannelPath::translation:
    case ChannelPath::scale:
      return b.write_vec3(v, v.size() / 3, VectorKind::SharedExponent, false, false);
    case ChannelPath::rotation:
      // Cubic-spline tangents are no unit quaternions: they keep their length.
      return b.write_vec4(v, v.size() / 4,
                          channel.interpolation == Interpolation::cubic_spline ? VectorKind::SharedExponent
                                                                               : VectorKind::Rotation,
                          false);
    // Weights stay single scalars: two linear keys for a mesh with three morph targets become 6
    // elements.
    case ChannelPath::weights:
      return b.write_scalar(v, v.size(), false);
  }
  return 0;
}

// Whether glTF can hold the channel: keys with values, and morph weights
// only for a node that draws a mesh with morph targets.
bool is_written(const Scene& scene, const Channel& channel) {
  if (channel.times.empty() || channel.values.empty()) return false;
  if (channel.path != ChannelPath::weights) return true;
  // The range check has to precede the node lookup below. A weights channel with a bad node
  // throws, while a node that draws no mesh just drops the channel.
  require(channel.node < scene.nodes.size(), "channel node out of range");
  const OptIndex mesh = drawn_mesh(scene, scene.nodes[channel.node]);
  return mesh && !first_written(scene.meshes[*mesh])->morph_targets.empty();
}

Json animation_json(const Scene& scene, const Animation& animation, GlbBuilder& b) {
  Json channels = Json::array();
  Json samplers = Json::array();
  // Declared after both arrays, so these are destroyed first on every way out, including a throw
  // from the writes below, while the arrays still exist.
  common::JsonReleaser release_channels(channels), release_samplers(samplers);
  for (const Channel& channel : animation.channels) {
    if (!is_written(scene, channel)) continue;
    const Index input = b.write_key_times(channel.times);
    const Index output = write_key_values(channel, b);
    samplers.push_back(Json::object({{"input", input},
                                     {"interpolation", interpolation_text(channel.interpolation)},
                                     {"output", output}}));
    // The size is read before the push and equals the index of the sampler just added, since both
    // arrays grow by one per written channel. If channel 1 of three is skipped, channels 0 and 2
    // use samplers 0 and 1. The node number goes out unchanged, so the nodes must be written in
    // the scene's own order.
    channels.push_back(Json::object(
        {{"sampler", Index{channels.size()}},
         {"target", Json::object({{"node", channel.node}, {"path", path_text(channel.path)}})}}));
  }
  Json json = Json::object();
  if (animation.name) json["name"] = *animation.name;
  // The object is made only if one of the two rates is present, so no empty "extras" is written.
  if (animation.authored_fps || animation.resampled_fps) {
    Json extras = Json::object();
    if (animation.authored_fps) extras["authoredFps"] = *animation.authored_fps;
    if (animation.resampled_fps) extras["resampledFps"] = *animation.resampled_fps;
    json["extras"] = std::move(extras);
  }
  json["channels"] = nullptr;  // both keys before either long list
  put_list_last(json, "samplers", std::move(samplers));
  put_list_last(json, "channels", std::move(channels));
  return json;
}

}  // namespace

std::vector<Json> write_skins(const Scene& scene, GlbBuilder& builder, IndexMap& skin_map) {
  // `order` lists scene skins by their output position, so the loop must push one JSON value per
  // entry, in this order, to agree with skin_map.
  const std::vector<Index> order = number_by_first_reference(scene, drawn_skin, skin_map);
  std::vector<Json> skins;
  try {
    skins.reserve(order.size());
    for (Index s : order) {
      const Skin& skin = scene.skins[s];
      Json json = Json::object();
      json["inverseBindMatrices"] = builder.write_matrices(skin.inverse_binds);
      if (skin.name) json["name"] = *skin.name;
      if (skin.skeleton) json["skeleton"] = *skin.skeleton;
      put_list_last(json, "joints", skin.joints);
      skins.push_back(std::move(json));
    }
  } catch (...) {
    // A throw midway leaves finished skins in the list; they are released here before the
    // exception goes on.
    common::release_json_values(skins);
    throw;
  }
  return skins;
}

AnimationSection write_animations(const Scene& scene, GlbBuilder& builder) {
  AnimationSection section{{}, IndexMap(scene.animations.size())};
  try {
    section.animations.reserve(scene.animations.size());
    for (Index a = 0; a < scene.animations.size(); ++a) {
      const Animation& animation = scene.animations[a];
      // An animation without a writable channel is left out and its map entry stays unset. If the
      // second of three is dropped, scene animations 0 and 2 become 0 and 1.
      if (std::none_of(animation.channels.begin(), animation.channels.end(),
                       [&](const Channel& c) { return is_written(scene, c); }))
        continue;
      // Set before the push, while the list's size is still the index that the new entry will get.
      section.written.set(a, section.animations.size());
      section.animations.push_back(animation_json(scene, animation, builder));
    }
  } catch (...) {
    common::release_json_values(section.animations);
    throw;
  }
  return section;
}

}  // namespace rovuvirod::scene::glb_out

// The scene measurement and the animation summary for the report.
#include <algorithm>
#include <cmath>

#include "lib/scene_phases.h"
#include "textures/textures.h"

namespace rovuvirod::scene::lib {

// Reads image sizes with the built-in probe; the overload below does the counting and accepts
// another probe.
job::DrawnCounts measure_scene(const Scene& scene) {
  return measure_scene(scene, textures::probe_image_size);
}

// Counts an image once however many materials use it, and only if a material refers to it and its
// source is not missing.
job::DrawnCounts measure_scene(const Scene& scene, const SizeProbe& probe) {
  job::DrawnCounts counts = count_drawn(scene);
  if (scene.images.empty()) return counts;
  std::vector<std::uint8_t> used(scene.images.size(), 0);
  for (const Material& m : scene.materials)
    for (const MaterialTextureUse& use : material_texture_refs(m))
      used[scene.textures[use.ref.texture].image] = 1;
  for (std::size_t i = 0; i < scene.images.size(); ++i) {
    if (!used[i] || scene.images[i].source.is_missing()) continue;
    ++counts.textures;
    // An image without encoded bytes, or one the probe cannot read, still counts as a texture but
    // leaves the largest side unchanged.
    if (const Bytes* bytes = scene.images[i].source.encoded())
      if (const auto size = probe(*bytes))
        counts.texture_max_px =
            std::max<std::uint64_t>(counts.texture_max_px, std::max(size->first, size->second));
  }
  return counts;
}

void summarize_animations(std::span<const Animation> animations, job::ConversionContext& ctx) {
  ctx.clips.clear();
  for (const Animation& a : animations) {
    float first = NAN, last = NAN;
    bool keyed = false;
    for (const Channel& ch : a.channels) {
      if (ch.times.empty()) continue;
      first = keyed ? std::fmin(first, ch.times.front()) : ch.times.front();
      last = keyed ? std::fmax(last, ch.times.back()) : ch.times.back();
      keyed = true;
    }
    // The length spans the earliest to the latest key over the clip's channels: keys from 1 s to 3
    // s give 2. A clip without keys gets 0.
    ctx.clips.push_back({a.name.value_or(""), keyed ? static_cast<double>(last - first) : 0.0});
  }

  ctx.fps.reset();
  if (animations.empty()) {
    ctx.fps_source = "none";
    return;
  }
  for (const Animation& a : animations)
    if (a.authored_fps) {
      ctx.fps = a.authored_fps;
      ctx.fps_source = "authored";
      return;
    }
  // From here fps stays empty unless a listed rate fits, though the source already reads
  // "inferred".
  ctx.fps_source = "inferred";
  std::vector<float> steps;
  for (const Channel& ch : animations.front().channels)
    for (std::size_t k = 0; k + 1 < ch.times.size(); ++k) {
      const float d = ch.times[k + 1] - ch.times[k];
      if (d > 0.000001f) steps.push_back(d);
    }
  if (steps.empty()) return;
  std::sort(steps.begin(), steps.end());
  // The middle step of the sorted list keeps a few odd gaps from deciding the rate. A step of 0.04
  // s gives 25, which matches the listed 25 within 1%.
  const double rate = 1.0 / static_cast<double>(steps[steps.size() / 2]);
  static constexpr double kStandard[] = {12, 15, 23.976, 24, 25, 29.97, 30, 48, 50, 59.94, 60, 120};
  for (const double s : kStandard)
    if (std::fabs(rate - s) / s < 0.01) {
      ctx.fps = s;
      return;
    }
}

}  // namespace rovuvirod::scene::lib

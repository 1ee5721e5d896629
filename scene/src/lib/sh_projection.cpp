// The spherical-harmonic projection phase: per cloud, the highest SH degree
// whose encoded file is projected to fit the splat budget, from a trial
// encoding of a sample.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "glb_out/glb_out.h"
#include "lib/scene_phases.h"

namespace rovuvirod::scene::lib {
namespace {

// Encodes a sample of each splat cloud at falling SH degrees, scales the resulting size up to the
// full cloud, and cuts the cloud to the first degree that fits. The sample is a separate copy, so
// the real cloud changes only once a degree is chosen.
constexpr std::uint64_t kMinSample = 16'384, kMaxSample = 131'072, kRuns = 32;
constexpr double kMargin = 1.03;
constexpr std::uint64_t kAllowance = 65'536;

// Indices of 32 evenly spaced runs of consecutive splats, cut after m.
std::vector<std::size_t> sample_indices(std::uint64_t h) {
  // A 25th of the cloud within fixed bounds: 100,000 splats give 16,384, 1,000,000 give 40,000 and
  // 5,000,000 give 131,072. A cloud below the minimum gives m = h.
  const std::uint64_t m = std::max(std::min<std::uint64_t>(h, kMinSample), std::min(h / 25, kMaxSample));
  // Rounded up so that 32 runs can reach m; 40,000 gives runs of 1,250.
  const std::uint64_t u = (m + kRuns - 1) / kRuns;
  std::vector<std::size_t> out;
  out.reserve(m);
  for (std::uint64_t i = 0; i < kRuns && out.size() < m; ++i) {
    const std::uint64_t start = h * i / kRuns;
    for (std::uint64_t k = start; k < std::min(h, start + u) && out.size() < m; ++k) out.push_back(k);
  }
  return out;
}

template <class T>
std::vector<T> pick(const std::vector<T>& list, const std::vector<std::size_t>& at) {
  std::vector<T> out;
  out.reserve(at.size());
  for (const std::size_t i : at) out.push_back(list[i]);
  return out;
}

}  // namespace

job::JobStatus sh_projection_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                                   std::uint64_t budget) {
  return sh_projection_phase(ctx, scene, job, budget, glb_out::write_glb);
}

job::JobStatus sh_projection_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                                   std::uint64_t budget, const GlbWriter& writer) {
  // The trial scenes hold no attachments, so their bytes are added here to a fixed reserve.
  std::uint64_t allowance = kAllowance;
  for (const Attachment& a : scene.attachments) allowance += a.bytes.size();
  const nlohmann::json carried;  // null

  for (SplatCloud& cloud : scene.splat_clouds) {
    const std::uint32_t degree = sh_degree(cloud.sh.size());
    const std::uint64_t h = cloud.size();
    // An empty cloud would make the scaling below divide by zero, and degree 0 has nothing left to
    // remove.
    if (h == 0 || degree == 0) continue;
    const std::vector<std::size_t> at = sample_indices(h);
    SplatCloud sample;
    sample.positions = pick(cloud.positions, at);
    sample.rotations = pick(cloud.rotations, at);
    sample.scales = pick(cloud.scales, at);
    sample.opacities = pick(cloud.opacities, at);
    for (const auto& list : cloud.sh) sample.sh.push_back(pick(list, at));
    sample.colour_space = cloud.colour_space;
    sample.antialiased = cloud.antialiased;
    const double s = static_cast<double>(at.size());

    // Degree 0 is not tried: it is the fallback when no higher degree fits.
    std::uint32_t chosen = 0;
    for (std::uint32_t d = degree; d >= 1; --d) {
      Scene trial;
      Node root;
      root.splat_cloud = 0;
      trial.nodes.push_back(std::move(root));
      trial.roots = {0};
      trial.up_axis = Axis::pos_y;
      trial.up_axis_provenance = Provenance::assumed;
      trial.unit_provenance = Provenance::unknown;
      trial.splat_clouds.push_back(sample);
      trial.splat_clouds[0].sh.resize(sh_lists(d));
      auto encoded = writer(trial, job.emit, carried);
      // A failed trial ends the phase, though clouds already handled keep their reduced degree.
      if (!encoded) return std::unexpected(std::move(encoded).error());
      // With h = 1,000,000, s = 40,000 and 2,000,000 encoded bytes, this is 2,000,000 * 25 * 1.03
      // = 51,500,000 plus the allowance.
      const double projected = static_cast<double>(encoded->size()) * (static_cast<double>(h) / s) * kMargin +
                               static_cast<double>(allowance);
      if (static_cast<double>(budget) >= projected) {
        chosen = d;
        break;
      }
    }
    if (chosen < degree) {
      cloud.sh.resize(sh_lists(chosen));
      ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::splat_sh_degree, std::nullopt,
                   "SH degree " + std::to_string(degree) + " reduced to " + std::to_string(chosen) +
                       ": the encoded file is projected over its budget");
    }
  }
  return {};
}

}  // namespace rovuvirod::scene::lib
